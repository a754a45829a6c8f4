/*
 * Tests the LiftedMixer node kind, which carries a hoist half (`lift`) and a mixer half (`mixer`)
 * configured from one entry. Configuration tests run an entry through `init_from_dict` and check
 * which half takes each key and which logger target warns about it. Report tests check the merged
 * info object and the single override list. Step tests use `Rig`, which ticks the node directly
 * against a map holding only its sink. The last test loads the kind through the `Simulator`
 * instead. Each `LogCapture` is created before the calls whose warnings it checks.
 */
#include "kinds/liftedmixer.hpp"

#include "json_compare.hpp"
#include "kinds/node_enum.hpp"
#include "sim/simulator.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace msim {
namespace {

using M = MaterialType;
using test::LogCapture;

// Logger targets of the two halves; filtering by them tells which half emitted a warning.
constexpr const char* kLift = "morviksimulator_core::lift";
constexpr const char* kMixer = "morviksimulator_core::mixer";

// Keeps only warning-level messages from one target, in logged order, so an empty result means
// that half stayed silent.
std::vector<std::string> warnings_of(const LogCapture& log, const std::string& target) {
  std::vector<std::string> out;
  for (const auto& l : log.lines())
    if (l.level == "warning" && l.target == target) out.push_back(l.message);
  return out;
}

// The name "LM" appears in warning prefixes such as "patch_from_json LM:", so the expected strings
// depend on it.
LiftedMixer configured(const json& entry) {
  LiftedMixer lm = LiftedMixer::create("LM");
  lm.init_from_dict("LM", entry);
  return lm;
}

// Keys in the object's iteration order; several tests compare this order, not just the set of
// keys.
std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// The lifted mixer stays out of the map, as during its own step; "Store" keeps what it gets.
struct Rig {
  NodeMap nodes;
  SignalMap io;
  LiftedMixer lm;

  // Any "sink" in the given entry is replaced, so every step delivers into "Store".
  explicit Rig(json entry = json::object()) {
    nodes.emplace("Store", NodeEnum::from_type("Conveyer3", "Store"));
    entry["sink"] = "Store";
    lm = configured(entry);
  }
  double stored() const { return nodes.at("Store").get_amount(); }
  // Ticks at time 0.0; every step of one rig is given the same `io` map.
  SignalWrites step(double dt = 0.01) { return lm.tick("LM", nodes, 0.0, dt, io); }
};

// "sink" is known to both halves and reaches both. "up_speed" belongs only to the hoist and
// "opening_speed" only to the mixer, so each half logs exactly one unknown-key warning, and it is
// about the other half's key.
TEST(LiftedMixerEntry, EachHalfWarnsAboutTheOthersKeysAndSharedKeysReachBoth) {
  LogCapture log;
  LiftedMixer lm = configured(json{{"_type", "LiftedMixer"}, {"sink", "Mixer2"}, {"up_speed", 0.1},
                                   {"opening_speed", 0.3}});
  EXPECT_EQ(lm.lift.sink, "Mixer2");
  EXPECT_EQ(lm.mixer.sink, "Mixer2");
  EXPECT_DOUBLE_EQ(lm.lift.up_speed, 0.1);
  EXPECT_DOUBLE_EQ(lm.mixer.opening_speed, 0.3);
  EXPECT_EQ(warnings_of(log, kMixer), std::vector<std::string>{"patch_from_json LM: unknown key up_speed"});
  EXPECT_EQ(warnings_of(log, kLift), std::vector<std::string>{"patch_from_json LM: unknown key opening_speed"});
}

TEST(LiftedMixerEntry, PouringSpeedIsTheMixersDefaultOrTheEntrys) {
  struct Case {
    json entry;
    double want;
  };
  // An empty entry gives both halves 200. An entry with 50 gives both halves 50, so the entry's
  // value overrides each half's default.
  for (const auto& c : std::vector<Case>{{json::object(), 200.0}, {json{{"pouring_speed", 50}}, 50.0}}) {
    const LiftedMixer lm = configured(c.entry);
    EXPECT_DOUBLE_EQ(lm.lift.pouring_speed, c.want) << c.entry.dump();
    EXPECT_DOUBLE_EQ(lm.mixer.pouring_speed, c.want) << c.entry.dump();
  }
  // The hoist half already carries 200 straight from `create`, without any entry applied.
  EXPECT_DOUBLE_EQ(LiftedMixer::create("LM").lift.pouring_speed, 200.0);
}

TEST(LiftedMixerEntry, LegacyKeysAreMigratedOnACopy) {
  LogCapture log;
  const json entry{{"_type", "LiftedMixer"}, {"sig_dedusting", "KELDU_DO_050"}};
  const LiftedMixer lm = configured(entry);
  EXPECT_EQ(lm.mixer.sig_exhaust, "KELDU_DO_050");
  // The entry is const and still holds the legacy key afterwards, so migration works on a copy of
  // it.
  EXPECT_TRUE(entry.contains("sig_dedusting"));
  EXPECT_TRUE(log.contains("found legacy sig_dedusting, migrating to sig_exhaust"));
}

TEST(LiftedMixerEntry, RuntimeCurvesKeepTheirDefaults) {
  const LiftedMixer lm = configured(json{{"consistency_offset", 100.0}, {"level_curve", json::array({json::array({0, 0}), json::array({100, 5})})}});
  // The offset and the curve are accepted into the fields, but the runtime curves the mixer half
  // reads stay at `identity_curve`.
  ASSERT_TRUE(lm.mixer._consistency_curve && lm.mixer._level_curve);
  EXPECT_EQ(*lm.mixer._consistency_curve, mixer::identity_curve());
  EXPECT_EQ(*lm.mixer._level_curve, mixer::identity_curve());
}

TEST(LiftedMixerReport, InfoMergesTheHalvesWithTheMixersValues) {
  LiftedMixer lm = configured(json{{"sink", "Store"}});
  lm.mixer.open = 0.25;  // a shared member shows the mixer half's value
  lm.lift.open = 0.75;
  lm.lift.contents = Contents{{M::Aggregate, 300.0}};
  lm.lift.position = 0.5;  // outside the bottom window: the hoist alone would weigh -260
  const json info = lm.get_info_json();
  // Only "d" and "amount" appear, and "amount" is the hoist's 300 even though `get_amount` gives
  // something else (checked at the end).
  EXPECT_EQ(keys_of(info), (std::vector<std::string>{"d", "amount"}));
  EXPECT_EQ(info["amount"], json(300.0));

  const json lift_d = lm.lift.info_d_json();
  const json mixer_d = lm.mixer.serialize();
  // The expected key order: every hoist key first, then each mixer key the hoist does not already
  // report.
  std::vector<std::string> want = keys_of(lift_d);
  for (const auto& k : keys_of(mixer_d))
    if (!lift_d.contains(k)) want.push_back(k);
  EXPECT_EQ(keys_of(info["d"]), want);
  // Five keys appear in both halves' reports, so the merged "d" is that much shorter than the two
  // reports together.
  EXPECT_EQ(info["d"].size(), lift_d.size() + mixer_d.size() - 5);
  EXPECT_EQ(keys_of(info["d"]).front(), "open");
  // "open" keeps the hoist's first position in the order but takes the mixer's value.
  EXPECT_EQ(info["d"]["open"], json(0.25));
  EXPECT_EQ(info["d"]["up_speed"], json(0.05));
  EXPECT_TRUE(info["d"].contains("level"));
  // At position 0.5 `get_amount` differs from the reported amount: -260 against 300.
  EXPECT_DOUBLE_EQ(lm.get_amount(), -260.0);
}

TEST(LiftedMixerReport, OverridesListFiftySlotsOpenFirstOnce) {
  LogCapture log;
  LiftedMixer lm = LiftedMixer::create("LM");
  lm.set_override("open", Value::parse_str("0.5"));
  const json o = lm.get_overrides_json();
  // The count is 19 hoist slots plus 32 mixer slots, with the shared "open" listed once: 19 + 32 -
  // 1 = 50.
  ASSERT_EQ(o.size(), 50u);
  const auto keys = keys_of(o);
  EXPECT_EQ(keys.front(), "open");
  EXPECT_EQ(o["open"], json(0.5));
  EXPECT_EQ(keys[19], "bay_creep_speed");  // the hoist's 19 slots, then the mixer's from here
  // One `set_override` call sets "open" in both halves, and neither half warns.
  EXPECT_EQ(lm.lift.overrides.open, 0.5);
  EXPECT_EQ(lm.mixer.overrides.open, 0.5);
  EXPECT_TRUE(warnings_of(log, kLift).empty());
  EXPECT_TRUE(warnings_of(log, kMixer).empty());
}

TEST(LiftedMixerReport, AKeyOfOneHalfMakesTheOtherWarn) {
  struct Case {
    std::string key;
    std::vector<std::string> lift_warnings, mixer_warnings;
  };
  // A key known to only one half draws a warning from the other half alone. A key known to neither
  // draws a warning from both.
  const std::vector<Case> cases{
      {"up_speed", {}, {"unknown override key: up_speed"}},
      {"accel", {"unknown override key: accel"}, {}},
      {"nonsense", {"unknown override key: nonsense"}, {"unknown override key: nonsense"}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    LiftedMixer lm = LiftedMixer::create("LM");
    lm.set_override(c.key, Value::parse_str("1"));
    EXPECT_EQ(warnings_of(log, kLift), c.lift_warnings) << c.key;
    EXPECT_EQ(warnings_of(log, kMixer), c.mixer_warnings) << c.key;
  }
}

TEST(LiftedMixerStep, ADeliveryCountsOnceAndTheVesselRestsInTheHoist) {
  Rig rig(json{{"sig_go_up", "UP"}, {"sig_go_down", "DOWN"}});
  NodeMap unused;
  // The result of `add_contents` totals the full 300 and no other node is touched. The info amount
  // and `get_amount` agree while the hoist sits at the bottom.
  EXPECT_EQ(rig.lm.add_contents(unused, Contents{{M::Cement, 300.0}}).total(), 300.0);
  EXPECT_EQ(rig.lm.get_info_json()["amount"], json(300.0));
  EXPECT_DOUBLE_EQ(rig.lm.get_amount(), 300.0);  // at the bottom the hoist weighs its load
  rig.step();
  EXPECT_DOUBLE_EQ(rig.lm.mixer.contents.total() + 0.0, 0.0);
  // Closed at the bottom and the mixer's gate closed: nothing poured, nothing doubled.
  EXPECT_DOUBLE_EQ(rig.lm.lift.contents.total(), 300.0);
  EXPECT_DOUBLE_EQ(rig.stored() + 0.0, 0.0);
}

TEST(LiftedMixerStep, BothHalvesPourFromTheOpeningTheHoistSet) {
  Rig rig(json{{"sig_go_up", "UP"}, {"sig_go_down", "DOWN"}, {"pouring_speed", 100.0}});
  rig.lm.lift.contents = Contents{{M::Aggregate, 1000.0}};
  rig.lm.lift.position = 1.0;  // in the top window: the bucket opens fully
  rig.step(0.01);
  // The hoist pours 100 * 1 * 0.01, then the mixer half pours from the same opening again.
  EXPECT_DOUBLE_EQ(rig.lm.lift.open, rig.lm.mixer.open);
  EXPECT_NEAR(rig.stored(), 2.0, 1e-9);
  // Both pours are drawn from the hoist's 1000, leaving 998, while the mixer half stays empty.
  EXPECT_NEAR(rig.lm.lift.contents.total(), 998.0, 1e-9);
  EXPECT_DOUBLE_EQ(rig.lm.mixer.contents.total() + 0.0, 0.0);
}

TEST(LiftedMixerStep, TheMixerWinsOnASignalBothHalvesWrite) {
  // The hoist writes its closed switch from the opening; the mixer writes it from its gate.
  Rig rig(json{{"sig_go_up", "UP"}, {"sig_go_down", "DOWN"}, {"sig_is_closed", "SHARED"},
               {"sig_open", "OPEN"}});
  // An override value of 7 can only come from the mixer half, so finding 7 on "SHARED" shows the
  // mixer's write lands last.
  rig.lm.mixer.set_override("sig_is_closed_state", Value::parse_str("7"));
  const SignalWrites out = rig.step();
  ASSERT_TRUE(out.contains("SHARED"));
  EXPECT_EQ(out.at("SHARED"), 7);
}

TEST(LiftedMixerLoad, ALiftedMixerLoadsStepsAndReportsThroughTheSimulator) {
  Simulator sim;
  sim.load_structure_json(json{
      {"LM", json{{"_type", "LiftedMixer"}, {"sink", "End"}, {"sig_go_up", "KELDU_DO_000"}, {"sig_is_up", "KELDU_DI_001"},
                  {"sig_is_down", "KELDU_DI_000"}, {"sig_start", "KELDU_DO_002"}, {"sig_is_running", "KELDU_DI_002"}}},
      {"End", json{{"_type", "Final"}}}});
  // `mem_init` follows `load_structure_json` and precedes any tick or content change.
  sim.mem_init();
  EXPECT_EQ(sim.nodes.at("LM").type_name(), "LiftedMixer");
  add_contents_to(sim.nodes, "LM", Contents{{M::Water, 50.0}});
  sim.return_changed_buf(sim.tick(0.01, 0.01));
  // The signal mapped to `sig_is_down` reads 1 after one tick, because the hoist starts at the
  // bottom.
  EXPECT_EQ(sim.signals.at("KELDU_DI_000"), 1);  // at the bottom
  EXPECT_EQ(sim.get_node_info_json("LM")["amount"], json(50.0));
  // The simulator's override list has the same 50 slots as the direct calls.
  EXPECT_EQ(sim.get_node_overrides_json("LM").size(), 50u);
}

}  // namespace
}  // namespace msim
