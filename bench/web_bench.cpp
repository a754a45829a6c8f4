// Web interface costs: building one stream event for a large plant, and GET /{node} throughput
// measured with wrk against a live server while the simulation steps.
#include "sim/simulator.hpp"
#include "web/web.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// 1,000 nodes of kinds with sizeable info and overrides objects.
std::shared_ptr<msim::SimulatorHandle> make_plant(int nodes) {
  // Kinds cycle by index: node i is kKinds[i % 4] named kind plus i, so i = 5 gives
  // "Thermometer5"; only "_type" is given for each node.
  static constexpr const char* kKinds[] = {"Scale", "Thermometer", "Final", "Horn"};
  msim::json tree = msim::json::object();
  for (int i = 0; i < nodes; ++i) {
    const char* kind = kKinds[i % 4];
    tree[std::string(kind) + std::to_string(i)] = {{"_type", kind}};
  }
  // Unlike start-up in app.cpp, no mem_init follows the load.
  auto handle = std::make_shared<msim::SimulatorHandle>();
  handle->sim.load_structure_json(tree);
  return handle;
}

void BM_StreamEvent(benchmark::State& state) {
  auto handle = make_plant(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The whole snapshot text for every node is rebuilt each iteration; the last size is reported
    // as event_bytes.
    const std::string text = msim::web::snapshot_text(*handle);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["event_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StreamEvent)->Arg(1000)->Unit(benchmark::kMillisecond);

// Runs wrk (Debian's package) for a few seconds on loopback and reports its requests per second.
void BM_WrkGetNode(benchmark::State& state) {
  auto handle = make_plant(1000);
  auto notice = std::make_shared<msim::web::ShutdownNotice>();
  std::promise<std::uint16_t> bound;
  auto bound_future = bound.get_future();
  // Port 0 is passed and the bound port comes back through the callback; get() below blocks until
  // then, so wrk never starts before the server has a port.
  std::thread server([&] { msim::web::run_server(handle, 0, notice, [&](std::uint16_t p) { bound.set_value(p); }); });
  const std::uint16_t port = bound_future.get();

  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> ticks{0};
  // Steps the simulator every 10 ms under the write lock, as the clock does, so GET requests
  // compete with steps for the lock; ticks counts the steps.
  std::thread main_loop([&] {
    auto last = std::chrono::steady_clock::now();
    while (running) {
      std::this_thread::sleep_for(10ms);
      const auto now = std::chrono::steady_clock::now();
      std::unique_lock lock(handle->lock);
      auto changed = handle->sim.tick(0.0, std::chrono::duration<double>(now - last).count());
      // Hands the changed list back, as run_step does after each tick.
      handle->sim.return_changed_buf(std::move(changed));
      last = now;
      ++ticks;
    }
  });

  double rps = 0.0;
  for (auto _ : state) {
    const std::string cmd = "wrk -t2 -c32 -d5s http://127.0.0.1:" + std::to_string(port) + "/Scale0 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) {
      state.SkipWithError("cannot run wrk");
      break;
    }
    char line[512];
    // Scans wrk's output for the "Requests/sec:" line; when none matches, rps stays 0 and the
    // check below reports failure.
    while (std::fgets(line, sizeof line, pipe))
      if (std::sscanf(line, "Requests/sec: %lf", &rps) == 1) break;
    // Reads the rest of the output before pclose, which waits for wrk to exit.
    while (std::fgets(line, sizeof line, pipe)) {
    }
    if (::pclose(pipe) != 0 || rps == 0.0) state.SkipWithError("wrk failed or is not installed");
  }
  // Read before the clock thread is stopped and joined.
  const std::uint64_t ticks_seen = ticks;
  running = false;
  main_loop.join();
  // Shutdown order: the clock thread first, then the notice, which lets run_server return so the
  // server thread can be joined.
  notice->notify();
  server.join();
  state.counters["requests_per_s"] = rps;
  state.counters["ticks_meanwhile"] = static_cast<double>(ticks_seen);
}
// One iteration, since a single wrk run already lasts five seconds; real time, because the work
// happens in other threads and another process.
BENCHMARK(BM_WrkGetNode)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
