/*
 * Tests the small node kinds (Scale, Thermometer, General, Horn, Semaphore, Other, Reservoir,
 * Conveyer3, Final) one node at a time. Most tests load a tree and step a single node through the
 * step helper, which calls NodeEnum::tick with a hand-made signal map. Others build a bare kind
 * with create and init_from_dict and tick it against an empty NodeMap. They check the signal
 * writes each kind returns, its overrides, its config parsing and warnings, and the field order of
 * its info and override reports.
 */
#include "sim/simulator.hpp"

#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace msim {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

Simulator load(const std::string& text) {
  Simulator sim;
  sim.load_structure_json(json::parse(text));
  return sim;
}

template <class K>
K& node(Simulator& sim, const std::string& name) {
  // get_if returns null when the node has another kind. The expectation names the node that
  // failed.
  K* k = sim.nodes.at(name).get_if<K>();
  EXPECT_NE(k, nullptr) << name;
  return *k;
}

std::optional<std::int64_t> signal(const Simulator& sim, const std::string& name) {
  auto it = sim.signals.find(name);
  if (it == sim.signals.end()) return std::nullopt;
  return it->second;
}

// One step of the single node `name`, with the given signals, straight through NodeEnum.
SignalWrites step(Simulator& sim, const std::string& name, const SignalMap& io, double dt = 0.01) {
  // Taking the node out while it ticks matches what Simulator::tick does. Other nodes can then be
  // reached through sim.nodes, but not the node itself.
  auto handle = sim.nodes.extract(name);
  // The node reads only io, not sim.signals, so each test gives exactly the inputs it wants.
  auto out = handle.mapped().tick(name, sim.nodes, 0.0, dt, io);
  sim.nodes.insert(std::move(handle));
  return out;
}

// ---------------------------------------------------------------- Scale

constexpr const char* kTwoBins = R"({
  "A": {"_type": "Conveyer3", "scale": "S"},
  "B": {"_type": "Conveyer3", "scale": "S"},
  "S": {"_type": "Scale", "sig": "W", "sig_tare": "T", "_amount_offset": 10 %s}})";

// Swaps the %s placeholder for extra Scale keys and fills A and B. With the defaults, the scale's
// amount is 100 + 50 + the offset 10 = 160.
Simulator two_bins(const std::string& extra, double a = 100.0, double b = 50.0) {
  std::string text = kTwoBins;
  text.replace(text.find("%s"), 2, extra);
  Simulator sim = load(text);
  add_contents_to(sim.nodes, "A", Contents{{MaterialType::Cement, a}});
  add_contents_to(sim.nodes, "B", Contents{{MaterialType::Aggregate, b}});
  return sim;
}

TEST(ScaleTick, WeighsItsSourcesThroughTheCalibration) {
  struct Case {
    std::string extra;
    std::int64_t raw;
  };
  // With no calibration, 160 gives 160. Range 1000 gives 160 / 1000 * 8191 = 1310.56, cut to 1310.
  // The curve (0,0)-(100,1000) inverts 160 to 16.
  for (const Case& c : {Case{"", 160}, Case{R"(, "range": 1000)", 1310},
                        Case{R"(, "coefficient": 2, "offset": 5)", 85},  // 160 = (x - 5) * 2
                        Case{R"(, "curve": [[0, 0], [100, 1000]])", 16}}) {
    Simulator sim = two_bins(c.extra);
    auto out = step(sim, "S", {});
    EXPECT_THAT(out, ElementsAre(Pair("W", c.raw))) << c.extra;
    // The amount is the same 160 whatever the calibration, which only shapes the raw count.
    EXPECT_EQ(node<Scale>(sim, "S").amount, 160.0);
    EXPECT_EQ(node<Scale>(sim, "S").out_raw, c.raw);
  }
}

TEST(ScaleTick, LimitsTheRawCount) {
  struct Case {
    double a;
    double tare;
    std::int64_t raw;
  };
  // The curve reaches below zero so that negative net weights give negative counts.
  for (const Case& c : {Case{10000, 0, 8191}, Case{100, 300, -190}, Case{100, 20000, -8192}, Case{0.9, 0, 10},
                        Case{100, 110.5, 0}}) {
    // A is 10000 here and B is empty, so the amount is a + 10. 10010 is capped at 8191, 110 - 300
    // gives -190, 110 - 20000 is capped at -8192, 10.9 is cut to 10, and 110 - 110.5 = -0.5 is cut
    // toward zero, to 0.
    Simulator sim = two_bins(R"(, "curve": [[-20000, -20000], [20000, 20000]])", c.a, 0.0);
    node<Scale>(sim, "S").tare = c.tare;
    EXPECT_THAT(step(sim, "S", {}), ElementsAre(Pair("W", c.raw))) << c.a << " " << c.tare;
  }
}

TEST(ScaleTick, WithoutSourcesTheOffsetIsNotAdded) {
  Simulator sim = load(R"({"S": {"_type": "Scale", "sig": "W", "_amount_offset": 10}})");
  // With no sources the amount stays 0, so the offset of 10 never shows in the count.
  EXPECT_THAT(step(sim, "S", {}), ElementsAre(Pair("W", 0)));
}

TEST(ScaleTick, OverrideSlots) {
  Simulator sim = two_bins("");
  auto& n = sim.nodes.at("S");
  // An amount override replaces the weighed sum, both in the count and in get_amount.
  n.set_override("amount", Value::parse_str("500"));
  EXPECT_THAT(step(sim, "S", {}), ElementsAre(Pair("W", 500)));
  EXPECT_EQ(n.get_amount(), 500.0);
  n.set_override("amount", Value::parse_str("None"));
  n.set_override("_amount_offset", Value::parse_str("0"));
  // With the amount override cleared and the offset set to 0, the weight is 150, and the tare of
  // 50 leaves 100.
  n.set_override("tare", Value::parse_str("50"));
  EXPECT_THAT(step(sim, "S", {}), ElementsAre(Pair("W", 100)));
  // An out_raw override replaces the written count without changing the computed one.
  n.set_override("out_raw", Value::parse_str("-3"));
  EXPECT_THAT(step(sim, "S", {}), ElementsAre(Pair("W", -3)));
  EXPECT_EQ(node<Scale>(sim, "S").out_raw, 100);  // the computed count stays in the field
  EXPECT_EQ(n.get_overrides_json(),
            json::parse(R"({"tare": 50.0, "amount": null, "out_raw": -3, "noise_sigma": null, "_amount_offset": 0.0})"));
}

TEST(ScaleTick, TareFollowsTheWeightWhileOn) {
  Simulator sim = two_bins("");
  // While T is on, the tare follows the current weight, 160, so the count is 0.
  EXPECT_THAT(step(sim, "S", {{"T", 1}}), ElementsAre(Pair("W", 0)));
  EXPECT_EQ(node<Scale>(sim, "S").tare, 160.0);
  add_contents_to(sim.nodes, "A", Contents{{MaterialType::Cement, 40.0}});
  // With T off, the tare holds at 160. The 40 added to A then gives 200 - 160 = 40.
  EXPECT_THAT(step(sim, "S", {{"T", 0}}), ElementsAre(Pair("W", 40)));
  EXPECT_EQ(node<Scale>(sim, "S").tare, 160.0);
}

TEST(ScaleTick, NoiseScattersAroundTheNoiselessCount) {
  Simulator sim = two_bins(R"(, "noise_sigma": 0.001)");
  const int n = 4000;
  double sum = 0.0, sq = 0.0;
  for (int i = 0; i < n; ++i) {
    // Each count is measured from the noiseless 160.
    const double v = static_cast<double>(step(sim, "S", {}).at("W")) - 160.0;
    sum += v;
    sq += v * v;
  }
  const double mean = sum / n;
  const double sd = std::sqrt(sq / n - mean * mean);
  EXPECT_NEAR(mean, 0.0, 1.0);
  // The expected spread is sigma times full scale: 0.001 * 8191 = 8.19.
  EXPECT_NEAR(sd, 8.19, 1.0);
}

TEST(ScaleTick, NonFiniteNoiseSigmaAddsNoNoise) {
  for (const char* text : {"nan", "inf", "-inf"}) {
    Simulator sim = two_bins("");
    sim.nodes.at("S").set_override("noise_sigma", Value::parse_str(text));
    // NaN and infinite noise widths leave the count at the noiseless 160.
    EXPECT_THAT(step(sim, "S", {}), ElementsAre(Pair("W", 160))) << text;
  }
}

TEST(ScaleConfig, CalibrationCurveFromTheEntry) {
  struct Case {
    const char* entry;
    Curve curve;
    bool warns;
  };
  for (const Case& c : {
           // The curve maps raw counts to weight as (raw - offset) * coefficient, so 0 and 8191
           // give -50 and 4045.5. A range gives 0 to range. An explicit curve wins over
           // coefficient and range, and a text coefficient warns and falls back to the identity.
           Case{R"({"coefficient": 0.5, "offset": 100})", {{0, -50}, {8191, 4045.5}}, false},
           Case{R"({"coefficient": null, "range": 50})", {{0, 0}, {8191, 50}}, false},
           Case{R"({"coefficient": "x"})", {{0, 0}, {8191, 8191}}, true},
           Case{R"({"coefficient": 2, "range": 50, "curve": [[0, 1], [10, 2]]})", {{0, 1}, {10, 2}}, false},
           Case{R"({"curve": []})", {{0, 0}, {8191, 8191}}, true},  // an empty curve cannot be inverted
       }) {
    test::LogCapture logs;
    Scale s = Scale::create("S");
    s.init_from_dict("S", json::parse(c.entry));
    EXPECT_EQ(s._curve, c.curve) << c.entry;
    EXPECT_EQ(!logs.messages("warning").empty(), c.warns) << c.entry;
  }
}

TEST(ScaleConfig, ImportKeysThatAreNotScaleKeysWarn) {
  test::LogCapture logs;
  Simulator sim = load(R"({"S": {"_type": "Scale", "sig": "W", "tolerance": 3, "empty_threshold": null}})");
  // Only tolerance warns. The null empty_threshold produces no warning.
  EXPECT_THAT(logs.messages("warning"), ElementsAre("patch_from_json S: unknown key tolerance"));
}

// ---------------------------------------------------------------- Thermometer

TEST(ThermometerTick, WritesTheTemperatureThroughItsCurve) {
  struct Case {
    const char* entry;
    std::int64_t raw;
  };
  // The default value is 20, so the plain case writes 20, and a coefficient of 0.01 gives 20 /
  // 0.01 = 2000. Counts are capped at 8191 and -8192, -20.7 is cut toward zero to -20, and the
  // given curve (0,0)-(10,20) wins over the coefficient, so 20 gives 10.
  for (const Case& c : {Case{R"({"sig": "T"})", 20}, Case{R"({"sig": "T", "coefficient": 0.01})", 2000},
                        Case{R"({"sig": "T", "value": 100000})", 8191},
                        Case{R"({"sig": "T", "value": -100000})", 0},  // no extrapolation below the curve
                        Case{R"({"sig": "T", "value": -50000, "curve": [[-1e5, -1e5], [1e5, 1e5]]})", -8192},
                        Case{R"({"sig": "T", "value": -20.7, "curve": [[-1e5, -1e5], [1e5, 1e5]]})", -20},
                        Case{R"({"sig": "T", "coefficient": 0.01, "curve": [[0, 0], [10, 20]]})", 10}}) {
    Thermometer t = Thermometer::create("T");
    t.init_from_dict("T", json::parse(c.entry));
    NodeMap nodes;
    EXPECT_THAT(t.tick("T", nodes, 0.0, 0.01, {}), ElementsAre(Pair("T", c.raw))) << c.entry;
    // A second tick writes the same count, because without _randomize the value does not move.
    EXPECT_THAT(t.tick("T", nodes, 0.0, 0.01, {}), ElementsAre(Pair("T", c.raw))) << "stays: " << c.entry;
  }
}

TEST(ThermometerTick, RandomWalkStaysWithinBoundsAndStepWidth) {
  Thermometer t = Thermometer::create("T");
  // The value moves randomly but stays within _min and _max, and no single step moves it more than
  // 0.01 here.
  t.init_from_dict("T", json::parse(R"({"_randomize": 1, "_random_range": 2, "_min": 19.9, "_max": 20.1})"));
  NodeMap nodes;
  double prev = t.value;
  bool moved = false;
  for (int i = 0; i < 2000; ++i) {
    // Without sig, the node still moves its value but returns no writes.
    EXPECT_TRUE(t.tick("T", nodes, 0.0, 0.01, {}).empty());  // no sig: drifts, writes nothing
    EXPECT_LE(std::abs(t.value - prev), 0.01 + 1e-12);
    EXPECT_GE(t.value, 19.9);
    EXPECT_LE(t.value, 20.1);
    moved = moved || t.value != prev;
    prev = t.value;
  }
  EXPECT_TRUE(moved);
}

TEST(ThermometerTick, OverridesReplaceValueAndRandomize) {
  Simulator sim = load(R"({"T": {"_type": "Thermometer", "sig": "T", "_randomize": 1}})");
  auto& n = sim.nodes.at("T");
  n.set_override("_randomize", Value::parse_str("0"));
  n.set_override("value", Value::parse_str("33.9"));
  // The value override 33.9 is written as 33 and leaves the field at its default of 20. _randomize
  // set to 0 keeps that field still.
  EXPECT_THAT(step(sim, "T", {}), ElementsAre(Pair("T", 33)));
  EXPECT_EQ(node<Thermometer>(sim, "T").value, 20.0);
  EXPECT_EQ(n.get_overrides_json(), json::parse(R"({"value": 33.9, "_randomize": 0})"));
}

TEST(ThermometerConfig, InvertedBoundsAreWarnedAtLoad) {
  test::LogCapture logs;
  // Bounds given in the wrong order log one warning, and the stepped value then does not move at
  // all, even with _randomize on.
  Simulator sim = load(R"({"T": {"_type": "Thermometer", "_min": 50, "_max": 10, "_randomize": 1}})");
  EXPECT_EQ(logs.messages("warning").size(), 1u);
  const double before = node<Thermometer>(sim, "T").value;
  step(sim, "T", {});
  EXPECT_EQ(node<Thermometer>(sim, "T").value, before);
}

// ---------------------------------------------------------------- General

struct GeneralRun {
  std::string stderr_text;
  std::vector<std::string> warnings;
  SignalWrites writes;
};

// Captures log warnings and standard error around config parsing and one tick, so a test can see
// both channels.
GeneralRun run_general(const std::string& entry) {
  test::LogCapture logs;
  ::testing::internal::CaptureStderr();
  General g = General::create("General");
  // inner_from_dict is called directly, and the first case shows that the _type key there is
  // neither warned about nor printed.
  g.inner_from_dict("General", json::parse(entry));
  NodeMap nodes;
  GeneralRun r;
  r.writes = g.tick("General", nodes, 0.0, 0.01, {});
  r.stderr_text = ::testing::internal::GetCapturedStderr();
  r.warnings = logs.messages("warning");
  return r;
}

TEST(GeneralConfig, EntriesAndTheirWrites) {
  const std::string kDefaultWarning = "neither sig_pc nor sig_no_pc specified, defaulting to KELDU_DI_000";
  struct Case {
    const char* entry;
    SignalMap writes;
    bool default_warning;
  };
  for (const Case& c : {
           // With neither signal given, pc goes to KELDU_DI_000 with a warning. sig_no_pc is 1
           // only when pc is 0. pc keeps only integers, so true gives 1, while 1.0, "0", values
           // too large and null leave the default of 1.
           Case{R"({"_type": "General"})", {{"KELDU_DI_000", 1}}, true},
           Case{R"({"sig_no_pc": "NP"})", {{"NP", 0}}, false},
           Case{R"({"sig_pc": "P", "sig_no_pc": "NP", "pc": 0})", {{"P", 0}, {"NP", 1}}, false},
           Case{R"({"sig_pc": "P", "sig_no_pc": "NP", "pc": 5})", {{"P", 5}, {"NP", 0}}, false},
           Case{R"({"sig_pc": "P", "sig_no_pc": "NP", "pc": -1})", {{"P", -1}, {"NP", 0}}, false},
           Case{R"({"sig_pc": "P", "pc": true})", {{"P", 1}}, false},
           Case{R"({"sig_pc": "P", "pc": 1.0})", {{"P", 1}}, false},
           Case{R"({"sig_pc": "P", "pc": "0"})", {{"P", 1}}, false},
           Case{R"({"sig_pc": "P", "pc": 18446744073709551615})", {{"P", 1}}, false},
           Case{R"({"sig_pc": "P", "pc": null})", {{"P", 1}}, false},
           Case{R"({"sig_pc": 5})", {{"KELDU_DI_000", 1}}, true},  // a non-text clears it
           Case{R"({"sig_pc": "P", "sigs_freeze": ["A", "!B"]})", {{"P", 1}, {"A", 0}, {"B", 1}}, false},
           Case{R"({"sig_pc": "P", "sigs_freeze": ["X", "!X"]})", {{"P", 1}, {"X", 1}}, false},
           Case{R"({"sig_pc": "P", "sigs_freeze": ["!X", "X"]})", {{"P", 1}, {"X", 0}}, false},
           Case{R"({"sig_pc": "P", "sigs_freeze": ["!P"]})", {{"P", 1}}, false},
           Case{R"({"sig_pc": "P", "pc": 0, "sigs_freeze": ["!P"]})", {{"P", 1}}, false},  // frozen wins
           Case{R"({"sig_pc": "P", "sigs_freeze": "A"})", {{"P", 1}, {"A", 0}}, false},
           Case{R"({"sig_pc": "P", "sigs_freeze": 5})", {{"P", 1}}, false},
           Case{R"({"sig_pc": "P", "sigs_freeze": ["!!A"]})", {{"P", 1}, {"!A", 1}}, false},
       }) {
    auto r = run_general(c.entry);
    EXPECT_EQ(r.writes, c.writes) << c.entry;
    EXPECT_EQ(r.warnings == std::vector<std::string>{kDefaultWarning}, c.default_warning) << c.entry;
    EXPECT_EQ(r.stderr_text, "") << c.entry;
  }
}

TEST(GeneralConfig, FlattensNestedFreezeLists) {
  // Nested lists are flattened in order, and numbers, nulls and objects are dropped at any depth.
  EXPECT_THAT(general::flatten_json_list(json::parse(R"([["A"], ["B", ["C"]], 5, null, {"x": "D"}])")),
              ElementsAre("A", "B", "C"));
  EXPECT_THAT(general::flatten_json_list(json("A")), ElementsAre("A"));
  EXPECT_TRUE(general::flatten_json_list(json(5)).empty());
}

TEST(GeneralConfig, ObsoleteStopSignals) {
  const std::string kObsolete = "General: found obsolete stop_signals, converting to sigs_freeze";
  struct Case {
    const char* entry;
    SignalMap writes;
  };
  for (const Case& c : {
           // Every case warns, and the later key in the entry wins: stop_signals B after
           // sigs_freeze A gives B, and the reverse gives A. A null stop_signals keeps
           // sigs_freeze.
           Case{R"({"sig_pc": "P", "stop_signals": null})", {{"P", 1}}},
           Case{R"({"sig_pc": "P", "sigs_freeze": ["A"], "stop_signals": ["B"]})", {{"P", 1}, {"B", 0}}},
           Case{R"({"sig_pc": "P", "stop_signals": ["B"], "sigs_freeze": ["A"]})", {{"P", 1}, {"A", 0}}},
           Case{R"({"sig_pc": "P", "sigs_freeze": ["A"], "stop_signals": null})", {{"P", 1}, {"A", 0}}},
       }) {
    auto r = run_general(c.entry);
    EXPECT_EQ(r.writes, c.writes) << c.entry;
    EXPECT_THAT(r.warnings, ElementsAre(kObsolete)) << c.entry;
  }
}

TEST(GeneralConfig, UnknownKeysGoToStandardError) {
  // Each unknown key prints one line to standard error in entry order, and none of them becomes a
  // log warning.
  auto r = run_general(R"({"sig_pc": "P", "__plant_name": "x", "other": null})");
  EXPECT_EQ(r.stderr_text, "unknown key __plant_name\nunknown key other\n");
  EXPECT_TRUE(r.warnings.empty());
}

TEST(GeneralOverrides, PcAndFreezeSlots) {
  Simulator sim = load(R"({"G": {"_type": "General", "sig_pc": "P", "sig_no_pc": "NP", "sigs_freeze": ["A", "!B"]}})");
  auto& n = sim.nodes.at("G");
  ::testing::internal::CaptureStderr();
  // The freeze override is keyed by the bare name, so B's slot is "_sig_freeze_B", not
  // "_sig_freeze_!B".
  n.set_override("_sig_freeze_B", Value::parse_str("0"));
  n.set_override("pc", Value::parse_str("False"));
  // pc "False" gives 0, which sets NP to 1, and B's override 0 replaces its frozen 1.
  EXPECT_EQ(step(sim, "G", {}), (SignalWrites{{"P", 0}, {"NP", 1}, {"A", 0}, {"B", 0}}));
  EXPECT_EQ(n.get_overrides_json(), json::parse(R"({"pc": 0, "_sig_freeze_A": null, "_sig_freeze_B": 0})"));

  n.set_override("_sig_freeze_B", Value::parse_str("None"));
  // Text clears the pc override, so P falls back to its default of 1.
  n.set_override("pc", Value::parse_str("text"));
  n.set_override("_sig_freeze_A", Value::parse_str("2.9"));
  // 2.9 is cut to 2 in A's slot, and clearing B's slot returns it to its frozen 1.
  EXPECT_EQ(step(sim, "G", {}), (SignalWrites{{"P", 1}, {"NP", 0}, {"A", 2}, {"B", 1}}));

  const json before = n.get_overrides_json();
  // A "!" name, an empty name, a wrong prefix and a wrong case are each refused with a line on
  // standard error, and no slot changes.
  n.set_override("_sig_freeze_!B", Value::parse_str("1"));
  n.set_override("_sig_freeze_", Value::parse_str("1"));
  n.set_override("_sig_freez", Value::parse_str("1"));
  n.set_override("PC", Value::parse_str("1"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "unknown freeze override key _sig_freeze_!B\n"
            "unknown freeze override key _sig_freeze_\n"
            "unknown override key _sig_freez\n"
            "unknown override key PC\n");
  EXPECT_EQ(n.get_overrides_json(), before);
}

TEST(GeneralReports, InfoAndOverridesJson) {
  Simulator sim = load(R"({"G": {"_type": "General", "sigs_freeze": ["KELDU_DI_010", "!KELDU_DI_011", "KELDU_DI_010"]},
                           "H": {"_type": "General", "sig_no_pc": "NP", "pc": 0}})");
  // The flat list keeps the repeated KELDU_DI_010, while each name gets one freeze entry. sig_pc
  // shows the default name because neither signal was given.
  EXPECT_EQ(sim.get_node_info_json("G"), json::parse(R"({"d": {
      "pc": 1, "sig_pc": "KELDU_DI_000",
      "_sigs_freeze_flat": ["KELDU_DI_010", "!KELDU_DI_011", "KELDU_DI_010"],
      "_sig_freeze_KELDU_DI_010": 0, "_sig_freeze_KELDU_DI_011": 1}})"));
  EXPECT_EQ(sim.get_node_overrides_json("G"),
            json::parse(R"({"pc": null, "_sig_freeze_KELDU_DI_010": null, "_sig_freeze_KELDU_DI_011": null})"));
  // H gives only sig_no_pc, so its report has no sig_pc, and its freeze list is empty.
  EXPECT_EQ(sim.get_node_info_json("H"),
            json::parse(R"({"d": {"pc": 0, "sig_no_pc": "NP", "_sigs_freeze_flat": []}})"));
  EXPECT_EQ(sim.get_node_overrides_json("H"), json::parse(R"({"pc": null})"));
}

// ---------------------------------------------------------------- Horn and Semaphore

TEST(HornTick, MirrorsItsOutput) {
  struct Case {
    const char* entry;
    SignalMap io;
    std::int64_t on;
  };
  // _on takes the io value of sig_out, and 0 when that signal is absent. Without sig_out it reads
  // the empty name. A configured _on of 7 does not survive a tick with no signal.
  for (const Case& c : {Case{R"({"sig_out": "H"})", {{"H", 1}}, 1}, Case{R"({"sig_out": "H"})", {{"H", 3}}, 3},
                        Case{R"({"sig_out": "H"})", {}, 0}, Case{R"({})", {{"", 4}, {"H", 1}}, 4},
                        Case{R"({"sig_out": "H", "_on": 7})", {}, 0}}) {
    Horn h = Horn::create("H");
    h.init_from_dict("H", json::parse(c.entry));
    NodeMap nodes;
    EXPECT_TRUE(h.tick("H", nodes, 0.0, 0.01, c.io).empty());
    EXPECT_EQ(h.get_info_json(), json({{"_on", c.on}})) << c.entry;
  }
}

TEST(SemaphoreTick, ReadsOrDerivesTheRedLight) {
  struct Case {
    const char* entry;
    SignalMap io;
    std::int64_t green;
    std::int64_t red;
  };
  // Without sig_red, red is 1 only when green is 0. With sig_red, red is read as given, and absent
  // signals read as 0.
  for (const Case& c : {Case{R"({"sig_green": "G"})", {{"G", 0}}, 0, 1},
                        Case{R"({"sig_green": "G"})", {{"G", 1}}, 1, 0},
                        Case{R"({"sig_green": "G"})", {{"G", 2}}, 2, 0},
                        Case{R"({"sig_green": "G", "sig_red": "R"})", {{"G", 1}, {"R", 1}}, 1, 1},
                        Case{R"({"sig_green": "G", "sig_red": "R"})", {}, 0, 0}}) {
    Semaphore s = Semaphore::create("S");
    s.init_from_dict("S", json::parse(c.entry));
    NodeMap nodes;
    EXPECT_TRUE(s.tick("S", nodes, 0.0, 0.01, c.io).empty());
    EXPECT_EQ(s.get_info_json(), json({{"_green", c.green}, {"_red", c.red}})) << c.entry;
  }
}

// ---------------------------------------------------------------- Other

TEST(OtherTick, WritesTheStatusSignals) {
  // Each of these keys names a status signal. The _inv and not_ok outputs are written as the
  // opposite of freepath and cnv_fuse_ok.
  const std::string all = R"({"sig_powering_off": "PO", "sig_freepath": "FP", "sig_freepath_inv": "FI",
      "sig_other_malfunction": "OM", "sig_cnv_fuse_ok": "FO", "sig_cnv_fuse_not_ok": "FN")";
  struct Case {
    std::string entry;
    std::vector<std::pair<const char*, const char*>> overrides;
    SignalWrites writes;
  };
  for (const Case& c : {
           // Defaults are freepath 1 and fuse ok 1, and the rest 0. The inverse outputs are 1 only
           // when their base is 0, so a freepath override of 2 writes FP 2 and FI 0.
           Case{all + "}", {}, {{"PO", 0}, {"FP", 1}, {"FI", 0}, {"OM", 0}, {"FO", 1}, {"FN", 0}}},
           Case{all + R"(, "powering_off": 1, "freepath": 0, "other_malfunction": 1, "cnv_fuse_ok": 0})",
                {},
                {{"PO", 1}, {"FP", 0}, {"FI", 1}, {"OM", 1}, {"FO", 0}, {"FN", 1}}},
           Case{all + "}",
                {{"freepath", "2"}, {"cnv_fuse_ok", "0"}},
                {{"PO", 0}, {"FP", 2}, {"FI", 0}, {"OM", 0}, {"FO", 0}, {"FN", 1}}},
           Case{R"({"sig_cnv_fuse_not_ok": "FN"})", {}, {{"FN", 0}}},
           Case{R"({"sig_cnv_fuse_not_ok": "FN"})", {{"cnv_fuse_ok", "0"}}, {{"FN", 1}}},
           Case{R"({"sig_freepath_inv": "FI"})", {{"freepath", "0"}}, {{"FI", 1}}},
           Case{R"({"sig_freepath": "X", "sig_freepath_inv": "X"})", {}, {{"X", 0}}},  // later insert wins
       }) {
    Other o = Other::create("O");
    o.init_from_dict("O", json::parse(c.entry));
    // Overrides are set after config parsing and before the single tick.
    for (const auto& [k, v] : c.overrides) o.set_override(k, Value::parse_str(v));
    NodeMap nodes;
    EXPECT_EQ(o.tick("O", nodes, 0.0, 0.01, {}), c.writes) << c.entry;
  }
}

// ---------------------------------------------------------------- Reservoir

constexpr const char* kReservoir = R"({
  "R": {"_type": "Reservoir", "sig_open": "O", "sig_is_closed": "C", "sink": "K"},
  "K": {"_type": "Conveyer3"}})";

TEST(ReservoirTick, StoresThenPoursWhileOpen) {
  Simulator sim = load(kReservoir);
  test::LogCapture logs;
  add_contents_to(sim.nodes, "R", Contents{{MaterialType::Water, 5.0}});
  EXPECT_EQ(sim.nodes.at("R").get_amount(), 5.0);

  // A closed reservoir keeps its contents and reports closed as 1.
  EXPECT_THAT(step(sim, "R", {{"O", 0}}, 0.01), ElementsAre(Pair("C", 1)));
  EXPECT_EQ(sim.nodes.at("R").get_amount(), 5.0);
  EXPECT_EQ(sim.nodes.at("K").get_amount(), 0.0);

  EXPECT_THAT(step(sim, "R", {{"O", 1}}, 0.01), ElementsAre(Pair("C", 0)));  // 200 * 0.01 = 2
  EXPECT_DOUBLE_EQ(sim.nodes.at("R").get_amount(), 3.0);
  EXPECT_DOUBLE_EQ(sim.nodes.at("K").get_amount(), 2.0);
  // Any open value other than 0 pours. With 1 left, the next step moves only that 1, which leaves
  // the reservoir empty and K at 5.
  step(sim, "R", {{"O", 5}}, 0.01);
  step(sim, "R", {{"O", 1}}, 0.01);  // only 1 left
  EXPECT_DOUBLE_EQ(sim.nodes.at("R").get_amount(), 0.0);
  EXPECT_DOUBLE_EQ(sim.nodes.at("K").get_amount(), 5.0);
  // An absent open signal reads as closed.
  EXPECT_THAT(step(sim, "R", {}, 0.01), ElementsAre(Pair("C", 1)));
  step(sim, "R", {}, 0.01);
  // Only changes of state are logged, one opening and one closing, not one line per step.
  EXPECT_THAT(logs.messages("info"), ElementsAre("R: opening", "R: closing"));
}

TEST(ReservoirTick, OpenOverridePoursWithoutTouchingTheField) {
  Simulator sim = load(kReservoir);
  test::LogCapture logs;
  add_contents_to(sim.nodes, "R", Contents{{MaterialType::Water, 5.0}});
  sim.nodes.at("R").set_override("open", Value::parse_str("1"));
  // The override pours at the default speed, 2 in this step, against an open signal of 0, leaves
  // the field at 0 and logs nothing.
  EXPECT_THAT(step(sim, "R", {{"O", 0}}, 0.01), ElementsAre(Pair("C", 0)));
  EXPECT_DOUBLE_EQ(sim.nodes.at("K").get_amount(), 2.0);
  EXPECT_EQ(node<Reservoir>(sim, "R").open, 0);
  EXPECT_TRUE(logs.messages("info").empty());
}

TEST(ReservoirTick, WithoutOpenSignalEverythingPassesStraightOn) {
  Simulator sim = load(R"({"R": {"_type": "Reservoir", "sink": "K", "capacity": 1}, "K": {"_type": "Conveyer3"}})");
  // Without sig_open the reservoir forwards everything to K at once, even past its capacity of 1,
  // and returns the delivered contents unchanged.
  EXPECT_EQ(add_contents_to(sim.nodes, "R", Contents{{MaterialType::Water, 5.0}}),
            (Contents{{MaterialType::Water, 5.0}}));
  EXPECT_EQ(sim.nodes.at("R").get_amount(), -0.0);
  EXPECT_EQ(sim.nodes.at("K").get_amount(), 5.0);
  // With no open or closed signal, stepping writes nothing.
  EXPECT_TRUE(step(sim, "R", {}).empty());
}

TEST(ReservoirTick, KeepsMoreThanItsCapacity) {
  Simulator sim = load(R"({"R": {"_type": "Reservoir", "sig_open": "O", "sink": "K", "capacity": 1},
                           "K": {"_type": "Final"}})");
  // With an open signal but no outlet open, all 5 stays inside even though the capacity is 1.
  add_contents_to(sim.nodes, "R", Contents{{MaterialType::Water, 5.0}});
  EXPECT_EQ(sim.get_node_info_json("R")["amount"], 5.0);
}

TEST(ReservoirOverrides, OpenIsAnIntegerSlot) {
  struct Case {
    const char* text;
    json stored;
  };
  // open keeps integers: floats are cut toward zero, values too large saturate to the int64
  // limits, and NaN gives 0. Text and None clear the slot to null.
  for (const Case& c : {Case{"0.7", 0}, Case{"True", 1}, Case{"-0.7", 0}, Case{"1e300", INT64_MAX},
                        Case{"-1e300", INT64_MIN}, Case{"nan", 0}, Case{"2.9", 2}, Case{"-2.9", -2},
                        Case{"abc", nullptr}, Case{"None", nullptr}}) {
    Reservoir r = Reservoir::create("R");
    r.set_override("open", Value::parse_str(c.text));
    EXPECT_EQ(r.get_overrides_json(), json({{"open", c.stored}})) << c.text;
  }
}

// ---------------------------------------------------------------- Conveyer3 and Final

TEST(Conveyer3Node, KeepsEverythingAndIsWeighed) {
  // The conveyer holds its material through two full ticks. The scale reads the 30 with no
  // calibration.
  Simulator sim = load(R"({"C": {"_type": "Conveyer3", "scale": "S", "sink": "F"},
                           "S": {"_type": "Scale", "sig": "W"}, "F": {"_type": "Final"}})");
  add_contents_to(sim.nodes, "C", Contents{{MaterialType::Aggregate, 30.0}});
  sim.tick(0.0, 0.01);
  sim.tick(0.01, 0.01);
  EXPECT_EQ(sim.nodes.at("C").get_amount(), 30.0);
  EXPECT_EQ(signal(sim, "W"), 30);
  // running is stored as an override and reported. The two ticks above did not depend on it.
  sim.nodes.at("C").set_override("running", Value::parse_str("1"));
  EXPECT_EQ(sim.get_node_overrides_json("C"), json::parse(R"({"running": 1})"));
}

TEST(FinalNode, IgnoresItsEntryAndSwallowsMaterial) {
  test::LogCapture logs;
  // Final accepts any keys without warnings, including a sink and nested values.
  Simulator sim = load(R"({"F": {"_type": "Final", "anything": 1, "sink": "X", "nested": {"a": [1]}}})");
  EXPECT_TRUE(logs.messages("warning").empty());
  // Final keeps nothing, so its amount stays 0 after a delivery, and it returns the same contents
  // as were delivered.
  EXPECT_EQ(add_contents_to(sim.nodes, "F", Contents{{MaterialType::Concrete, 3.0}}),
            (Contents{{MaterialType::Concrete, 3.0}}));
  EXPECT_EQ(sim.nodes.at("F").get_amount(), 0.0);
  EXPECT_TRUE(step(sim, "F", {}).empty());
}

// ---------------------------------------------------------------- reports of fresh and configured nodes

TEST(SmallKindReports, InfoAndOverridesJson) {
  struct Case {
    const char* entry;
    const char* info;
    const char* overrides;
  };
  for (const Case& c : {
           // Each case gives one configured node N, plus a Final F as a sink, and the exact info
           // and override reports it should produce. Unset signals and calibration show as null.
           Case{R"({"_type": "Scale"})",
                R"({"d": {"tare": 0.0, "out_raw": 0, "noise_sigma": 0.0, "_amount_offset": 0.0, "offset": 0.0,
                          "coefficient": 1.0, "sig": null, "sig_tare": null, "range": null, "curve": null},
                    "amount": 0.0})",
                R"({"tare": null, "amount": null, "out_raw": null, "noise_sigma": null, "_amount_offset": null})"},
           Case{R"({"_type": "Scale", "sig": "KELDU_AI_03", "offset": 100, "coefficient": 0.5, "range": 20,
                    "curve": [[0, 0], [8191, 100]]})",
                R"({"d": {"tare": 0.0, "out_raw": 0, "noise_sigma": 0.0, "_amount_offset": 0.0, "offset": 100.0,
                          "coefficient": 0.5, "sig": "KELDU_AI_03", "sig_tare": null, "range": 20.0,
                          "curve": [[0.0, 0.0], [8191.0, 100.0]]}, "amount": 0.0})",
                R"({"tare": null, "amount": null, "out_raw": null, "noise_sigma": null, "_amount_offset": null})"},
           Case{R"({"_type": "Thermometer", "coefficient": 0.01})",
                R"({"d": {"offset": 0.0, "coefficient": 0.01, "_min": 0.0, "_max": 40.0, "_randomize": 0,
                          "_random_range": 2.0, "value": 20.0, "sig": null, "range": null, "curve": null}})",
                R"({"value": null, "_randomize": null})"},
           Case{R"({"_type": "Horn", "sig_out": "KELDU_DO_050"})", R"({"_on": 0})", "{}"},
           Case{R"({"_type": "Semaphore"})", R"({"_green": 0, "_red": 0})", "{}"},
           Case{R"({"_type": "Other", "sig_freepath": "KELDU_DI_020"})",
                R"({"d": {"powering_off": 0, "freepath": 1, "other_malfunction": 0, "cnv_fuse_ok": 1,
                          "sig_powering_off": null, "sig_freepath": "KELDU_DI_020", "sig_freepath_inv": null,
                          "sig_other_malfunction": null, "sig_cnv_fuse_ok": null, "sig_cnv_fuse_not_ok": null}})",
                R"({"powering_off": null, "freepath": null, "other_malfunction": null, "cnv_fuse_ok": null})"},
           Case{R"({"_type": "Reservoir", "sink": "F"})",
                R"({"d": {"capacity": 200.0, "pouring_speed": 200.0, "open": 0, "sig_open": null,
                          "sig_is_closed": null, "sink": "F"}, "amount": -0.0, "contents": {}})",
                R"({"open": null})"},
           Case{R"({"_type": "Conveyer3"})", R"({"d": {"running": 0, "sink": null, "scale": null}, "amount": -0.0})",
                R"({"running": null})"},
           Case{R"({"_type": "Final", "x": 1})", "{}", "{}"},
       }) {
    // F is added so that a Reservoir's sink "F" names a node that exists.
    json tree = json::object();
    tree["N"] = json::parse(c.entry);
    tree["F"] = json{{"_type", "Final"}};
    Simulator sim;
    sim.load_structure_json(tree);
    const json info = sim.get_node_info_json("N");
    EXPECT_EQ(info, json::parse(c.info)) << c.entry << "\n" << info.dump();
    EXPECT_EQ(sim.get_node_overrides_json("N"), json::parse(c.overrides)) << c.entry;
    // Member order is part of the report.
    EXPECT_EQ(info.dump(), json::parse(c.info).dump()) << c.entry;
  }
}

TEST(SmallKindReports, AmountAndContentsAfterDeliveries) {
  Simulator sim = load(R"({"R": {"_type": "Reservoir", "sig_open": "O", "sink": "F"},
                           "C": {"_type": "Conveyer3"}, "F": {"_type": "Final"}})");
  // A delivery can hold several materials at once.
  add_contents_to(sim.nodes, "R", Contents{{MaterialType::Water, 5.0}, {MaterialType::Cement, 1.5}});
  add_contents_to(sim.nodes, "C", Contents{{MaterialType::Aggregate, 2.0}});
  const json r = sim.get_node_info_json("R");
  // The amount is the sum over materials, 5 + 1.5 = 6.5, and contents are reported by material
  // name.
  EXPECT_EQ(r["amount"], 6.5);
  EXPECT_EQ(r["contents"], json::parse(R"({"Cement": 1.5, "Water": 5.0})"));
  EXPECT_EQ(sim.get_node_info_json("C")["amount"], 2.0);
}

TEST(SmallKindReports, NonFiniteNumbersAreNull) {
  Simulator sim = load(R"({"S": {"_type": "Scale"}})");
  auto& n = sim.nodes.at("S");
  n.set_override("tare", Value::parse_str("nan"));
  n.set_override("amount", Value::parse_str("inf"));
  step(sim, "S", {});
  // Dumping and parsing again turns non-finite numbers into JSON null, which is what an outside
  // reader sees.
  const json info = json::parse(sim.get_node_info_json("S").dump());
  EXPECT_TRUE(info["amount"].is_null());
  const json ov = json::parse(sim.get_node_overrides_json("S").dump());
  EXPECT_TRUE(ov["tare"].is_null());
  EXPECT_TRUE(ov["amount"].is_null());
}

}  // namespace
}  // namespace msim
