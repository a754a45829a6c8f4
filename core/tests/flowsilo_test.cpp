/*
 * Checks the flow silo node end to end. Creation picks a two-point flow curve from the material
 * that leads the silo's name. init_from_dict checks key combinations before applying any key, and
 * only warns on values that do not decode. Each tick drives the gate from digital signals or an
 * analog set point, pours opening × flow × dt into the sink, and writes level, end-position and
 * fault signals. The Plant fixture keeps the silo outside the node map handed to tick, so every
 * step delivers into a separate catching bin. Override slots set through set_override replace
 * field values for the step that reads them.
 */
#include "kinds/flowsilo.hpp"

#include "kinds/node_enum.hpp"
#include "base/panic.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace msim {
namespace {

using M = MaterialType;
using test::LogCapture;

// The "Cement" lead selects the curve ending at 30, which the default-based expectations below
// assume.
constexpr const char* kName = "CementFlowSilo1";

// The flow silo under test stays out of the map; "Catch" is a gated bin that stores every delivery.
struct Plant {
  NodeMap nodes;
  SignalMap io;
  FlowSilo silo = FlowSilo::create(kName);

  Plant() {
    Bin b = Bin::create("AggregateStore");
    b.sig_open = "never";
    nodes.emplace("Catch", NodeEnum(std::move(b), "Bin"));
    // Every step delivers here; tests that blank this name expect a panic.
    silo.sink = "Catch";
  }
  // Reads the catching bin's contents, where every pour of the silo accumulates across steps.
  const Contents& caught() { return nodes.at("Catch").get_if<Bin>()->contents; }
  // Passes kName as the silo's own name, time 0.0 and a default dt of 0.1, which the expected
  // numbers below are computed with; returns the signal values the step wrote.
  SignalWrites step(double dt = 0.1) { return silo.tick(kName, nodes, 0.0, dt, io); }
};

// True when any captured line from target "panic" at level error contains the text; used beside
// EXPECT_THROW because a panic both logs and throws PanicError.
bool panic_logged(const LogCapture& log, const std::string& text) {
  for (const auto& l : log.lines())
    if (l.target == "panic" && l.level == "error" && l.message.find(text) != std::string::npos) return true;
  return false;
}

// The material leading the name sets the curve's end flow at opening 1.0, and the curve always
// starts at (0, 0); each creation logs exactly one debug message with that speed.
TEST(FlowSiloCreate, CurveByMaterialAndDebugMessage) {
  struct Case {
    const char* name;
    double end;
    const char* message;
  };
  const Case cases[] = {
      {"CementFlowSilo1", 30.0, "CementFlowSilo1: overriding pouring speed to 30"},
      {"AggregateFlowSilo2", 100.0, "AggregateFlowSilo2: overriding pouring speed to 100"},
      {"ConcreteFlowSilo1", 200.0, "ConcreteFlowSilo1: overriding pouring speed to 200"},
      {"WaterFlowSilo1", 10.0, "WaterFlowSilo1: overriding pouring speed to 10"},
      {"AdmixtureFlowSilo1", 0.5, "AdmixtureFlowSilo1: overriding pouring speed to 0.5"},
  };
  for (const auto& c : cases) {
    // A fresh capture per case, so each case sees only its own single debug line.
    LogCapture log;
    const FlowSilo s = FlowSilo::create(c.name);
    EXPECT_EQ(s.curve, (Curve{{0.0, 0.0}, {1.0, c.end}})) << c.name;
    EXPECT_EQ(log.messages("debug"), std::vector<std::string>{c.message});
    EXPECT_EQ(log.lines().at(0).target, "morviksimulator_core::flowsilo");
  }
}

TEST(FlowSiloCreate, NameWithoutMaterialIsFatal) {
  LogCapture log;
  // A name that carries no known material cannot choose a curve, so creation panics.
  EXPECT_THROW((void)FlowSilo::create("FlowSilo1"), PanicError);
  EXPECT_TRUE(panic_logged(log, "unable to determine silo material"));
}

// Combination rules: a configured sig_level needs both raw bounds present and non-null, while a
// null sig_level needs neither; tolerance and tolerance_percent may not both be non-null. Any
// violation panics before any key is applied.
TEST(FlowSiloEntry, ChecksBeforeAnythingIsApplied) {
  struct Case {
    const char* entry;
    const char* fatal;  // nullptr: loads
  };
  const Case cases[] = {
      {R"({"open": 0.7, "sig_level": "L"})", "\"level_min_raw\" is present and not null"},
      {R"({"open": 0.7, "sig_level": "L", "level_min_raw": null, "level_max_raw": 9})",
       "\"level_min_raw\" is present and not null"},
      {R"({"open": 0.7, "sig_level": "L", "level_min_raw": 1, "level_max_raw": null})",
       "\"level_max_raw\" is present and not null"},
      {R"({"open": 0.7, "sig_level": "L", "level_min_raw": 1, "level_max_raw": 9})", nullptr},
      {R"({"open": 0.7, "sig_level": null})", nullptr},
      {R"({"open": 0.7, "tolerance": 2, "tolerance_percent": null})", nullptr},
      {R"({"open": 0.7, "tolerance_percent": 2})", nullptr},
      {R"({"open": 0.7, "tolerance": 2, "tolerance_percent": 3})", "\"tolerance_percent\" is absent or null"},
      // A value that passes the checks but does not decode only warns.
      {R"({"open": 0.7, "sig_level": "L", "level_min_raw": "low", "level_max_raw": 9})", nullptr},
  };
  for (const auto& c : cases) {
    LogCapture log;
    FlowSilo s = FlowSilo::create(kName);
    if (c.fatal) {
      EXPECT_THROW(s.init_from_dict(kName, json::parse(c.entry)), PanicError) << c.entry;
      EXPECT_TRUE(panic_logged(log, c.fatal)) << c.entry;
      // Every entry starts with open 0.7, so an entry applied before its check would leave 0.7
      // instead of the created 0.0.
      EXPECT_EQ(s.open, 0.0) << "a key was applied before the check";
    } else {
      EXPECT_NO_THROW(s.init_from_dict(kName, json::parse(c.entry))) << c.entry;
      // Passing entries apply open even when another key, such as the undecodable "low", only
      // warns.
      EXPECT_EQ(s.open, 0.7);
    }
  }
}

// A curve of at least two well-formed points replaces the default as given, without sorting;
// anything else logs one warning and keeps the default.
TEST(FlowSiloEntry, CurveDecoding) {
  const Curve def{{0.0, 0.0}, {1.0, 30.0}};
  struct Case {
    const char* curve;
    Curve want;
    const char* warning;
  };
  const Case cases[] = {
      {"[[0, 0], [0.5, 10], [1, 40]]", Curve{{0.0, 0.0}, {0.5, 10.0}, {1.0, 40.0}}, nullptr},
      {"[[1, 5], [0, 0]]", Curve{{1.0, 5.0}, {0.0, 0.0}}, nullptr},  // kept as given
      {"[[0, 0, 0]]", def, "patch_from_json CementFlowSilo1: curve invalid length 3, expected fewer elements in array"},
      {"5", def, "patch_from_json CementFlowSilo1: curve invalid type: boolean `true`, expected a sequence"},
      // Too short to be evaluated: refused at load.
      {"[]", def, "patch_from_json CementFlowSilo1: curve invalid length 0, expected at least 2 points"},
      {"[[0, 1]]", def, "patch_from_json CementFlowSilo1: curve invalid length 1, expected at least 2 points"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    FlowSilo s = FlowSilo::create(kName);
    // Each case wraps the curve text as the only key of the entry.
    s.init_from_dict(kName, json::parse(std::string(R"({"curve": )") + c.curve + "}"));
    EXPECT_EQ(s.curve, c.want) << c.curve;
    if (c.warning)
      EXPECT_EQ(log.messages("warning"), std::vector<std::string>{c.warning});
    else
      EXPECT_TRUE(log.messages("warning").empty()) << c.curve;
  }
}

// Keys that decode are applied, and 1 decodes as true. Each ill-typed value or unknown key logs
// one warning, in the order the keys appear in the entry, and leaves its field unchanged:
// open_speed keeps 0.5. _type is accepted without a warning.
TEST(FlowSiloEntry, OtherKeys) {
  LogCapture log;
  FlowSilo s = FlowSilo::create(kName);
  s.init_from_dict(kName, json::parse(R"({"_type": "FlowSilo", "moisture_probe_is_under": 1, "open_speed": "fast",
      "contents": {}, "material": "Cement", "_fuse_malfunction": 1, "sink": "Bin1", "amount": 12})"));
  EXPECT_TRUE(s.moisture_probe_is_under);
  EXPECT_EQ(s.open_speed, 0.5);
  EXPECT_EQ(s.sink, "Bin1");
  EXPECT_EQ(s.amount, 12.0);
  const std::vector<std::string> want = {
      "patch_from_json CementFlowSilo1: open_speed invalid type: string \"fast\", expected f64",
      "patch_from_json CementFlowSilo1: unknown key contents",
      "patch_from_json CementFlowSilo1: unknown key material",
      "patch_from_json CementFlowSilo1: unknown key _fuse_malfunction",
  };
  EXPECT_EQ(log.messages("warning"), want);
}

// Opening adds open_speed × dt, 0.5 + 0.05 = 0.55; closing subtracts close_speed × dt, 0.5 − 0.1 =
// 0.4. With no signal configured the gate is 1.0 at once. With only close configured it opens
// unless C is 1. With only open configured it opens on O and closes otherwise. With both, O opens
// whatever C is, C alone closes, and neither holds at 0.5.
TEST(FlowSiloTick, DigitalGateTable) {
  // Opening from 0.5; open_speed 0.5, close_speed 1.0, dt 0.1.
  struct Case {
    bool has_open, has_close;
    int o, c;
    double want;
  };
  const Case cases[] = {
      {false, false, 0, 0, 1.0}, {false, true, 0, 0, 0.55}, {false, true, 0, 1, 0.4},
      {true, false, 1, 0, 0.55}, {true, false, 0, 0, 0.4},  {true, true, 1, 1, 0.55},
      {true, true, 1, 0, 0.55},  {true, true, 0, 1, 0.4},   {true, true, 0, 0, 0.5},
  };
  for (const auto& c : cases) {
    Plant p;
    p.silo.open = 0.5;
    if (c.has_open) p.silo.sig_open = "O";
    if (c.has_close) p.silo.sig_close = "C";
    // Both names are always in io, so a value read from an unconfigured signal would show in the
    // result.
    p.io = {{"O", c.o}, {"C", c.c}};
    p.step();
    EXPECT_DOUBLE_EQ(p.silo.open, c.want) << c.has_open << c.has_close << c.o << c.c;
  }
}

// The expected openings are the raw value over 4096, with no limit: 2048 → 0.5, 8191 → 8191/4096,
// −4096 → −1.0. When the enable key is configured, 0 forces 0.0 with IS_CLOSED 1, and any other
// value forces 1.0 with IS_OPEN 1 whatever the raw value. Openings strictly between write 0 to
// both, and so do openings beyond 1.
TEST(FlowSiloTick, AnalogSetPointIsNotLimited) {
  struct Case {
    std::int64_t raw;
    bool enable_key;
    std::int64_t enable;
    double open;
    std::int64_t is_open, is_closed;
  };
  const Case cases[] = {
      {2048, false, 0, 0.5, 0, 0},           {2048, true, 0, 0.0, 0, 1},  {2048, true, 2, 1.0, 1, 0},
      {8191, false, 0, 8191.0 / 4096.0, 0, 0}, {-4096, false, 0, -1.0, 0, 0},
  };
  for (const auto& c : cases) {
    Plant p;
    p.silo.sig_flow_out = "AO";
    p.silo.sig_open = "O";  // not read while the set point is configured
    p.io["O"] = 1;
    p.io["AO"] = c.raw;
    if (c.enable_key) p.silo.sig_flow_out_enable = "EN";
    // EN is written in every case but read only when its key is configured, so the first case
    // still opens to 0.5.
    p.io["EN"] = c.enable;
    p.silo.sig_is_open = "IS_OPEN";
    p.silo.sig_is_closed = "IS_CLOSED";
    const auto w = p.step();
    EXPECT_DOUBLE_EQ(p.silo.open, c.open) << c.raw;
    EXPECT_EQ(w.at("IS_OPEN"), c.is_open) << c.raw;
    EXPECT_EQ(w.at("IS_CLOSED"), c.is_closed) << c.raw;
  }
}

// Flow is the curve at the opening, for example 15 at 0.5 on the line from (0, 0) to (1, 30). The
// poured amount is opening × flow × dt: 0.5 × 15 × 0.1 = 0.75. Neither signal is in io, which per
// the gate table holds the opening.
TEST(FlowSiloTick, FlowAndPourFollowTheCurve) {
  struct Case {
    double open;  // held by two silent gate signals
    double flow;
    double poured;
  };
  const Case cases[] = {{1.0, 30.0, 30.0 * 0.1}, {0.5, 15.0, 7.5 * 0.1}, {0.0, 0.0, 0.0}};
  for (const auto& c : cases) {
    Plant p;
    p.silo.open = c.open;
    p.silo.sig_open = "O";
    p.silo.sig_close = "C";
    p.step();
    EXPECT_DOUBLE_EQ(p.silo.flow, c.flow);
    EXPECT_DOUBLE_EQ(p.caught().get(M::Cement), c.poured);
    // Even a closed silo delivers (nothing) in every step.
    EXPECT_TRUE(p.caught().has(M::Cement));
    EXPECT_TRUE(p.silo.contents.empty());
  }
}

// At opening 1.0 this curve gives −50, which is limited to −1, so −1 × 1.0 × 0.1 = −0.1 reaches
// the sink. Negative amounts are delivered.
TEST(FlowSiloTick, FlowIsNotBelowMinusOneAndSlotsReplaceOpeningAndFlow) {
  Plant p;
  p.silo.curve = Curve{{0.0, 0.0}, {1.0, -50.0}};
  p.step();  // no gate signals: fully open at once
  EXPECT_EQ(p.silo.open, 1.0);
  EXPECT_EQ(p.silo.flow, -1.0);
  EXPECT_DOUBLE_EQ(p.caught().get(M::Cement), -0.1);

  // The open and flow slots feed the pour, 0.5 × 4 × 0.1 = 0.2. The flow field keeps the curve at
  // the field opening, which is 1.0 with no gate signals.
  Plant q;
  q.silo.set_override("open", Value::parse_str("0.5"));
  q.silo.set_override("flow", Value::parse_str("4"));
  q.step();
  EXPECT_EQ(q.silo.flow, 30.0);  // computed from the field opening
  EXPECT_DOUBLE_EQ(q.caught().get(M::Cement), 0.5 * 4.0 * 0.1);
}

// The expected values fit level × 8191, truncated toward zero and limited to −8192..8191. The
// default level 0.75 gives 6143.25 → 6143, 0.5 gives 4095, ±2.0 hit the limits, and NaN gives 0. A
// level slot replaces the field level.
TEST(FlowSiloTick, LevelIsTruncatedAndLimited) {
  struct Case {
    const char* level_override;
    std::int64_t want;
  };
  const Case cases[] = {{nullptr, 6143}, {"0.5", 4095}, {"2.0", 8191}, {"-2.0", -8192}, {"nan", 0}};
  for (const auto& c : cases) {
    Plant p;
    p.silo.sig_level = "LEVEL";
    if (c.level_override) p.silo.set_override("level", Value::parse_str(c.level_override));
    EXPECT_EQ(p.step().at("LEVEL"), c.want);
  }
}

// With no gate signals the silo opens fully, so IS_OPEN is 1 and both fault outputs are 0. The
// state slots are written exactly as given, even 5 and −1. The fault slots turn on from "1" as
// well as "True".
TEST(FlowSiloTick, ForcedEndPositionsAndFaults) {
  Plant p;
  p.silo.sig_is_open = "IS_OPEN";
  p.silo.sig_is_closed = "IS_CLOSED";
  p.silo.sig_fuse_malfunction = "FUSE";
  p.silo.sig_frequency_changer_malfunction = "FC";
  auto w = p.step();
  EXPECT_EQ(w.at("FUSE"), 0);
  EXPECT_EQ(w.at("FC"), 0);
  EXPECT_EQ(w.at("IS_OPEN"), 1);
  p.silo.set_override("sig_is_open_state", Value::parse_str("5"));
  p.silo.set_override("sig_is_closed_state", Value::parse_str("-1"));
  p.silo.set_override("_fuse_malfunction", Value::parse_str("1"));
  p.silo.set_override("_frequency_changer_malfunction", Value::parse_str("True"));
  w = p.step();
  EXPECT_EQ(w.at("IS_OPEN"), 5);
  EXPECT_EQ(w.at("IS_CLOSED"), -1);
  EXPECT_EQ(w.at("FUSE"), 1);
  EXPECT_EQ(w.at("FC"), 1);
}

// At opening 1.0 this curve pours 1000 × 0.1 = 100 per step. The first step moves the amount slot
// into the field and empties the slot. The field counts down 250 → 150 → 50 → 0, the last pour is
// trimmed to the 50 left, and nothing flows at 0, for 250 in all. Setting amount 0 clears the
// limit, so the next step pours a full 100, giving 350.
TEST(FlowSiloTick, AmountLimitAndOneShotSlot) {
  Plant p;
  p.silo.curve = Curve{{0.0, 0.0}, {1.0, 1000.0}};  // fully open: 100 per step
  p.silo.set_override("amount", Value::parse_str("250"));
  p.step();
  EXPECT_FALSE(p.silo.overrides.amount.has_value());
  EXPECT_EQ(p.silo.amount, 150.0);
  p.step();
  p.step();
  p.step();
  EXPECT_EQ(p.silo.amount, 0.0);
  EXPECT_DOUBLE_EQ(p.caught().get(M::Cement), 250.0);
  p.silo.set_override("amount", Value::parse_str("0"));
  p.step();
  EXPECT_FALSE(p.silo.amount.has_value());
  EXPECT_DOUBLE_EQ(p.caught().get(M::Cement), 350.0);
}

TEST(FlowSiloTick, NotANumberQuantity) {
  // With an amount the quantity becomes the amount; without one nothing is poured.
  for (const bool with_amount : {true, false}) {
    Plant p;
    if (with_amount) p.silo.amount = 3.0;
    // A NaN flow slot makes the quantity NaN; the bin total must still come out a number in both
    // cases.
    p.silo.set_override("flow", Value::parse_str("nan"));
    p.step();
    EXPECT_EQ(p.caught().get(M::Cement), with_amount ? 3.0 : 0.0);
    EXPECT_FALSE(std::isnan(p.caught().total()));
  }
}

// An empty sink names no node. The gate stays shut because O is absent from io, yet the step still
// delivers its empty pour and panics in add_contents_to.
TEST(FlowSiloTick, SinkThatNamesNoNodeIsFatalEvenWhenClosed) {
  LogCapture log;
  Plant p;
  p.silo.sink = "";
  p.silo.sig_open = "O";
  EXPECT_THROW(p.step(), PanicError);
  EXPECT_TRUE(panic_logged(log, "add_contents_to: node not found: "));
}

// add_contents stores into the silo's own contents. take_under_probes inserts each probe flagged
// as under between the silo and its old sink, giving silo → MoistureProbe1 → DensityProbe1 → Bin1.
// It returns each probe paired with the sink it should take, and retargets the silo's sink to the
// first probe.
TEST(FlowSiloIntake, StoresAndUnderProbes) {
  Plant p;
  p.silo.add_contents(p.nodes, Contents{{M::Water, 2.0}});
  EXPECT_EQ(p.silo.get_amount(), 2.0);
  p.silo.sink = "Bin1";
  p.silo.density_probe = "DensityProbe1";
  p.silo.density_probe_is_under = true;
  p.silo.moisture_probe = "MoistureProbe1";
  p.silo.moisture_probe_is_under = true;
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(p.silo.take_under_probes(), (Pairs{{"DensityProbe1", "Bin1"}, {"MoistureProbe1", "DensityProbe1"}}));
  EXPECT_EQ(p.silo.sink, "MoistureProbe1");
}

// get_info_json lists every field in a fixed order, with null for unset optionals. Comparing dumps
// checks both that order and the number formatting. curve appears among the overrides but
// set_override refuses it with a warning; the level and fault slots report the values set.
TEST(FlowSiloReport, InfoAndOverridesJson) {
  LogCapture log;
  FlowSilo s = FlowSilo::create(kName);
  const json want = json::parse(R"({
    "open": 0.0, "flow": 0.0, "open_speed": 0.5, "close_speed": 1.0, "level": 0.75, "amount": null,
    "sig_open": null, "sig_close": null, "sig_is_open": null, "sig_is_closed": null, "sig_level": null,
    "sig_flow_out": null, "sig_flow_out_enable": null, "sig_fuse_malfunction": null,
    "sig_frequency_changer_malfunction": null, "moisture_probe": null, "moisture_probe_is_under": false,
    "density_probe": null, "density_probe_is_under": false, "tolerance": null, "tolerance_percent": null,
    "level_min_raw": null, "level_max_raw": null, "curve": [[0.0, 0.0], [1.0, 30.0]], "sink": "", "scale": null})");
  EXPECT_EQ(s.get_info_json().dump(), want.dump());

  s.set_override("curve", Value::parse_str("1"));
  EXPECT_EQ(log.messages("warning"), std::vector<std::string>{"unknown override key: curve"});
  s.set_override("level", Value::parse_str("0.25"));
  s.set_override("_fuse_malfunction", Value::parse_str("3"));
  const json want_o = json::parse(R"({"open": null, "flow": null, "sig_is_open_state": null,
    "sig_is_closed_state": null, "curve": null, "level": 0.25, "amount": null, "_fuse_malfunction": 3,
    "_frequency_changer_malfunction": null})");
  EXPECT_EQ(s.get_overrides_json().dump(), want_o.dump());
}

}  // namespace
}  // namespace msim
