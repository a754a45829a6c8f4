/*
 * Checks the Bin node kind: how its name sets material and pouring speed, how a structure entry
 * and overrides are decoded, and what one tick does to the gate, pump, grant, pour, flush and
 * overflow. Most tests build a Plant, which holds the bin under test outside a NodeMap with two
 * gated stores, and call tick directly. The last tests load whole plants into a Simulator to check
 * how overflow-target overrides are refused at the step. Expected numbers are worked from the
 * defaults (open_speed 0.5, close_speed 1.0, pouring speed 200 for aggregate) and dt 0.1 unless a
 * test says otherwise.
 */
#include "kinds/bin.hpp"

#include "kinds/node_enum.hpp"
#include "base/panic.hpp"
#include "sim/simulator.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace msim {
namespace {

using M = MaterialType;
using test::LogCapture;

// The name starts with "Aggregate", so Bin::create gives aggregate material and pouring speed 200,
// as the first BinCreate row checks.
constexpr const char* kName = "AggregateBin1";

// A bin under test is kept out of the map, as the simulator does during its step; "Catch" is a
// gated bin that stores whatever it is given, "Over" another one used as overflow target.
struct Plant {
  // Holds only the stores the bin delivers into; the bin itself is not an entry, so its own name
  // never resolves to a node during its tick.
  NodeMap nodes;
  // Signal values the bin reads; a name that was never written reads 0 in these tests.
  SignalMap io;
  Bin bin = Bin::create(kName);

  // Both stores exist before any step, because a sink or overflow target that names no node panics
  // (see SinkThatNamesNoNodeIsFatalAtFirstStep).
  Plant() {
    add_store("Catch");
    add_store("Over");
    bin.sink = "Catch";
  }
  void add_store(const std::string& name) {
    Bin b = Bin::create("AggregateStore");
    // An open signal name makes the store gated, and gated bins store deliveries instead of
    // passing them on; the stores are never ticked, so the name is never read.
    b.sig_open = "never";
    nodes.emplace(name, NodeEnum(std::move(b), "Bin"));
  }
  // Valid for "Catch" and "Over", which are Bins; it reads the stored contents through the map.
  Contents& held(const std::string& name) { return nodes.at(name).get_if<Bin>()->contents; }
  // Passes kName as the bin's own name and 0.0 as the time; the default dt of 0.1 is the one the
  // worked numbers below assume.
  SignalWrites step(double dt = 0.1) { return bin.tick(kName, nodes, 0.0, dt, io); }
};

// Finds an error line on the panic target containing text, so a test checks that a panic was
// logged as well as thrown.
bool panic_logged(const LogCapture& log, const std::string& text) {
  for (const auto& l : log.lines())
    if (l.target == "panic" && l.level == "error" && l.message.find(text) != std::string::npos) return true;
  return false;
}

TEST(BinCreate, PouringSpeedByMaterialAndDebugMessage) {
  struct Case {
    const char* name;
    double speed;
    M material;
    const char* message;
  };
  // The name's prefix selects both material and speed, and each create logs exactly one debug
  // message with the chosen speed.
  const Case cases[] = {
      {"AggregateBin1", 200.0, M::Aggregate, "AggregateBin1: overriding pouring speed to 200"},
      {"WaterBin2", 20.0, M::Water, "WaterBin2: overriding pouring speed to 20"},
      {"AdmixtureBin1", 1.0, M::Admixture, "AdmixtureBin1: overriding pouring speed to 1"},
      {"CementBin3", 60.0, M::Cement, "CementBin3: overriding pouring speed to 60"},
  };
  for (const auto& c : cases) {
    // A fresh capture per case, so that the debug list holds only this create's message.
    LogCapture log;
    const Bin b = Bin::create(c.name);
    EXPECT_EQ(b.pouring_speed, c.speed) << c.name;
    EXPECT_EQ(b.material, c.material) << c.name;
    EXPECT_EQ(log.messages("debug"), std::vector<std::string>{c.message});
    EXPECT_EQ(b.open_speed, 0.5);
    EXPECT_EQ(b.close_speed, 1.0);
    EXPECT_EQ(b.sink, "");
    EXPECT_FALSE(b.is_granted.has_value());
  }
}

// A name that matches no material, or has the wrong capital, panics with the first message;
// "Concrete" panics with the unreachable-code message instead. The exception text and the panic
// log line are both checked.
TEST(BinCreate, NamesWithoutUsableMaterialAreFatal) {
  struct Case {
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {"Bin7", "unable to determine bin material"},
      {"aggregateBin1", "unable to determine bin material"},
      {"ConcreteBin1", "internal error: entered unreachable code"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    try {
      (void)Bin::create(c.name);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const PanicError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_TRUE(panic_logged(log, c.message)) << c.name;
    // The same through the node set.
    EXPECT_THROW((void)NodeEnum::from_type("Bin", c.name), PanicError);
  }
}

TEST(BinEntry, KeysDecodeByTypeAndWarnOtherwise) {
  LogCapture log;
  Bin b = Bin::create(kName);
  // The entry mixes decoded keys, keys of the wrong type, keys given as null and keys the bin does
  // not know.
  const json entry = json::parse(R"({
    "_type": "Bin", "pouring_speed": 150, "open": 1, "pump_is_flooded": 1.5, "is_granted": true,
    "sig_open": "KELDU_DO_001", "capacity": 3, "sink": null, "overflows_to": "Over",
    "sig_vibrator": "KELDU_DO_002", "_target": 5, "material": "Cement", "contents": {}, "sources": [],
    "amount": 1, "_stuck_amount": 2, "sigs_filter_clean": null
  })");
  b.init_from_dict(kName, entry);
  EXPECT_EQ(b.pouring_speed, 150.0);
  EXPECT_EQ(b.open, 1.0);
  // 1.5 is refused for this integer field, so the default 0 stays and a warning is logged.
  EXPECT_EQ(b.pump_is_flooded, 0);
  // A boolean is refused here as well, so is_granted keeps having no value.
  EXPECT_FALSE(b.is_granted.has_value());
  EXPECT_EQ(b.sig_open, "KELDU_DO_001");
  EXPECT_EQ(b.capacity, 3.0);
  // A null value leaves the field unchanged, without a warning.
  EXPECT_EQ(b.sink, "");
  EXPECT_EQ(b.overflows_to, "Over");
  const std::vector<std::string> want = {
      "patch_from_json AggregateBin1: pump_is_flooded invalid type: boolean `true`, expected i64",
      "patch_from_json AggregateBin1: is_granted invalid type: boolean `true`, expected i64",
      "patch_from_json AggregateBin1: unknown key sig_vibrator",
      "patch_from_json AggregateBin1: unknown key _target",
      "patch_from_json AggregateBin1: unknown key material",
      "patch_from_json AggregateBin1: unknown key contents",
      "patch_from_json AggregateBin1: unknown key sources",
      "patch_from_json AggregateBin1: unknown key amount",
      "patch_from_json AggregateBin1: unknown key _stuck_amount",
  };
  // One warning per refused or unknown key, in the entry's key order; _type and keys given as null
  // add none.
  EXPECT_EQ(log.messages("warning"), want);
  for (const auto& l : log.lines()) {
    if (l.level == "warning") {
      EXPECT_EQ(l.target, "morviksimulator_core::bin");
    }
  }
}

// Gate decision: opening 0.5, open_speed 0.5, close_speed 1.0, dt 0.1.
TEST(BinTick, GateDecisionTable) {
  struct Case {
    bool has_open, has_close;
    int o, c;
    double want;
  };
  // Rows read: both signals configured, open alone opens, close alone closes, both on opens, both
  // off holds; only close configured, the gate opens unless close is set; only open configured, it
  // closes unless open is set; neither, it opens. Opening adds 0.5*0.1 = 0.05, giving 0.55;
  // closing takes 1.0*0.1 = 0.1, giving 0.4.
  const Case cases[] = {
      {false, false, 0, 0, 0.55}, {false, true, 0, 0, 0.55}, {false, true, 0, 1, 0.4},
      {true, false, 1, 0, 0.55},  {true, false, 0, 0, 0.4},  {true, true, 1, 1, 0.55},
      {true, true, 1, 0, 0.55},   {true, true, 0, 1, 0.4},   {true, true, 0, 0, 0.5},
  };
  for (const auto& c : cases) {
    Plant p;
    p.bin.open = 0.5;
    if (c.has_open) p.bin.sig_open = "O";
    if (c.has_close) p.bin.sig_close = "C";
    // Both names are written in every row, so rows without a key show that an unconfigured signal
    // is not read.
    p.io["O"] = c.o;
    p.io["C"] = c.c;
    p.step();
    EXPECT_DOUBLE_EQ(p.bin.open, c.want) << c.has_open << c.has_close << c.o << c.c;
  }
}

TEST(BinTick, GatelessBinOpensToFullAndReportsIt) {
  Plant p;
  p.bin.sig_is_open = "IS_OPEN";
  p.bin.sig_is_closed = "IS_CLOSED";
  auto w = p.step();
  // A gateless bin opens by open_speed*dt = 0.5*0.1 = 0.05 per step; at 0.05 neither end position
  // is reported.
  EXPECT_DOUBLE_EQ(p.bin.open, 0.05);
  EXPECT_EQ(w.at("IS_OPEN"), 0);
  EXPECT_EQ(w.at("IS_CLOSED"), 0);
  // Twenty steps of 0.05 reach 1.0, and only then is IS_OPEN 1.
  for (int i = 1; i < 20; ++i) w = p.step();
  EXPECT_EQ(p.bin.open, 1.0);
  EXPECT_EQ(w.at("IS_OPEN"), 1);
  // A further step keeps the gate clamped at 1.0.
  w = p.step();
  EXPECT_EQ(p.bin.open, 1.0);
  EXPECT_EQ(w.at("IS_OPEN"), 1);
}

TEST(BinTick, OnlyOpenSignalOffClosesToZero) {
  Plant p;
  p.bin.open = 1.0;
  p.bin.sig_open = "O";
  p.bin.sig_is_closed = "IS_CLOSED";
  // Closing at close_speed 1.0 with dt 0.25 goes 0.75, 0.5, 0.25, then 0.0, so only the fourth
  // step reports closed.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.step(0.25).at("IS_CLOSED"), 0);
  EXPECT_EQ(p.step(0.25).at("IS_CLOSED"), 1);
  EXPECT_EQ(p.bin.open, 0.0);
}

TEST(BinTick, BothSignalsOffHoldsWithNeitherEndPosition) {
  Plant p;
  p.bin.open = 0.4;
  p.bin.sig_open = "O";
  p.bin.sig_close = "C";
  p.bin.sig_is_open = "IS_OPEN";
  p.bin.sig_is_closed = "IS_CLOSED";
  const auto w = p.step();
  // Both signals off holds the gate at 0.4, which is neither end, so both end outputs are 0.
  EXPECT_EQ(p.bin.open, 0.4);
  EXPECT_EQ(w.at("IS_OPEN"), 0);
  EXPECT_EQ(w.at("IS_CLOSED"), 0);
}

TEST(BinTick, OpenOverrideDrivesOutputsAndPourWhileFieldMoves) {
  Plant p;
  p.bin.sig_open = "O";  // off: the field stays closed
  p.bin.sig_is_open = "IS_OPEN";
  p.bin.contents = Contents{{M::Aggregate, 100.0}};
  // The override stands in for the gate position in the end output and the pour, while the field
  // follows the gate signal, which is off.
  p.bin.set_override("open", Value::parse_str("1.0"));
  const auto w = p.step();
  EXPECT_EQ(p.bin.open, 0.0);
  EXPECT_EQ(w.at("IS_OPEN"), 1);
  // Pour is pouring_speed*dt*open = 200*0.1*1.0 = 20 of the 100 held, leaving 80.
  EXPECT_DOUBLE_EQ(p.held("Catch").get(M::Aggregate), 20.0);
  EXPECT_DOUBLE_EQ(p.bin.contents.get(M::Aggregate), 80.0);
  // The info report shows the field, not the override.
  EXPECT_EQ(p.bin.get_info_json()["d"]["open"], 0.0);
}

TEST(BinTick, ForcedEndPositionValues) {
  Plant p;
  p.bin.open = 1.0;
  p.bin.sig_is_open = "IS_OPEN";
  p.bin.sig_is_closed = "IS_CLOSED";
  // End-position overrides are written as given, 7 included, regardless of the field's 1.0.
  p.bin.set_override("sig_is_open", Value::parse_str("0"));
  p.bin.set_override("sig_is_closed", Value::parse_str("7"));
  const auto w = p.step();
  EXPECT_EQ(w.at("IS_OPEN"), 0);
  EXPECT_EQ(w.at("IS_CLOSED"), 7);
}

TEST(BinTick, GateSignalStatesRecordRawValues) {
  Plant p;
  p.bin.sig_open = "O";
  p.io["O"] = 5;
  p.bin.sig_close_state = 9;  // configured, but no sig_close: stays
  p.step();
  // The raw value 5 is recorded, not reduced to 0 or 1, while a state whose signal is not
  // configured keeps what it had.
  EXPECT_EQ(p.bin.sig_open_state, 5);
  EXPECT_EQ(p.bin.sig_close_state, 9);
}

TEST(BinTick, GrantTable) {
  struct Case {
    bool requirement_key;
    int requirement;
    const char* is_granted_override;  // nullptr: none
    std::optional<std::int64_t> want_field;
    std::int64_t want_signal;
  };
  // With a requirement signal the field copies it and the output follows the field unless an
  // is_granted override replaces it; without one the field stays empty and the output is 0, while
  // an override of 3 writes 1.
  const Case cases[] = {
      {true, 1, nullptr, 1, 1}, {true, 0, nullptr, 0, 0}, {true, 1, "0", 1, 0},
      {false, 1, nullptr, std::nullopt, 0}, {false, 0, "3", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    Plant p;
    if (c.requirement_key) p.bin.sig_requirement = "REQ";
    p.io["REQ"] = c.requirement;
    p.bin.sig_is_granted = "GRANTED";
    if (c.is_granted_override) p.bin.set_override("is_granted", Value::parse_str(c.is_granted_override));
    const auto w = p.step();
    EXPECT_EQ(p.bin.is_granted, c.want_field);
    EXPECT_EQ(w.at("GRANTED"), c.want_signal);
  }
}

TEST(BinTick, PourRateByGateAndPump) {
  // Gate held at 0.5 by two silent gate signals; Aggregate 100, pouring_speed 200, dt 0.1.
  struct Case {
    bool pump_key;
    int pump_signal;
    const char* pump_override;
    double offered;
    std::int64_t running;
  };
  // With the gate at 0.5, a fully offered step is 200*0.1*0.5 = 10. A pump override replaces the
  // pump position for both the pour and the running output, as the last two rows show.
  const Case cases[] = {
      {false, 0, nullptr, 10.0, 0},
      {true, 0, nullptr, 0.1, 0},  // pump state stays 0
      {true, 1, nullptr, 10.0, 1},  // pump rises to 0.05
      {true, 0, "1", 10.0, 1},
      {true, 1, "0", 0.1, 0},
  };
  for (const auto& c : cases) {
    Plant p;
    p.bin.open = 0.5;
    p.bin.sig_open = "O";
    p.bin.sig_close = "C";
    p.bin.sig_pump_is_running = "RUNNING";
    if (c.pump_key) p.bin.sig_pump_open = "PUMP";
    p.io["PUMP"] = c.pump_signal;
    if (c.pump_override) p.bin.set_override("pump_open", Value::parse_str(c.pump_override));
    p.bin.contents = Contents{{M::Aggregate, 100.0}};
    const auto w = p.step();
    EXPECT_DOUBLE_EQ(p.held("Catch").get(M::Aggregate), c.offered) << c.pump_key << c.pump_signal;
    EXPECT_DOUBLE_EQ(p.bin.contents.get(M::Aggregate), 100.0 - c.offered);
    EXPECT_EQ(w.at("RUNNING"), c.running);
  }
}

TEST(BinTick, PourTakesMaterialsInProportionAndKeepsWhatSinkRefuses) {
  Plant p;
  p.bin.open = 1.0;
  p.bin.contents = Contents{{M::Aggregate, 30.0}, {M::Cement, 10.0}};
  p.bin.pouring_speed = 80.0;
  p.step();  // 8 offered
  // The 8 offered is split as the contents stand, 30:10, giving 6 and 2; 40-8 leaves 32.
  EXPECT_DOUBLE_EQ(p.held("Catch").get(M::Aggregate), 6.0);
  EXPECT_DOUBLE_EQ(p.held("Catch").get(M::Cement), 2.0);
  EXPECT_DOUBLE_EQ(p.bin.contents.total(), 32.0);

  // A scale accepts nothing: everything stays in the bin.
  p.nodes.emplace("Scale1", NodeEnum::from_type("Scale", "Scale1"));
  p.bin.sink = "Scale1";
  p.step();
  EXPECT_DOUBLE_EQ(p.bin.contents.total(), 32.0);
}

TEST(BinTick, PumpFloodedFlag) {
  struct Case {
    double open;
    double contents;
    const char* stuck;
    const char* flooded_override;
    std::int64_t field, signal;
  };
  // Flooded needs the gate above 0 and material, held or stuck; pouring_speed 0 keeps the step
  // from changing the contents. An override is written to the signal only (4 writes 1) while the
  // field keeps its computed value.
  const Case cases[] = {
      {0.5, 10.0, nullptr, nullptr, 1, 1}, {0.0, 10.0, nullptr, nullptr, 0, 0},
      {0.5, 0.0, nullptr, nullptr, 0, 0},  {0.5, 0.0, "10", nullptr, 1, 1},
      {0.5, 10.0, nullptr, "0", 1, 0},     {0.0, 0.0, nullptr, "4", 0, 1},
  };
  for (const auto& c : cases) {
    Plant p;
    p.bin.open = c.open;
    p.bin.sig_open = "O";
    p.bin.sig_close = "C";
    p.bin.sig_pump_is_flooded = "FLOODED";
    p.bin.pouring_speed = 0.0;
    if (c.contents > 0) p.bin.contents = Contents{{M::Aggregate, c.contents}};
    if (c.stuck) p.bin.set_override("_stuck_amount", Value::parse_str(c.stuck));
    if (c.flooded_override) p.bin.set_override("pump_is_flooded", Value::parse_str(c.flooded_override));
    const auto w = p.step();
    EXPECT_EQ(p.bin.pump_is_flooded, c.field);
    EXPECT_EQ(w.at("FLOODED"), c.signal);
  }
}

TEST(BinTick, FlushWaterGoesByGateAndCapacity) {
  enum class Where { Own, Over, Catch };
  struct Case {
    bool gated;
    std::optional<double> capacity;
    bool overflow;
    double held;
    Where where;
  };
  // Flush adds flush_speed*dt = 1.0*0.5 = 0.5 water. A gated bin keeps it below capacity or
  // without one; at capacity (10 of 10) it goes to the overflow target, and without a target it is
  // kept even over capacity (12 of 10). A gateless bin passes it to its sink.
  const Case cases[] = {
      {true, std::nullopt, true, 0.0, Where::Own}, {true, 10.0, true, 5.0, Where::Own},
      {true, 10.0, true, 10.0, Where::Over},       {true, 10.0, false, 12.0, Where::Own},
      {false, 10.0, true, 12.0, Where::Catch},
  };
  for (const auto& c : cases) {
    Plant p;
    // No pour, so flushed water is moved only by the flush rules.
    p.bin.pouring_speed = 0.0;
    if (c.gated) p.bin.sig_open = "O";
    p.bin.capacity = c.capacity;
    if (c.overflow) p.bin.overflows_to = "Over";
    if (c.held > 0) p.bin.contents = Contents{{M::Aggregate, c.held}};
    p.bin.sig_flush = "FLUSH";
    p.io["FLUSH"] = 1;
    p.step(0.5);
    const double own = p.bin.contents.get(M::Water);
    EXPECT_EQ(own, c.where == Where::Own ? 0.5 : 0.0);
    EXPECT_EQ(p.held("Over").get(M::Water), c.where == Where::Over ? 0.5 : 0.0);
    EXPECT_EQ(p.held("Catch").get(M::Water), c.where == Where::Catch ? 0.5 : 0.0);
  }
  // Flush off: nothing.
  Plant p;
  p.bin.sig_open = "O";
  p.bin.sig_flush = "FLUSH";
  // FLUSH is never written, so it reads 0 and no water is added.
  p.step(0.5);
  EXPECT_TRUE(p.bin.contents.empty());
}

TEST(BinIntake, GatelessPassesOnAndGatedStoresUntilCapacity) {
  Plant p;
  // Gateless: passed on to the sink.
  EXPECT_EQ(p.bin.add_contents(p.nodes, Contents{{M::Cement, 4.0}}), (Contents{{M::Cement, 4.0}}));
  EXPECT_EQ(p.held("Catch").get(M::Cement), 4.0);
  EXPECT_TRUE(p.bin.contents.empty());

  // Gated, capacity 100, overflow target, holding 95: 20 is stored whole, the next goes over.
  p.bin.sig_open = "O";
  p.bin.capacity = 100.0;
  p.bin.overflows_to = "Over";
  p.bin.contents = Contents{{M::Aggregate, 95.0}};
  // 95 is below the capacity of 100 at intake, so the whole 20 is stored even though the total
  // then exceeds it.
  p.bin.add_contents(p.nodes, Contents{{M::Aggregate, 20.0}});
  EXPECT_EQ(p.bin.contents.get(M::Aggregate), 115.0);
  // 115 is now at or above capacity, so the whole delivery goes to Over.
  p.bin.add_contents(p.nodes, Contents{{M::Aggregate, 20.0}});
  EXPECT_EQ(p.bin.contents.get(M::Aggregate), 115.0);
  EXPECT_EQ(p.held("Over").get(M::Aggregate), 20.0);
}

TEST(BinIntake, OverflowNeedsBothCapacityAndTarget) {
  for (const bool with_capacity : {true, false}) {
    Plant p;
    // A close signal makes the bin gated; with only one of capacity and target set, 500 against 10
    // still stores the delivery.
    p.bin.sig_close = "C";
    p.bin.contents = Contents{{M::Aggregate, 500.0}};
    if (with_capacity)
      p.bin.capacity = 10.0;
    else
      p.bin.overflows_to = "Over";
    p.bin.add_contents(p.nodes, Contents{{M::Aggregate, 1.0}});
    EXPECT_EQ(p.bin.contents.get(M::Aggregate), 501.0);
    EXPECT_TRUE(p.held("Over").empty());
  }
}

TEST(BinIntake, StuckAmountCountsTowardsCapacityButIsNotPoured) {
  Plant p;
  p.bin.sig_close = "C";  // off: the gate opens
  p.bin.open = 1.0;
  p.bin.capacity = 10.0;
  p.bin.overflows_to = "Over";
  // The stuck 10 fills a capacity of 10 although the contents are empty, so the 3 delivered goes
  // to Over.
  p.bin.set_override("_stuck_amount", Value::parse_str("10"));
  EXPECT_EQ(p.bin.get_amount(), 10.0);
  p.bin.add_contents(p.nodes, Contents{{M::Aggregate, 3.0}});
  EXPECT_EQ(p.held("Over").get(M::Aggregate), 3.0);
  // The gate is open, but the stuck amount is not poured: Catch gets nothing.
  p.step();
  EXPECT_TRUE(p.held("Catch").empty());
}

TEST(BinAmount, StuckAmountRaisesTheTotal) {
  struct Case {
    double contents;
    const char* stuck;
    double want;
  };
  // The rows show get_amount as the larger of contents and stuck amount; a NaN stuck amount leaves
  // the contents' 120.
  const Case cases[] = {{120.0, "300", 300.0}, {400.0, "300", 400.0}, {120.0, "nan", 120.0}, {50.0, nullptr, 50.0}};
  for (const auto& c : cases) {
    Bin b = Bin::create(kName);
    b.contents = Contents{{M::Aggregate, c.contents}};
    if (c.stuck) b.set_override("_stuck_amount", Value::parse_str(c.stuck));
    EXPECT_EQ(b.get_amount(), c.want);
    EXPECT_EQ(b.get_info_json()["amount"], c.want);
  }
}

TEST(BinTick, SinkThatNamesNoNodeIsFatalAtFirstStep) {
  LogCapture log;
  Plant p;
  p.bin.sink = "";
  // The empty sink names no node, so the first tick panics from add_contents_to.
  EXPECT_THROW(p.step(), PanicError);
  EXPECT_TRUE(panic_logged(log, "add_contents_to: node not found: "));
}

TEST(BinOverride, OverflowTargetOverrideNamingNoOtherNodeIsRefused) {
  struct Case {
    const char* target;
    bool kept;
  };
  // Only an existing node other than the bin is kept; "Nowhere" and the bin's own name are dropped
  // at the step with a warning.
  const Case cases[] = {{"Over", true}, {"Nowhere", false}, {kName, false}};
  for (const auto& c : cases) {
    LogCapture log;
    Plant p;
    p.bin.sig_open = "O";
    p.bin.capacity = 1.0;
    p.bin.contents = Contents{{M::Aggregate, 5.0}};
    p.bin.set_override("overflows_to", Value::parse_str(c.target));
    // A delivery before the next step neither fails nor goes astray.
    EXPECT_NO_THROW(p.bin.add_contents(p.nodes, Contents{{M::Aggregate, 1.0}}));
    EXPECT_NO_THROW(p.step());
    // The check runs in tick: a refused target leaves the slot empty after the step.
    EXPECT_EQ(p.bin.overrides.overflows_to.has_value(), c.kept) << c.target;
    EXPECT_EQ(p.bin.get_overrides_json()["overflows_to"].is_null(), !c.kept);
    const std::string warning = fmt::format("{}: overflows_to override {} names no other node, ignored", kName, c.target);
    EXPECT_EQ(log.contains(warning), !c.kept) << c.target;
    // The 1.0 delivered over a capacity of 1 (5 held) reaches Over only when the target was kept.
    EXPECT_EQ(p.held("Over").get(M::Aggregate), c.kept ? 1.0 : 0.0);
  }
}

TEST(BinOverride, SlotConversionsAndUnknownKey) {
  LogCapture log;
  Bin b = Bin::create(kName);
  b.set_override("overflows_to", Value::parse_str("Over"));
  // Text is taken as a node name.
  EXPECT_EQ(b.get_overflows_to(), "Over");
  // "5" and "True" are not text, so they empty the name slot, as does "abc" for the real
  // open_speed slot.
  b.set_override("overflows_to", Value::parse_str("5"));
  EXPECT_FALSE(b.overrides.overflows_to.has_value());
  b.set_override("overflows_to", Value::parse_str("True"));
  EXPECT_FALSE(b.overrides.overflows_to.has_value());
  b.set_override("open_speed", Value::parse_str("abc"));
  EXPECT_FALSE(b.overrides.open_speed.has_value());
  b.set_override("pump_is_flooded", Value::parse_str("2.9"));
  // 2.9 is truncated to 2 for the integer slot.
  EXPECT_EQ(b.overrides.pump_is_flooded, 2);
  log.clear();
  // Keys are case-sensitive: "Open" is unknown, and this is the only line logged.
  b.set_override("Open", Value::parse_str("1"));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, "warning");
  EXPECT_EQ(log.lines()[0].message, "unknown override key: Open");
  EXPECT_EQ(log.lines()[0].target, "morviksimulator_core::bin");
}

TEST(BinReport, InfoAndOverridesJson) {
  Bin b = Bin::create(kName);
  const json info = b.get_info_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : info.items()) keys.push_back(k);
  // The info report has a fixed key order: d, amount, contents.
  EXPECT_EQ(keys, (std::vector<std::string>{"d", "amount", "contents"}));
  // An empty bin's amount has its sign bit set, as -0.0 has; EXPECT_EQ alone could not tell,
  // because -0.0 == 0.0.
  EXPECT_TRUE(std::signbit(info["amount"].get<double>()));
  EXPECT_EQ(info["contents"], json::object());
  const json want_d = json::parse(R"({
    "open": 0.0, "pouring_speed": 200.0, "open_speed": 0.5, "close_speed": 1.0, "flush_speed": 1.0,
    "pump_open": 0.0, "pump_open_speed": 0.5, "pump_close_speed": 1.0, "pump_is_flooded": 0,
    "is_granted": null, "sig_open": null, "sig_close": null, "sig_open_state": null,
    "sig_close_state": null, "sig_flush": null, "sig_requirement": null, "sig_is_open": null,
    "sig_is_closed": null, "sig_pump_open": null, "sig_pump_close": null, "sig_pump_is_running": null,
    "sig_pump_is_flooded": null, "sig_is_granted": null, "capacity": null, "overflows_to": null,
    "sink": "", "scale": null
  })");
  EXPECT_EQ(info["d"], want_d);
  // Compared as dumps as well, so member order counts too.
  EXPECT_EQ(info["d"].dump(), want_d.dump());  // member order too

  b.set_override("open", Value::parse_str("0.5"));
  b.set_override("overflows_to", Value::parse_str("Over"));
  b.contents = Contents{{M::Aggregate, 120.0}};
  // The stuck 150 exceeds the 120 held, so amount reports 150 while contents still show 120.
  b.set_override("_stuck_amount", Value::parse_str("150"));
  const json want_o = json::parse(R"({
    "open": 0.5, "open_speed": null, "close_speed": null, "flush_speed": null, "pouring_speed": null,
    "sig_is_open": null, "sig_is_closed": null, "pump_open": null, "pump_is_flooded": null,
    "overflows_to": "Over", "_stuck_amount": 150.0, "is_granted": null
  })");
  // Compared as dumps, so the slot order must match as well.
  EXPECT_EQ(b.get_overrides_json().dump(), want_o.dump());
  EXPECT_EQ(b.get_info_json()["amount"], 150.0);
  EXPECT_EQ(b.get_info_json()["contents"], json::parse(R"({"Aggregate": 120.0})"));
}

}  // namespace
}  // namespace msim

namespace msim {
namespace {

TEST(BinOverride, SimulatorRefusesOverflowTargetThatIsNoOtherNode) {
  Simulator sim;
  sim.load_structure_json(json::parse(R"({
    "AggregateBin1": {"_type": "Bin", "sig_open": "KELDU_DO_001", "sink": "Final1"},
    "AggregateBin2": {"_type": "Bin", "sig_open": "KELDU_DO_002", "sink": "Final1"},
    "Final1": {"_type": "Final"}
  })"));
  const auto slot = [&] { return sim.get_node_overrides_json("AggregateBin1")["overflows_to"]; };
  LogCapture log;
  // Through the simulator every request returns true; a target that is no node or is the bin
  // itself is refused there with a warning, leaving the previous value.
  EXPECT_TRUE(sim.set_override("AggregateBin1", "overflows_to", Value::parse_str("AggregateBin2")));
  EXPECT_EQ(slot(), "AggregateBin2");
  for (const char* bad : {"Nowhere", "AggregateBin1"}) {
    EXPECT_TRUE(sim.set_override("AggregateBin1", "overflows_to", Value::parse_str(bad)));
    EXPECT_EQ(slot(), "AggregateBin2") << bad;  // refused: the previous value stays
    EXPECT_TRUE(log.contains(fmt::format("AggregateBin1: overflows_to override {} names no other node, ignored", bad)));
  }
  // "None" empties the slot.
  EXPECT_TRUE(sim.set_override("AggregateBin1", "overflows_to", Value::parse_str("None")));
  EXPECT_TRUE(slot().is_null());
  // Other kinds and keys go through unchanged.
  EXPECT_TRUE(sim.set_override("AggregateBin1", "open", Value::parse_str("0.5")));
  EXPECT_EQ(sim.get_node_overrides_json("AggregateBin1")["open"], 0.5);
}

// A feeder pours into a full bin whose overflow points back at the feeder: during the feeder's
// step the feeder is out of the node map, so the overflow would loop.
constexpr const char* kLoopPlant = R"({
  "Feeder": {"_type": "Reservoir", "sig_open": "KELDU_DO_003", "sink": "AggregateBin1", "pouring_speed": 10},
  "AggregateBin1": {"_type": "Bin", "sig_open": "KELDU_DO_001", "capacity": 10, "sink": "Final1",
                    "overflows_to": "AggregateBin2"},
  "AggregateBin2": {"_type": "Bin", "sig_open": "KELDU_DO_002", "sink": "Final1"},
  "Final1": {"_type": "Final"}
})";

// Loads a plant, sets up its memory, opens the feeder and fills AggregateBin1 to 20, twice its
// capacity of 10, so whatever the feeder delivers is over capacity.
Simulator loop_plant(const char* plant) {
  Simulator sim;
  sim.load_structure_json(json::parse(plant));
  sim.mem_init();
  sim.signals["KELDU_DO_003"] = 1;  // the feeder pours
  add_contents_to(sim.nodes, "Feeder", Contents{{M::Aggregate, 1000.0}});
  add_contents_to(sim.nodes, "AggregateBin1", Contents{{M::Aggregate, 20.0}});  // over capacity
  return sim;
}

double amount_of(const Simulator& sim, const std::string& name) { return sim.nodes.at(name).get_amount(); }

TEST(BinOverride, OverflowLoopThroughAnOverrideIsRefusedWithOneWarning) {
  Simulator sim = loop_plant(kLoopPlant);
  LogCapture log;
  // The feeder is a node, so the request itself is taken.
  EXPECT_TRUE(sim.set_override("AggregateBin1", "overflows_to", Value::parse_str("Feeder")));
  EXPECT_EQ(sim.get_node_overrides_json("AggregateBin1")["overflows_to"], "Feeder");
  // Three ticks: the override is refused at the first, and no tick after it warns again.
  for (int i = 0; i < 3; ++i) sim.return_changed_buf(sim.tick(0.1 * (i + 1), 0.1));

  const std::string warning = "AggregateBin1: overflows_to override Feeder delivers into the bin (an overflow loop), refused";
  const auto warns = log.messages("warning");
  EXPECT_EQ(std::count(warns.begin(), warns.end(), warning), 1) << "once per override";
  EXPECT_TRUE(sim.get_node_overrides_json("AggregateBin1")["overflows_to"].is_null());
  // The bin goes on as configured: what it cannot hold goes to its configured overflow target.
  EXPECT_DOUBLE_EQ(amount_of(sim, "AggregateBin2"), 3.0);
  EXPECT_DOUBLE_EQ(amount_of(sim, "AggregateBin1"), 20.0);

  // A new override is a new request: refused again, with its own warning.
  EXPECT_TRUE(sim.set_override("AggregateBin1", "overflows_to", Value::parse_str("Feeder")));
  sim.return_changed_buf(sim.tick(0.4, 0.1));
  const auto again = log.messages("warning");
  EXPECT_EQ(std::count(again.begin(), again.end(), warning), 2);
}

TEST(BinOverride, OverflowLoopWithoutAConfiguredTargetKeepsTheMaterial) {
  std::string plant = kLoopPlant;
  // Replaces the configured overflow target with null.
  plant.replace(plant.find(R"("overflows_to": "AggregateBin2")"), std::string(R"("overflows_to": "AggregateBin2")").size(),
                R"("overflows_to": null)");
  Simulator sim = loop_plant(plant.c_str());
  LogCapture log;
  EXPECT_TRUE(sim.set_override("AggregateBin1", "overflows_to", Value::parse_str("Feeder")));
  // One tick, with the override refused and no target left, so the feeder's delivery of 1 is
  // stored: 20 becomes 21.
  sim.return_changed_buf(sim.tick(0.1, 0.1));
  EXPECT_TRUE(log.contains("AggregateBin1: overflows_to override Feeder delivers into the bin (an overflow loop), refused"));
  EXPECT_DOUBLE_EQ(amount_of(sim, "AggregateBin1"), 21.0);  // stored, as a bin without overflow target does
}

TEST(BinOverride, ConfiguredOverflowLoopStaysFatal) {
  std::string plant = kLoopPlant;
  plant.replace(plant.find(R"("overflows_to": "AggregateBin2")"), std::string(R"("overflows_to": "AggregateBin2")").size(),
                R"("overflows_to": "Feeder")");
  Simulator sim = loop_plant(plant.c_str());
  // With the loop in the configuration itself no override is refused, and delivering into the
  // feeder, which is out of the map during its own step, panics.
  test::expect_panic([&] { sim.tick(0.1, 0.1); }, "add_contents_to: node not found: Feeder");
}

}  // namespace
}  // namespace msim
