#pragma once
// Web inspection interface: HTTP server with the node routes, the live event stream and the
// embedded browser page. Runs on its own thread; reaches the simulator only through its lock,
// and only from a worker thread of its own, so that a simulator lock held for long (a slow step,
// a handler waiting for the lock) never stops the server's sockets and timers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace msim {
struct SimulatorHandle;
}

namespace msim::web {

// One-shot stop request from the program to the running server.
class ShutdownNotice {
 public:
  // Thread-safe. A notice before the server listens is kept; one after the server ended does nothing.
  void notify();

  // Server side: `on_notice` runs once, from notify() or at once when the notice came earlier.
  void attach(std::function<void()> on_notice);
  // Server side: the server has ended; later notices are ignored.
  void detach();

 private:
  std::mutex mutex_;
  bool notified_ = false;
  bool ended_ = false;
  std::function<void()> on_notice_;
};

// Settings of the server that tests and benchmarks may change.
struct ServerOptions {
  // Gets the port actually bound (useful with port 0), once the server listens.
  std::function<void(std::uint16_t)> on_listening;
  // An event stream that has sent neither an event nor a keep-alive comment for this long sends a
  // keep-alive comment (":" and two line feeds).
  std::chrono::milliseconds keep_alive{std::chrono::seconds(15)};
};

// Binds "[::]:{port}" (dual-stack) and serves until the notice. A port that cannot be bound is
// fatal for the calling thread (msim::panic).
void run_server(std::shared_ptr<SimulatorHandle> sim, std::uint16_t port, std::shared_ptr<ShutdownNotice> notice);

// As run_server; `on_listening` gets the port actually bound (useful with port 0).
void run_server(std::shared_ptr<SimulatorHandle> sim, std::uint16_t port, std::shared_ptr<ShutdownNotice> notice,
                std::function<void(std::uint16_t)> on_listening);

// As run_server, with the given options.
void run_server(std::shared_ptr<SimulatorHandle> sim, std::uint16_t port, std::shared_ptr<ShutdownNotice> notice,
                ServerOptions options);

// The text of one stream event's data: the compact JSON snapshot of every node and "simulator".
// Takes the simulator's read lock.
std::string snapshot_text(const SimulatorHandle& sim);

}  // namespace msim::web
