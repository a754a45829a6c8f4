/*
 * Tests the chute node kind: how it reads its configuration and override slots, how it moves its
 * extension between 0 and 1 from the extend and unextend commands, how it reports either end on
 * its two outputs, how it sends flush water and deliveries on to its sink, and how it loads into a
 * full simulator. Most tests build a fresh Plant, set fields or slots directly, call tick through
 * step, and check the returned signal writes and the new position. Expected positions are traced
 * from speed times dt, so changing a default speed or the clamp changes many expectations at once.
 */
#include "kinds/chute.hpp"

#include "base/panic.hpp"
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

constexpr const char* kName = "Chute1";

// The chute under test stays out of the map; "Catch" keeps every delivery, "Refuse" takes nothing.
struct Plant {
  NodeMap nodes;
  SignalMap io;
  // The chute is kept outside nodes, so tick sees only its neighbours, and sink lookups for
  // deliveries and flush water go through that map.
  Chute chute = Chute::create(kName);

  Plant() {
    nodes.emplace("Catch", NodeEnum::from_type("Conveyer3", "Catch"));
    nodes.emplace("Refuse", NodeEnum::from_type("Scale", "Refuse"));
    chute.sink = "Catch";
    chute.sig_is_extended = "EXT";
    chute.sig_is_unextended = "UNEXT";
  }
  // Uses at and dereferences the get_if result, so it relies on Catch being present and being a
  // Conveyer3.
  const Contents& caught() { return nodes.at("Catch").get_if<Conveyer3>()->contents; }
  // Passes 0.0 as the fourth argument and dt as the fifth. The returned map holds only the outputs
  // the chute wrote during this step.
  SignalWrites step(double dt = 0.1) { return chute.tick(kName, nodes, 0.0, dt, io); }
};

// The failure message carries where, as filled in by test::same_value, along with the dump of the
// value actually received.
void expect_json(const json& got, const json& want) {
  std::string where;
  EXPECT_TRUE(test::same_value(got, want, where)) << where << "\n got: " << got.dump();
}

TEST(ChuteEntry, DefaultsAndKeys) {
  LogCapture log;
  Chute c = Chute::create(kName);
  // With only _type given, nothing is logged, so _type draws no unknown-key warning and every
  // field keeps the default shown below.
  c.init_from_dict(kName, json::parse(R"({"_type": "Chute"})"));
  EXPECT_TRUE(log.messages().empty());
  expect_json(c.get_info_json(), json::parse(R"({"d": {
    "extend": 0.0, "extend_speed": 0.3, "unextend_speed": 0.3, "flush_speed": 1.0, "sig_extend": null,
    "sig_unextend": null, "sig_flush": null, "sig_is_extended": null, "sig_is_unextended": null,
    "sink": "", "scale": null}})"));

  // This is a second patch on the same object. Integer 1 is taken as 1.0, a null sink becomes the
  // empty string, and a rejected sig_extend leaves that field unset. Unknown keys are warned about
  // one by one and do not stop the valid keys from applying.
  c.init_from_dict(kName, json::parse(R"({"_type": "Chute", "extend_speed": 1, "sig_extend": 5,
      "sig_vibrator": "KELDU_DO_040", "sources": [], "sig_is_extended_state": 1, "contents": {},
      "sink": null, "sig_unextend": "KELDU_DO_041", "scale": "S"})"));
  EXPECT_EQ(c.extend_speed, 1.0);
  EXPECT_FALSE(c.sig_extend.has_value());
  EXPECT_EQ(c.sig_unextend, "KELDU_DO_041");
  EXPECT_EQ(c.sink, "");
  EXPECT_EQ(c.scale, "S");
  EXPECT_EQ(log.messages("warning"),
            (std::vector<std::string>{
                "patch_from_json Chute1: sig_extend invalid type: boolean `true`, expected a string",
                "patch_from_json Chute1: unknown key sig_vibrator",
                "patch_from_json Chute1: unknown key sources",
                "patch_from_json Chute1: unknown key sig_is_extended_state",
                "patch_from_json Chute1: unknown key contents",
            }));
  // Every warning is logged under the chute's target.
  for (const auto& l : log.lines()) EXPECT_EQ(l.target, "morviksimulator_core::chute");
}

// Direction from the two commands; position 0.5, extend speed 0.2, unextend speed 0.4, dt 0.5.
TEST(ChuteTick, CommandTable) {
  struct Case {
    int e, u;  // -1: not configured
    double want;
  };
  // Moving up adds 0.2 * 0.5 = 0.1, giving 0.6; moving down subtracts 0.4 * 0.5 = 0.2, giving 0.3;
  // 0.5 means hold. An active extend beats unextend. With both configured and both off, the chute
  // holds. With only one configured, its off state drives the opposite way. With none configured,
  // it extends.
  const Case cases[] = {
      {1, 1, 0.6},   {1, 0, 0.6},  {0, 1, 0.3}, {0, 0, 0.5},  // both configured
      {1, -1, 0.6},  {0, -1, 0.3},                            // only extend
      {-1, 1, 0.3},  {-1, 0, 0.6},                            // only unextend
      {-1, -1, 0.6},                                          // neither
  };
  for (const auto& c : cases) {
    Plant p;
    p.chute.extend = 0.5;
    p.chute.extend_speed = 0.2;
    p.chute.unextend_speed = 0.4;
    if (c.e >= 0) {
      p.chute.sig_extend = "E";
      p.io["E"] = c.e;
    }
    if (c.u >= 0) {
      p.chute.sig_unextend = "U";
      p.io["U"] = c.u;
    }
    const auto w = p.step(0.5);
    EXPECT_DOUBLE_EQ(p.chute.extend, c.want) << c.e << " " << c.u;
    // Every result lies strictly between 0 and 1, so neither end output is set.
    EXPECT_EQ(w.at("EXT"), 0);
    EXPECT_EQ(w.at("UNEXT"), 0);
  }
  // A configured command that the signal map does not hold reads 0.
  Plant p;
  p.chute.sig_extend = "E";
  p.chute.extend = 0.5;
  p.step(0.5);
  // The unset E reads 0, so the chute moves back at the default unextend speed: 0.5 - 0.3 * 0.5 =
  // 0.35.
  EXPECT_DOUBLE_EQ(p.chute.extend, 0.35);
}

TEST(ChuteTick, FullStrokeReportsTheEndInTheStepItIsReached) {
  // Neither command: it extends from the first step at 0.3 per second, 0.03 per step.
  Plant p;
  int first_extended = 0;
  for (int step = 1; step <= 40; ++step) {
    const auto w = p.step(0.1);
    EXPECT_EQ(w.at("UNEXT"), 0) << step;
    // Records the first step with EXT set. From then on EXT must stay 1 while the position is held
    // at the clamp.
    if (w.at("EXT") == 1 && first_extended == 0) first_extended = step;
    if (first_extended != 0) {
      EXPECT_EQ(w.at("EXT"), 1) << step;
    }
  }
  EXPECT_EQ(first_extended, 34);  // 33 steps give 0.99, the 34th is limited to 1.0
  EXPECT_EQ(p.chute.extend, 1.0);

  // Only an extend command, off: it travels back and reports the other end.
  p.chute.sig_extend = "E";
  int first_unextended = 0;
  // io still lacks E, so each step reads 0 and moves back 0.03. The 34th step is clamped to 0.0,
  // just as the way out was clamped to 1.0.
  for (int step = 1; step <= 40; ++step) {
    const auto w = p.step(0.1);
    if (w.at("UNEXT") == 1 && first_unextended == 0) first_unextended = step;
  }
  EXPECT_EQ(first_unextended, 34);
  EXPECT_EQ(p.chute.extend, 0.0);
}

TEST(ChuteTick, ReachesEachEndExactly) {
  struct Case {
    double from;
    int e;
    double to;
    std::int64_t ext, unext;
  };
  // 0.9 + 0.3 * 0.5 = 1.05 is cut to 1.0, and 0.05 - 0.15 = -0.1 is cut to 0.0. EXPECT_EQ rather
  // than a near match checks that each end is hit exactly.
  const Case cases[] = {{0.9, 1, 1.0, 1, 0}, {0.05, 0, 0.0, 0, 1}};
  for (const auto& c : cases) {
    Plant p;
    p.chute.sig_extend = "E";
    p.io["E"] = c.e;
    p.chute.extend = c.from;
    const auto w = p.step(0.5);
    EXPECT_EQ(p.chute.extend, c.to);
    EXPECT_EQ(w.at("EXT"), c.ext);
    EXPECT_EQ(w.at("UNEXT"), c.unext);
  }
}

TEST(ChuteTick, ConfiguredPositionOutsideTheRangeIsLimitedEvenWhileHolding) {
  for (const double from : {1.5, -0.5}) {
    Plant p;
    p.chute.sig_extend = "E";
    p.chute.sig_unextend = "U";  // both off: hold
    p.chute.extend = from;
    const auto w = p.step();
    // Even without movement the position is clamped, 1.5 to 1.0 and -0.5 to 0.0, and the extended
    // output follows the clamped value in that same step.
    EXPECT_EQ(p.chute.extend, from > 1.0 ? 1.0 : 0.0);
    EXPECT_EQ(w.at("EXT"), from > 1.0 ? 1 : 0);
  }
}

TEST(ChuteTick, SlotsDecideTheOutputsAndSpeeds) {
  Plant p;
  p.chute.extend = 0.4;
  // The slot is 0.5 while the field is 0.4. With no commands the field extends to 0.4 + 0.3 * 0.5
  // = 0.55, but the outputs are judged on the slot, which sits at neither end.
  p.chute.set_override("extend", Value::parse_str("0.5"));
  auto w = p.step(0.5);
  EXPECT_EQ(w.at("EXT"), 0);
  EXPECT_EQ(w.at("UNEXT"), 0);
  EXPECT_DOUBLE_EQ(p.chute.extend, 0.55);  // the actuator keeps moving under the slot
  // The info JSON reports the field, not the slot.
  EXPECT_DOUBLE_EQ(p.chute.get_info_json()["d"]["extend"].get<double>(), 0.55);

  p.chute.set_override("extend", Value::parse_str("1"));
  // With the slot at 1, the extended output is 1 whatever the field holds. E is configured but
  // unset, so it reads 0 and the field moves back: 0.55 - 0.15 = 0.4.
  p.chute.sig_extend = "E";  // off: travelling back
  w = p.step(0.5);
  EXPECT_EQ(w.at("EXT"), 1);
  EXPECT_EQ(w.at("UNEXT"), 0);
  EXPECT_DOUBLE_EQ(p.chute.extend, 0.4);

  p.chute.set_override("unextend_speed", Value::parse_str("2"));
  p.step(0.1);
  // Unextend slot 2 over 0.1 s: 0.4 - 0.2 = 0.2.
  EXPECT_DOUBLE_EQ(p.chute.extend, 0.2);
  p.chute.set_override("extend_speed", Value::parse_str("-1"));  // used as given: extending moves back
  p.io["E"] = 1;
  p.step(0.1);
  // Extend slot -1 over 0.1 s: 0.2 + (-1 * 0.1) = 0.1.
  EXPECT_DOUBLE_EQ(p.chute.extend, 0.1);

  p.chute.set_override("sig_is_extended_state", Value::parse_str("7"));
  p.chute.set_override("sig_is_unextended_state", Value::parse_str("3"));
  // The state slots replace the 0/1 end flags with their own numbers, and they keep doing so on
  // later steps.
  for (int i = 0; i < 2; ++i) {
    w = p.step();
    EXPECT_EQ(w.at("EXT"), 7);
    EXPECT_EQ(w.at("UNEXT"), 3);
  }
}

TEST(ChuteTick, OutputsOnlyWhenNamedAndTheLaterWins) {
  Plant p;
  p.chute.sig_is_extended.reset();
  p.chute.sig_is_unextended.reset();
  // With both output names unset, tick writes nothing at all.
  EXPECT_TRUE(p.step().empty());
  // One name for both ends: the unextended output is written last.
  p.chute.sig_is_extended = "END";
  p.chute.sig_is_unextended = "END";
  p.chute.extend = 1.0;
  // At 1.0 the extended value is 1, but the unextended 0 overwrites it under the shared name.
  EXPECT_EQ(p.step(), (SignalWrites{{"END", 0}}));
}

TEST(ChuteTick, FlushWaterGoesToTheSink) {
  struct Case {
    const char* slot;
    double want;
  };
  // Flushing adds flush_speed * dt of water to the sink. The default gives 1.0 * 0.02 = 0.02; slot
  // 10 gives 10 * 0.02 = 0.2.
  for (const auto& c : {Case{nullptr, 0.02}, Case{"10", 0.2}}) {
    Plant p;
    p.chute.sig_flush = "F";
    p.io["F"] = 1;
    if (c.slot) p.chute.set_override("flush_speed", Value::parse_str(c.slot));
    p.step(0.02);
    EXPECT_EQ(p.caught(), (Contents{{M::Water, c.want}}));
  }
  Plant p;
  p.chute.sig_flush = "F";
  p.step(0.02);  // off
  // With the flush signal configured but absent from io, it reads 0 and nothing reaches the sink.
  EXPECT_TRUE(p.caught().empty());
  p.io["F"] = 1;
  p.chute.sink = "Refuse";
  p.step(0.02);  // refused water is simply gone
  p.chute.sink = "";
  LogCapture log;
  // An empty sink name is looked up like any other, and the panic message ends with that empty
  // name.
  test::expect_panic([&] { p.step(0.02); }, "add_contents_to: node not found: ");
}

TEST(ChuteIntake, PassesEverythingOnAndWeighsNothing) {
  const Contents delivery{{M::Concrete, 3.0}};
  Plant p;
  // add_contents hands the delivery to the sink and returns what the sink took, so the whole
  // delivery comes back and lands in Catch.
  EXPECT_EQ(p.chute.add_contents(p.nodes, delivery), delivery);
  EXPECT_EQ(p.caught(), delivery);
  p.chute.sink = "Refuse";
  // Refuse takes nothing, so the chute returns an empty result.
  EXPECT_EQ(p.chute.add_contents(p.nodes, delivery), Contents{});
  const NodeEnum n(std::move(p.chute), "Chute");
  // Wrapped as a node, the chute reports no amount of its own.
  EXPECT_EQ(n.get_amount(), 0.0);
}

TEST(ChuteOverride, SlotsAndUnknownKeys) {
  LogCapture log;
  Chute c = Chute::create(kName);
  for (const char* key : {"extend", "extend_speed", "unextend_speed", "flush_speed"})
    c.set_override(key, Value::parse_str("0.5"));
  // A fractional value for a state slot is truncated, so 2.9 becomes 2, and True is read as 1, as
  // get_overrides_json shows. None of these log a warning.
  c.set_override("sig_is_extended_state", Value::parse_str("2.9"));
  c.set_override("sig_is_unextended_state", Value::parse_str("True"));
  EXPECT_TRUE(log.messages().empty());
  expect_json(c.get_overrides_json(), json::parse(R"({"extend": 0.5, "extend_speed": 0.5, "unextend_speed": 0.5,
      "sig_is_extended_state": 2, "sig_is_unextended_state": 1, "flush_speed": 0.5})"));
  // Each getter returns the slot value when one is set.
  EXPECT_EQ(c.get_extend(), 0.5);
  EXPECT_EQ(c.get_extend_speed(), 0.5);
  EXPECT_EQ(c.get_unextend_speed(), 0.5);
  EXPECT_EQ(c.get_flush_speed(), 0.5);

  // Only the listed slot names are accepted. sink and sig_extend are configuration rather than
  // slots, and key matching is case-sensitive.
  for (const char* key : {"sink", "sig_extend", "Extend"}) c.set_override(key, Value::parse_str("1"));
  EXPECT_EQ(log.messages("warning"),
            (std::vector<std::string>{"unknown override key: sink", "unknown override key: sig_extend",
                                      "unknown override key: Extend"}));
  for (const auto& l : log.lines()) EXPECT_EQ(l.target, "morviksimulator_core::chute");

  // A fresh chute has every slot empty, reported as null.
  expect_json(Chute::create(kName).get_overrides_json(),
              json::parse(R"({"extend": null, "extend_speed": null, "unextend_speed": null,
                  "sig_is_extended_state": null, "sig_is_unextended_state": null, "flush_speed": null})"));
}

TEST(ChutePlant, MixerPoursThroughTheChuteAndItsSourcesAreRecorded) {
  Simulator sim;
  sim.load_structure_json(json::parse(R"({
    "Mixer1": {"_type": "Reservoir", "sig_open": "KELDU_DO_050", "pouring_speed": 10, "sink": "Chute1"},
    "Chute1": {"_type": "Chute", "sig_extend": "KELDU_DO_051", "sig_unextend": "KELDU_DO_052",
               "sig_is_extended": "KELDU_DI_051", "sig_is_unextended": "KELDU_DI_052", "sink": "Truck",
               "scale": "ChuteScale"},
    "ChuteScale": {"_type": "Scale"},
    "Truck": {"_type": "Conveyer3"}})"));
  // Loading records each upstream: the mixer that pours into Chute1, and Chute1 itself, through
  // its scale field, for ChuteScale.
  EXPECT_EQ(sim.nodes.at("Chute1").get_if<Chute>()->sources, std::vector<std::string>{"Mixer1"});
  EXPECT_EQ(sim.nodes.at("ChuteScale").get_if<Scale>()->sources, std::vector<std::string>{"Chute1"});
  sim.mem_init();
  add_contents_to(sim.nodes, "Mixer1", Contents{{M::Concrete, 100.0}});
  sim.signals["KELDU_DO_050"] = 1;
  sim.signals["KELDU_DO_051"] = 1;
  sim.tick(0.5, 0.5);
  // The mixer pours 10 per second, so in a 0.5 s tick 5 units pass through the chute and reach the
  // truck within that same tick.
  EXPECT_DOUBLE_EQ(sim.nodes.at("Truck").get_amount(), 5.0);
  // Extend is on and unextend is configured but unset, so it reads 0. The chute extends 0.3 * 0.5
  // = 0.15, which leaves both end inputs at 0.
  EXPECT_DOUBLE_EQ(sim.nodes.at("Chute1").get_if<Chute>()->extend, 0.15);
  EXPECT_EQ(sim.signals.at("KELDU_DI_052"), 0);
  EXPECT_EQ(sim.signals.at("KELDU_DI_051"), 0);
}

}  // namespace
}  // namespace msim
