/*
 * Checks that DensityProbe writes a density as a raw count through its calibration curve, using
 * the material density in the step after a delivery and the no-material density otherwise. The
 * tests also cover how it passes deliveries to its sink, delivers flush water, keeps its random
 * walks in their bands, warns about entry keys and reports its fields and overrides. `Rig` keeps
 * the probe outside the node map and calls tick directly with that map and a signal map. The map
 * holds a bin "Catch" that stays shut, so everything delivered can be read back.
 */
#include "kinds/density_probe.hpp"

#include "kinds/node_enum.hpp"
#include "sim/simulator.hpp"
#include "json_compare.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace msim {
namespace {

using M = MaterialType;
using test::LogCapture;
using ::testing::ElementsAre;
using ::testing::Pair;

// A probe out of the map, as during its own step, with a gated bin "Catch" that keeps what it gets.
struct Rig {
  // Holds only the sink; the probe itself is not in the map.
  NodeMap nodes;
  SignalMap io;
  DensityProbe probe = DensityProbe::create("D");

  explicit Rig(const char* entry) {
    Bin b = Bin::create("AggregateStore");
    // The bin opens on a signal that is never set, so it stays closed and keeps whatever it
    // receives.
    b.sig_open = "never";
    nodes.emplace("Catch", NodeEnum(std::move(b), "Bin"));
    probe.init_from_dict("D", json::parse(entry));
  }
  // at() throws when "Catch" is missing.
  const Contents& caught() { return nodes.at("Catch").get_if<Bin>()->contents; }
  // Time is always 0, and dt defaults to 0.1 s.
  SignalWrites step(double dt = 0.1) { return probe.tick("D", nodes, 0.0, dt, io); }
};

// _randomize 0 freezes both walks. The curve maps raw 0..8191 onto density 1..2, so raw = (density
// - 1) × 8191, truncated; 1.0 gives 0.
constexpr const char* kFixed = R"({"_randomize": 0, "value_material": 1.2, "value_no_material": 1.0,
                                   "curve": [[0, 1], [8191, 2]], "sig": "AI", "sink": "Catch"})";

TEST(DensityProbeTick, ReadsMaterialOnlyInTheStepAfterADelivery) {
  Rig r(kFixed);
  // Nothing has been delivered yet, so value_no_material 1.0 gives 0.
  EXPECT_THAT(r.step(), ElementsAre(Pair("AI", 0)));
  EXPECT_EQ(r.probe.value, 1.0);

  // The returned contents are what the sink accepted.
  const Contents accepted = r.probe.add_contents(r.nodes, Contents{{M::Cement, 3.0}});
  EXPECT_EQ(accepted, (Contents{{M::Cement, 3.0}}));  // passed on, the sink took it
  EXPECT_EQ(r.caught(), (Contents{{M::Cement, 3.0}}));
  EXPECT_THAT(r.step(), ElementsAre(Pair("AI", 1638)));  // 0.2 x 8191 = 1638.2
  EXPECT_EQ(r.probe.value, 1.2);
  // The material reading lasts one step; without a new delivery it falls back to 0.
  EXPECT_THAT(r.step(), ElementsAre(Pair("AI", 0)));

  // A delivery that adds up to nothing is no material.
  r.probe.add_contents(r.nodes, Contents{{M::Cement, 0.0}});
  EXPECT_THAT(r.step(), ElementsAre(Pair("AI", 0)));
}

// With the sink null, every step reads as material, and add_contents returns its input with
// nothing delivered.
TEST(DensityProbeTick, WithoutSinkItAlwaysReadsMaterialAndKeepsNothing) {
  Rig r(R"({"_randomize": 0, "value_material": 1.2, "curve": [[0, 1], [8191, 2]], "sig": "AI", "sink": null})");
  EXPECT_FALSE(r.probe.sink.has_value());
  for (int i = 0; i < 3; ++i) EXPECT_THAT(r.step(), ElementsAre(Pair("AI", 1638)));
  EXPECT_EQ(r.probe.add_contents(r.nodes, Contents{{M::Water, 2.0}}), (Contents{{M::Water, 2.0}}));
  EXPECT_TRUE(r.caught().empty());
}

// An override of "value" changes only the written count, 1.5 here, and the field keeps following
// the state; here that is the no-material 1.0.
TEST(DensityProbeTick, ValueSlotIsWrittenWhileTheFieldFollowsTheMaterial) {
  Rig r(kFixed);
  r.probe.set_override("value", Value::parse_str("1.5"));
  EXPECT_THAT(r.step(), ElementsAre(Pair("AI", 4095)));  // 0.5 x 8191 = 4095.5
  EXPECT_EQ(r.probe.value, 1.0);
  // "None" clears the slot. The value_no_material slot then gives (1.1 - 1) × 8191 = 819.1,
  // written as 819. The value field shows 1.1, while the configured value_no_material stays 1.0.
  r.probe.set_override("value", Value::parse_str("None"));
  r.probe.set_override("value_no_material", Value::parse_str("1.1"));
  EXPECT_THAT(r.step(), ElementsAre(Pair("AI", 819)));
  EXPECT_EQ(r.probe.value, 1.1);
  EXPECT_EQ(r.probe.value_no_material, 1.0);
}

// Flush water is flush_speed × dt into the sink. The default speed 1 gives 0.1 in 0.1 s, speed 4
// gives 0.4 and a speed slot of 2 gives 0.2. _do_flush 1 flushes without a signal, and 0 leaves
// the choice to sig_flush.
TEST(DensityProbeTick, Flush) {
  struct Case {
    const char* what;
    const char* entry;
    SignalMap io;
    const char* do_flush;  // the _do_flush slot, nullptr: empty
    const char* flush_speed;
    double water;  // delivered to the sink in one step of 0.1 s
  };
  const Case cases[] = {
      {"signal on", R"({"sig_flush": "F", "sink": "Catch"})", {{"F", 1}}, nullptr, nullptr, 0.1},
      {"signal off", R"({"sig_flush": "F", "sink": "Catch"})", {{"F", 0}}, nullptr, nullptr, 0.0},
      {"slot without signal", R"({"sink": "Catch"})", {}, "1", nullptr, 0.1},
      {"slot 0 leaves it to the signal", R"({"sig_flush": "F", "sink": "Catch"})", {{"F", 1}}, "0", nullptr, 0.1},
      {"slot 0, signal off", R"({"sig_flush": "F", "sink": "Catch"})", {}, "0", nullptr, 0.0},
      {"configured speed", R"({"sig_flush": "F", "flush_speed": 4, "sink": "Catch"})", {{"F", 1}}, nullptr, nullptr,
       0.4},
      {"speed slot", R"({"sig_flush": "F", "flush_speed": 4, "sink": "Catch"})", {{"F", 1}}, nullptr, "2", 0.2},
      {"no sink: nowhere", R"({"sig_flush": "F"})", {{"F", 1}}, nullptr, nullptr, 0.0},
  };
  for (const auto& c : cases) {
    Rig r(c.entry);
    // Replaces the whole signal map, so cases without "F" read the flush signal as absent.
    r.io = c.io;
    if (c.do_flush) r.probe.set_override("_do_flush", Value::parse_str(c.do_flush));
    if (c.flush_speed) r.probe.set_override("flush_speed", Value::parse_str(c.flush_speed));
    r.step();
    EXPECT_DOUBLE_EQ(r.caught().get(M::Water), c.water) << c.what;
    // When no water is due, nothing is delivered at all, not even a zero-amount water entry.
    EXPECT_EQ(r.caught().size(), c.water > 0.0 ? 1u : 0u) << c.what;
    EXPECT_FALSE(r.probe._has_material) << c.what;  // its own flush water is no material for it
  }
}

// With _random_range 1.0 over 2000 steps of 0.01 s, value_material stays in [1.05, 1.3],
// value_no_material stays in [1.0, 1.001], and value_material moves at most 0.005 per step. The
// 1e-12 allows for rounding.
TEST(DensityProbeTick, RandomWalksStayInTheirBands) {
  Rig r(R"({"_random_range": 1.0})");
  double prev_m = r.probe.value_material, prev_n = r.probe.value_no_material;
  bool moved = false;
  for (int i = 0; i < 2000; ++i) {
    r.step(0.01);
    EXPECT_GE(r.probe.value_material, 1.05);
    EXPECT_LE(r.probe.value_material, 1.3);
    EXPECT_GE(r.probe.value_no_material, 1.0);
    EXPECT_LE(r.probe.value_no_material, 1.001);
    EXPECT_LE(std::abs(r.probe.value_material - prev_m), 0.005 + 1e-12);
    moved = moved || r.probe.value_material != prev_m;
    prev_m = r.probe.value_material;
    prev_n = r.probe.value_no_material;
  }
  // Fails a walk that never moves, which would meet the bounds trivially.
  EXPECT_TRUE(moved);
  (void)prev_n;

  // Setting the _randomize slot to 0 freezes the walk from the next step on.
  r.probe.set_override("_randomize", Value::parse_str("0"));
  const double frozen = r.probe.value_material;
  for (int i = 0; i < 10; ++i) r.step(0.01);
  EXPECT_EQ(r.probe.value_material, frozen);
}

// An inverted material band is warned about once, at configuration. That walk is skipped, so
// value_material stays at its default 1.175, while the no-material walk keeps moving.
TEST(DensityProbeConfig, InvertedWalkBoundsAreWarnedOnceAndThatWalkIsSkipped) {
  LogCapture log;
  Rig r(R"({"_min_material": 2, "_max_material": 1, "_random_range": 1.0})");
  EXPECT_THAT(log.messages("warning"),
              ElementsAre("D: _min_material 2 is not at most _max_material 1, value_material will not drift"));
  for (const auto& l : log.lines())
    if (l.level == "warning") {
      EXPECT_EQ(l.target, "morviksimulator_core::densityprobe");
    }
  log.clear();
  bool other_moved = false;
  const double start_no = r.probe.value_no_material;
  for (int i = 0; i < 200; ++i) {
    r.step(0.01);
    EXPECT_EQ(r.probe.value_material, 1.175);
    other_moved = other_moved || r.probe.value_no_material != start_no;
  }
  EXPECT_TRUE(other_moved);  // the valid walk goes on
  // Stepping adds no warnings; the check happens only at configuration.
  EXPECT_TRUE(log.messages("warning").empty());  // nothing more while stepping

  LogCapture both;
  Rig s(R"({"_min_material": 2, "_max_material": 1, "_min_no_material": 5, "_max_no_material": -5})");
  // Each inverted band gets its own warning.
  EXPECT_EQ(both.messages("warning").size(), 2u);
}

// Valid keys are silent, even an empty sig. A wrong type or an unknown key gives one warning in
// the form "patch_from_json D: KEY ...".
TEST(DensityProbeConfig, EntryKeys) {
  struct Case {
    const char* entry;
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      {R"({"_randomize": 2, "value": 1.2, "sig": "", "sink": "X"})", nullptr},
      {R"({"_randomize": true})", "patch_from_json D: _randomize invalid type: boolean `true`, expected i64"},
      {R"({"sig": 5})", "patch_from_json D: sig invalid type: boolean `true`, expected a string"},
      {R"({"sig_level": "A"})", "patch_from_json D: unknown key sig_level"},
      {R"({"range": "big"})", "patch_from_json D: range invalid type: string \"big\", expected f64"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    DensityProbe p = DensityProbe::create("D");
    p.init_from_dict("D", json::parse(c.entry));
    if (c.warning)
      EXPECT_THAT(log.messages("warning"), ElementsAre(c.warning)) << c.entry;
    else
      EXPECT_TRUE(log.messages("warning").empty()) << c.entry;
  }
  // An empty signal name is a name like any other: the probe writes under it.
  Rig r(R"({"sig": "", "_randomize": 0})");
  // With no curve configured, the mapping is the identity, so 1.175 truncates to 1.
  EXPECT_THAT(r.step(), ElementsAre(Pair("", 1)));  // 1.175 through the identity
  Rig silent(R"({"sig": 5})");
  // The rejected sig 5 leaves no signal name, so the step writes nothing.
  EXPECT_TRUE(silent.step().empty());
}

// The info JSON lists every field in member order: defaults, the configured offset, coefficient
// and sig, and null for the optional fields that are unset.
TEST(DensityProbeReports, InfoAndOverridesJsonInMemberOrder) {
  Simulator sim;
  sim.load_structure_json(json::parse(R"({"D": {"_type": "DensityProbe", "offset": 10, "coefficient": 0.5,
                                                "sig": "KELDU_AI_10"}})"));
  const json info = json::parse(R"({"d": {"offset": 10.0, "coefficient": 0.5, "_min_material": 1.05,
      "_max_material": 1.3, "_min_no_material": 1.0, "_max_no_material": 1.001, "_randomize": 1,
      "_random_range": 0.1, "value": 0.0, "value_material": 1.175, "value_no_material": 1.0005,
      "flush_speed": 1.0, "sig": "KELDU_AI_10", "sig_flush": null, "sink": null, "range": null, "curve": null}})");
  std::string where;
  EXPECT_TRUE(test::same_value(sim.get_node_info_json("D"), info, where)) << where;

  auto& n = sim.nodes.at("D");
  LogCapture log;
  // "range" has no override slot and is rejected with a warning.
  n.set_override("range", Value::parse_str("2"));
  EXPECT_THAT(log.messages("warning"), ElementsAre("unknown override key: range"));
  n.set_override("_do_flush", Value::parse_str("True"));
  n.set_override("flush_speed", Value::parse_str("2.5"));
  // _randomize is an integer slot: -0.7 becomes 0 and True becomes 1. Slots that were never set
  // report null.
  n.set_override("_randomize", Value::parse_str("-0.7"));
  const json overrides = json::parse(R"({"value": null, "value_material": null, "value_no_material": null,
      "_randomize": 0, "flush_speed": 2.5, "_do_flush": 1})");
  EXPECT_TRUE(test::same_value(n.get_overrides_json(), overrides, where)) << where;
}

}  // namespace
}  // namespace msim
