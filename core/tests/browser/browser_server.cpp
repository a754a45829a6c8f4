// A small running plant for the browser test: steps the simulator every 10 ms and serves the web
// interface. Prints "listening <port>" once the server is up; stops when standard input closes.
#include "base/panic.hpp"
#include "sim/simulator.hpp"
#include "web/web.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <string>
#include <thread>

namespace {

constexpr const char* kPlant = R"({
  "Scale2": {"_type": "Scale"},
  "Scale10": {"_type": "Scale"},
  "Final1": {"_type": "Final"},
  "alpha": {"_type": "Thermometer"},
  "Horn1": {"_type": "Horn"},
  "Zeta": {"_type": "Final"}
})";

}  // namespace

int main() {
  using namespace std::chrono_literals;
  // Shared with the server thread; the tick loop below holds handle->lock while it steps the
  // simulator.
  auto handle = std::make_shared<msim::SimulatorHandle>();
  handle->sim.load_structure_json(msim::json::parse(kPlant));
  auto notice = std::make_shared<msim::web::ShutdownNotice>();

  // Carries the bound port out of the server thread; port 0 is passed to run_server as the port to
  // bind.
  std::promise<std::uint16_t> bound;
  auto bound_future = bound.get_future();
  std::thread server([&] {
    try {
      msim::web::run_server(handle, 0, notice, [&](std::uint16_t port) { bound.set_value(port); });
    } catch (const msim::PanicError&) {
      // Without this the main thread would wait on the future for ever when the server panics; 0
      // marks the failure.
      bound.set_value(0);
    }
  });
  // Blocks until the server has bound or failed.
  const std::uint16_t port = bound_future.get();
  if (port == 0) {
    server.join();
    return 1;
  }
  std::cout << "listening " << port << std::endl;

  std::atomic<bool> running{true};
  // Reads standard input to its end, then ends the tick loop.
  std::thread stdin_watch([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    running = false;
  });

  auto last = std::chrono::steady_clock::now();
  const auto start = last;
  while (running) {
    std::this_thread::sleep_for(10ms);
    const auto now = std::chrono::steady_clock::now();
    {
      std::unique_lock lock(handle->lock);
      // Time since start and since the previous tick, in seconds, as tick's two arguments.
      auto changed = handle->sim.tick(std::chrono::duration<double>(now - start).count(),
                                      std::chrono::duration<double>(now - last).count());
      handle->sim.return_changed_buf(std::move(changed));
    }
    last = now;
  }
  // Asks the server to stop, so run_server returns and the join below can finish.
  notice->notify();
  server.join();
  stdin_watch.join();
  return 0;
}
