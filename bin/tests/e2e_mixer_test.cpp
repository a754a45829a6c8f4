// End to end: the control system runs a whole mixer batch over UDP. It starts the mixer and sees
// it running, fills it from two silos and watches the consistency input, opens the discharge
// gate until the position switch reports it, and finds the concrete in the bin below.
#include "link/antirouter.hpp"
#include "child_process.hpp"
#include "link_peer.hpp"
#include "web_client.hpp"
#include "base/lib.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <sstream>

namespace msim::test {
namespace {

using namespace std::chrono_literals;

// Signal channels of the plant below.
constexpr int kMixerStart = 30;      // KELDU_DO_030, a run level (no stop command)
constexpr int kMixerRunning = 30;    // KELDU_DI_030
constexpr int kGateOpen = 34;        // KELDU_DO_034
constexpr int kGateClose = 35;       // KELDU_DO_035
constexpr int kGateClosed = 34;      // KELDU_DI_034
constexpr int kGatePosition1 = 35;   // KELDU_DI_035
constexpr int kAggregateOpen = 40;   // KELDU_DO_040
constexpr int kWaterOpen = 41;       // KELDU_DO_041
constexpr int kConsistency = 10;     // KELDU_AI_10

// The catch bin's gate output KELDU_DO_099 is never set, so it keeps all that the mixer pours.
// A slow mixing speed keeps the mixer busy for seconds after the silos close.
const char* const kPlant = R"(# one batch: aggregate and water into the mixer, concrete out
AggregateSilo1: {
  _type: Silo
  sig_open: KELDU_DO_040
  sink: Mixer1
}
WaterSilo1: {
  _type: Silo
  sig_open: KELDU_DO_041
  sink: Mixer1
}
Mixer1: {
  _type: Mixer
  sig_start: KELDU_DO_030
  sig_is_running: KELDU_DI_030
  start_duration: 0.5
  stop_duration: 0.5
  sig_open: KELDU_DO_034
  sig_close: KELDU_DO_035
  sig_is_closed: KELDU_DI_034
  sigs_is_open: [
    KELDU_DI_035
  ]
  sig_consistency: KELDU_AI_10
  volume: 1.0
  mixing_speed: 0.5
  sink: AggregateCatchBin
}
AggregateCatchBin: {
  _type: Bin
  sig_open: KELDU_DO_099
  sink: Final
}
Final: {
  _type: Final
}
)";

// The "info" of a node's snapshot from GET /{node}; null on failure.
json node_info(std::uint16_t web_port, const std::string& node) {
  const auto body = http_get_body(web_port, "/" + node);
  if (!body) {
    ADD_FAILURE() << "GET /" << node << " failed";
    return nullptr;
  }
  const auto snapshot = json::parse(*body, nullptr, false);
  if (!snapshot.is_object() || !snapshot.contains("info")) {
    ADD_FAILURE() << "GET /" << node << ": " << *body;
    return nullptr;
  }
  return snapshot["info"];
}

double amount_of(std::uint16_t web_port, const std::string& node) {
  const auto info = node_info(web_port, node);
  if (!info.is_object() || !info.contains("amount") || !info["amount"].is_number()) {
    ADD_FAILURE() << node << " shows no amount: " << info.dump();
    return -1.0;
  }
  return info["amount"].get<double>();
}

TEST(EndToEndMixer, WholeBatchOverTheLink) {
  Scratch s;
  write_file(s.work() / "plant.hjson", kPlant);
  const auto port = free_udp_port();
  Child child({"--port", std::to_string(port), "--web-port", "0", "--structure-hjson", "plant.hjson"}, s.work(),
              {{"MORVIKSIMULATOR_LOG_FILE", s.log_file().string()}, {"MORVIKSIMULATOR_LOG", ""}, {"NO_COLOR", "1"}},
              s.root());
  ASSERT_TRUE(eventually(
      [&] { return s.log().find("simulator running") != std::string::npos && web_port_from_log(s.log()); }, 30s))
      << s.log() << child.err();
  const std::uint16_t web_port = *web_port_from_log(s.log());
  ControlSystem cs(port);
  int malformed = 0;
  auto check_frame = [&](const Status& st) {
    if (!st.well_formed()) ++malformed;
  };

  // At rest: stopped, gate closed, an empty mixer.
  cs.set_outputs({});
  ASSERT_TRUE(cs.until([&](const Status& st) {
    check_frame(st);
    return st.digital(kGateClosed);
  })) << s.log();
  cs.for_a_while(200ms, [&](const Status& st) {
    check_frame(st);
    EXPECT_FALSE(st.digital(kMixerRunning));
    EXPECT_FALSE(st.digital(kGatePosition1));
    EXPECT_EQ(st.analog(kConsistency), 0);
  });

  // Start: the running input follows once the start has taken its time.
  cs.set_outputs({kMixerStart});
  ASSERT_TRUE(cs.until([&](const Status& st) {
    check_frame(st);
    return st.digital(kMixerRunning);
  })) << s.log();

  // Fill from both silos: the consistency input rises with the contents.
  cs.set_outputs({kMixerStart, kAggregateOpen, kWaterOpen});
  std::int16_t filled = 0;
  ASSERT_TRUE(cs.until([&](const Status& st) {
    check_frame(st);
    filled = st.analog(kConsistency);
    return filled > 200;
  })) << "the consistency stayed at " << filled << "\n" << s.log();
  cs.set_outputs({kMixerStart});
  const double in_mixer = amount_of(web_port, "Mixer1");
  EXPECT_GT(in_mixer, 20.0);

  // Mixing turns solids into concrete, which takes less room: with the silos closed (their gates
  // close within a second) the consistency falls.
  cs.for_a_while(1100ms, check_frame);
  std::int16_t before = 0;
  cs.until([&](const Status& st) {
    before = st.analog(kConsistency);
    return true;
  });
  std::int16_t mixed = before;
  EXPECT_TRUE(cs.until(
      [&](const Status& st) {
        check_frame(st);
        EXPECT_TRUE(st.digital(kMixerRunning));
        mixed = st.analog(kConsistency);
        return mixed < before - 5;
      },
      5s))
      << "the consistency stayed at " << before;
  EXPECT_EQ(amount_of(web_port, "AggregateCatchBin"), 0.0) << "nothing leaves through a closed gate";

  // Discharge: the gate leaves its closed switch, reaches its position switch, and the concrete
  // arrives in the bin.
  cs.set_outputs({kMixerStart, kGateOpen});
  ASSERT_TRUE(cs.until([&](const Status& st) {
    check_frame(st);
    return !st.digital(kGateClosed);
  })) << s.log();
  ASSERT_TRUE(cs.until([&](const Status& st) {
    check_frame(st);
    return st.digital(kGatePosition1);
  })) << s.log();
  json bin;
  EXPECT_TRUE(cs.until([&](const Status& st) {
    check_frame(st);
    bin = node_info(web_port, "AggregateCatchBin");
    return bin.is_object() && bin["contents"].is_object() && bin["contents"].contains("Concrete") &&
           bin["contents"]["Concrete"].get<double>() > 1.0;
  })) << bin.dump();
  EXPECT_LT(amount_of(web_port, "Mixer1"), in_mixer);

  // Close the gate and stop: the running input drops and the consistency goes to 0.
  cs.set_outputs({kGateClose});
  ASSERT_TRUE(cs.until([&](const Status& st) {
    check_frame(st);
    return st.digital(kGateClosed) && !st.digital(kMixerRunning);
  })) << s.log();
  ASSERT_TRUE(cs.until([&](const Status& st) {
    check_frame(st);
    return st.analog(kConsistency) == 0;
  })) << s.log();
  EXPECT_EQ(malformed, 0);

  write_file(s.work() / "quit", "");
  const auto code = child.wait(30s);
  ASSERT_TRUE(code.has_value()) << "the program did not end\n" << s.log();
  EXPECT_EQ(*code, 0) << child.err();
  const auto log = s.log();
  for (const char* message : {"Mixer1: got mixer start signal", "Mixer1: mixer started",
                              "Mixer1: mixer run signal ended, stopping mixer", "Mixer1: mixer stopped"}) {
    EXPECT_NE(log.find(message), std::string::npos) << message << "\n" << log;
  }
  for (const auto& line : lines_of(log)) {
    EXPECT_EQ(line.find("[ERROR]"), std::string::npos) << line;
    EXPECT_EQ(line.find("[WARN]"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace msim::test
