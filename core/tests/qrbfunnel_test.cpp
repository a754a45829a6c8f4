/*
 * Tests for the funnel node kind, which has two sides whose positions move independently under
 * extend and unextend commands at per-side speeds, report end positions through four outputs, and
 * pass every delivery straight on to the sink. A shared Plant fixture wires both sides' signals
 * and two downstream nodes, then calls tick with a fixed dt so each position can be traced by
 * hand. Other tests cover decoding an entry from JSON with type checks and warnings, override
 * slots that replace positions, speeds and end outputs, and loading the funnel into a full
 * Simulator.
 */
#include "kinds/qrbfunnel.hpp"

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

// The node name passed to create, tick and init_from_dict; the expected warning texts quote it.
constexpr const char* kName = "QRBFunnel1";

// Both sides with their commands and end outputs configured, all commands off.
struct Plant {
  NodeMap nodes;
  SignalMap io;
  QRBFunnel f = QRBFunnel::create(kName);

  // The funnel starts pointed at Catch; Refuse is a Compressor, which the intake test shows
  // accepts nothing.
  Plant() {
    nodes.emplace("Catch", NodeEnum::from_type("Conveyer3", "Catch"));
    nodes.emplace("Refuse", NodeEnum::from_type("Compressor", "Refuse"));
    f.sink = "Catch";
    f.sig_left_extend = "LE";
    f.sig_left_unextend = "LU";
    f.sig_is_left_extended = "L_EXT";
    f.sig_is_left_unextended = "L_UNEXT";
    f.sig_right_extend = "RE";
    f.sig_right_unextend = "RU";
    f.sig_is_right_extended = "R_EXT";
    f.sig_is_right_unextended = "R_UNEXT";
  }
  // At the default speed of 0.3 per second, the default dt of 0.5 moves a side 0.15 per step.
  SignalWrites step(double dt = 0.5) { return f.tick(kName, nodes, 0.0, dt, io); }
};

// same_value fills where with the path of the first difference, which is printed together with the
// full dump on failure.
void expect_json(const json& got, const json& want) {
  std::string where;
  EXPECT_TRUE(test::same_value(got, want, where)) << where << "\n got: " << got.dump();
}

// The expected get_info_json after creation has positions at 0, all speeds at 0.3, null signal
// names and an empty sink; later tests reuse it to show that rejected overrides change nothing.
const json kDefaultInfo = json::parse(R"({"d": {
  "left_extend": 0.0, "left_extend_speed": 0.3, "left_unextend_speed": 0.3, "right_extend": 0.0,
  "right_extend_speed": 0.3, "right_unextend_speed": 0.3, "sig_left_extend": null, "sig_left_unextend": null,
  "sig_is_left_extended": null, "sig_is_left_unextended": null, "sig_right_extend": null,
  "sig_right_unextend": null, "sig_is_right_extended": null, "sig_is_right_unextended": null, "sink": ""}})");

TEST(QRBFunnelEntry, DefaultsOfAnEntryWithOnlyItsKind) {
  LogCapture log;
  QRBFunnel f = QRBFunnel::create(kName);
  // An explicit null sink and the _type key raise no warning, and the sink reads back as "".
  f.init_from_dict(kName, json::parse(R"({"_type": "QRBFunnel", "sink": null})"));
  EXPECT_TRUE(log.messages().empty());
  expect_json(f.get_info_json(), kDefaultInfo);
  expect_json(f.get_overrides_json(), json::parse(R"({"left_extend": null, "left_extend_speed": null,
      "left_unextend_speed": null, "right_extend": null, "right_extend_speed": null, "right_unextend_speed": null,
      "sig_is_left_extended_state": null, "sig_is_left_unextended_state": null, "sig_is_right_extended_state": null,
      "sig_is_right_unextended_state": null})"));
}

TEST(QRBFunnelEntry, KeysDecodeByTypeAndWarnOtherwise) {
  LogCapture log;
  QRBFunnel f = QRBFunnel::create(kName);
  // Integers are accepted for f64 fields, so 1 becomes 1.0. A value of the wrong type keeps the
  // default and logs one warning. A key that is valid only as an override slot, such as
  // sig_is_left_extended_state, counts as unknown here.
  f.init_from_dict(kName, json::parse(R"({"left_extend": 1, "right_extend": 2, "left_extend_speed": "fast",
      "right_extend_speed": true, "sig_is_left_extended": 5, "scale": "S", "sig_is_left_extended_state": 1,
      "sig_right_unextend": "KELDU_DO_060", "right_unextend_speed": 1})"));
  EXPECT_EQ(f.left_extend, 1.0);
  EXPECT_EQ(f.right_extend, 2.0);
  EXPECT_EQ(f.left_extend_speed, 0.3);
  EXPECT_EQ(f.right_extend_speed, 0.3);
  EXPECT_EQ(f.right_unextend_speed, 1.0);
  EXPECT_FALSE(f.sig_is_left_extended.has_value());
  EXPECT_EQ(f.sig_right_unextend, "KELDU_DO_060");
  EXPECT_EQ(log.messages("warning"),
            (std::vector<std::string>{
                "patch_from_json QRBFunnel1: left_extend_speed invalid type: string \"fast\", expected f64",
                "patch_from_json QRBFunnel1: right_extend_speed invalid type: boolean `true`, expected f64",
                "patch_from_json QRBFunnel1: sig_is_left_extended invalid type: boolean `true`, expected a string",
                "patch_from_json QRBFunnel1: unknown key scale",
                "patch_from_json QRBFunnel1: unknown key sig_is_left_extended_state",
            }));
  // Every captured line carries the funnel's own log target.
  for (const auto& l : log.lines()) EXPECT_EQ(l.target, "morviksimulator_core::qrbfunnel");
}

TEST(QRBFunnelTick, SidesMoveIndependently) {
  // Left: both commands on extends. Right: only its unextend command, on.
  Plant p;
  p.f.sig_right_extend.reset();
  p.f.left_extend = 0.5;
  p.f.right_extend = 0.5;
  p.io = {{"LE", 1}, {"LU", 1}, {"RU", 1}};
  p.step();
  // Left: 0.5 + 0.3 × 0.5 = 0.65. Right: 0.5 − 0.3 × 0.5 = 0.35.
  EXPECT_DOUBLE_EQ(p.f.left_extend, 0.65);
  EXPECT_DOUBLE_EQ(p.f.right_extend, 0.35);

  // Each side has its own speeds; both off holds.
  p.f.left_unextend_speed = 1.0;
  p.f.right_extend_speed = 0.1;
  p.io = {{"LU", 1}};
  p.step();
  // Left: 0.65 − 1.0 × 0.5 = 0.15. Right extends at its own 0.1 per second: 0.35 + 0.05 = 0.4.
  EXPECT_DOUBLE_EQ(p.f.left_extend, 0.15);
  EXPECT_DOUBLE_EQ(p.f.right_extend, 0.4);  // missing extend command: opposite of the unextend one
  p.f.sig_right_extend = "RE";
  p.io = {};
  // With no command on, both sides hold their positions.
  p.step();
  EXPECT_DOUBLE_EQ(p.f.left_extend, 0.15);
  EXPECT_DOUBLE_EQ(p.f.right_extend, 0.4);
}

TEST(QRBFunnelTick, EndOutputsInTime) {
  // At the default 0.3 per second a stroke takes 3.33 s: with dt 0.5 the seventh step arrives.
  Plant p;
  p.io = {{"LE", 1}};
  std::vector<std::int64_t> left_ext, left_unext, right_unext;
  // Each step adds 0.15 to the left side. After seven steps 1.05 is clamped to 1.0 and L_EXT turns
  // on. L_UNEXT is already 0 after the first step, so the outputs reflect the position after that
  // step's move.
  for (int i = 0; i < 8; ++i) {
    const auto w = p.step();
    left_ext.push_back(w.at("L_EXT"));
    left_unext.push_back(w.at("L_UNEXT"));
    right_unext.push_back(w.at("R_UNEXT"));
    EXPECT_EQ(w.at("R_EXT"), 0);
  }
  EXPECT_EQ(left_ext, (std::vector<std::int64_t>{0, 0, 0, 0, 0, 0, 1, 1}));
  EXPECT_EQ(left_unext, (std::vector<std::int64_t>(8, 0)));
  // The right side never leaves 0, so its unextended output stays on throughout.
  EXPECT_EQ(right_unext, (std::vector<std::int64_t>(8, 1)));
  EXPECT_EQ(p.f.left_extend, 1.0);
  EXPECT_EQ(p.f.right_extend, 0.0);
}

TEST(QRBFunnelTick, SlotsDecideTheOutputsAndSpeeds) {
  Plant p;
  p.f.set_override("left_extend", Value::parse_str("1"));
  p.io = {{"LE", 1}};
  auto w = p.step();
  // The slot value 1 decides the end outputs, so L_EXT is on although the field has only reached
  // 0.15.
  EXPECT_EQ(w.at("L_EXT"), 1);
  EXPECT_EQ(w.at("L_UNEXT"), 0);
  EXPECT_DOUBLE_EQ(p.f.left_extend, 0.15);  // the field keeps moving under the slot

  // Setting "None" clears a slot. Each state slot then forces one output, and the value is written
  // as given, so R_UNEXT reads 4 rather than 1.
  p.f.set_override("left_extend", Value::parse_str("None"));
  p.f.set_override("sig_is_left_extended_state", Value::parse_str("1"));
  p.f.set_override("sig_is_right_unextended_state", Value::parse_str("4"));
  w = p.step();
  EXPECT_EQ(w.at("L_EXT"), 1);
  EXPECT_EQ(w.at("L_UNEXT"), 0);
  EXPECT_EQ(w.at("R_UNEXT"), 4);

  p.f.set_override("left_extend_speed", Value::parse_str("0.1"));
  p.f.set_override("right_extend_speed", Value::parse_str("0.2"));
  p.f.set_override("right_unextend_speed", Value::parse_str("0.4"));
  p.f.set_override("right_extend", Value::parse_str("0"));
  p.f.set_override("sig_is_right_extended_state", Value::parse_str("9"));
  p.f.set_override("sig_is_left_unextended_state", Value::parse_str("8"));
  p.io = {{"LE", 1}, {"RE", 1}};
  w = p.step();
  // Left: 0.3 + 0.1 × 0.5 = 0.35. Right rises from 0 at the slot speed: 0.2 × 0.5 = 0.1.
  EXPECT_DOUBLE_EQ(p.f.left_extend, 0.35);
  EXPECT_DOUBLE_EQ(p.f.right_extend, 0.1);
  EXPECT_EQ(w.at("L_UNEXT"), 8);
  EXPECT_EQ(w.at("R_EXT"), 9);
  p.f.set_override("left_unextend_speed", Value::parse_str("0.7"));
  p.io = {{"LU", 1}, {"RU", 1}};
  p.step();
  // Left: 0.35 − 0.7 × 0.5 = 0.0. Right: 0.1 − 0.4 × 0.5 = −0.1, which is clamped to 0.
  EXPECT_DOUBLE_EQ(p.f.left_extend, 0.0);
  EXPECT_DOUBLE_EQ(p.f.right_extend, 0.0);
  // Every slot set above reads back, and the cleared left_extend slot reads null.
  expect_json(p.f.get_overrides_json(), json::parse(R"({"left_extend": null, "left_extend_speed": 0.1,
      "left_unextend_speed": 0.7, "right_extend": 0.0, "right_extend_speed": 0.2, "right_unextend_speed": 0.4,
      "sig_is_left_extended_state": 1, "sig_is_left_unextended_state": 8, "sig_is_right_extended_state": 9,
      "sig_is_right_unextended_state": 4})"));
}

TEST(QRBFunnelTick, LastConfiguredOutputWinsASharedName) {
  Plant p;
  p.f.sig_is_left_extended = "END";
  p.f.sig_is_left_unextended = "END";
  p.f.sig_is_right_extended = "END";
  p.f.sig_is_right_unextended.reset();
  p.f.right_extend = 1.0;
  p.io = {{"RE", 1}};
  // Outputs are written in the order left extended, left unextended, right extended, so when
  // several share a name, the last configured one in that order sets it.
  EXPECT_EQ(p.step(), (SignalWrites{{"END", 1}}));  // the right extended output, written last
  p.f.sig_is_right_extended.reset();
  EXPECT_EQ(p.step(), (SignalWrites{{"END", 1}}));  // the left unextended one
}

TEST(QRBFunnelIntake, PassesEverythingOnWhateverItsSides) {
  const Contents delivery{{M::Aggregate, 7.0}};
  Plant p;
  p.f.left_extend = 1.0;
  // add_contents hands the whole delivery to the sink and returns what the sink took, whatever the
  // side positions are.
  EXPECT_EQ(p.f.add_contents(p.nodes, delivery), delivery);
  EXPECT_EQ(p.nodes.at("Catch").get_amount(), 7.0);
  p.f.sink = "Refuse";
  // Refuse accepts nothing, so the funnel returns an empty Contents.
  EXPECT_EQ(p.f.add_contents(p.nodes, delivery), Contents{});
}

TEST(QRBFunnelOverride, UnknownKeys) {
  LogCapture log;
  QRBFunnel f = QRBFunnel::create(kName);
  // Only positions, speeds and end states are slots; the sink and signal names are rejected, and
  // key matching is case-sensitive.
  for (const char* key : {"sink", "sig_left_extend", "Left_extend"}) f.set_override(key, Value::parse_str("1"));
  EXPECT_EQ(log.messages("warning"),
            (std::vector<std::string>{"unknown override key: sink", "unknown override key: sig_left_extend",
                                      "unknown override key: Left_extend"}));
  for (const auto& l : log.lines()) EXPECT_EQ(l.target, "morviksimulator_core::qrbfunnel");
  expect_json(f.get_info_json(), kDefaultInfo);
}

TEST(QRBFunnelPlant, LoadsAndPassesDeliveriesOnWithoutBeingASource) {
  Simulator sim;
  sim.load_structure_json(json::parse(R"({
    "AggregateBin1": {"_type": "Bin", "sink": "QRBFunnel1"},
    "QRBFunnel1": {"_type": "QRBFunnel", "sig_left_extend": "KELDU_DO_061", "sig_is_left_extended": "KELDU_DI_061",
                   "sink": "Belt"},
    "Belt": {"_type": "Conveyer3"}})"));
  NodeEnum& node = sim.nodes.at("QRBFunnel1");
  EXPECT_EQ(node.get_sink(), "Belt");
  EXPECT_EQ(node.get_scale(), std::nullopt);
  sim.mem_init();
  add_contents_to(sim.nodes, "QRBFunnel1", Contents{{M::Aggregate, 2.0}});
  // The delivery passes through at once: the funnel holds nothing and Belt holds all 2.0.
  EXPECT_EQ(node.get_amount(), 0.0);
  EXPECT_EQ(sim.nodes.at("Belt").get_amount(), 2.0);
  sim.signals["KELDU_DO_061"] = 1;
  // Four 1-second ticks at 0.3 per second reach 1.2, which is clamped to the end, so the extended
  // input turns on; three ticks would stop at 0.9.
  for (int i = 0; i < 4; ++i) sim.tick(i, 1.0);
  EXPECT_EQ(sim.signals.at("KELDU_DI_061"), 1);
}

}  // namespace
}  // namespace msim
