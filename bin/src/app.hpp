#pragma once
// The program: entry, start-up, the simulation clock and shutdown. main() only forwards here.
#include "filesig.hpp"
#include "kinds/simnode.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace msim {
struct SharedSignals;
struct SimulatorHandle;
}  // namespace msim

namespace msim::app {

// Exit codes besides 0 and the command line's 2.
inline constexpr int kMissingIniExitCode = 1;

int run(int argc, char** argv);

// The path when it names an existing regular file (a directory does not count).
std::optional<std::string> try_file(const std::string& path);

// The copies between the shared signal map and the simulator around each step. A signal that
// the step left as the copy in gave it is not copied back: the link may have written a newer
// value meanwhile (a command frame arriving during the step), and that value must not be
// overwritten with the older one.
class SignalCopier {
 public:
  // Shared map (read lock), then simulator (write lock).
  void copy_in(SharedSignals& shared, SimulatorHandle& sim);
  // Simulator (read lock), then shared map (write lock).
  void copy_out(SimulatorHandle& sim, SharedSignals& shared);

 private:
  SignalMap handed_in_;  // what the last copy in gave the simulator
};

// What the simulation clock works with; all of it is created by start-up.
struct ClockParts {
  std::atomic<bool>& running;
  FileChannel::Receiver& watcher;
  SharedSignals& shared;
  SimulatorHandle& sim;
  std::function<void(std::int32_t)> set_do_not_send;
};

// Steps the simulator in real time (at most one step per 10 ms, dt = the whole time since the
// previous step) until `running` is found cleared.
void run_clock(const ClockParts& parts);

}  // namespace msim::app
