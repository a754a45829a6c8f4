// End to end: the control system sends a lifted mixer up and starts its mixer half over UDP; the
// hoist's limit inputs and the mixer's running input answer on the link.
#include "child_process.hpp"
#include "link_peer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace msim::test {
namespace {

using namespace std::chrono_literals;

constexpr int kGoUp = 30;       // KELDU_DO_030
constexpr int kStart = 40;      // KELDU_DO_040
constexpr int kIsDown = 30;     // KELDU_DI_030
constexpr int kIsUp = 33;       // KELDU_DI_033
constexpr int kIsRunning = 40;  // KELDU_DI_040

// Each half warns about the other half's keys: the test plant keeps to keys that are the hoist's.
const char* const kPlant = R"(
LiftedMixer1: {
  _type: LiftedMixer
  sig_go_up: KELDU_DO_030
  sig_is_down: KELDU_DI_030
  sig_is_up: KELDU_DI_033
  up_speed: 0.5
  sig_start: KELDU_DO_040
  sig_is_running: KELDU_DI_040
  sink: Store
}
Store: {
  _type: Conveyer3
}
)";

TEST(EndToEndLiftedMixer, GoUpAndStartMoveBothHalves) {
  Scratch s;
  write_file(s.work() / "plant.hjson", kPlant);
  const auto port = free_udp_port();
  Child child({"--port", std::to_string(port), "--web-port", "0", "--structure-hjson", "plant.hjson"}, s.work(),
              {{"MORVIKSIMULATOR_LOG_FILE", s.log_file().string()}, {"MORVIKSIMULATOR_LOG", ""}, {"NO_COLOR", "1"}},
              s.root());
  ASSERT_TRUE(eventually([&] { return s.log().find("simulator running") != std::string::npos; }, 30s))
      << s.log() << child.err();

  ControlSystem cs(port);
  ASSERT_TRUE(cs.until([&](const Status& st) { return st.digital(kIsDown) && !st.digital(kIsRunning); })) << s.log();

  // The hoist half travels up while the mixer half's motor comes up to speed.
  cs.set_outputs({kGoUp, kStart});
  bool up = false, running = false;
  ASSERT_TRUE(cs.until([&](const Status& st) {
    up = up || st.digital(kIsUp);
    running = running || st.digital(kIsRunning);
    return up && running;
  })) << "up " << up << ", running " << running << "\n" << s.log();

  write_file(s.work() / "quit", "");
  const auto code = child.wait(30s);
  ASSERT_TRUE(code.has_value()) << "the program did not end\n" << s.log();
  EXPECT_EQ(*code, 0) << child.err();
  for (const auto& line : lines_of(s.log())) EXPECT_EQ(line.find("[ERROR]"), std::string::npos) << line;
}

}  // namespace
}  // namespace msim::test
