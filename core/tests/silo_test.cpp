/*
 * Tests for the silo node kind, which pours its own material at opening × speed × dt per step into
 * its sink without drawing on its stored contents. The pour is shaped by a main gate, a second
 * gate, an optional hose that must fill before material arrives, and an optional amount that caps
 * the total poured. Speed and material come from the node name at creation. A Plant fixture keeps
 * the silo outside the node map and steps it with tick to check gate motion, end, level and state
 * outputs, override slots and fatal sinks. Entry decoding, intake, probe hand-out to the loader,
 * JSON reports and two full Simulator plants are also covered.
 */
#include "kinds/silo.hpp"

#include "kinds/node_enum.hpp"
#include "sim/simulator.hpp"
#include "base/panic.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace msim {
namespace {

using M = MaterialType;
using test::LogCapture;

// The silo under test stays out of the map, as during its own step; "Catch" is a gated bin that
// stores every delivery.
struct Plant {
  NodeMap nodes;
  SignalMap io;
  Silo silo;
  std::string name;

  explicit Plant(const std::string& silo_name = "AggregateSilo1") : silo(Silo::create(silo_name)), name(silo_name) {
    Bin b = Bin::create("AggregateStore");
    b.sig_open = "never";
    nodes.emplace("Catch", NodeEnum(std::move(b), "Bin"));
    silo.sink = "Catch";
  }
  // Reads the catching bin's contents, where every accepted pour ends up.
  const Contents& caught() { return nodes.at("Catch").get_if<Bin>()->contents; }
  // With the default dt of 0.1, the main gate opens 0.05 per step at open_speed 0.5 and closes 0.1
  // per step at close_speed 1.0.
  SignalWrites step(double dt = 0.1) { return silo.tick(name, nodes, 0.0, dt, io); }
};

// Returns true when any captured line came from the panic target at error level and contains text.
// Fatal cases use it to check that the panic is logged as well as thrown.
bool panic_logged(const LogCapture& log, const std::string& text) {
  for (const auto& l : log.lines())
    if (l.target == "panic" && l.level == "error" && l.message.find(text) != std::string::npos) return true;
  return false;
}

TEST(SiloCreate, SpeedByMaterialAndName) {
  struct Case {
    const char* name;
    double speed;
    M material;
  };
  // WaterAdditionalSilo gets 2.0 only under that exact name; with a trailing 2 the name falls back
  // to the water speed of 10.
  const Case cases[] = {
      {"AggregateSilo3", 100.0, M::Aggregate}, {"CementSilo1", 30.0, M::Cement},
      {"AdmixtureSilo2", 0.5, M::Admixture},   {"WaterSilo1", 10.0, M::Water},
      {"WaterAdditionalSilo", 2.0, M::Water},  {"WaterAdditionalSilo2", 10.0, M::Water},
  };
  for (const auto& c : cases) {
    LogCapture log;
    const Silo s = Silo::create(c.name);
    EXPECT_EQ(s.speed, c.speed) << c.name;
    EXPECT_EQ(s.material, c.material) << c.name;
    EXPECT_EQ(s.open_speed, 0.5);
    EXPECT_EQ(s.close_speed, 1.0);
    EXPECT_EQ(s.level, 0.75);
    EXPECT_FALSE(s.amount.has_value());
    EXPECT_EQ(s.sink, "");
    EXPECT_TRUE(log.lines().empty()) << c.name;  // a silo logs nothing on creation
  }
}

TEST(SiloCreate, NamesWithoutUsableMaterialAreFatal) {
  // Creation panics when the name yields no usable material: an unknown material, no material
  // prefix, a lowercase prefix, or an empty name.
  for (const char* name : {"ConcreteSilo1", "Silo1", "cementSilo1", ""}) {
    LogCapture log;
    try {
      (void)Silo::create(name);
      ADD_FAILURE() << name << " was accepted";
    } catch (const PanicError& e) {
      EXPECT_STREQ(e.what(), "internal error: entered unreachable code");
    }
    EXPECT_TRUE(panic_logged(log, "internal error: entered unreachable code")) << name;
  }
}

TEST(SiloEntry, KeysDecodeByTypeAndWarnOtherwise) {
  struct Case {
    const char* entry;
    const char* warning;  // nullptr: none
  };
  // Numbers decode into f64 fields and into booleans (1 is true, 0 is false). A null value is
  // skipped silently, even for an unknown key. material is unknown as an entry key because the
  // name decides it.
  const Case cases[] = {
      {R"({"speed": 45})", nullptr},
      {R"({"speed": true})", "patch_from_json CementSilo1: speed invalid type: boolean `true`, expected f64"},
      {R"({"moisture_probe_is_under": 1, "density_probe_is_under": 0})", nullptr},
      {R"({"density_probe_is_under": "yes"})",
       "patch_from_json CementSilo1: density_probe_is_under invalid type: string \"yes\", expected a boolean"},
      {R"({"sig_open": 5})", "patch_from_json CementSilo1: sig_open invalid type: boolean `true`, expected a string"},
      {R"({"sink": null, "amount": null, "nonsense": null, "_type": "Silo"})", nullptr},
      {R"({"nonsense": 1})", "patch_from_json CementSilo1: unknown key nonsense"},
      {R"({"material": "Water"})", "patch_from_json CementSilo1: unknown key material"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Silo s = Silo::create("CementSilo1");
    s.density_probe_is_under = true;
    s.init_from_dict("CementSilo1", json::parse(c.entry));
    const auto warnings = log.messages("warning");
    if (c.warning) {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.entry;
      for (const auto& l : log.lines()) EXPECT_EQ(l.target, "morviksimulator_core::silo");
    } else {
      EXPECT_TRUE(warnings.empty()) << c.entry;
    }
  }
  // Valid values land in their fields, and null for sink and amount leaves "" and an empty amount.
  Silo s = Silo::create("CementSilo1");
  s.init_from_dict("CementSilo1", json::parse(R"({"speed": 45, "moisture_probe_is_under": 1,
      "density_probe_is_under": 0, "sink": null, "amount": null, "speed2": null})"));
  EXPECT_EQ(s.speed, 45.0);
  EXPECT_TRUE(s.moisture_probe_is_under);
  EXPECT_FALSE(s.density_probe_is_under);
  EXPECT_EQ(s.sink, "");
  EXPECT_FALSE(s.amount.has_value());
  Silo t = Silo::create("CementSilo1");
  // Rejected values keep the defaults: a Cement speed of 30 and no open signal.
  t.init_from_dict("CementSilo1", json::parse(R"({"speed": true, "sig_open": 5})"));
  EXPECT_EQ(t.speed, 30.0);
  EXPECT_FALSE(t.sig_open.has_value());
}

TEST(SiloEntry, NegativeHoseCapacityBecomesZeroWithWarning) {
  LogCapture log;
  Silo s = Silo::create("CementSilo1");
  s.init_from_dict("CementSilo1", json::parse(R"({"hose_capacity": -2})"));
  // The warning quotes the given value, and the field is set to 0.
  EXPECT_EQ(s.hose_capacity, 0.0);
  EXPECT_EQ(log.messages("warning"), std::vector<std::string>{"CementSilo1: hose_capacity -2 is negative, using 0"});
}

TEST(SiloTick, MainGateOpensAndCloses) {
  Plant p;
  p.silo.sig_open = "O";
  p.silo.sig_is_open = "IS_OPEN";
  p.silo.sig_is_closed = "IS_CLOSED";
  p.io["O"] = 1;
  // At 0.05 per step the gate reaches 1.0 after twenty steps, and only then reports open.
  auto w = p.step();
  EXPECT_DOUBLE_EQ(p.silo.open, 0.05);
  EXPECT_EQ(w.at("IS_OPEN"), 0);
  EXPECT_EQ(w.at("IS_CLOSED"), 0);
  for (int i = 1; i < 20; ++i) w = p.step();
  EXPECT_EQ(p.silo.open, 1.0);
  EXPECT_EQ(w.at("IS_OPEN"), 1);
  p.io["O"] = 0;
  // Closing at 1.0 per second with dt 0.25 takes four steps; IS_CLOSED turns on only when the
  // opening reaches exactly 0.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.step(0.25).at("IS_CLOSED"), 0);
  w = p.step(0.25);
  EXPECT_EQ(p.silo.open, 0.0);
  EXPECT_EQ(w.at("IS_CLOSED"), 1);
  EXPECT_EQ(w.at("IS_OPEN"), 0);
}

TEST(SiloTick, WithoutOpenSignalGateKeepsEntryOpeningAndPours) {
  Plant p;
  p.silo.open = 0.3;
  p.step();
  // Without an open signal, the opening neither opens nor closes.
  EXPECT_EQ(p.silo.open, 0.3);
  // 0.3 × 100 × 0.1 = 3 of the silo's own material.
  EXPECT_DOUBLE_EQ(p.caught().get(M::Aggregate), 0.3 * 100.0 * 0.1);
  EXPECT_EQ(p.caught().size(), 1u);
  EXPECT_TRUE(p.silo.contents.empty());  // pouring never draws from the contents
}

TEST(SiloTick, SecondGateTable) {
  // open_b from 0.5; dt 0.1: opening adds 0.05, closing takes 0.1.
  struct Case {
    bool key_b, key_open, key_fast;
    int b, o, fast;
    double want;
  };
  // With sig_open_b configured, its signal alone opens or closes the second gate. Without it, the
  // second gate opens only while both sig_open and sig_fast are on, closes while either is off,
  // and holds if either is not configured.
  const Case cases[] = {
      {true, false, false, 1, 0, 0, 0.55}, {true, true, true, 0, 1, 1, 0.4},  // sig_open_b rules alone
      {false, true, true, 0, 1, 1, 0.55},  {false, true, true, 0, 1, 0, 0.4},
      {false, true, true, 0, 0, 1, 0.4},   {false, true, false, 0, 1, 0, 0.5},  // no sig_fast: keeps
      {false, false, true, 0, 0, 1, 0.5},
  };
  for (const auto& c : cases) {
    Plant p;
    p.silo.open_b = 0.5;
    if (c.key_b) p.silo.sig_open_b = "B";
    if (c.key_open) p.silo.sig_open = "O";
    if (c.key_fast) p.silo.sig_fast = "F";
    // Signals under names the silo does not use are ignored.
    p.io = {{"B", c.b}, {"O", c.o}, {"F", c.fast}};
    p.step();
    EXPECT_DOUBLE_EQ(p.silo.open_b, c.want) << c.key_b << c.key_open << c.key_fast << c.b << c.o << c.fast;
  }
}

TEST(SiloTick, FastOffClosesSecondGateWhileMainStaysOpen) {
  Plant p;
  p.silo.open = 1.0;
  p.silo.open_b = 1.0;
  p.silo.sig_open = "O";
  p.silo.sig_fast = "F";
  p.silo.sig_is_open_b = "B_OPEN";
  p.io["O"] = 1;
  // With sig_fast off the second gate closes by 1.0 × 0.1 = 0.1, while sig_open keeps the main
  // gate at 1.0.
  p.step();
  EXPECT_EQ(p.silo.open, 1.0);
  EXPECT_DOUBLE_EQ(p.silo.open_b, 0.9);
}

TEST(SiloTick, ForcedEndPositionsAreWrittenAsZeroOrOne) {
  Plant p;
  p.silo.sig_is_open = "A";
  p.silo.sig_is_closed = "B";
  p.silo.sig_is_open_b = "C";
  p.silo.sig_is_closed_b = "D";
  // A nonzero state slot forces its output to 1 and zero forces 0, so both 5 and −3 write 1.
  p.silo.set_override("sig_is_open_state", Value::parse_str("5"));
  p.silo.set_override("sig_is_closed_state", Value::parse_str("0"));
  p.silo.set_override("sig_is_open_b_state", Value::parse_str("-3"));
  const auto w = p.step();
  EXPECT_EQ(w.at("A"), 1);
  EXPECT_EQ(w.at("B"), 0);
  EXPECT_EQ(w.at("C"), 1);
  EXPECT_EQ(w.at("D"), 1);  // not forced: the second gate is closed
}

TEST(SiloTick, OpenOverrideReplacesOpeningForOutputsAndPour) {
  Plant p;
  p.silo.sig_open = "O";  // off
  p.silo.sig_is_open = "IS_OPEN";
  p.silo.set_override("open", Value::parse_str("1"));
  const auto w = p.step();
  // The slot leaves the field alone: sig_open is off, so the opening stays 0, yet IS_OPEN is on
  // and the pour is 1 × 100 × 0.1 = 10.
  EXPECT_EQ(p.silo.open, 0.0);
  EXPECT_EQ(w.at("IS_OPEN"), 1);
  EXPECT_DOUBLE_EQ(p.caught().get(M::Aggregate), 10.0);
}

TEST(SiloTick, HoseFillsBeforeMaterialArrives) {
  Plant p("WaterSilo1");  // speed 10
  p.silo.hose_capacity = 2.0;
  p.silo.sig_open = "O";
  p.io["O"] = 1;
  // The hose takes 1.0 in this step, at an opening of 0.05, and nothing reaches the bin.
  p.step();
  EXPECT_DOUBLE_EQ(p.silo.hose_fill, 1.0);
  EXPECT_TRUE(p.caught().empty());
  // This step brings the hose to its capacity of 2, and this step's pour reaches the bin.
  p.step();
  EXPECT_DOUBLE_EQ(p.silo.hose_fill, 2.0);
  EXPECT_DOUBLE_EQ(p.caught().get(M::Water), 0.1 * 10.0 * 0.1);  // opening 0.1 in the second step

  // Closed: without backflow the hose stays full, so the next opening pours at once.
  p.io["O"] = 0;
  // The first step closes the opening from 0.1 to 0; the rest leave the full hose untouched.
  for (int i = 0; i < 5; ++i) p.step();
  EXPECT_EQ(p.silo.open, 0.0);
  EXPECT_DOUBLE_EQ(p.silo.hose_fill, 2.0);
  const double before = p.caught().get(M::Water);
  p.io["O"] = 1;
  p.step();
  // With the hose still full, the first reopening step pours 0.05 × 10 × 0.1 = 0.05 straight into
  // the bin.
  EXPECT_DOUBLE_EQ(p.caught().get(M::Water) - before, 0.05 * 10.0 * 0.1);

  // With backflow the closed hose drains, and never below 0.
  p.io["O"] = 0;
  p.silo.hose_backflow_rate = 5.0;
  p.step();
  // Backflow drains rate × dt = 5 × 0.1 = 0.5 per closed step: 2.0 − 0.5 = 1.5.
  EXPECT_DOUBLE_EQ(p.silo.hose_fill, 1.5);
  for (int i = 0; i < 5; ++i) p.step();
  // Five more steps would remove 2.5, so the fill stops at 0.
  EXPECT_EQ(p.silo.hose_fill, 0.0);
}

TEST(SiloTick, HoseSlotsAndBadCapacity) {
  struct Case {
    const char* capacity_slot;
    const char* fill_slot;
    bool pours;
  };
  // The opening of 0.5 holds because no open signal is set. A capacity slot replaces the field for
  // the step: NaN acts like a negative capacity, and 0.5 is small enough to fill in the first
  // step, so both pour.
  const Case cases[] = {
      {nullptr, nullptr, false},  // capacity 5 from the field, fill 1.0 after the step
      {nullptr, "5", true},       // the fill slot decides
      {"-1", nullptr, true},      // a negative capacity counts as no hose
      {"nan", nullptr, true},
      {"0.5", nullptr, true},
  };
  for (const auto& c : cases) {
    Plant p("WaterSilo1");
    p.silo.hose_capacity = 5.0;
    p.silo.open = 0.5;
    if (c.capacity_slot) p.silo.set_override("hose_capacity", Value::parse_str(c.capacity_slot));
    if (c.fill_slot) p.silo.set_override("hose_fill", Value::parse_str(c.fill_slot));
    p.step();
    EXPECT_EQ(!p.caught().empty(), c.pours) << (c.capacity_slot ? c.capacity_slot : "-") << (c.fill_slot ? c.fill_slot : "-");
    // Whatever the slots hold, the stored fill never goes negative.
    EXPECT_GE(p.silo.hose_fill, 0.0);
  }
}

TEST(SiloTick, AmountLimitsPourAndOneShotSlotSetsIt) {
  Plant p;
  p.silo.open = 1.0;
  p.silo.speed = 1000.0;  // 100 per step
  // amount_once reads back until the next step consumes it, which sets amount and clears the slot.
  p.silo.set_override("amount_once", Value::parse_str("250"));
  EXPECT_EQ(p.silo.get_overrides_json()["amount_once"], 250.0);
  p.step();
  EXPECT_FALSE(p.silo.overrides.amount_once.has_value());
  EXPECT_TRUE(p.silo.get_overrides_json()["amount_once"].is_null());
  // 1 × 1000 × 0.1 = 100 poured, so 250 − 100 = 150.
  EXPECT_EQ(p.silo.amount, 150.0);
  p.step();
  p.step();
  // The third step pours only the remaining 50, so the total is capped at 250, and an amount of 0
  // pours nothing more.
  EXPECT_EQ(p.silo.amount, 0.0);
  EXPECT_DOUBLE_EQ(p.caught().get(M::Aggregate), 250.0);
  p.step();
  EXPECT_DOUBLE_EQ(p.caught().get(M::Aggregate), 250.0);
  // A one-shot 0 clears amount instead, removing the cap: the next step pours the full 100.
  p.silo.set_override("amount_once", Value::parse_str("0"));
  p.step();
  EXPECT_FALSE(p.silo.amount.has_value());
  EXPECT_DOUBLE_EQ(p.caught().get(M::Aggregate), 350.0);
}

TEST(SiloTick, AmountDropsOnlyByWhatTheSinkAccepted) {
  Plant p;
  p.silo.open = 1.0;
  p.silo.amount = 50.0;
  p.nodes.emplace("Scale1", NodeEnum::from_type("Scale", "Scale1"));
  p.silo.sink = "Scale1";  // accepts nothing
  p.step();
  // amount drops only by what the sink accepted, and Scale1 accepted nothing.
  EXPECT_EQ(p.silo.amount, 50.0);
}

TEST(SiloTick, LevelRoundsAndIsNotLimited) {
  struct Case {
    const char* level_override;
    std::int64_t want;
  };
  // The level output is level × 8191, rounded half away from zero and never clamped. For example,
  // 0.75 gives 6143.25 → 6143, 0.5 gives 4095.5 → 4096, −0.5 gives −4096, NaN gives 0, and 1e300
  // saturates at INT64_MAX.
  const Case cases[] = {{nullptr, 6143}, {"0.5", 4096}, {"2.0", 16382}, {"-0.5", -4096}, {"nan", 0}, {"1e300", INT64_MAX}};
  for (const auto& c : cases) {
    Plant p;
    p.silo.sig_level = "LEVEL";
    if (c.level_override) p.silo.set_override("level", Value::parse_str(c.level_override));
    EXPECT_EQ(p.step().at("LEVEL"), c.want) << (c.level_override ? c.level_override : "-");
  }
}

TEST(SiloTick, UnknownSinkIsFatalOnlyOnceItPours) {
  LogCapture log;
  Plant p;
  p.silo.sink = "Nowhere";
  p.silo.sig_open = "O";
  // With the gate shut nothing is poured, so the missing sink is never looked up.
  EXPECT_NO_THROW(p.step());
  p.io["O"] = 1;
  // The first step with an opening above 0 pours, and the sink lookup panics.
  EXPECT_THROW(p.step(), PanicError);
  EXPECT_TRUE(panic_logged(log, "add_contents_to: node not found: Nowhere"));
}

TEST(SiloIntake, StoresEverythingAndCountsItAsAmount) {
  Plant p;
  // Intake keeps any material and returns all of it as accepted.
  EXPECT_EQ(p.silo.add_contents(p.nodes, Contents{{M::Cement, 4.0}}), (Contents{{M::Cement, 4.0}}));
  p.silo.add_contents(p.nodes, Contents{{M::Water, 1.0}});
  // get_amount is the total of the stored contents: 4 + 1.
  EXPECT_EQ(p.silo.get_amount(), 5.0);
  p.silo.open = 1.0;
  p.step();
  // The pour is Aggregate, the silo's material, and the stored Cement and Water stay put.
  EXPECT_EQ(p.silo.get_amount(), 5.0);
  EXPECT_DOUBLE_EQ(p.caught().get(M::Aggregate), 10.0);
  EXPECT_EQ(p.caught().get(M::Cement), 0.0);
}

TEST(SiloProbes, UnderProbeHandOut) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    bool density_named, density_under, moisture_named, moisture_under;
    Pairs want;
    std::string sink;
  };
  // take_under_probes hands out each probe that is both named and flagged as a (probe, sink) pair,
  // density first. Each probe takes the current sink, and the silo is then pointed at the last
  // probe handed out.
  const Case cases[] = {
      {true, true, true, true, {{"DensityProbe1", "Bin1"}, {"MoistureProbe1", "DensityProbe1"}}, "MoistureProbe1"},
      {true, false, true, true, {{"MoistureProbe1", "Bin1"}}, "MoistureProbe1"},
      {true, true, false, true, {{"DensityProbe1", "Bin1"}}, "DensityProbe1"},
      {false, true, false, true, {}, "Bin1"},
      {true, false, true, false, {}, "Bin1"},
  };
  for (const auto& c : cases) {
    Silo s = Silo::create("CementSilo1");
    s.sink = "Bin1";
    if (c.density_named) s.density_probe = "DensityProbe1";
    if (c.moisture_named) s.moisture_probe = "MoistureProbe1";
    s.density_probe_is_under = c.density_under;
    s.moisture_probe_is_under = c.moisture_under;
    EXPECT_EQ(s.take_under_probes(), c.want);
    EXPECT_EQ(s.sink, c.sink);
    // A handed-out probe leaves its field empty and its flag false; the others keep theirs.
    const bool d_taken = c.density_named && c.density_under;
    const bool m_taken = c.moisture_named && c.moisture_under;
    EXPECT_EQ(s.density_probe.has_value(), c.density_named && !d_taken);
    EXPECT_EQ(s.density_probe_is_under, c.density_under && !d_taken);
    EXPECT_EQ(s.moisture_probe.has_value(), c.moisture_named && !m_taken);
    EXPECT_EQ(s.moisture_probe_is_under, c.moisture_under && !m_taken);
    // A second call finds nothing left to hand out.
    EXPECT_TRUE(s.take_under_probes().empty());
  }
}

TEST(SiloReport, InfoAndOverridesJson) {
  LogCapture log;
  Silo s = Silo::create("CementSilo1");
  const json want = json::parse(R"({"material": "Cement", "d": {
    "open": 0.0, "speed": 30.0, "open_speed": 0.5, "close_speed": 1.0, "open_b": 0.0,
    "sig_open": null, "sig_close": null, "sig_is_open": null, "sig_is_closed": null, "sig_open_b": null,
    "sig_close_b": null, "sig_is_open_b": null, "sig_is_closed_b": null, "sig_fast": null, "sig_level": null,
    "level": 0.75, "scale": null, "sink": "", "moisture_probe": null, "moisture_probe_is_under": false,
    "density_probe": null, "density_probe_is_under": false, "thermometer": null, "amount": null,
    "time_distance_to_conveyer_end": null, "hose_capacity": 0.0, "hose_backflow_rate": 0.0, "hose_fill": 0.0}})");
  // Comparing dumps checks key order as well as values.
  EXPECT_EQ(s.get_info_json().dump(), want.dump());
  EXPECT_EQ(want["d"].size(), 28u);

  // Slot values are coerced: True becomes 1.0 for the f64 fill, and −2.9 truncates to −2 for an
  // integer state slot.
  s.set_override("hose_fill", Value::parse_str("True"));
  s.set_override("sig_is_open_b_state", Value::parse_str("-2.9"));
  const json want_o = json::parse(R"({"open": null, "open_b": null, "speed": null, "open_speed": null,
    "close_speed": null, "level": null, "amount_once": null, "sig_is_closed_state": null,
    "sig_is_open_state": null, "sig_is_closed_b_state": null, "sig_is_open_b_state": -2,
    "hose_capacity": null, "hose_backflow_rate": null, "hose_fill": 1.0})");
  EXPECT_EQ(s.get_overrides_json().dump(), want_o.dump());

  // amount is only an entry key; its slot is amount_once.
  s.set_override("amount", Value::parse_str("5"));
  EXPECT_EQ(log.messages("warning"), std::vector<std::string>{"unknown override key: amount"});
  EXPECT_EQ(log.lines().back().target, "morviksimulator_core::silo");
}

}  // namespace
}  // namespace msim

namespace msim {
namespace {

// One digital output opens a silo into a bin that a scale weighs; the bin's own gate empties it.
TEST(SiloPlant, SignalOpensSiloIntoWeighedBin) {
  Simulator sim;
  sim.load_structure_json(json::parse(R"({
    "CementSilo1": {"_type": "Silo", "sig_open": "KELDU_DO_010", "sig_is_open": "KELDU_DI_010",
                    "sig_is_closed": "KELDU_DI_011", "sig_level": "KELDU_AI_01", "sink": "CementBin1"},
    "CementBin1": {"_type": "Bin", "sig_open": "KELDU_DO_011", "sig_is_closed": "KELDU_DI_012",
                   "sink": "Final1", "scale": "Scale1"},
    "Scale1": {"_type": "Scale", "sig": "KELDU_AI_05", "range": 2000},
    "Final1": {"_type": "Final"}
  })"));
  sim.mem_init();
  auto step = [&](int n) {
    // Each tick's buffer of changed signals is passed back through return_changed_buf before the
    // next tick.
    for (int i = 0; i < n; ++i) sim.return_changed_buf(sim.tick(0.0, 0.1));
  };
  step(1);
  EXPECT_EQ(sim.signals.at("KELDU_DI_011"), 1);
  // The default level of 0.75 reads 6143, and the empty bin weighs 0.
  EXPECT_EQ(sim.signals.at("KELDU_AI_01"), 6143);
  EXPECT_EQ(sim.signals.at("KELDU_AI_05"), 0);

  sim.signals["KELDU_DO_010"] = 1;
  step(20);  // openings 0.05 .. 1.0 pour 30 x 0.1 x 10.5 in all
  EXPECT_EQ(sim.signals.at("KELDU_DI_010"), 1);
  EXPECT_EQ(sim.signals.at("KELDU_DI_011"), 0);
  const auto& bin = *sim.nodes.at("CementBin1").get_if<Bin>();
  EXPECT_NEAR(bin.contents.get(MaterialType::Cement), 31.5, 1e-9);
  EXPECT_EQ(sim.signals.at("KELDU_AI_05"), 129);  // 31.5 of 2000 at 8191 counts
  // The bin's own gate is still shut, so its closed input is on and it keeps everything it
  // received.
  EXPECT_EQ(sim.signals.at("KELDU_DI_012"), 1);

  sim.signals["KELDU_DO_010"] = 0;
  step(11);  // ten steps of 0.1 leave a rounding residue above 0
  EXPECT_EQ(sim.signals.at("KELDU_DI_011"), 1);
  const double held = bin.contents.get(MaterialType::Cement);
  step(5);
  // Once the silo gate is shut, the bin's contents stay constant.
  EXPECT_EQ(bin.contents.get(MaterialType::Cement), held);

  // The bin's gate pours into the final node, which takes everything away.
  sim.signals["KELDU_DO_011"] = 1;
  // Forty steps with the bin's gate signal on empty the bin; the scale reads 0 and the closed
  // input is off.
  step(40);
  EXPECT_EQ(sim.signals.at("KELDU_DI_012"), 0);
  EXPECT_NEAR(bin.contents.total(), 0.0, 1e-9);
  EXPECT_EQ(sim.signals.at("KELDU_AI_05"), 0);
}

// Probes named under a silo end up between the silo and its former sink.
TEST(SiloPlant, LoaderChainsUnderProbes) {
  Simulator sim;
  sim.load_structure_json(json::parse(R"({
    "CementSilo1": {"_type": "Silo", "sink": "CementBin1", "density_probe": "Dens1", "density_probe_is_under": true,
                    "moisture_probe": "Moist1", "moisture_probe_is_under": 1},
    "CementBin1": {"_type": "Bin", "sig_open": "KELDU_DO_011", "sink": "Final1"},
    "Final1": {"_type": "Final"}
  })"));
  // Both probes are named and flagged, so the loader chains them; the moisture probe, handed out
  // last, becomes the silo's sink.
  EXPECT_EQ(sim.nodes.at("CementSilo1").get_sink(), "Moist1");
}

}  // namespace
}  // namespace msim
