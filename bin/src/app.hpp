#pragma once
// The program: entry, start-up, the simulation clock and shutdown. main() only forwards here.
#include "filesig.hpp"
#include "kinds/simnode.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The copies between the shared signal map and the simulator around each step.
//
// Only what changed is copied: in, the signals the link wrote since the last copy in (the shared
// map records them); out, the signals the step wrote (its changed list). A signal the step did
// not write is never copied back, so a command frame that the link applies during the step is not
// overwritten with the older value the simulator holds; the next copy in brings it over.
//
// The two locks are never held together: each copy reads under one lock into a buffer of its own,
// releases it, then writes under the other.
class SignalCopier {
 public:
  // Shared map (exclusive: taking the written entries resets them), then the simulator (write).
  // The first copy in carries the whole map.
  void copy_in(SharedSignals& shared, SimulatorHandle& sim);
  // Simulator (read: the last step's changed list), then the shared map (write). The first copy
  // out also adds the simulator's signals that the shared map lacks.
  void copy_out(SimulatorHandle& sim, SharedSignals& shared);

 private:
  using Buffer = std::vector<std::pair<std::string, std::int64_t>>;
  // Refills `buf` from (name, value) pairs, reusing the strings' storage.
  static void put(Buffer& buf, std::size_t& n, std::string_view name, std::int64_t value);

  Buffer in_, out_;
  std::size_t in_size_ = 0, out_size_ = 0;
  bool first_out_ = true;
  // The shared map's entry for each position of the last changed list. A step writes the same
  // signals in the same order as the one before, so a name compare mostly replaces the lookup.
  // Valid while the map's layout stays the one recorded (no entry erased).
  std::vector<SignalMap::value_type*> out_entries_;
  std::uint64_t out_entries_layout_ = 0;
  std::vector<const std::string*> unheld_;  // connected targets the simulator does not hold
};

// What the simulation clock works with; all of it is created by start-up.
struct ClockParts {
  std::atomic<bool>& running;
  FileChannel::Receiver& watcher;
  SharedSignals& shared;
  SimulatorHandle& sim;
  std::function<void(std::int32_t)> set_do_not_send;
};

// One step of the clock: copy in, the step and the "do_not_send" hand-over under the simulator's
// write lock, copy out; three critical sections, never two locks at once.
void run_step(SignalCopier& copier, SharedSignals& shared, SimulatorHandle& sim, double now, double dt,
              const std::function<void(std::int32_t)>& set_do_not_send);

// Steps the simulator in real time (at most one step per 10 ms, dt = the whole time since the
// previous step) until `running` is found cleared.
void run_clock(const ClockParts& parts);

}  // namespace msim::app
