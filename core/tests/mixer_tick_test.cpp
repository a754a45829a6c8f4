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

// Tests Mixer::tick one concern at a time: run control, status outputs, the discharge and
// continuous gates, pouring into a sink, mixing, measurements, lubrication, washing, the whole
// step and a run inside Simulator. Most tests build a Rig, name the signals they need, preset
// fields or overrides, step at one fixed dt and compare the returned SignalWrites (through
// `written`) and the mixer's fields with expected values. Table cases give per-step signal values
// as digit strings read by `digit`. Overrides change what is reported or used, while the plain
// fields keep the state the step itself updates. kNaN feeds speed limits, curves and durations
// where a NaN must not be used.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The mixer stays out of the node map, as during its own step; "Catch" keeps every delivery.
struct Rig {
  // Passed to every tick. It holds only "Catch" unless a test adds another node, such as the horn
  // used as a refusing sink.
  NodeMap nodes;
  // Signal values read by tick. A name absent from the map counts as an unset input, which several
  // tests rely on for the default path.
  SignalMap io;
  // Created with its defaults. Tests then set fields, signal names and overrides directly before
  // the first step.
  Mixer m = Mixer::create("Mixer1");
  // Number of steps taken so far, used to derive the time passed to tick.
  int steps = 0;

  // Sets the sink to "Catch" up front. Every step delivers to the sink, so a Rig without a real
  // sink node would fail on its first step.
  Rig() {
    nodes.emplace("Catch", NodeEnum(Conveyer3::create("Catch"), "Conveyer3"));
    m.sink = "Catch";
  }
  // The get_if result is dereferenced unchecked. This holds because the constructor always stores
  // a Conveyer3 under "Catch".
  const Contents& caught() { return nodes.at("Catch").get_if<Conveyer3>()->contents; }
  // Steps are counted, not summed, so that the clock stays exact.
  SignalWrites step(double dt) {
    ++steps;
    return m.tick("Mixer1", nodes, steps * dt, dt, io);
  }
};

// The value written under `sig`, or -99 when the step did not write it.
std::int64_t written(const SignalWrites& w, const std::string& sig) {
  // Absent writes map to -99 so that a missing signal fails any comparison against the small
  // values these tests expect.
  const auto it = w.find(sig);
  return it == w.end() ? -99 : it->second;
}

// A digit string as one signal value per step ("0110" -> 0, 1, 1, 0).
int digit(const std::string& s, std::size_t i) { return i < s.size() ? s[i] - '0' : s.empty() ? 0 : s.back() - '0'; }

// ---------------------------------------------------------------- run control

struct RunCase {
  const char* what;
  // Without sig_stop the start signal acts as a level, and dropping it stops the motor. With
  // sig_stop both commands act as pulses.
  bool with_stop;
  // Per-step digits. A shorter string repeats its last digit, and an empty one reads as 0
  // throughout.
  std::string start;    // sig_start per step
  std::string stop;     // sig_stop per step
  // Also sets the number of steps the case runs.
  std::string running;  // expected sig_is_running per step
};

// Start takes 0.5 s and stop 0.25 s at 0.25 s steps. A start requested in step 1 (t = 0.25)
// therefore shows running from step 3 (t = 0.75), and a stop requested in step n shows stopped in
// step n + 1.
void run_case(const RunCase& c) {
  Rig r;
  r.m.sig_start = "START";
  if (c.with_stop) r.m.sig_stop = "STOP";
  r.m.sig_is_running = "RUNNING";
  r.m.sig_rotation_ok = "ROT_OK";
  r.m.sig_rotation_not_ok = "ROT_NOT_OK";
  r.m.start_duration = 0.5;
  r.m.stop_duration = 0.25;
  // The case length is taken from `running`, so `start` and `stop` may be shorter.
  for (std::size_t i = 0; i < c.running.size(); ++i) {
    r.io["START"] = digit(c.start, i);
    r.io["STOP"] = digit(c.stop, i);
    const auto w = r.step(0.25);
    const int expected = c.running[i] - '0';
    EXPECT_EQ(written(w, "RUNNING"), expected) << c.what << ", step " << i + 1;
    // No override is set, so the field must agree with the written value in every step.
    EXPECT_EQ(r.m.is_running, expected) << c.what << ", step " << i + 1;
    // Rotation follows the running state step for step, and ROT_NOT_OK is always its complement.
    EXPECT_EQ(r.m.rotation_ok, expected) << c.what << ", step " << i + 1;
    EXPECT_EQ(written(w, "ROT_OK"), expected) << c.what << ", step " << i + 1;
    EXPECT_EQ(written(w, "ROT_NOT_OK"), 1 - expected) << c.what << ", step " << i + 1;
  }
}

// In the first case start drops in step 7, so the stop is requested at t = 1.75 and the motor
// shows stopped in step 8. In the second case the stop is only requested in step 4, the step after
// the start completes, and it ends in step 5.
TEST(MixerRunControl, StartAloneIsARunLevel) {
  const RunCase cases[] = {
      {"held on, then dropped", false, "11111100", "", "00111110"},
      {"dropped while starting: the start completes, then the ended run stops it", false, "10000", "", "00110"},
      {"never on", false, "0000", "", "0000"},
      {"on again after stopping", false, "111000111", "", "001100001"},
  };
  // Each case gets its own Rig, so no state carries over between cases.
  for (const auto& c : cases) run_case(c);
}

// In the last case the stop is requested in step 4 and completes in step 5. The held start is only
// requested again in step 6, so running returns in step 8 (t = 1.5 + 0.5). In the fourth case the
// start pulse comes in step 6, the step in which the stop completes, and is dropped.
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

// Start is held for four steps (started at t = 0.75) and then dropped for three, so one start/stop
// cycle logs exactly these four info messages in this order.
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
  // Every captured line must carry the mixer's log target, not only the info lines.
  for (const auto& l : log.lines()) EXPECT_EQ(l.target, "morviksimulator_core::mixer");

  // A second capture, reading only the messages logged from here on.
  LogCapture pulses;
  Rig p;
  p.m.sig_start = "START";
  p.m.sig_stop = "STOP";
  // The preset running state makes the stop pulse a stop request while running. Only its receipt
  // is logged in this step, because the stop itself completes later.
  p.m.is_running = 1;
  p.io["STOP"] = 1;
  p.step(0.25);
  EXPECT_EQ(pulses.messages("info"), std::vector<std::string>{"Mixer1: got mixer stop signal"});
}

// A zero start duration completes in the command's own step and leaves no start time behind.
TEST(MixerRunControl, RequestTimesAndZeroDuration) {
  Rig r;
  r.m.sig_start = "START";
  r.m.start_duration = 0.0;
  r.io["START"] = 1;
  r.step(0.25);
  EXPECT_EQ(r.m.is_running, 1) << "starts in the step of the command";
  EXPECT_FALSE(r.m.start_time.has_value());

  // Default start duration. After one step the request is recorded at that step's time, 1 × 0.25.
  Rig s;
  s.m.sig_start = "START";
  s.io["START"] = 1;
  s.step(0.25);
  ASSERT_TRUE(s.m.start_time.has_value());
  EXPECT_EQ(*s.m.start_time, 0.25);
  s.io["START"] = 0;
  // Forcing running and clearing start_time fakes a completed start. Dropping start (no sig_stop,
  // so level mode) then requests a stop at the second step's time, 0.5.
  s.m.is_running = 1;  // as if started
  s.m.start_time.reset();
  s.step(0.25);
  ASSERT_TRUE(s.m.stop_time.has_value());
  EXPECT_EQ(*s.m.stop_time, 0.5);
}

// Without a configured start command, the run state comes only from the preset field.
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
  // Ten steps with STOP held high change nothing and log nothing, because the stop input is not
  // read without a start command.
  Rig s;
  s.m.is_running = 1;
  s.m.sig_stop = "STOP";
  s.io["STOP"] = 1;
  for (int i = 0; i < 10; ++i) s.step(0.25);
  EXPECT_EQ(s.m.is_running, 1);
  EXPECT_FALSE(s.m.stop_time.has_value());
  EXPECT_TRUE(log.messages().empty());
}

// The override 5 is written as-is while the field stays 0. The state machine still starts from the
// field: the request is made at t = 0.25 and the field shows running after two more steps (t =
// 0.75).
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
  // In step 1 the field is still 0, so ROT_OK is 0 even though RUNNING reports 5.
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
  // Any nonzero override reports as 1 rather than as its raw value, unlike the running override
  // above.
  r.m.overrides.rotation_ok = 7;
  w = r.step(0.25);
  EXPECT_EQ(written(w, "ROT_OK"), 1);
  EXPECT_EQ(written(w, "ROT_NOT_OK"), 0);
}

// ---------------------------------------------------------------- flap and status outputs

TEST(MixerStatus, InspectionFlapSwitches) {
  // Only exactly 0 reads as closed and exactly 1 as open; 2, -1 and 0.5 give neither switch. The
  // override decides the switches when set, for example 1.0 over a signal of 0 reads as open.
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
    // The field always takes the raw signal, even when an override decides the switches. An absent
    // signal leaves the default 0.
    EXPECT_EQ(r.m.inspection_flap_open, static_cast<double>(c.signal.value_or(0)));
  }
  // Without its input the flap keeps its configured state.
  Rig r;
  r.m.inspection_flap_open = 1.0;
  r.m.sig_is_inspection_flap_open = "FLAP_OPEN";
  EXPECT_EQ(written(r.step(0.25), "FLAP_OPEN"), 1);
}

TEST(MixerStatus, CoverSafetyAndMotorSwitch) {
  // The cases show the cover-open and motor-switch outputs copy the override raw (3, 4).
  // Cover-closed is 1 only when the cover override is 0 or unset. Safety reads 0 only for an
  // override of exactly 0, and -2 reports as 1.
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

// Each feedback copies its command's raw value, and an absent command writes 0.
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

// The values under the feedback names in io are ignored. Without their command signals configured,
// the feedback outputs are never written.
TEST(MixerStatus, FeedbackWithoutItsCommandIsNotWritten) {
  Rig r;
  r.m.sig_hydraulics_is_running = "HYD_RUNNING";
  r.m.sig_exhaust_is_running = "EXH_RUNNING";
  r.io["HYD_RUNNING"] = 1;
  const auto w = r.step(0.25);
  EXPECT_FALSE(w.contains("HYD_RUNNING"));
  EXPECT_FALSE(w.contains("EXH_RUNNING"));
}

// ---------------------------------------------------------------- discharge gate

TEST(MixerBay, OpenCommandFromRestTravelsToTheEndInAboutTwoAndAHalfSeconds) {
  // The speed grows by 0.1 per 0.01 s step and tops out at 0.4. The four ramp steps cover 0.001 +
  // 0.002 + 0.003 + 0.004 = 0.01. The remaining 0.99 at 0.004 per step takes about 248 steps,
  // about 252 steps or 2.52 s in all.
  Rig r;
  r.m.sig_open = "OPEN";
  r.m.sig_is_closed = "CLOSED";
  r.io["OPEN"] = 1;
  const double speeds[] = {0.1, 0.2, 0.3, 0.4, 0.4};
  for (double s : speeds) {
    r.step(0.01);
    EXPECT_NEAR(r.m._open_speed, s, 1e-12);
  }
  int steps = 5;
  // The 1000-step cap ends the loop if the gate never arrives.
  while (r.m.open < 1.0 && steps < 1000) {
    r.step(0.01);
    ++steps;
  }
  EXPECT_NEAR(steps * 0.01, 2.52, 0.015);
  // Travel is clamped to exactly 1.0, not overshot.
  EXPECT_EQ(r.m.open, 1.0);
  EXPECT_EQ(r.m._open_speed, 0.0) << "the speed resets at the end of travel";
  // Held at the end with the command still on, the position stays put and the closed switch reads
  // 0.
  for (int i = 0; i < 20; ++i) {
    const auto w = r.step(0.01);
    EXPECT_EQ(r.m.open, 1.0);
    EXPECT_EQ(written(w, "CLOSED"), 0);
  }
}

// With no command the speed falls by 0.1 per step: 0.4 to 0.3, 0.2, 0.1, 0. Each step moves by its
// new speed, so the position goes 0.5 + (0.3 + 0.2 + 0.1) × 0.01 = 0.506.
TEST(MixerBay, ReleasedCommandDeceleratesToAStop) {
  Rig r;
  r.m.sig_open = "OPEN";
  r.m.open = 0.5;
  r.m._open_speed = 0.4;
  for (double s : {0.3, 0.2, 0.1, 0.0, 0.0}) {
    r.step(0.01);
    EXPECT_NEAR(r.m._open_speed, s, 1e-12);
  }
  EXPECT_NEAR(r.m.open, 0.506, 1e-12);

  // Closing builds up speed downwards the same way and ends closed.
  Rig c;
  c.m.sig_open = "OPEN";
  c.m.sig_close = "CLOSE";
  c.m.sig_is_closed = "CLOSED";
  c.m.open = 1.0;
  c.io["CLOSE"] = 1;
  c.step(0.01);
  EXPECT_NEAR(c.m._open_speed, -0.1, 1e-12);
  // Holds the last step's writes, so the closed switch is checked at the step that reached 0.
  SignalWrites w;
  for (int i = 0; i < 400 && c.m.open > 0.0; ++i) {
    w = c.step(0.01);
    // The closing speed never exceeds 0.4 in magnitude.
    EXPECT_GE(c.m._open_speed, -0.4 - 1e-12);
  }
  EXPECT_EQ(c.m.open, 0.0);
  EXPECT_EQ(c.m._open_speed, 0.0);
  EXPECT_EQ(written(w, "CLOSED"), 1);
}

// A negative speed is decelerated toward zero by 0.1 per step: -0.25, -0.15, -0.05, then clamped
// to 0 rather than going to +0.05.
TEST(MixerBay, NegativeSpeedDeceleratesAndTheEffectiveEndStopsIt) {
  Rig r;
  r.m.sig_open = "OPEN";
  r.m.open = 0.3;
  r.m._open_speed = -0.25;
  r.step(0.01);
  EXPECT_NEAR(r.m._open_speed, -0.15, 1e-12);
  r.step(0.01);
  EXPECT_NEAR(r.m._open_speed, -0.05, 1e-12);
  r.step(0.01);
  EXPECT_EQ(r.m._open_speed, 0.0);

  // The effective position decides: an override at an end stops the gate's speed.
  Rig o;
  o.m.sig_open = "OPEN";
  o.io["OPEN"] = 1;
  o.m.overrides.open = 1.0;
  o.step(0.01);
  EXPECT_EQ(o.m._open_speed, 0.0);
  EXPECT_NEAR(o.m.open, 0.001, 1e-12) << "the field still moves underneath";
}

TEST(MixerBay, PositionSwitchWindows) {
  // Switch k is on for k - 0.05 <= g < k + 0.05 (0.95 + 0.05 and 1.05 - 0.05 are exactly 1.0).
  struct Case {
    // Each g is applied once as the field and once as the override, and both must give the same
    // switches, so the windows use the effective position.
    double g;
    int first, second, closed;
  };
  const Case cases[] = {
      {0.0, 0, 0, 1},  {0.5, 0, 0, 0},  {0.94, 0, 0, 0}, {0.95, 1, 0, 0}, {0.96, 1, 0, 0},
      {1.0, 1, 0, 0},  {1.04, 1, 0, 0}, {1.05, 0, 0, 0}, {1.06, 0, 0, 0}, {1.5, 0, 0, 0},
      {1.95, 0, 1, 0}, {1.97, 0, 1, 0}, {2.0, 0, 1, 0},
  };
  for (const auto& c : cases) {
    for (bool by_override : {false, true}) {
      Rig r;
      r.m.sig_open = "OPEN";
      // Entry k - 1 of the list reports position k, for example POS2 for g near 2.0.
      r.m.sigs_is_open = TextList{"POS1", "POS2"};
      r.m.sig_is_closed = "CLOSED";
      if (by_override) {
        r.m.overrides.open = c.g;
      } else {
        r.m.open = c.g;
      }
      const auto w = r.step(0.01);
      EXPECT_EQ(written(w, "POS1"), c.first) << c.g << (by_override ? " (override)" : "");
      EXPECT_EQ(written(w, "POS2"), c.second) << c.g << (by_override ? " (override)" : "");
      EXPECT_EQ(written(w, "CLOSED"), c.closed) << c.g << (by_override ? " (override)" : "");
    }
  }
}

// With the gate at 2.0, the unforced POS2 is computed as on. POS3 falls outside its window around
// 3.0 and reads 0. The forced values 5 and 9 are written raw, whatever the position.
TEST(MixerBay, ForcedSwitchStates) {
  Rig r;
  r.m.sig_open = "OPEN";
  r.m.sigs_is_open = TextList{"POS1", "POS2", "POS3"};
  r.m.sig_is_closed = "CLOSED";
  r.m.open = 2.0;
  // Element 0 forced, element 1 not, element 2 missing from the list.
  r.m.overrides.sigs_is_open_state = SwitchStates{5, std::nullopt};
  r.m.overrides.sig_is_closed_state = 9;
  const auto w = r.step(0.01);
  EXPECT_EQ(written(w, "POS1"), 5);
  EXPECT_EQ(written(w, "POS2"), 1);
  EXPECT_EQ(written(w, "POS3"), 0);
  EXPECT_EQ(written(w, "CLOSED"), 9);
}

// Ten steps of an open command leave the position at 0. The step writes exactly one signal, the
// closed switch, showing an empty list writes no position switch.
TEST(MixerBay, EmptySwitchListPinsTheGateClosed) {
  Rig r;
  r.m.sig_open = "OPEN";
  r.m.sigs_is_open = TextList{};
  r.m.sig_is_closed = "CLOSED";
  r.io["OPEN"] = 1;
  SignalWrites w;
  for (int i = 0; i < 10; ++i) w = r.step(0.01);
  EXPECT_EQ(r.m.open, 0.0);
  EXPECT_EQ(written(w, "CLOSED"), 1);
  EXPECT_EQ(w.size(), 1u) << "no switch is written";
}

// The hydraulic hold applies whenever the field is set, even at 0. With the motor field stopped,
// the preset speed 0.3 is zeroed and the gate does not move.
TEST(MixerBay, HydraulicBayHoldsWhileTheMotorIsStopped) {
  Rig r;
  r.m.sig_open = "OPEN";
  r.m.hydraulic_bay = 0;  // only its presence counts
  r.m._open_speed = 0.3;
  r.io["OPEN"] = 1;
  r.step(0.01);
  EXPECT_EQ(r.m._open_speed, 0.0);
  EXPECT_EQ(r.m.open, 0.0);

  // The running override does not release the hydraulics; the field does.
  r.m.overrides.is_running = 1;
  r.step(0.01);
  EXPECT_EQ(r.m.open, 0.0);
  r.m.is_running = 1;
  r.step(0.01);
  EXPECT_NEAR(r.m.open, 0.001, 1e-12);

  // The creep moves the gate while the hydraulics hold it.
  Rig c;
  c.m.sig_open = "OPEN";
  c.m.hydraulic_bay = 1;
  c.m.overrides.bay_creep_speed = 0.5;
  c.io["OPEN"] = 1;
  c.step(0.1);
  EXPECT_EQ(c.m._open_speed, 0.0);
  EXPECT_NEAR(c.m.open, 0.05, 1e-12);
}

// With no command, a creep of -0.2 over 0.1 s moves the gate from 0.5 to 0.48 and the speed stays
// 0.
TEST(MixerBay, CreepAndOverriddenSpeedLimits) {
  Rig r;
  r.m.sig_open = "OPEN";
  r.m.open = 0.5;
  r.m.overrides.bay_creep_speed = -0.2;
  r.step(0.1);
  EXPECT_NEAR(r.m.open, 0.48, 1e-12);
  EXPECT_EQ(r.m._open_speed, 0.0);

  // An acceleration of 100 would reach 1.0 in one 0.01 s step, but the opening limit caps the
  // speed at 0.15. Once the command drops, a deceleration of 5 takes 0.05 off, leaving 0.1.
  Rig s;
  s.m.sig_open = "OPEN";
  s.m.overrides.opening_speed = 0.15;
  s.m.overrides.accel = 100.0;
  s.io["OPEN"] = 1;
  s.step(0.01);
  EXPECT_EQ(s.m._open_speed, 0.15);
  s.io["OPEN"] = 0;
  s.m.overrides.decel = 5.0;
  s.step(0.01);
  EXPECT_NEAR(s.m._open_speed, 0.1, 1e-12);
}

TEST(MixerBay, InvalidSpeedLimitsKeepTheSpeed) {
  // As the case names have it, opening 0.1 with closing -0.3 counts as crossed, and a NaN on
  // either side is invalid. In both, the speed stays 0.2 for either command. The pair 0.25 and
  // -0.25 leaves the one speed 0.25 whichever command is on.
  struct Case {
    const char* what;
    double opening, closing;
    bool valid;
    double expected;  // speed after one 0.01 s step with the command, from 0.2
  };
  const Case cases[] = {
      {"crossed", 0.1, -0.3, false, 0.2},
      {"NaN upper bound", kNaN, 0.4, false, 0.2},
      {"NaN lower bound", 0.4, kNaN, false, 0.2},
      {"a single speed", 0.25, -0.25, true, 0.25},
  };
  for (const auto& c : cases) {
    for (const char* command : {"OPEN", "CLOSE"}) {
      Rig r;
      r.m.sig_open = "OPEN";
      r.m.sig_close = "CLOSE";
      r.m.open = 0.5;
      r.m._open_speed = 0.2;
      r.m.overrides.opening_speed = c.opening;
      r.m.overrides.closing_speed = c.closing;
      r.io[command] = 1;
      r.step(0.01);
      EXPECT_EQ(r.m._open_speed, c.expected) << c.what << ", " << command;
      if (!c.valid) {
        // With the kept speed, the gate moves 0.2 × 0.01 from 0.5 to 0.502.
        EXPECT_NEAR(r.m.open, 0.502, 1e-12) << c.what << ", " << command;
      }
    }
  }
}

// sig_open is unset. Neither the close command nor a creep of 1.0 moves the gate, the preset speed
// survives, and no switch is written.
TEST(MixerBay, WithoutOpenCommandTheGateIsLeftAlone) {
  Rig r;
  r.m.sig_close = "CLOSE";
  r.m.sig_is_closed = "CLOSED";
  r.m.sigs_is_open = TextList{"POS1"};
  r.m.open = 0.5;
  r.m._open_speed = 0.3;
  r.m.overrides.bay_creep_speed = 1.0;
  r.io["CLOSE"] = 1;
  const auto w = r.step(0.01);
  EXPECT_EQ(r.m.open, 0.5);
  EXPECT_EQ(r.m._open_speed, 0.3);
  EXPECT_FALSE(w.contains("CLOSED"));
  EXPECT_FALSE(w.contains("POS1"));
}

// ---------------------------------------------------------------- continuous gate

TEST(MixerContGate, TravelAndDirection) {
  // The gate moves 0.05 per 0.25 s step (0.2 per second). Open wins when both commands are high.
  // With no command the position holds and the direction clears. Closing stops at 0 with the
  // direction still "close".
  Rig r;
  r.m.sig_open_cont = "OPEN_CONT";
  r.m.sig_close_cont = "CLOSE_CONT";
  struct StepCase {
    int open, close;
    double expected;
    std::optional<std::string> direction;
  };
  const StepCase steps[] = {
      {1, 0, 0.05, "open"}, {1, 1, 0.1, "open"}, {0, 0, 0.1, std::nullopt},
      {0, 1, 0.05, "close"}, {0, 1, 0.0, "close"}, {0, 1, 0.0, "close"},
  };
  for (const auto& s : steps) {
    r.io["OPEN_CONT"] = s.open;
    r.io["CLOSE_CONT"] = s.close;
    r.step(0.25);
    EXPECT_NEAR(r.m.open_cont, s.expected, 1e-12);
    EXPECT_EQ(r.m._cont_direction, s.direction);
  }
  // Fully open at most.
  r.io["OPEN_CONT"] = 1;
  r.io["CLOSE_CONT"] = 0;
  for (int i = 0; i < 30; ++i) r.step(0.25);
  EXPECT_EQ(r.m.open_cont, 1.0);
}

TEST(MixerContGate, AnalogPositionAndClosedSwitch) {
  // Raw = lo + open × (hi - lo), truncated, with 0 and 8191 when unset. For example, 1000 + 0.5 ×
  // 4000 = 3000, and 0.5 × 8191 = 4095.5 truncates to 4095. A hi of 1e300 saturates to the largest
  // int64. The closed switch reads 1 exactly at an effective 0.
  struct Case {
    std::optional<double> min_raw, max_raw;
    double open_cont;  // effective, by override
    std::int64_t raw;
    int closed;
  };
  const Case cases[] = {
      {1000.0, 5000.0, 0.5, 3000, 0},
      {1000.0, 5000.0, 0.0, 1000, 1},
      {{}, {}, 1.0, 8191, 0},
      {{}, {}, 0.5, 4095, 0},
      {{}, 20000.0, 1.0, 20000, 0},   // the plant's own range, not limited
      {-20000.0, 0.0, 0.0, -20000, 1},
      {0.5, 8191.0, 0.0, 0, 1},       // lo truncates as well
      {{}, kNaN, 0.5, 0, 1},          // NaN gives 0
      {{}, 1e300, 1.0, std::numeric_limits<std::int64_t>::max(), 0},
  };
  for (const auto& c : cases) {
    Rig r;
    r.m.sig_open_cont = "OPEN_CONT";
    r.m.sig_ai_cont = "AI_CONT";
    r.m.sig_is_closed_cont = "CLOSED_CONT";
    r.m.cont_min_raw = c.min_raw;
    r.m.cont_max_raw = c.max_raw;
    // The override supplies the effective position, so no steps of travel are needed.
    r.m.overrides.open_cont = c.open_cont;
    const auto w = r.step(0.25);
    EXPECT_EQ(written(w, "AI_CONT"), c.raw) << c.open_cont;
    EXPECT_EQ(written(w, "CLOSED_CONT"), c.closed) << c.open_cont;
  }
}

// OPEN_CONT is configured but absent from io, so only creep moves the gate: 0.4 × 0.25 = 0.1. The
// forced closed state 1 is written even though the gate is at 0.1.
TEST(MixerContGate, CreepForcedStateAndNoCommand) {
  Rig r;
  r.m.sig_open_cont = "OPEN_CONT";
  r.m.sig_is_closed_cont = "CLOSED_CONT";
  r.m.overrides.bay_cont_creep_speed = 0.4;
  r.m.overrides.sig_is_closed_cont_state = 1;
  const auto w = r.step(0.25);
  EXPECT_NEAR(r.m.open_cont, 0.1, 1e-12);
  EXPECT_EQ(written(w, "CLOSED_CONT"), 1);

  // Without its open command the continuous gate is left alone, creep and all.
  Rig s;
  s.m.sig_close_cont = "CLOSE_CONT";
  s.m.sig_ai_cont = "AI_CONT";
  s.m.open_cont = 0.5;
  s.m._cont_direction = "open";
  s.m.overrides.bay_cont_creep_speed = 0.4;
  s.io["CLOSE_CONT"] = 1;
  const auto ws = s.step(0.25);
  EXPECT_EQ(s.m.open_cont, 0.5);
  EXPECT_EQ(s.m._cont_direction, "open");
  EXPECT_FALSE(ws.contains("AI_CONT"));
}

// ---------------------------------------------------------------- pouring and intake

TEST(MixerPour, AmountsPerStepIntoTheSink) {
  // Per 0.1 s step, 20 units leave per unit of discharge position and 10 per unit of continuous
  // gate, split 1:3 like the 100:300 contents. For example, both gates at half give 10 + 5 = 15,
  // so 3.75 aggregate and 11.25 water. With overrides, 0.25 × 20 = 5 gives 1.25 and 3.75.
  struct Case {
    const char* what;
    double open, open_cont;
    std::optional<double> open_override, open_cont_override;
    double offered_aggregate, offered_water;
  };
  const Case cases[] = {
      {"discharge gate full", 1.0, 0.0, {}, {}, 5.0, 15.0},
      {"both gates half", 0.5, 0.5, {}, {}, 3.75, 11.25},
      {"continuous gate only", 0.0, 1.0, {}, {}, 2.5, 7.5},
      {"two positions open", 2.0, 0.0, {}, {}, 10.0, 30.0},
      {"overrides count, not the fields", 1.0, 1.0, 0.25, 0.0, 1.25, 3.75},
      {"both closed", 0.0, 0.0, {}, {}, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    Rig r;
    r.m.contents = Contents{{M::Aggregate, 100.0}, {M::Water, 300.0}};
    r.m.open = c.open;
    r.m.open_cont = c.open_cont;
    r.m.overrides.open = c.open_override;
    r.m.overrides.open_cont = c.open_cont_override;
    r.step(0.1);
    EXPECT_NEAR(r.caught().get(M::Aggregate), c.offered_aggregate, 1e-9) << c.what;
    EXPECT_NEAR(r.caught().get(M::Water), c.offered_water, 1e-9) << c.what;
    // What the sink takes leaves the mixer, so the two sides must add back up to the starting
    // contents.
    EXPECT_NEAR(r.m.contents.get(M::Aggregate), 100.0 - c.offered_aggregate, 1e-9) << c.what;
    EXPECT_NEAR(r.m.contents.get(M::Water), 300.0 - c.offered_water, 1e-9) << c.what;
  }
}

TEST(MixerPour, TheSinkIsReachedEveryStep) {
  // Closed gates and no contents still deliver: a sink that is no node fails at the first step.
  Rig r;
  r.m.sink = "Nowhere";
  // The failure names the missing sink and comes from add_contents_to, even with no contents to
  // deliver.
  test::expect_panic([&] { r.step(0.1); }, "add_contents_to: node not found: Nowhere");
  Rig e;
  e.m.sink = "";
  test::expect_panic([&] { e.step(0.1); }, "add_contents_to: node not found: ");
}

// The horn takes nothing, so five steps with both gates fully open leave all 50 concrete in the
// mixer.
TEST(MixerPour, WhatTheSinkRefusesStays) {
  Rig r;
  r.nodes.emplace("Siren", NodeEnum(Horn::create("Siren"), "Horn"));  // takes no material
  r.m.sink = "Siren";
  r.m.contents = Contents{{M::Concrete, 50.0}};
  r.m.open = 1.0;
  r.m.open_cont = 1.0;
  for (int i = 0; i < 5; ++i) r.step(0.1);
  EXPECT_EQ(r.m.contents.get(M::Concrete), 50.0);
}

// add_contents_to returns what the node accepted. Here the mixer takes every load whole: a million
// of cement, a negative aggregate, and the same again once running.
TEST(MixerPour, DeliveriesAreTakenWholeRunningOrNot) {
  NodeMap nodes;
  // Built through from_type, so this mixer lives in the node map, unlike the Rig's.
  nodes.emplace("Mixer1", NodeEnum::from_type("Mixer", "Mixer1"));
  const Contents load{{M::Cement, 1e6}, {M::Water, 0.5}, {M::Aggregate, -2.0}};
  EXPECT_EQ(add_contents_to(nodes, "Mixer1", load), load);
  EXPECT_EQ(add_contents_to(nodes, "Mixer1", Contents{{M::Cement, 1.0}}), (Contents{{M::Cement, 1.0}}));
  auto* m = nodes.at("Mixer1").get_if<Mixer>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->contents.get(M::Cement), 1e6 + 1.0);
  EXPECT_EQ(m->contents.get(M::Aggregate), -2.0);
  m->is_running = 1;
  EXPECT_EQ(add_contents_to(nodes, "Mixer1", Contents{{M::Water, 3.0}}), (Contents{{M::Water, 3.0}}));
  // The 0.5 water from the first load plus the 3.0 added while running.
  EXPECT_EQ(m->contents.get(M::Water), 3.5);
}

// ---------------------------------------------------------------- mixing and measurements

struct MixCase {
  const char* what;
  // Full contents before the step. A material that is present must stay present, and one that is
  // absent must stay absent.
  Contents before;
  bool running;
  // When set, this decides whether mixing happens, over the running field.
  std::optional<std::int64_t> running_override;
  Contents after;
};

// In one 0.01 s step 0.8 solids and 0.04 liquid are mixed into concrete that keeps their volume:
// 2300 × (0.8/2500 + 0.04/1000) = 0.828. A mixing step also adds zero entries for every other
// material. Within each pair the amounts split in proportion, so 600:400 gives 0.48 and 0.32 and
// the concrete is the same 0.828. With only 0.01 liquid the solids shrink to a quarter, 0.2, and
// 0.207 matches 2300 × (0.2/2500 + 0.01/1000).
TEST(MixerMixing, SolidsAndLiquidsBecomeConcrete) {
  const MixCase cases[] = {
      {"defaults",
       {{M::Aggregate, 1000.0}, {M::Water, 100.0}},
       true,
       {},
       {{M::Admixture, 0.0}, {M::Aggregate, 999.2}, {M::Cement, 0.0}, {M::Concrete, 0.828}, {M::Water, 99.96}}},
      {"motor stopped", {{M::Aggregate, 1000.0}, {M::Water, 100.0}}, false, {}, {{M::Aggregate, 1000.0}, {M::Water, 100.0}}},
      {"running by override",
       {{M::Aggregate, 1000.0}, {M::Water, 100.0}},
       false,
       1,
       {{M::Admixture, 0.0}, {M::Aggregate, 999.2}, {M::Cement, 0.0}, {M::Concrete, 0.828}, {M::Water, 99.96}}},
      {"stopped by override", {{M::Aggregate, 1000.0}, {M::Water, 100.0}}, true, 0, {{M::Aggregate, 1000.0}, {M::Water, 100.0}}},
      {"too few solids", {{M::Aggregate, 0.5}, {M::Water, 100.0}}, true, {}, {{M::Aggregate, 0.5}, {M::Water, 100.0}}},
      {"no liquid", {{M::Aggregate, 50.0}, {M::Concrete, 1.0}}, true, {}, {{M::Aggregate, 50.0}, {M::Concrete, 1.0}}},
      {"no solid", {{M::Water, 50.0}}, true, {}, {{M::Water, 50.0}}},
      {"in proportion within each pair",
       {{M::Aggregate, 600.0}, {M::Cement, 400.0}, {M::Water, 75.0}, {M::Admixture, 25.0}},
       true,
       {},
       {{M::Admixture, 24.99}, {M::Aggregate, 599.52}, {M::Cement, 399.68}, {M::Concrete, 0.828}, {M::Water, 74.97}}},
      {"less liquid than a step mixes",
       {{M::Cement, 10.0}, {M::Water, 0.01}},
       true,
       {},
       {{M::Admixture, 0.0}, {M::Aggregate, 0.0}, {M::Cement, 9.8}, {M::Concrete, 0.207}, {M::Water, 0.0}}},
  };
  for (const auto& c : cases) {
    Rig r;
    r.m.contents = c.before;
    r.m.is_running = c.running ? 1 : 0;
    r.m.overrides.is_running = c.running_override;
    r.step(0.01);
    // Walks every material, so a missing zero entry or a stray one is caught, not only the changed
    // amounts.
    for (std::size_t i = 0; i < kMaterialCount; ++i) {
      const auto mat = static_cast<M>(i);
      EXPECT_EQ(r.m.contents.has(mat), c.after.has(mat)) << c.what << ": " << material_name(mat);
      EXPECT_NEAR(r.m.contents.get(mat), c.after.get(mat), 1e-9) << c.what << ": " << material_name(mat);
    }
  }
}

TEST(MixerMeasurements, ConsistencyMoistureAndLevel) {
  // Moisture is the water share of the contents' volume, and level is that volume over the mixer's
  // volume. For example, 1 + 1 volumes in 2.0 give 0.5 and 1.0. The concrete case treats 2300
  // concrete as 20/21 aggregate and 1/21 water by mass for moisture. A stopped motor gives no
  // consistency. Empty contents or zero volume give all zeros.
  struct Case {
    const char* what;
    Contents contents;
    bool running;
    double volume;
    double consistency, moisture, level;
  };
  const Case cases[] = {
      // 2500 aggregate and 1000 water are 1 volume each; the step mixes nothing (mixing_speed 0).
      {"running", {{M::Aggregate, 2500.0}, {M::Water, 1000.0}}, true, 2.0, 0.575, 0.5, 1.0},
      {"stopped: no consistency", {{M::Aggregate, 2500.0}, {M::Water, 1000.0}}, false, 2.0, 0.0, 0.5, 1.0},
      {"water only", {{M::Water, 1000.0}}, true, 1.0, 0.15, 1.0, 1.0},
      {"aggregate only", {{M::Aggregate, 2500.0}}, true, 4.0, 0.25, 0.0, 0.25},
      {"empty", {}, true, 1.0, 0.0, 0.0, 0.0},
      {"concrete only", {{M::Concrete, 2300.0}}, true, 2.0, 0.075, 2300.0 / 21.0 / 1000.0 /
                                                                      (2300.0 * 20.0 / 21.0 / 2500.0 + 2300.0 / 21.0 / 1000.0),
       0.5},
      {"no volume", {{M::Aggregate, 2500.0}}, true, 0.0, 0.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    Rig r;
    r.m.contents = c.contents;
    r.m.is_running = c.running ? 1 : 0;
    r.m.volume = c.volume;
    // Mixing is switched off, so the measurements see exactly the contents the case gives.
    r.m.mixing_speed = 0.0;
    r.step(0.01);
    EXPECT_NEAR(r.m.consistency, c.consistency, 1e-12) << c.what;
    EXPECT_NEAR(r.m.moisture, c.moisture, 1e-12) << c.what;
    EXPECT_NEAR(r.m.level, c.level, 1e-12) << c.what;
  }
}

TEST(MixerMeasurements, RawValuesThroughTheRuntimeCurves) {
  // Maps raw 0..8191 onto values 0..1. The cases invert a curve to a raw value, truncated toward
  // zero: 0.5 gives 4095.5, which becomes 4095, and -0.5 becomes -4095. Values beyond the curve
  // take its end. Raw values are limited to -8192..8191 even where the curve spans ±20000 or
  // 1e300. NaN points or a single point give 0.
  const Curve identity{{0.0, 0.0}, {8191.0, 1.0}};
  struct Case {
    const char* what;
    Curve curve;
    double value;
    std::int64_t raw;
  };
  const Case cases[] = {
      {"half", identity, 0.5, 4095},
      {"above the curve", identity, 1.2, 8191},
      {"below the curve", identity, -0.3, 0},
      {"truncated toward zero", {{-8191.0, -1.0}, {8191.0, 1.0}}, -0.5, -4095},
      {"limited above", {{0.0, 0.0}, {20000.0, 1.0}}, 1.0, 8191},
      {"limited below", {{-20000.0, 0.0}, {0.0, 1.0}}, 0.0, -8192},
      {"saturated, then limited", {{0.0, 0.0}, {1e300, 1.0}}, 1.0, 8191},
      {"NaN gives 0", {{kNaN, 0.0}, {kNaN, 1.0}}, 0.5, 0},
      {"a single point gives 0", {{100.0, 0.3}}, 0.3, 0},
      {"a consistency scale of 50", {{0.0, 0.0}, {8191.0, 50.0}}, 25.0, 4095},
  };
  for (const auto& c : cases) {
    Rig r;
    r.m.sig_consistency = "AI_CONS";
    r.m.sig_moisture = "AI_MOIST";
    r.m.sig_level = "AI_LEVEL";
    r.m._consistency_curve = c.curve;
    r.m._moisture_curve = c.curve;
    r.m._level_curve = c.curve;
    // The overrides set the value fed to each curve, so the raw value depends only on the case.
    r.m.overrides.consistency = c.value;
    r.m.overrides.moisture = c.value;
    r.m.overrides.level = c.value;
    const auto w = r.step(0.01);
    EXPECT_EQ(written(w, "AI_CONS"), c.raw) << c.what;
    EXPECT_EQ(written(w, "AI_MOIST"), c.raw) << c.what;
    EXPECT_EQ(written(w, "AI_LEVEL"), c.raw) << c.what;
    EXPECT_EQ(r.m.level, 0.0) << "the override leaves the field alone";
  }
}

// The default curves give 0.5 → 4095, plus the offset 100 → 4195. The explicit moisture curve maps
// 25 to 4095 and ignores its offset. Level uses the default: 0.25 × 8191 = 2047.75, truncated to
// 2047.
TEST(MixerMeasurements, CurvesFromTheEntry) {
  // An offset shifts the raw value; an explicit curve replaces the offset.
  Mixer m = Mixer::create("Mixer1");
  m.init_from_dict("Mixer1", json::parse(R"({"sig_consistency": "AI_CONS", "sig_moisture": "AI_MOIST",
      "sig_level": "AI_LEVEL", "consistency_offset": 100, "moisture_offset": 100,
      "moisture_curve": [[0, 0], [8191, 50]], "sink": "Catch"})"));
  NodeMap nodes;
  nodes.emplace("Catch", NodeEnum(Conveyer3::create("Catch"), "Conveyer3"));
  m.overrides.consistency = 0.5;
  m.overrides.moisture = 25.0;
  m.overrides.level = 0.25;
  // Called directly with time and dt both 0.01 and no signals. The mixer is not in the node map,
  // as in the Rig.
  const auto w = m.tick("Mixer1", nodes, 0.01, 0.01, SignalMap{});
  EXPECT_EQ(written(w, "AI_CONS"), 4195);
  EXPECT_EQ(written(w, "AI_MOIST"), 4095);
  EXPECT_EQ(written(w, "AI_LEVEL"), 2047);
}

// A missing curve and a curve with no points both write nothing. Level keeps a curve and writes 0.
TEST(MixerMeasurements, CurveWithoutPointsWritesNothing) {
  Rig r;
  r.m.sig_consistency = "AI_CONS";
  r.m.sig_moisture = "AI_MOIST";
  r.m.sig_level = "AI_LEVEL";
  r.m._consistency_curve = std::nullopt;
  r.m._moisture_curve = Curve{};
  r.m.is_running = 1;
  r.m.contents = Contents{{M::Water, 100.0}};
  const auto w = r.step(0.01);
  EXPECT_FALSE(w.contains("AI_CONS"));
  EXPECT_FALSE(w.contains("AI_MOIST"));
  EXPECT_EQ(written(w, "AI_LEVEL"), 0);
  EXPECT_EQ(r.m.moisture, 1.0) << "the value is still computed";
}

// ---------------------------------------------------------------- lubrication

TEST(MixerLubrication, RunningAndPulseFollowAccumulatedTime) {
  Rig r;
  r.m.sig_lubricate = "LUBE";
  r.m.sig_is_lubricating = "LUBING";
  r.m.sig_is_lubricating_pulse = "PULSE";
  // Steps of 0.25 s: 1.5 s on, 1 s off, 0.5 s on.
  const std::string command = "1111110000110";
  const std::string lubing = "1111110000110";
  const std::string pulse = "1110000000011";
  for (std::size_t i = 0; i < command.size(); ++i) {
    r.io["LUBE"] = command[i] - '0';
    const auto w = r.step(0.25);
    EXPECT_EQ(written(w, "LUBING"), lubing[i] - '0') << "step " << i + 1;
    EXPECT_EQ(written(w, "PULSE"), pulse[i] - '0') << "step " << i + 1;
  }
  EXPECT_EQ(r.m._lubrication_pulse_counter, 2.0);
}

// The override 3 reports lubricating as 1 and the pulse as on, while the counter stays at 0.
TEST(MixerLubrication, CounterRunsOnTheFieldAlone) {
  // Before any lubrication the pulse is on; the override shows lubrication without counting.
  Rig r;
  r.m.sig_is_lubricating = "LUBING";
  r.m.sig_is_lubricating_pulse = "PULSE";
  r.m.overrides.is_lubricating = 3;
  auto w = r.step(0.25);
  EXPECT_EQ(written(w, "LUBING"), 1);
  EXPECT_EQ(written(w, "PULSE"), 1);
  EXPECT_EQ(r.m._lubrication_pulse_counter, 0.0);

  // Without a command the configured state counts; a command's raw value is kept unchanged.
  Rig c;
  c.m.is_lubricating = 1;
  c.step(0.25);
  c.step(0.25);
  EXPECT_EQ(c.m._lubrication_pulse_counter, 0.5);
  c.m.sig_lubricate = "LUBE";
  c.io["LUBE"] = 4;
  c.step(0.25);
  EXPECT_EQ(c.m.is_lubricating, 4);
  EXPECT_EQ(c.m._lubrication_pulse_counter, 0.75);
}

TEST(MixerLubrication, FaultAndReadinessOutputs) {
  // Nonzero fault overrides report as 1 (2 and 3 both give 1), and with both set, LUBE_OK reads 0.
  // Readiness reads 0 only for an override of exactly 0; -1 reads as ready.
  struct Case {
    std::optional<std::int64_t> malfunction, level_low, ready;
    int ok, malfunction_out, level_low_out, ready_out;
  };
  const Case cases[] = {
      {{}, {}, {}, 1, 0, 0, 1},
      {2, 3, 0, 0, 1, 1, 0},
      {0, 0, -1, 1, 0, 0, 1},
  };
  for (const auto& c : cases) {
    Rig r;
    r.m.sig_lubrication_ok = "LUBE_OK";
    r.m.sig_lubrication_malfunction = "LUBE_BAD";
    r.m.sig_is_lubricant_level_low = "LUBE_LOW";
    r.m.sig_is_washing_ready = "WASH_READY";
    r.m.overrides.is_lubrication_malfunction = c.malfunction;
    r.m.overrides.is_lubricant_level_low = c.level_low;
    r.m.overrides.is_washing_ready = c.ready;
    const auto w = r.step(0.25);
    EXPECT_EQ(written(w, "LUBE_OK"), c.ok);
    EXPECT_EQ(written(w, "LUBE_BAD"), c.malfunction_out);
    EXPECT_EQ(written(w, "LUBE_LOW"), c.level_low_out);
    EXPECT_EQ(written(w, "WASH_READY"), c.ready_out);
  }
}

// ---------------------------------------------------------------- washing

struct WashCase {
  const char* what;
  // Digit strings, read by `digit` like the run cases, for the three commands.
  std::string start_short, start_long, stop;  // command values per step
  // Expected digits per step, one string for each of the three running outputs.
  std::string running, running_short, running_long;
};

TEST(MixerWashing, CyclesStartedAndStoppedByEdges) {
  // Steps of 1 s; a short cycle lasts 3 s, a long one 5 s. The first step empties the initial
  // countdown of 0.
  const WashCase cases[] = {
      {"short, held on", "0111111", "", "", "0110000", "0110000", "0000000"},
      {"long", "", "01000000", "", "01111000", "00000000", "01111000"},
      {"edge in the very first step", "1000", "", "", "1100", "1100", "0000"},
      {"0 -> 2 -> 1 starts at 1", "02111", "", "", "00110", "00110", "00000"},
      {"0 -> 2 never starts", "02222", "", "", "00000", "00000", "00000"},
      {"1 -> 0 -> 1 starts again", "1010000", "", "", "1111000", "1111000", "0000000"},
      {"short and long together: long", "01000000", "01000000", "", "01111000", "00000000", "01111000"},
      {"start and stop together: stopped", "0100", "", "0100", "0000", "0000", "0000"},
      {"stop ends a cycle", "01000", "", "00100", "01000", "01000", "00000"},
      {"stop held on does not block a later start", "0001000", "", "0110000", "0001100", "0001100", "0000000"},
      {"long restarts a short cycle in full", "010000000", "000100000", "", "011111100", "011000000",
       "000111100"},
  };
  // A cycle of D seconds counts down from its start step, so at 1 s steps it shows running for D -
  // 1 steps: two for short, four for long. A start is an edge to exactly 1, so 0 → 2 never starts
  // while 2 → 1 does. A new edge restarts the countdown in full, and a stop clears it in its own
  // step.
  for (const auto& c : cases) {
    Rig r;
    r.m.sig_washing_start_short = "WASH_SHORT";
    r.m.sig_washing_start_long = "WASH_LONG";
    r.m.sig_washing_stop = "WASH_STOP";
    r.m.sig_is_washing_running = "WASHING";
    r.m.sig_is_washing_running_short = "WASHING_SHORT";
    r.m.sig_is_washing_running_long = "WASHING_LONG";
    r.m.sig_washing_malfunction = "WASH_BAD";
    r.m.washing_duration_short = 3.0;
    r.m.washing_duration_long = 5.0;
    for (std::size_t i = 0; i < c.running.size(); ++i) {
      r.io["WASH_SHORT"] = digit(c.start_short, i);
      r.io["WASH_LONG"] = digit(c.start_long, i);
      r.io["WASH_STOP"] = digit(c.stop, i);
      const auto w = r.step(1.0);
      EXPECT_EQ(written(w, "WASHING"), c.running[i] - '0') << c.what << ", step " << i + 1;
      EXPECT_EQ(written(w, "WASHING_SHORT"), c.running_short[i] - '0') << c.what << ", step " << i + 1;
      EXPECT_EQ(written(w, "WASHING_LONG"), c.running_long[i] - '0') << c.what << ", step " << i + 1;
      // No case ever raises the malfunction output.
      EXPECT_EQ(written(w, "WASH_BAD"), 0) << c.what;
    }
  }
}

// Steps of 1 s. The countdown 298 after two steps and 599 after one step fit short and long
// durations of 300 and 600 s, counted down from the start step. The long edge replaces the running
// short cycle, and the stop edge clears the countdown.
TEST(MixerWashing, EdgeMessagesAndState) {
  LogCapture log;
  Rig r;
  r.m.sig_washing_start_short = "KELDU_DO_050";
  r.m.sig_washing_start_long = "KELDU_DO_051";
  r.m.sig_washing_stop = "KELDU_DO_052";
  r.m.is_washing_ready = 0;  // no precondition for a start
  r.io["KELDU_DO_050"] = 1;
  r.step(1.0);
  r.step(1.0);
  EXPECT_EQ(r.m._washing_to_go, 298.0);
  EXPECT_EQ(r.m._washing_cycle_type, WashingCycleType::Short);
  // The last seen start value, kept for edge detection. Because it stays 1, the held start does
  // not log a second edge in step 2.
  EXPECT_EQ(r.m._sig_washing_start_short_last, 1);
  r.io["KELDU_DO_051"] = 1;
  r.step(1.0);
  EXPECT_EQ(r.m._washing_to_go, 599.0);
  EXPECT_EQ(r.m._washing_cycle_type, WashingCycleType::Long);
  r.io["KELDU_DO_052"] = 1;
  r.step(1.0);
  EXPECT_FALSE(r.m._washing_to_go.has_value());
  EXPECT_EQ(r.m._washing_cycle_type, WashingCycleType::Long) << "the last started type stays";
  // One debug line for each rising edge, in order. The held signals do not repeat them.
  EXPECT_EQ(log.messages("debug"),
            (std::vector<std::string>{"detected rising edge on sig_washing_start_short KELDU_DO_050",
                                      "detected rising edge on sig_washing_start_long KELDU_DO_051",
                                      "detected rising edge on sig_washing_stop KELDU_DO_052"}));
  for (const auto& l : log.lines()) EXPECT_EQ(l.target, "morviksimulator_core::mixer");
}

// The duration is read once at the edge: 2.5 - 1 = 1.5 after the start step. Raising both the
// override and the field to 100 afterwards does not extend the cycle, so it ends after the next
// step (0.5, then -0.5).
TEST(MixerWashing, DurationsAreTakenAtTheStart) {
  Rig r;
  r.m.sig_washing_start_short = "WASH_SHORT";
  r.m.sig_is_washing_running = "WASHING";
  r.m.overrides.washing_duration_short = 2.5;
  r.io["WASH_SHORT"] = 1;
  r.step(1.0);
  EXPECT_EQ(r.m._washing_to_go, 1.5);
  r.m.overrides.washing_duration_short = 100.0;
  r.m.washing_duration_short = 100.0;
  EXPECT_EQ(written(r.step(1.0), "WASHING"), 1);
  EXPECT_EQ(written(r.step(1.0), "WASHING"), 0);

  // A NaN duration is never over; an infinite one neither.
  for (double d : {kNaN, std::numeric_limits<double>::infinity()}) {
    Rig n;
    n.m.sig_washing_start_long = "WASH_LONG";
    n.m.sig_is_washing_running = "WASHING";
    n.m.sig_is_washing_running_long = "WASHING_LONG";
    n.m.overrides.washing_duration_long = d;
    n.io["WASH_LONG"] = 1;
    for (int i = 0; i < 5; ++i) {
      const auto w = n.step(1.0);
      EXPECT_EQ(written(w, "WASHING"), 1) << d;
      EXPECT_EQ(written(w, "WASHING_LONG"), 1) << d;
    }
  }
}

// Forced outputs are written raw (4 and 6) and override the idle washing state.
TEST(MixerWashing, ForcedOutputs) {
  Rig r;
  r.m.sig_is_washing_running = "WASHING";
  r.m.sig_is_washing_running_short = "WASHING_SHORT";
  r.m.sig_is_washing_running_long = "WASHING_LONG";
  r.m.sig_washing_malfunction = "WASH_BAD";
  r.m.overrides.is_washing_running = 4;
  r.m.overrides.is_washing_running_short = 0;
  r.m.overrides.is_washing_running_long = 1;
  r.m.overrides.washing_malfunction = 6;
  const auto w = r.step(1.0);
  EXPECT_EQ(written(w, "WASHING"), 4);
  EXPECT_EQ(written(w, "WASHING_SHORT"), 0);
  EXPECT_EQ(written(w, "WASHING_LONG"), 1);
  EXPECT_EQ(written(w, "WASH_BAD"), 6);
}

// ---------------------------------------------------------------- the whole step

TEST(MixerStep, NothingConfiguredWritesNothing) {
  Rig r;
  r.m.contents = Contents{{M::Aggregate, 10.0}};
  EXPECT_TRUE(r.step(0.01).empty());
  EXPECT_FALSE(r.m._washing_to_go.has_value());
}

TEST(MixerStep, PourComesBeforeMixingAndMeasurementsAfter) {
  // One step: the gate pours from the contents as they were, then what is left is mixed and
  // measured.
  Rig r;
  r.m.is_running = 1;
  r.m.open = 1.0;
  r.m.volume = 1.0;
  r.m.contents = Contents{{M::Aggregate, 1000.0}, {M::Water, 100.0}};
  r.step(0.01);
  // 2 of 1100 leave in proportion before mixing; nothing of the new concrete leaves.
  EXPECT_FALSE(r.caught().has(M::Concrete));
  // The gate at 1.0 pours 200 per second, so 2 leave in 0.01 s and split in proportion, 2 ×
  // 1000/1100 aggregate. The new concrete is made after the pour and so stays inside.
  EXPECT_NEAR(r.caught().get(M::Aggregate), 2.0 * 1000.0 / 1100.0, 1e-12);
  EXPECT_NEAR(r.m.contents.get(M::Concrete), 0.828, 1e-12);
  // Level is the remaining volume over volume 1.0, with concrete at 2300 per volume.
  const double level = (r.m.contents.get(M::Aggregate) / 2500.0 + r.m.contents.get(M::Water) / 1000.0 + 0.828 / 2300.0);
  EXPECT_NEAR(r.m.level, level, 1e-12);
}

// Runs the mixer through Simulator with a zero start duration and a Final node as sink. The
// running feedback appears after the first tick, and the level reads 0 while empty.
TEST(MixerStep, StepsInsideTheSimulator) {
  Simulator sim;
  sim.load_structure_json(json::parse(R"({
    "Mixer1": {"_type": "Mixer", "sig_start": "KELDU_DO_030", "sig_is_running": "KELDU_DI_030",
               "start_duration": 0.0, "sig_level": "KELDU_AI_10", "volume": 1.0, "sink": "Final"},
    "Final": {"_type": "Final"}
  })"));
  sim.mem_init();
  sim.signals["KELDU_DO_030"] = 1;
  // Handing the tick's result to return_changed_buf makes the writes readable from sim.signals,
  // which the checks below use.
  sim.return_changed_buf(sim.tick(0.01, 0.01));
  EXPECT_EQ(sim.signals.at("KELDU_DI_030"), 1);
  EXPECT_EQ(sim.signals.at("KELDU_AI_10"), 0);
  // 500 water is 0.5 volume in a volume of 1.0. Through the default curve, 0.5 × 8191 truncates to
  // 4095 on the next tick.
  add_contents_to(sim.nodes, "Mixer1", Contents{{M::Water, 500.0}});
  sim.return_changed_buf(sim.tick(0.02, 0.01));
  EXPECT_EQ(sim.signals.at("KELDU_AI_10"), 4095);
}

}  // namespace
}  // namespace msim
