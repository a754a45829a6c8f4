// The mixer's step: run control, gates and pouring, mixing and measurements, lubrication and
// washing, each at fixed step lengths.
#include "kinds/mixer/mixer.hpp"

#include "kinds/node_enum.hpp"
#include "sim/simulator.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace msim {
namespace {

using M = MaterialType;
using test::LogCapture;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The mixer stays out of the node map, as during its own step; "Catch" keeps every delivery.
struct Rig {
  NodeMap nodes;
  SignalMap io;
  Mixer m = Mixer::create("Mixer1");
  int steps = 0;

  Rig() {
    nodes.emplace("Catch", NodeEnum(Conveyer3::create("Catch"), "Conveyer3"));
    m.sink = "Catch";
  }
  const Contents& caught() { return nodes.at("Catch").get_if<Conveyer3>()->contents; }
  // Steps are counted, not summed, so that the clock stays exact.
  SignalWrites step(double dt) {
    ++steps;
    return m.tick("Mixer1", nodes, steps * dt, dt, io);
  }
};

// The value written under `sig`, or -99 when the step did not write it.
std::int64_t written(const SignalWrites& w, const std::string& sig) {
  const auto it = w.find(sig);
  return it == w.end() ? -99 : it->second;
}

// A digit string as one signal value per step ("0110" -> 0, 1, 1, 0).
int digit(const std::string& s, std::size_t i) { return i < s.size() ? s[i] - '0' : s.empty() ? 0 : s.back() - '0'; }

// ---------------------------------------------------------------- run control

struct RunCase {
  const char* what;
  bool with_stop;
  std::string start;    // sig_start per step
  std::string stop;     // sig_stop per step
  std::string running;  // expected sig_is_running per step
};

void run_case(const RunCase& c) {
  Rig r;
  r.m.sig_start = "START";
  if (c.with_stop) r.m.sig_stop = "STOP";
  r.m.sig_is_running = "RUNNING";
  r.m.sig_rotation_ok = "ROT_OK";
  r.m.sig_rotation_not_ok = "ROT_NOT_OK";
  r.m.start_duration = 0.5;
  r.m.stop_duration = 0.25;
  for (std::size_t i = 0; i < c.running.size(); ++i) {
    r.io["START"] = digit(c.start, i);
    r.io["STOP"] = digit(c.stop, i);
    const auto w = r.step(0.25);
    const int expected = c.running[i] - '0';
    EXPECT_EQ(written(w, "RUNNING"), expected) << c.what << ", step " << i + 1;
    EXPECT_EQ(r.m.is_running, expected) << c.what << ", step " << i + 1;
    EXPECT_EQ(r.m.rotation_ok, expected) << c.what << ", step " << i + 1;
    EXPECT_EQ(written(w, "ROT_OK"), expected) << c.what << ", step " << i + 1;
    EXPECT_EQ(written(w, "ROT_NOT_OK"), 1 - expected) << c.what << ", step " << i + 1;
  }
}

TEST(MixerRunControl, StartAloneIsARunLevel) {
  const RunCase cases[] = {
      {"held on, then dropped", false, "11111100", "", "00111110"},
      {"dropped while starting: the start completes, then the ended run stops it", false, "10000", "", "00110"},
      {"never on", false, "0000", "", "0000"},
      {"on again after stopping", false, "111000111", "", "001100001"},
  };
  for (const auto& c : cases) run_case(c);
}

TEST(MixerRunControl, StartAndStopArePulses) {
  const RunCase cases[] = {
      {"one start pulse runs on", true, "1000000", "0000000", "0011111"},
      {"a stop pulse while starting is ignored", true, "10000", "01000", "00111"},
      {"a stop pulse while running stops", true, "1000000", "0000100", "0011100"},
      {"a start pulse while stopping is not remembered", true, "10000100", "00001000", "00111000"},
      {"start and stop together while stopped: the start wins", true, "1000", "1000", "0011"},
      {"start held on: the stop pulse stops, then it starts again", true, "11111111", "00010000", "00110001"},
  };
  for (const auto& c : cases) run_case(c);
}

TEST(MixerRunControl, MessagesOfAWholeCycle) {
  LogCapture log;
  Rig r;
  r.m.sig_start = "START";
  r.m.start_duration = 0.5;
  r.m.stop_duration = 0.25;
  r.io["START"] = 1;
  for (int i = 0; i < 4; ++i) r.step(0.25);
  r.io["START"] = 0;
  for (int i = 0; i < 3; ++i) r.step(0.25);
  EXPECT_EQ(log.messages("info"),
            (std::vector<std::string>{"Mixer1: got mixer start signal", "Mixer1: mixer started",
                                      "Mixer1: mixer run signal ended, stopping mixer", "Mixer1: mixer stopped"}));
  for (const auto& l : log.lines()) EXPECT_EQ(l.target, "morviksimulator_core::mixer");

  LogCapture pulses;
  Rig p;
  p.m.sig_start = "START";
  p.m.sig_stop = "STOP";
  p.m.is_running = 1;
  p.io["STOP"] = 1;
  p.step(0.25);
  EXPECT_EQ(pulses.messages("info"), std::vector<std::string>{"Mixer1: got mixer stop signal"});
}

TEST(MixerRunControl, RequestTimesAndZeroDuration) {
  Rig r;
  r.m.sig_start = "START";
  r.m.start_duration = 0.0;
  r.io["START"] = 1;
  r.step(0.25);
  EXPECT_EQ(r.m.is_running, 1) << "starts in the step of the command";
  EXPECT_FALSE(r.m.start_time.has_value());

  Rig s;
  s.m.sig_start = "START";
  s.io["START"] = 1;
  s.step(0.25);
  ASSERT_TRUE(s.m.start_time.has_value());
  EXPECT_EQ(*s.m.start_time, 0.25);
  s.io["START"] = 0;
  s.m.is_running = 1;  // as if started
  s.m.start_time.reset();
  s.step(0.25);
  ASSERT_TRUE(s.m.stop_time.has_value());
  EXPECT_EQ(*s.m.stop_time, 0.5);
}

TEST(MixerRunControl, UnconfiguredCommandsLeaveTheStateAlone) {
  // Neither command: the configured state holds, and rotation follows it from the first step.
  Rig r;
  r.m.is_running = 1;
  r.m.sig_rotation_ok = "ROT_OK";
  r.m.sig_rotation_not_ok = "ROT_NOT_OK";
  auto w = r.step(0.25);
  EXPECT_EQ(r.m.rotation_ok, 1);
  EXPECT_EQ(written(w, "ROT_OK"), 1);
  EXPECT_EQ(written(w, "ROT_NOT_OK"), 0);

  // A stop command without a start command is never read.
  LogCapture log;
  Rig s;
  s.m.is_running = 1;
  s.m.sig_stop = "STOP";
  s.io["STOP"] = 1;
  for (int i = 0; i < 10; ++i) s.step(0.25);
  EXPECT_EQ(s.m.is_running, 1);
  EXPECT_FALSE(s.m.stop_time.has_value());
  EXPECT_TRUE(log.messages().empty());
}

TEST(MixerRunControl, RunningOverrideIsReportedButDrivesNothing) {
  Rig r;
  r.m.sig_start = "START";
  r.m.sig_is_running = "RUNNING";
  r.m.sig_rotation_ok = "ROT_OK";
  r.m.start_duration = 0.5;
  r.m.overrides.is_running = 5;
  r.io["START"] = 1;
  auto w = r.step(0.25);
  EXPECT_EQ(written(w, "RUNNING"), 5);
  EXPECT_EQ(r.m.is_running, 0);
  EXPECT_TRUE(r.m.start_time.has_value()) << "the state machine still sees a stopped motor";
  EXPECT_EQ(written(w, "ROT_OK"), 0) << "rotation follows the field";
  r.step(0.25);
  r.step(0.25);
  EXPECT_EQ(r.m.is_running, 1);

  // The rotation override replaces what is reported; 0 and anything else are the two states.
  r.m.overrides.rotation_ok = 0;
  r.m.sig_rotation_not_ok = "ROT_NOT_OK";
  w = r.step(0.25);
  EXPECT_EQ(written(w, "ROT_OK"), 0);
  EXPECT_EQ(written(w, "ROT_NOT_OK"), 1);
  EXPECT_EQ(r.m.rotation_ok, 1);
  r.m.overrides.rotation_ok = 7;
  w = r.step(0.25);
  EXPECT_EQ(written(w, "ROT_OK"), 1);
  EXPECT_EQ(written(w, "ROT_NOT_OK"), 0);
}

// ---------------------------------------------------------------- flap and status outputs

TEST(MixerStatus, InspectionFlapSwitches) {
  struct Case {
    std::optional<std::int64_t> signal;   // nullopt: absent from the signal map
    std::optional<double> override_value;
    int closed, open;
  };
  const Case cases[] = {
      {0, {}, 1, 0}, {1, {}, 0, 1}, {2, {}, 0, 0}, {-1, {}, 0, 0},
      {{}, {}, 1, 0}, {0, 1.0, 0, 1}, {1, 0.5, 0, 0}, {1, 0.0, 1, 0},
  };
  for (const auto& c : cases) {
    Rig r;
    r.m.sig_inspection_flap_open = "FLAP";
    r.m.sig_is_inspection_flap_closed = "FLAP_CLOSED";
    r.m.sig_is_inspection_flap_open = "FLAP_OPEN";
    if (c.signal) r.io["FLAP"] = *c.signal;
    r.m.overrides.inspection_flap_open = c.override_value;
    const auto w = r.step(0.25);
    EXPECT_EQ(written(w, "FLAP_CLOSED"), c.closed) << c.signal.value_or(-99);
    EXPECT_EQ(written(w, "FLAP_OPEN"), c.open) << c.signal.value_or(-99);
    EXPECT_EQ(r.m.inspection_flap_open, static_cast<double>(c.signal.value_or(0)));
  }
  // Without its input the flap keeps its configured state.
  Rig r;
  r.m.inspection_flap_open = 1.0;
  r.m.sig_is_inspection_flap_open = "FLAP_OPEN";
  EXPECT_EQ(written(r.step(0.25), "FLAP_OPEN"), 1);
}

TEST(MixerStatus, CoverSafetyAndMotorSwitch) {
  struct Case {
    std::optional<std::int64_t> cover, safety, motor_switch;  // overrides
    int cover_open, cover_closed, safety_on, switch_off;
  };
  const Case cases[] = {
      {{}, {}, {}, 0, 1, 1, 0},
      {3, 0, 4, 3, 0, 0, 4},
      {0, -2, 0, 0, 1, 1, 0},
  };
  for (const auto& c : cases) {
    Rig r;
    r.m.sig_is_cover_open = "COVER_OPEN";
    r.m.sig_is_cover_closed = "COVER_CLOSED";
    r.m.sig_safety_on = "SAFETY";
    r.m.sig_is_motor_switch_off = "SWITCH_OFF";
    r.m.overrides.is_cover_open = c.cover;
    r.m.overrides.is_safety_on = c.safety;
    r.m.overrides.is_motor_switch_off = c.motor_switch;
    const auto w = r.step(0.25);
    EXPECT_EQ(written(w, "COVER_OPEN"), c.cover_open);
    EXPECT_EQ(written(w, "COVER_CLOSED"), c.cover_closed);
    EXPECT_EQ(written(w, "SAFETY"), c.safety_on);
    EXPECT_EQ(written(w, "SWITCH_OFF"), c.switch_off);
  }
}

TEST(MixerStatus, HydraulicsAndExhaustMirrorTheirCommands) {
  Rig r;
  r.m.sig_hydraulics_enable = "HYD";
  r.m.sig_hydraulics_is_running = "HYD_RUNNING";
  r.m.sig_exhaust = "EXH";
  r.m.sig_exhaust_is_running = "EXH_RUNNING";
  auto w = r.step(0.25);
  EXPECT_EQ(written(w, "HYD_RUNNING"), 0);
  EXPECT_EQ(written(w, "EXH_RUNNING"), 0);
  r.io["HYD"] = 1;
  r.io["EXH"] = 7;  // copied unchanged
  w = r.step(0.25);
  EXPECT_EQ(written(w, "HYD_RUNNING"), 1);
  EXPECT_EQ(written(w, "EXH_RUNNING"), 7);
}

}  // namespace
}  // namespace msim
