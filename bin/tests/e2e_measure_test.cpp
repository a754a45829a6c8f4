// End to end: a test peer opens a water silo whose material runs through a moisture and a density
// probe under it and then through a flowmeter. The probes' readings and the flowmeter's pulse
// counter and accumulated amount show in the status frames.
#include "link/antirouter.hpp"
#include "child_process.hpp"
#include "link_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace msim::test {
namespace {

using namespace std::chrono_literals;

constexpr int kSiloOpen = 20;     // KELDU_DO_020
constexpr int kPulse = 3;         // KELDU_DI_003: counter 3 of group 0
constexpr int kMoisture = 6;      // KELDU_AI_06
constexpr int kDensity = 7;       // KELDU_AI_07
constexpr int kAccumulated = 8;   // KELDU_AI_08

// Readings through the calibrations below: 6 and 1 of 20, 1.2 and 1.0 of 2 at raw 8191.
constexpr std::int16_t kMoistureWet = 2457, kMoistureDry = 409;
constexpr std::int16_t kDensityWet = 4914, kDensityDry = 4095;

// The bin's gate output KELDU_DO_099 is never set, so the bin keeps everything the meter passes.
const char* const kPlant = R"(
WaterSilo1: {
  _type: Silo
  sig_open: KELDU_DO_020
  speed: 2.0
  sink: WaterFlowmeter1
  moisture_probe: MoistureProbe1
  moisture_probe_is_under: true
  density_probe: DensityProbe1
  density_probe_is_under: true
}
MoistureProbe1: {
  _type: MoistureProbe
  sig: KELDU_AI_06
  range: 20.0
}
DensityProbe1: {
  _type: DensityProbe
  sig: KELDU_AI_07
  _randomize: 0
  value_material: 1.2
  value_no_material: 1.0
  range: 2.0
}
WaterFlowmeter1: {
  _type: Flowmeter
  sig_pulse: KELDU_DI_003
  sig_accum: KELDU_AI_08
  pulse_coefficient: 0.25
  range: 100.0
  sink: WaterBin1
}
WaterBin1: {
  _type: Bin
  sig_open: KELDU_DO_099
  sink: Final
}
Final: {
  _type: Final
}
)";

std::uint16_t counter(const Status& s, int i) {
  return static_cast<std::uint16_t>(s.b[4 + 2 * i] | (s.b[5 + 2 * i] << 8));
}

TEST(EndToEndMeasure, ProbesUnderASiloAndAFlowmeterReportOnTheLink) {
  Scratch s;
  write_file(s.work() / "plant.hjson", kPlant);
  const auto port = free_udp_port();
  Child child({"--port", std::to_string(port), "--web-port", "0", "--structure-hjson", "plant.hjson"}, s.work(),
              {{"MORVIKSIMULATOR_LOG_FILE", s.log_file().string()}, {"MORVIKSIMULATOR_LOG", ""}, {"NO_COLOR", "1"}},
              s.root());
  ASSERT_TRUE(eventually([&] { return s.log().find("simulator running") != std::string::npos; }, 30s))
      << s.log() << child.err();
  EXPECT_NE(s.log().find(R"(WaterSilo1: rewiring under-probes: [("DensityProbe1", "WaterFlowmeter1"), )"
                         R"(("MoistureProbe1", "DensityProbe1")])"),
            std::string::npos)
      << s.log();

  ControlSystem cs(port, 15s);
  int malformed = 0;

  // Gate closed: both probes read their no-material values, the meter has counted nothing.
  cs.set_outputs({});
  ASSERT_TRUE(cs.until([&](const Status& st) {
    if (!st.well_formed()) ++malformed;
    return st.analog(kMoisture) == kMoistureDry && st.analog(kDensity) == kDensityDry;
  })) << s.log();
  std::uint16_t start_count = 0;
  ASSERT_TRUE(cs.until([&](const Status& st) {
    start_count = counter(st, kPulse);
    EXPECT_EQ(st.analog(kAccumulated), 0);
    return true;
  }));

  // Gate open: water runs through both probes and the meter; the pulse input toggles once per
  // 0.25 of water and the control system's counter for it climbs, as does the accumulated amount.
  cs.set_outputs({kSiloOpen});
  ASSERT_TRUE(cs.until([&](const Status& st) {
    if (!st.well_formed()) ++malformed;
    return st.analog(kMoisture) == kMoistureWet && st.analog(kDensity) == kDensityWet;
  })) << "the probes never saw the material\n"
      << s.log();
  std::int16_t accumulated = 0;
  std::uint16_t count = start_count;
  ASSERT_TRUE(cs.until([&](const Status& st) {
    if (!st.well_formed()) ++malformed;
    EXPECT_GE(st.analog(kAccumulated), accumulated) << "the accumulated amount went down";
    EXPECT_GE(counter(st, kPulse), count) << "the pulse counter went down";
    accumulated = st.analog(kAccumulated);
    count = counter(st, kPulse);
    return count >= start_count + 4;
  })) << "pulse counter stayed at " << count << "\n"
      << s.log();
  // Four pulses are at least 0.75 of water: raw 61 or more of 8191 for 100.
  EXPECT_GE(accumulated, 61);

  // Gate closed again: the probes fall back, the counter and the amount stand still.
  cs.set_outputs({});
  ASSERT_TRUE(cs.until([&](const Status& st) {
    return st.analog(kMoisture) == kMoistureDry && st.analog(kDensity) == kDensityDry;
  })) << s.log();
  std::uint16_t settled = 0;
  std::int16_t settled_amount = 0;
  ASSERT_TRUE(cs.until([&](const Status& st) {
    settled = counter(st, kPulse);
    settled_amount = st.analog(kAccumulated);
    return true;
  }));
  int frames = 0;
  cs.until(
      [&](const Status& st) {
        ++frames;
        EXPECT_EQ(counter(st, kPulse), settled);
        EXPECT_EQ(st.analog(kAccumulated), settled_amount);
        return false;
      },
      300ms);
  EXPECT_GT(frames, 3);
  EXPECT_EQ(malformed, 0);

  write_file(s.work() / "quit", "");
  const auto code = child.wait(30s);
  ASSERT_TRUE(code.has_value()) << "the program did not end\n" << s.log();
  EXPECT_EQ(*code, 0) << child.err();
  for (const auto& line : lines_of(s.log())) {
    EXPECT_EQ(line.find("[ERROR]"), std::string::npos) << line;
    EXPECT_EQ(line.find("[WARN]"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace msim::test
