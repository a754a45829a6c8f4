/*
 * Tests QRBBin, a rotary-feeder bin. It doses its contents into a sink at a rate taken from a
 * speed-to-flow curve, pid_maxflow, a level factor and dt. Its speed ramps toward a set point read
 * from signals, limited by rotary_accel_limit per second. Plant keeps the bin outside the NodeMap
 * and calls tick directly. The map holds a Conveyer3 "Catch" that keeps every delivery and a
 * Compressor "Refuse" that takes nothing. The remaining tests cover loading warnings and panics,
 * override slots, intake through add_contents_to, the info and overrides JSON, and a full
 * Simulator run.
 */
#include "kinds/qrbbin.hpp"

#include "base/panic.hpp"
#include "json_compare.hpp"
#include "kinds/node_enum.hpp"
#include "sim/simulator.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace msim {
namespace {

using M = MaterialType;
using test::LogCapture;

constexpr const char* kName = "QRBBin1";

// The bin under test stays out of the map; "Catch" keeps every delivery, "Refuse" takes nothing.
struct Plant {
  NodeMap nodes;
  SignalMap io;
  // Built from kName so that log messages carry "QRBBin1".
  QRBBin bin = QRBBin::create(kName);

  Plant() {
    nodes.emplace("Catch", NodeEnum::from_type("Conveyer3", "Catch"));
    nodes.emplace("Refuse", NodeEnum::from_type("Compressor", "Refuse"));
    bin.sink = "Catch";
  }
  double caught() { return nodes.at("Catch").get_amount(); }
  // The default dt of 0.125 makes the numbers come out exact: at full speed 24 × 0.125 = 3 per
  // step.
  SignalWrites step(double dt = 0.125) { return bin.tick(kName, nodes, 0.0, dt, io); }
  // Enable and speed signals configured, the speed set to `raw` counts.
  void drive(std::int64_t enable, std::int64_t raw) {
    bin.sig_rotary_enable = "EN";
    bin.sig_rotary_speed = "SPEED";
    io = {{"EN", enable}, {"SPEED", raw}};
  }
};

void expect_json(const json& got, const json& want) {
  std::string where;
  EXPECT_TRUE(test::same_value(got, want, where)) << where << "\n got: " << got.dump();
}

// Checks that a panic also wrote an error line under the "panic" target whose message contains
// `text`.
bool panic_logged(const LogCapture& log, const std::string& text) {
  for (const auto& l : log.lines())
    if (l.target == "panic" && l.level == "error" && l.message.find(text) != std::string::npos) return true;
  return false;
}

TEST(QRBBinEntry, DefaultsOfAnEntryWithOnlyItsKind) {
  LogCapture log;
  QRBBin b = QRBBin::create(kName);
  // An entry that has only "_type" gives no log lines. The sink defaults to an empty string, not
  // null.
  b.init_from_dict(kName, json::parse(R"({"_type": "QRBBin"})"));
  EXPECT_TRUE(log.messages().empty());
  expect_json(b.get_info_json()["d"], json::parse(R"({
    "pouring_speed": 100.0, "rotary_enable": 0, "rotary_speed": 0.0, "rotary_accel_limit": 1.0,
    "speedup_at_max": 0.1, "pid_maxflow": 24.0, "sig_rotary_enable": null, "sig_rotary_speed": null,
    "sig_frequency_changer_malfunction": null, "level_max": null, "curve": null, "sink": "", "scale": null})"));
  EXPECT_TRUE(b.contents.empty());
}

TEST(QRBBinEntry, KeysDecodeByTypeAndWarnOtherwise) {
  struct Case {
    const char* entry;
    const char* warning;  // nullptr: none
  };
  // Integers are accepted for floats, but floats, booleans and strings are refused for integers.
  // Curve points must be pairs of numbers, and a curve needs at least two points. Key names are
  // case-sensitive. Duplicate keys are allowed, and the last one wins.
  const Case cases[] = {
      {R"({"rotary_enable": 1})", nullptr},
      {R"({"rotary_enable": 2})", nullptr},
      {R"({"rotary_enable": 1.0})",
       "patch_from_json QRBBin1: rotary_enable invalid type: boolean `true`, expected i64"},
      {R"({"rotary_enable": true})",
       "patch_from_json QRBBin1: rotary_enable invalid type: boolean `true`, expected i64"},
      {R"({"pid_maxflow": 30})", nullptr},
      {R"({"pid_maxflow": "30"})", "patch_from_json QRBBin1: pid_maxflow invalid type: string \"30\", expected f64"},
      {R"({"level_max": 2000, "level_max": null})", nullptr},
      {R"({"curve": [[0, 0], [1, 50]]})", nullptr},
      {R"({"curve": [[0, 0], [1, 50, 3]]})",
       "patch_from_json QRBBin1: curve invalid length 3, expected fewer elements in array"},
      {R"({"curve": [[0, 0], [1]]})", "patch_from_json QRBBin1: curve invalid length 1, expected a tuple of size 2"},
      {R"({"curve": [[0, 0], 1]})",
       "patch_from_json QRBBin1: curve invalid type: integer `1`, expected a tuple of size 2"},
      {R"({"curve": [[0, 0], [1, "x"]]})", "patch_from_json QRBBin1: curve invalid type: string \"x\", expected f64"},
      {R"({"curve": 5})", "patch_from_json QRBBin1: curve invalid type: boolean `true`, expected a sequence"},
      // Too short to be evaluated: refused at load.
      {R"({"curve": [[0, 1]]})", "patch_from_json QRBBin1: curve invalid length 1, expected at least 2 points"},
      {R"({"curve": []})", "patch_from_json QRBBin1: curve invalid length 0, expected at least 2 points"},
      {R"({"sig_rotary_speed": 7})",
       "patch_from_json QRBBin1: sig_rotary_speed invalid type: boolean `true`, expected a string"},
      {R"({"Sink": "X"})", "patch_from_json QRBBin1: unknown key Sink"},
      {R"({"_stuck_amount": 5})", "patch_from_json QRBBin1: unknown key _stuck_amount"},
      {R"({"sig_is_opened_full": "X", "sig_is_closed_full": null})",
       "patch_from_json QRBBin1: unknown key sig_is_opened_full"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    QRBBin b = QRBBin::create(kName);
    b.init_from_dict(kName, json::parse(c.entry));
    // A warning means the bad key is skipped, and the info then matches a freshly created bin.
    if (c.warning) {
      EXPECT_EQ(log.messages("warning"), std::vector<std::string>{c.warning}) << c.entry;
      EXPECT_EQ(log.lines().at(0).target, "morviksimulator_core::qrbbin");
      expect_json(b.get_info_json()["d"], QRBBin::create(kName).get_info_json()["d"]);
    } else {
      EXPECT_TRUE(log.messages("warning").empty()) << c.entry;
    }
  }
  QRBBin b = QRBBin::create(kName);
  b.init_from_dict(kName, json::parse(R"({"rotary_enable": 2, "pid_maxflow": 30, "level_max": 2000,
      "curve": [[0, 0], [1, 50]], "sink": "S", "scale": "Sc", "sig_rotary_speed": "KELDU_AO_01"})"));
  EXPECT_EQ(b.rotary_enable, 2);
  EXPECT_EQ(b.pid_maxflow, 30.0);
  EXPECT_EQ(b.level_max, 2000.0);
  EXPECT_EQ(b.curve, (Curve{{0.0, 0.0}, {1.0, 50.0}}));
  EXPECT_EQ(b.sink, "S");
  EXPECT_EQ(b.scale, "Sc");
  EXPECT_EQ(b.sig_rotary_speed, "KELDU_AO_01");
}

TEST(QRBBinEntry, BothFullSignalsAreFatalBeforeAnyKeyIsApplied) {
  // Having both full signals panics before any key is applied, whatever order they come in. The 0
  // in the second entry still counts as present, because only absent or null passes.
  for (const char* entry : {R"({"pid_maxflow": 30, "sig_is_opened_full": "A", "sig_is_closed_full": "B"})",
                            R"({"sig_is_closed_full": "B", "pid_maxflow": 30, "sig_is_opened_full": 0})"}) {
    LogCapture log;
    QRBBin b = QRBBin::create(kName);
    test::expect_panic([&] { b.init_from_dict(kName, json::parse(entry)); },
                       "assertion failed: \"sig_is_closed_full\" is absent or null (rotary-feeder bin QRBBin1 has "
                       "\"sig_is_opened_full\")");
    EXPECT_TRUE(panic_logged(log, "assertion failed: ")) << entry;
    // pid_maxflow keeps its default of 24, showing the check ran before the loop over keys.
    EXPECT_EQ(b.pid_maxflow, 24.0) << "a key was applied before the check";
  }
}

TEST(QRBBinEntry, UnusableLimitsAreSetAsideWithAWarning) {
  struct Case {
    const char* entry;
    std::optional<double> level_max;
    double accel;
    const char* warning;
  };
  // A level_max of zero or below is dropped with a warning. A negative rotary_accel_limit is
  // raised to 0. A limit of exactly 0 is accepted silently.
  const Case cases[] = {
      {R"({"level_max": 0})", std::nullopt, 1.0, "QRBBin1: level_max 0 is not positive, ignored"},
      {R"({"level_max": -5.5})", std::nullopt, 1.0, "QRBBin1: level_max -5.5 is not positive, ignored"},
      {R"({"level_max": 0.5})", 0.5, 1.0, nullptr},
      {R"({"rotary_accel_limit": -1})", std::nullopt, 0.0, "QRBBin1: rotary_accel_limit -1 is negative, using 0"},
      {R"({"rotary_accel_limit": 0})", std::nullopt, 0.0, nullptr},
  };
  for (const auto& c : cases) {
    LogCapture log;
    QRBBin b = QRBBin::create(kName);
    b.init_from_dict(kName, json::parse(c.entry));
    EXPECT_EQ(b.level_max, c.level_max) << c.entry;
    EXPECT_EQ(b.rotary_accel_limit, c.accel) << c.entry;
    if (c.warning) {
      EXPECT_EQ(log.messages("warning"), std::vector<std::string>{c.warning});
      EXPECT_EQ(log.lines().at(0).target, "morviksimulator_core::qrbbin");
    } else {
      EXPECT_TRUE(log.messages().empty()) << c.entry;
    }
  }
}

// Without an enable signal the bin enables itself and jumps straight to speed 1. The 0.24 is split
// 75:25 into 0.18 and 0.06.
TEST(QRBBinTick, WithoutSignalsItDosesAtFullSpeed) {
  // Default curve, pid_maxflow 24, no level_max: 0.24 in 0.01 s, from each material in proportion.
  Plant p;
  p.bin.add_contents(p.nodes, Contents{{M::Aggregate, 75.0}, {M::Cement, 25.0}});
  p.step(0.01);
  EXPECT_EQ(p.bin.rotary_enable, 1);
  EXPECT_EQ(p.bin.rotary_speed, 1.0);
  const auto& got = p.nodes.at("Catch").get_if<Conveyer3>()->contents;
  EXPECT_DOUBLE_EQ(got.get(M::Aggregate), 0.18);
  EXPECT_DOUBLE_EQ(got.get(M::Cement), 0.06);
  EXPECT_DOUBLE_EQ(p.bin.amount(), 100.0 - 0.24);
}

TEST(QRBBinTick, SpeedRampsToItsSetPointAndDosesByTheCurve) {
  // 2048 raw = half speed, limit 1 per second, dt 0.125: 0.125, 0.25, 0.375, 0.5, then steady.
  LogCapture log;
  Plant p;
  // 2048 raw out of 4096 is speed 0.5. Each step pours 24 × new speed × 0.125, so the first step
  // gives 24 × 0.125 × 0.125 = 0.375.
  p.drive(1, 2048);
  p.bin.add_contents(p.nodes, Contents{{M::Aggregate, 1000.0}});
  std::vector<double> speeds, poured;
  for (int i = 0; i < 6; ++i) {
    const double before = p.caught();
    p.step();
    speeds.push_back(p.bin.rotary_speed);
    poured.push_back(p.caught() - before);
  }
  EXPECT_EQ(speeds, (std::vector<double>{0.125, 0.25, 0.375, 0.5, 0.5, 0.5}));
  // 24 per second at full speed: 12 per second at half speed, 1.5 per step.
  EXPECT_EQ(poured, (std::vector<double>{0.375, 0.75, 1.125, 1.5, 1.5, 1.5}));
  EXPECT_EQ(log.messages("info"), std::vector<std::string>{"QRBBin1: enabling rotary"});

  // Disabled: the speed runs down at the limit, the bin pours until the speed is exactly 0.
  log.clear();
  // Only the enable signal drops. The speed ramps down by 0.125 per step and pouring ends once the
  // speed reaches 0.
  p.io["EN"] = 0;
  speeds.clear();
  poured.clear();
  for (int i = 0; i < 6; ++i) {
    const double before = p.caught();
    p.step();
    speeds.push_back(p.bin.rotary_speed);
    poured.push_back(p.caught() - before);
  }
  EXPECT_EQ(speeds, (std::vector<double>{0.375, 0.25, 0.125, 0.0, 0.0, 0.0}));
  EXPECT_EQ(poured, (std::vector<double>{1.125, 0.75, 0.375, 0.0, 0.0, 0.0}));
  EXPECT_EQ(log.messages("info"), std::vector<std::string>{"QRBBin1: disabling rotary"});
  EXPECT_EQ(p.bin.rotary_enable, 0);
}

TEST(QRBBinTick, FlowAtSpeedZeroByEnable) {
  struct Case {
    std::int64_t enable;
    bool curve;
    double per_second;
  };
  // The curve through (0, 5): an enabled feeder at speed 0 still doses 5 per second.
  const Case cases[] = {{1, false, 0.0}, {1, true, 5.0}, {0, true, 0.0}};
  for (const auto& c : cases) {
    Plant p;
    p.drive(c.enable, 0);
    if (c.curve) p.bin.curve = Curve{{0.0, 5.0}, {1.0, 30.0}};
    p.bin.add_contents(p.nodes, Contents{{M::Cement, 100.0}});
    p.step(1.0);
    EXPECT_EQ(p.bin.rotary_speed, 0.0);
    EXPECT_DOUBLE_EQ(p.caught(), c.per_second) << c.enable << c.curve;
  }
}

TEST(QRBBinTick, EnableStatesAndSpeedWithoutASpeedSignal) {
  // Without a speed signal the feeder runs at full speed even while disabled.
  LogCapture log;
  Plant p;
  p.bin.sig_rotary_enable = "EN";
  p.bin.add_contents(p.nodes, Contents{{M::Water, 100.0}});
  // With no speed signal, an enable of 0 still leaves the speed at 1: 24 × 0.5 = 12 over the half
  // second. No "disabling" line is logged.
  p.step(0.5);
  EXPECT_EQ(p.bin.rotary_enable, 0);
  EXPECT_EQ(p.bin.rotary_speed, 1.0);
  EXPECT_DOUBLE_EQ(p.caught(), 12.0);
  EXPECT_TRUE(log.messages().empty());  // it was 0 already

  // An entry's enable of 2 stays while the signal is on, and scales the set point.
  Plant q;
  // Enable 2 doubles the set point: 1024 / 4096 = 0.25, × 2 = 0.5. The limit of 10 lets 0.5 s
  // cover that step, and no "enabling" line is logged because the state does not change.
  q.bin.rotary_enable = 2;
  q.bin.rotary_accel_limit = 10.0;
  q.drive(1, 1024);
  q.step(0.5);
  EXPECT_EQ(q.bin.rotary_enable, 2);
  EXPECT_EQ(q.bin.rotary_speed, 0.5);
  EXPECT_TRUE(log.messages().empty());
}

TEST(QRBBinTick, LevelFactorFollowsTheAmount) {
  struct Case {
    std::optional<double> level_max;
    const char* stuck;
    double factor;
  };
  // The expected factors fit 1 + speedup_at_max × amount / level_max. For example, 1 + 0.1 × 500 /
  // 1000 = 1.05. A stuck amount counts only when it is above the contents: 2000 gives 1.2. A
  // missing, zero, negative or NaN level_max gives 1.
  const Case cases[] = {
      {1000.0, nullptr, 1.05},
      {1000.0, "2000", 1.2},
      {1000.0, "100", 1.05},  // below the contents: the contents count
      {std::nullopt, "2000", 1.0},
      // Unusable limits (only reachable without the load's check) count as no limit.
      {0.0, nullptr, 1.0},
      {-100.0, nullptr, 1.0},
      {std::nan(""), nullptr, 1.0},
  };
  for (const auto& c : cases) {
    Plant p;
    p.bin.level_max = c.level_max;
    p.bin.add_contents(p.nodes, Contents{{M::Aggregate, 500.0}});
    if (c.stuck) p.bin.set_override("_stuck_amount", Value::parse_str(c.stuck));
    EXPECT_DOUBLE_EQ(p.bin.level_factor(), c.factor);
    p.step(0.125);  // 24 × 0.125 = 3 at factor 1
    EXPECT_DOUBLE_EQ(p.caught(), 3.0 * c.factor);
    // The pour is scaled by the factor, and most of the 500 stays in the bin.
    EXPECT_GT(p.bin.contents.total(), 490.0);
  }
  Plant p;
  p.bin.level_max = 1000.0;
  // speedup_at_max 1 gives 1 + 500 / 1000 = 1.5.
  p.bin.set_override("speedup_at_max", Value::parse_str("1"));
  p.bin.add_contents(p.nodes, Contents{{M::Aggregate, 500.0}});
  EXPECT_DOUBLE_EQ(p.bin.level_factor(), 1.5);
}

TEST(QRBBinTick, NegativeOrNanAccelerationLimitHoldsTheSpeed) {
  // A negative or NaN limit from a slot stops the ramp entirely, unlike the entry key, which is
  // raised to 0. A limit of 4 moves the speed from 0 toward 1 by 4 × 0.125 = 0.5.
  for (const char* slot : {"-1", "nan"}) {
    Plant p;
    p.drive(1, 4096);
    p.bin.rotary_speed = 0.25;
    p.bin.set_override("rotary_accel_limit", Value::parse_str(slot));
    p.step();
    EXPECT_EQ(p.bin.rotary_speed, 0.25) << slot;
  }
  Plant p;
  p.drive(1, 4096);
  p.bin.set_override("rotary_accel_limit", Value::parse_str("4"));
  p.step();
  EXPECT_EQ(p.bin.rotary_speed, 0.5);
}

TEST(QRBBinTick, SlotsAndFaultOutput) {
  Plant p;
  p.drive(1, 4096);
  p.bin.sig_frequency_changer_malfunction = "FC";
  p.bin.add_contents(p.nodes, Contents{{M::Aggregate, 100.0}});
  // The fault output is written every tick, as 0 unless the slot is set. Setting the slot to
  // "None" clears it.
  EXPECT_EQ(p.step().at("FC"), 0);
  p.bin.set_override("_frequency_changer_malfunction", Value::parse_str("1"));
  EXPECT_EQ(p.step().at("FC"), 1);
  p.bin.set_override("_frequency_changer_malfunction", Value::parse_str("None"));
  EXPECT_EQ(p.step().at("FC"), 0);

  // The speed slot feeds the curve while the field goes on moving toward its target.
  p.bin.rotary_speed = 0.0;
  // The slot value 0.25 sets the flow, 24 × 0.25 × 0.125 = 0.75. Meanwhile the field still ramps
  // from 0 by 0.125 toward the full-speed target.
  p.bin.set_override("rotary_speed", Value::parse_str("0.25"));
  const double before = p.caught();
  p.step();
  EXPECT_EQ(p.bin.rotary_speed, 0.125);
  EXPECT_DOUBLE_EQ(p.caught() - before, 24.0 * 0.25 * 0.125);

  // The enable slot is shown but changes nothing.
  Plant q;
  q.drive(0, 4096);
  // The enable slot is only reported. The field and the pour still follow the enable signal, which
  // is 0.
  q.bin.set_override("rotary_enable", Value::parse_str("1"));
  q.bin.add_contents(q.nodes, Contents{{M::Aggregate, 100.0}});
  q.step();
  EXPECT_EQ(q.bin.rotary_enable, 0);
  EXPECT_EQ(q.bin.rotary_speed, 0.0);
  EXPECT_EQ(q.caught(), 0.0);
  EXPECT_EQ(q.bin.get_overrides_json()["rotary_enable"], 1);
}

TEST(QRBBinTick, KeepsWhatTheSinkRefusesAndNeedsAnExistingSink) {
  Plant p;
  p.bin.sink = "Refuse";
  // What the sink refuses stays in the bin. A missing sink panics even when the bin is empty.
  p.bin.add_contents(p.nodes, Contents{{M::Aggregate, 10.0}});
  p.step();
  EXPECT_EQ(p.bin.contents.total(), 10.0);
  p.bin.sink = "";
  p.bin.contents = Contents{};
  LogCapture log;
  test::expect_panic([&] { p.step(); }, "add_contents_to: node not found: ");  // an empty pour too
}

TEST(QRBBinIntake, StoresEverythingAndIsWeighedWithTheStuckAmount) {
  NodeMap nodes;
  // The weighed amount is the larger of the contents and a stuck amount. A NaN slot is ignored, so
  // 120 is reported again.
  nodes.emplace("Q", NodeEnum::from_type("QRBBin", "Q"));
  const Contents delivery{{M::Cement, 120.0}};
  EXPECT_EQ(add_contents_to(nodes, "Q", delivery), delivery);
  EXPECT_EQ(nodes.at("Q").get_amount(), 120.0);
  nodes.at("Q").set_override("_stuck_amount", Value::parse_str("150"));
  EXPECT_EQ(nodes.at("Q").get_amount(), 150.0);
  nodes.at("Q").set_override("_stuck_amount", Value::parse_str("nan"));
  EXPECT_EQ(nodes.at("Q").get_amount(), 120.0);
}

TEST(QRBBinReport, InfoAndOverridesJson) {
  LogCapture log;
  QRBBin b = QRBBin::create(kName);
  const json info = b.get_info_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : info.items()) keys.push_back(k);
  // The info keys come in this order. An empty bin reports its amount as negative zero.
  EXPECT_EQ(keys, (std::vector<std::string>{"d", "amount", "contents"}));
  EXPECT_TRUE(std::signbit(info["amount"].get<double>()));
  expect_json(info["contents"], json::object());
  const json empty_slots = json::parse(R"({"rotary_enable": null, "rotary_speed": null, "rotary_accel_limit": null,
      "_stuck_amount": null, "curve": null, "speedup_at_max": null, "_frequency_changer_malfunction": null})");
  expect_json(b.get_overrides_json(), empty_slots);

  // curve is an entry key only. As a slot it warns and is not stored.
  b.set_override("curve", Value::parse_str("[[0, 0], [1, 1]]"));
  EXPECT_EQ(log.messages("warning"), std::vector<std::string>{"unknown override key: curve"});
  expect_json(b.get_overrides_json(), empty_slots);

  b.curve = Curve{{0.0, 1.0}, {1.0, 25.0}};
  b.contents = Contents{{M::Aggregate, 300.0}};
  b.set_override("_stuck_amount", Value::parse_str("500"));
  b.set_override("rotary_speed", Value::parse_str("0.5"));
  b.set_override("_frequency_changer_malfunction", Value::parse_str("True"));
  // The info "d" shows entry fields, not slots: rotary_speed stays 0.0 while the slot holds 0.5.
  // The amount takes the stuck 500 over the contents of 300, but reports 600 once the contents
  // exceed it. "True" is stored as 1.
  expect_json(b.get_info_json(), json::parse(R"({
    "d": {"pouring_speed": 100.0, "rotary_enable": 0, "rotary_speed": 0.0, "rotary_accel_limit": 1.0,
          "speedup_at_max": 0.1, "pid_maxflow": 24.0, "sig_rotary_enable": null, "sig_rotary_speed": null,
          "sig_frequency_changer_malfunction": null, "level_max": null, "curve": [[0.0, 1.0], [1.0, 25.0]],
          "sink": "", "scale": null},
    "amount": 500.0,
    "contents": {"Aggregate": 300.0}})"));
  b.contents = Contents{{M::Aggregate, 600.0}};
  EXPECT_EQ(b.get_info_json()["amount"], 600.0);
  expect_json(b.get_overrides_json(), json::parse(R"({"rotary_enable": null, "rotary_speed": 0.5,
      "rotary_accel_limit": null, "_stuck_amount": 500.0, "curve": null, "speedup_at_max": null,
      "_frequency_changer_malfunction": 1})"));
}

TEST(QRBBinPlant, DosesFromTheAnalogSetPointIntoItsSink) {
  Simulator sim;
  sim.load_structure_json(json::parse(R"({
    "QRBBin1": {"_type": "QRBBin", "sig_rotary_enable": "KELDU_DO_080", "sig_rotary_speed": "KELDU_AO_08",
                "sig_frequency_changer_malfunction": "KELDU_DI_080", "rotary_accel_limit": 2,
                "sink": "Belt", "scale": "QRBScale"},
    "Belt": {"_type": "Conveyer3"},
    "QRBScale": {"_type": "Scale", "sig": "KELDU_AI_08", "range": 1000}})"));
  // Loading registers the bin with the scale it names.
  EXPECT_EQ(sim.nodes.at("QRBScale").get_if<Scale>()->sources, std::vector<std::string>{"QRBBin1"});
  sim.mem_init();
  add_contents_to(sim.nodes, "QRBBin1", Contents{{M::Cement, 500.0}});
  sim.signals["KELDU_DO_080"] = 1;
  sim.signals["KELDU_AO_08"] = 4096;
  // With a limit of 2 and dt 0.25, the speed rises 0.5 per tick, so the speeds sum to 3.5 and the
  // belt receives 24 × 0.25 × 3.5 = 21.
  for (int i = 1; i <= 4; ++i) sim.tick(0.25 * i, 0.25);  // speed 0.5, 1, 1, 1
  EXPECT_DOUBLE_EQ(sim.nodes.at("Belt").get_amount(), 24.0 * 0.25 * 3.5);
  EXPECT_EQ(sim.signals.at("KELDU_DI_080"), 0);
}

}  // namespace
}  // namespace msim
