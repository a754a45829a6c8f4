/*
 * Tests MoistureProbe: its analog reading with and without material, its drift, its loading and
 * its reports. Each Rig pairs one probe with a "Final" node named "F" in a NodeMap. A delivery
 * through add_contents marks the probe as holding material, and the next tick picks the reading
 * for that state and then clears the mark. Override slots replace the written reading while the
 * stored fields keep drifting. Loading warnings are checked through LogCapture.
 */
#include "kinds/moisture_probe.hpp"

#include "kinds/node_enum.hpp"
#include "sim/simulator.hpp"
#include "json_compare.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace msim {
namespace {

using M = MaterialType;
using test::LogCapture;
using ::testing::ElementsAre;
using ::testing::Pair;

// The probe is kept outside `nodes`; only the sink it may name, "F", is in the map.
struct Rig {
  NodeMap nodes;
  MoistureProbe probe = MoistureProbe::create("M");

  explicit Rig(const char* entry) {
    nodes.emplace("F", NodeEnum::from_type("Final", "F"));
    probe.init_from_dict("M", json::parse(entry));
  }
  // Ticks at time 0 with an empty signal map, so only the entry's keys and slots shape the write.
  SignalWrites step(double dt = 0.1) { return probe.tick("M", nodes, 0.0, dt, {}); }
};

TEST(MoistureProbeTick, ReadingsWithAndWithoutMaterial) {
  struct Case {
    const char* entry;
    bool delivery;
    std::int64_t raw;
  };
  // Without a range the reading is written as it is. With range 20 it is scaled onto 0..8191 and
  // truncated: 1 / 20 × 8191 = 409.55 gives 409. The 100000 case is clamped to 8191.
  const Case cases[] = {
      // Defaults: 6 with material, 1 without, through the identity; no drift.
      {R"({"sig": "AI", "sink": "F"})", false, 1},
      {R"({"sig": "AI", "sink": "F"})", true, 6},
      {R"({"sig": "AI"})", false, 6},  // no sink: always the material reading
      {R"({"sig": "AI", "sink": "F", "range": 20})", true, 2457},  // 6 / 20 x 8191 = 2457.3
      {R"({"sig": "AI", "sink": "F", "range": 20})", false, 409},
      {R"({"sig": "AI", "offset": 0, "coefficient": null})", false, 6},  // as the import writes it
      {R"({"sig": "AI", "sink": "F", "value": 100000, "range": 20})", true, 8191},  // no extrapolation
  };
  for (const auto& c : cases) {
    Rig r(c.entry);
    if (c.delivery) r.probe.add_contents(r.nodes, Contents{{M::Aggregate, 1.0}});
    EXPECT_THAT(r.step(), ElementsAre(Pair("AI", c.raw))) << c.entry << " delivery " << c.delivery;
    // The material mark lasts one tick, so a fresh delivery is needed before each reading.
    EXPECT_FALSE(r.probe._has_material);
  }
}

TEST(MoistureProbeTick, SlotsReplaceTheReadingsAndTheDriftGoesOnUnderneath) {
  Rig r(R"({"sig": "AI", "_randomize": 1, "_random_range": 2, "_min": 5, "_max": 7})");
  // The 7.5 slot is written as 7, truncated like the scaled readings. The stored value still
  // random-walks within _min.._max.
  r.probe.set_override("value", Value::parse_str("7.5"));
  for (int i = 0; i < 50; ++i) EXPECT_THAT(r.step(), ElementsAre(Pair("AI", 7)));
  EXPECT_NE(r.probe.value, 6.0);  // drifted within [5, 7]
  EXPECT_GE(r.probe.value, 5.0);
  EXPECT_LE(r.probe.value, 7.0);

  // value_no_material is only used when a sink is set. Setting _randomize as a slot turns on drift
  // even though the entry never did.
  Rig s(R"({"sig": "AI", "sink": "F"})");
  s.probe.set_override("value_no_material", Value::parse_str("3"));
  EXPECT_THAT(s.step(), ElementsAre(Pair("AI", 3)));
  s.probe.set_override("_randomize", Value::parse_str("1"));
  for (int i = 0; i < 50; ++i) s.step();
  EXPECT_NE(s.probe.value_no_material, 1.0);
}

TEST(MoistureProbeConfig, EntryKeysAndInvertedBounds) {
  struct Case {
    const char* entry;
    std::vector<std::string> warnings;
  };
  // An integer key refuses a float. Every unknown key gets its own warning. A _min above its _max
  // gives a warning instead of failing. The no-material bounds default to 0..2, so
  // _min_no_material 3 alone is already inverted.
  const Case cases[] = {
      {R"({"_randomize": 1, "sig": "A", "sink": null})", {}},
      {R"({"_randomize": 1.0})", {"patch_from_json M: _randomize invalid type: boolean `true`, expected i64"}},
      {R"({"value_material": 1, "flush_speed": 2, "sig_flush": "X"})",
       {"patch_from_json M: unknown key value_material", "patch_from_json M: unknown key flush_speed",
        "patch_from_json M: unknown key sig_flush"}},
      {R"({"_min": 8, "_max": 7})", {"M: _min 8 is not at most _max 7, value will not drift"}},
      {R"({"_min_no_material": 3})",
       {"M: _min_no_material 3 is not at most _max_no_material 2, value_no_material will not drift"}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    MoistureProbe p = MoistureProbe::create("M");
    p.init_from_dict("M", json::parse(c.entry));
    EXPECT_EQ(log.messages("warning"), c.warnings) << c.entry;
    for (const auto& l : log.lines()) EXPECT_EQ(l.target, "morviksimulator_core::moistureprobe");
  }
  // The inverted walk is skipped: the reading stays, nothing stops.
  Rig r(R"({"_min": 8, "_max": 7, "_randomize": 1})");
  // With inverted bounds, 20 drifting ticks leave the default 6 unchanged and do not panic.
  for (int i = 0; i < 20; ++i) r.step();
  EXPECT_EQ(r.probe.value, 6.0);
}

TEST(MoistureProbeReports, InfoAndOverridesJsonInMemberOrder) {
  Simulator sim;
  // The info "d" object lists every field in member order. Range 20 is reported as 20.0, and an
  // absent sink or curve as null.
  sim.load_structure_json(json::parse(R"({"M": {"_type": "MoistureProbe", "sig": "KELDU_AI_12", "range": 20}})"));
  const json info = json::parse(R"({"d": {"offset": 0.0, "coefficient": 1.0, "_min": 5.0, "_max": 7.0,
      "_min_no_material": 0.0, "_max_no_material": 2.0, "_randomize": 0, "_random_range": 2.0, "value": 6.0,
      "value_no_material": 1.0, "sig": "KELDU_AI_12", "sink": null, "range": 20.0, "curve": null}})");
  std::string where;
  EXPECT_TRUE(test::same_value(sim.get_node_info_json("M"), info, where)) << where;

  auto& n = sim.nodes.at("M");
  LogCapture log;
  // An unknown slot key only warns and adds nothing. The overrides JSON always lists exactly the
  // three slots, with null for the ones that are unset.
  n.set_override("_do_flush", Value::parse_str("1"));
  EXPECT_THAT(log.messages("warning"), ElementsAre("unknown override key: _do_flush"));
  n.set_override("value", Value::parse_str("7.5"));
  const json overrides = json::parse(R"({"value": 7.5, "value_no_material": null, "_randomize": null})");
  EXPECT_TRUE(test::same_value(n.get_overrides_json(), overrides, where)) << where;
}

}  // namespace
}  // namespace msim
