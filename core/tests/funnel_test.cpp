/*
 * Checks the funnel node. Entries decode key by key; a bad value warns and leaves its field
 * unchanged. Each tick jumps the gate between closed and open from the open and close signals, may
 * add flush water, and pours pouring_speed × effective opening × dt of its stock into the sink,
 * shared across materials in proportion, keeping whatever the sink refuses. One closed flag is
 * written to every closed-output signal. add_contents stores only when an open signal is
 * configured and otherwise passes the delivery straight to the sink. The open override slot
 * replaces the field opening for pouring and outputs without moving the gate. A final test loads a
 * whole plant through Simulator to check wiring and shared signals.
 */
#include "kinds/funnel.hpp"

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

constexpr const char* kName = "Funnel1";

// The funnel under test stays out of the map, as during its own step; "Catch" keeps every
// delivery and "Refuse" takes nothing.
struct Plant {
  NodeMap nodes;
  SignalMap io;
  Funnel funnel = Funnel::create(kName);

  Plant() {
    // from_type builds a default node of the named kind under the given name.
    nodes.emplace("Catch", NodeEnum::from_type("Conveyer3", "Catch"));
    nodes.emplace("Refuse", NodeEnum::from_type("Compressor", "Refuse"));
    funnel.sink = "Catch";
  }
  // Reads the conveyer's contents, where every accepted delivery of the funnel accumulates.
  const Contents& caught() { return nodes.at("Catch").get_if<Conveyer3>()->contents; }
  // Passes kName as the funnel's own name and a default dt of 0.1, which the expected amounts
  // below use.
  SignalWrites step(double dt = 0.1) { return funnel.tick(kName, nodes, 0.0, dt, io); }
};

// same_value fills where with the location of the first difference, so a failure names it.
void expect_json(const json& got, const json& want) {
  std::string where;
  EXPECT_TRUE(test::same_value(got, want, where)) << where << "\n got: " << got.dump();
}

// An entry with only _type logs no warning and leaves every field at its created default. Stock
// and sources stay empty until something delivers or a plant wires them.
TEST(FunnelEntry, DefaultsOfAnEntryWithOnlyItsKind) {
  LogCapture log;
  Funnel f = Funnel::create(kName);
  f.init_from_dict(kName, json::parse(R"({"_type": "Funnel"})"));
  EXPECT_TRUE(log.messages("warning").empty());
  expect_json(f.get_info_json()["d"], json::parse(R"({
    "open": 0.0, "pouring_speed": 200.0, "flush_speed": 1.0, "sig_open": null, "sig_close": null,
    "sig_flush": null, "sig_is_closed": null, "sigs_is_closed": [], "sink": "", "scale": null})"));
  EXPECT_TRUE(f.contents.empty());
  EXPECT_TRUE(f.sources.empty());
}

// Each refused value logs one warning naming the key and the reason. Its field keeps the created
// value, and sigs_is_closed keeps the pre-set {"OLD"} even when only one element is bad. Null is
// accepted for sink and scale without a warning. Key names are case-sensitive, and contents is not
// an entry key.
TEST(FunnelEntry, KeysDecodeByTypeAndWarnOtherwise) {
  struct Case {
    const char* entry;
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      {R"({"open": 1})", nullptr},
      {R"({"open": true})", "patch_from_json Funnel1: open invalid type: boolean `true`, expected f64"},
      {R"({"pouring_speed": "fast"})",
       "patch_from_json Funnel1: pouring_speed invalid type: string \"fast\", expected f64"},
      {R"({"sig_open": 5})", "patch_from_json Funnel1: sig_open invalid type: boolean `true`, expected a string"},
      {R"({"sigs_is_closed": "A"})",
       "patch_from_json Funnel1: sigs_is_closed invalid type: string \"A\", expected a sequence"},
      {R"({"sigs_is_closed": ["A", null]})",
       "patch_from_json Funnel1: sigs_is_closed invalid type: null, expected a string"},
      {R"({"sigs_is_closed": ["A", 3]})",
       "patch_from_json Funnel1: sigs_is_closed invalid type: integer `3`, expected a string"},
      {R"({"sink": null, "scale": null})", nullptr},
      {R"({"contents": {"Water": 1}})", "patch_from_json Funnel1: unknown key contents"},
      {R"({"Sink": "X"})", "patch_from_json Funnel1: unknown key Sink"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Funnel f = Funnel::create(kName);
    // Pre-set, so a refused list shows whether any part of it was applied.
    f.sigs_is_closed = {"OLD"};
    f.init_from_dict(kName, json::parse(c.entry));
    if (c.warning) {
      EXPECT_EQ(log.messages("warning"), std::vector<std::string>{c.warning}) << c.entry;
      EXPECT_EQ(log.lines().at(0).target, "morviksimulator_core::funnel");
      EXPECT_EQ(f.open, 0.0) << c.entry;
      EXPECT_EQ(f.pouring_speed, 200.0) << c.entry;
      EXPECT_FALSE(f.sig_open.has_value()) << c.entry;
      EXPECT_EQ(f.sigs_is_closed, TextList{"OLD"}) << "a refused list is refused whole: " << c.entry;
    } else {
      EXPECT_TRUE(log.messages("warning").empty()) << c.entry;
    }
  }
  // A clean entry applies every key; the integer 1 decodes as 1.0 for open.
  Funnel f = Funnel::create(kName);
  f.init_from_dict(kName, json::parse(R"({"open": 1, "sigs_is_closed": ["A", "B"], "sink": "S", "scale": "Sc"})"));
  EXPECT_EQ(f.open, 1.0);
  EXPECT_EQ(f.sigs_is_closed, (TextList{"A", "B"}));
  EXPECT_EQ(f.sink, "S");
  EXPECT_EQ(f.scale, "Sc");
}

// The gate jumps on the field `open`; the open input only acts on a closed gate.
TEST(FunnelTick, GateTable) {
  // The open input only acts on a gate at exactly 0, so 0.5 stays 0.5. The close input sets 0 from
  // any opening. Both on toggles: closed goes to 1.0 and open goes to 0.0. An info line is logged
  // only when the gate changes, and with no signals configured 0.3 stays untouched.
  struct Case {
    int o, c;  // -1: signal not configured
    double before, after;
    const char* message;
  };
  const Case cases[] = {
      {1, -1, 0.0, 1.0, "funnel: opening funnel"},
      {1, -1, 1.0, 1.0, nullptr},
      {1, -1, 0.5, 0.5, nullptr},
      {-1, 1, 1.0, 0.0, "funnel: closing funnel"},
      {-1, 1, 0.5, 0.0, "funnel: closing funnel"},
      {-1, 1, 0.0, 0.0, nullptr},
      {1, 1, 0.0, 1.0, "funnel: opening funnel"},
      {1, 1, 1.0, 0.0, "funnel: closing funnel"},
      {0, 0, 1.0, 1.0, nullptr},
      {0, 0, 0.0, 0.0, nullptr},
      {-1, -1, 0.3, 0.3, nullptr},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Plant p;
    p.funnel.open = c.before;
    // −1 leaves the signal unconfigured and also absent from io.
    if (c.o >= 0) {
      p.funnel.sig_open = "O";
      p.io["O"] = c.o;
    }
    if (c.c >= 0) {
      p.funnel.sig_close = "C";
      p.io["C"] = c.c;
    }
    p.step();
    EXPECT_EQ(p.funnel.open, c.after) << c.o << c.c << c.before;
    if (c.message) {
      EXPECT_EQ(log.messages("info"), std::vector<std::string>{c.message});
      EXPECT_EQ(log.lines().at(0).target, "morviksimulator_core::funnel");
    } else {
      EXPECT_TRUE(log.messages("info").empty()) << c.o << c.c << c.before;
    }
  }
}

// O held at 1 opens on the first step; later steps find the gate already open, so only one line is
// logged. With both held and the gate starting at 1.0, every step toggles it, giving 0, 1, 0 with
// a line each.
TEST(FunnelTick, OpenSignalLogsOnceAndBothSignalsAlternate) {
  LogCapture log;
  Plant p;
  p.funnel.sig_open = "O";
  p.funnel.sig_close = "C";
  p.io = {{"O", 1}};
  for (int i = 0; i < 3; ++i) p.step();
  EXPECT_EQ(log.messages("info"), std::vector<std::string>{"funnel: opening funnel"});

  log.clear();
  p.io = {{"O", 1}, {"C", 1}};
  std::vector<double> seen;
  for (int i = 0; i < 3; ++i) {
    p.step();
    seen.push_back(p.funnel.open);
  }
  EXPECT_EQ(seen, (std::vector<double>{0.0, 1.0, 0.0}));
  EXPECT_EQ(log.messages("info"),
            (std::vector<std::string>{"funnel: closing funnel", "funnel: opening funnel", "funnel: closing funnel"}));
}

// The offered amount is pouring_speed × effective opening × dt, so 200 × 1.0 × 0.1 = 20, or 10
// with slot 0.5. The effective opening is the slot when set and the field otherwise. "None" leaves
// the slot empty, so the field's 1.0 pours 20, while "0" shuts the pour. IS_CLOSED follows the
// effective opening, not the field.
TEST(FunnelTick, PourByEffectiveOpening) {
  struct Case {
    double field;
    const char* slot;  // nullptr: empty
    double offered;
    std::int64_t closed;
  };
  // Aggregate 50, pouring_speed 200, dt 0.1.
  const Case cases[] = {
      {1.0, nullptr, 20.0, 0}, {0.0, nullptr, 0.0, 1},
      {0.0, "0.5", 10.0, 0},  // the slot pours and opens the outputs while the field is closed
      {1.0, "0", 0.0, 1},      {1.0, "None", 20.0, 0},
  };
  for (const auto& c : cases) {
    Plant p;
    p.funnel.sig_open = "O";  // stores; its input stays off
    p.funnel.sig_is_closed = "IS_CLOSED";
    p.funnel.open = c.field;
    if (c.slot) p.funnel.set_override("open", Value::parse_str(c.slot));
    // Stored rather than passed on, because sig_open is configured.
    p.funnel.add_contents(p.nodes, Contents{{M::Aggregate, 50.0}});
    const auto w = p.step();
    EXPECT_DOUBLE_EQ(p.caught().get(M::Aggregate), c.offered) << c.field << (c.slot ? c.slot : "-");
    EXPECT_DOUBLE_EQ(p.funnel.contents.get(M::Aggregate), 50.0 - c.offered);
    EXPECT_EQ(w.at("IS_CLOSED"), c.closed);
    EXPECT_EQ(p.funnel.open, c.field) << "the slot never moves the gate";
  }
}

// 20 of a 40 stock is half, so each material halves: 15 aggregate and 5 water. The refusing sink
// takes nothing, so all 20 offered in the second step stay in stock.
TEST(FunnelTick, PourTakesMaterialsInProportionAndKeepsWhatTheSinkRefuses) {
  Plant p;
  p.funnel.sig_open = "O";
  p.funnel.open = 1.0;
  p.funnel.add_contents(p.nodes, Contents{{M::Aggregate, 30.0}, {M::Water, 10.0}});
  p.step(0.1);  // 20 of 40
  EXPECT_DOUBLE_EQ(p.caught().get(M::Aggregate), 15.0);
  EXPECT_DOUBLE_EQ(p.caught().get(M::Water), 5.0);
  p.funnel.sink = "Refuse";
  p.step(0.1);
  EXPECT_DOUBLE_EQ(p.funnel.contents.total(), 20.0);
}

// Each step hands its share to the sink even when the share is empty, so a blank sink panics even
// with nothing to pour.
TEST(FunnelTick, AnEmptyPourIsStillDelivered) {
  Plant p;
  p.funnel.sig_open = "O";
  p.step();
  EXPECT_TRUE(p.caught().empty());  // nothing to deliver: the share is empty
  p.funnel.sink = "";
  LogCapture log;
  // The step must panic with a message containing this text.
  test::expect_panic([&] { p.step(); }, "add_contents_to: node not found: ");
}

// sig_is_closed and every name in sigs_is_closed receive the same flag: 1 at opening 0, then 0
// once open is 1.0. The write count shows which names were included.
TEST(FunnelTick, ClosedOutputsShareOneValue) {
  for (const bool with_main : {true, false}) {
    Plant p;
    if (with_main) p.funnel.sig_is_closed = "MAIN";
    p.funnel.sigs_is_closed = {"A", "B"};
    auto w = p.step();
    EXPECT_EQ(w.size(), with_main ? 3u : 2u);
    for (const auto& [sig, v] : w) EXPECT_EQ(v, 1) << sig;
    p.funnel.open = 1.0;
    w = p.step();
    for (const auto& [sig, v] : w) EXPECT_EQ(v, 0) << sig;
  }
  // A name in both places gets the same value anyway.
  Plant p;
  p.funnel.sig_is_closed = "A";
  p.funnel.sigs_is_closed = {"A"};
  // A name listed in both places yields a single entry in the writes.
  EXPECT_EQ(p.step(), (SignalWrites{{"A", 1}}));
}

// Flush adds water at flush_speed × dt, 1.0 × 0.5 = 0.5. With an open signal configured the water
// is stored. Once open, the pour capacity 200 × 0.5 = 100 exceeds the stock, so all 0.5 leaves.
// Without an open signal, 2.0 × 0.5 = 1.0 goes straight to the sink, and what the refusing sink
// rejects is dropped, not stored.
TEST(FunnelTick, FlushWaterIsStoredOrHandedOn) {
  // With an open signal: kept, then poured like any other material.
  Plant p;
  p.funnel.sig_open = "O";
  p.funnel.sig_flush = "F";
  p.io["F"] = 1;
  p.step(0.5);
  EXPECT_DOUBLE_EQ(p.funnel.contents.get(M::Water), 0.5);
  EXPECT_EQ(p.caught().get(M::Water), 0.0);  // the closed gate pours a share of nothing
  p.io["F"] = 0;
  // F goes off, so no new flush water is added while the gate opens.
  p.io["O"] = 1;
  p.step(0.5);
  EXPECT_DOUBLE_EQ(p.caught().get(M::Water), 0.5);
  EXPECT_DOUBLE_EQ(p.funnel.contents.total(), 0.0);

  // Without one: straight to the sink, and what the sink refuses is dropped.
  Plant q;
  q.funnel.sig_flush = "F";
  q.funnel.flush_speed = 2.0;
  q.io["F"] = 1;
  q.step(0.5);
  EXPECT_DOUBLE_EQ(q.caught().get(M::Water), 1.0);
  EXPECT_TRUE(q.funnel.contents.empty());
  q.funnel.sink = "Refuse";
  q.step(0.5);
  EXPECT_TRUE(q.funnel.contents.empty());
}

// Without sig_open, add_contents forwards to the sink and returns the sink's answer: the whole
// delivery from Catch, empty from Refuse. The funnel keeps nothing. With sig_open configured it
// stores the delivery and returns it whole.
TEST(FunnelIntake, StoresWithAnOpenSignalElsePassesOn) {
  const Contents delivery{{M::Cement, 4.0}};
  Plant p;
  EXPECT_EQ(p.funnel.add_contents(p.nodes, delivery), delivery);
  EXPECT_TRUE(p.funnel.contents.empty());
  EXPECT_EQ(p.caught(), delivery);
  p.funnel.sink = "Refuse";
  EXPECT_EQ(p.funnel.add_contents(p.nodes, delivery), Contents{});  // the sink's answer

  p.funnel.sig_open = "O";
  p.funnel.sig_close = "C";
  EXPECT_EQ(p.funnel.add_contents(p.nodes, delivery), delivery);
  EXPECT_EQ(p.funnel.get_amount(), 4.0);
}

// Only "open", in exactly that case, is an override key; other names warn under the funnel target
// and leave the slot alone. Text that is not a number empties the slot even after 0.25 was set.
TEST(FunnelOverride, OnlyOpenIsSettable) {
  LogCapture log;
  Funnel f = Funnel::create(kName);
  f.set_override("open", Value::parse_str("0.25"));
  EXPECT_EQ(f.get_open(), 0.25);
  f.set_override("Open", Value::parse_str("1"));
  f.set_override("pouring_speed", Value::parse_str("1"));
  EXPECT_EQ(f.get_open(), 0.25);
  EXPECT_EQ(log.messages("warning"),
            (std::vector<std::string>{"unknown override key: Open", "unknown override key: pouring_speed"}));
  for (const auto& l : log.lines()) EXPECT_EQ(l.target, "morviksimulator_core::funnel");
  f.set_override("open", Value::parse_str("abc"));
  EXPECT_FALSE(f.overrides.open.has_value());
}

// Info keys come in the order d, amount, contents, and an empty funnel reports amount as negative
// zero. The amount is the stock total, 12.5 + 0.5 = 13.0. The open slot shows only in the
// overrides; d keeps the field's 0.0. An infinite total is reported as null.
TEST(FunnelReport, InfoAndOverridesJson) {
  Funnel f = Funnel::create(kName);
  const json info = f.get_info_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"d", "amount", "contents"}));
  EXPECT_TRUE(std::signbit(info["amount"].get<double>()));
  expect_json(info["contents"], json::object());
  expect_json(f.get_overrides_json(), json::parse(R"({"open": null})"));

  f.sig_open = "KELDU_DO_030";
  f.sigs_is_closed = {"KELDU_DI_030", "KELDU_DI_031"};
  f.contents = Contents{{M::Aggregate, 12.5}, {M::Water, 0.5}};
  f.set_override("open", Value::parse_str("0.5"));
  expect_json(f.get_info_json(), json::parse(R"({
    "d": {"open": 0.0, "pouring_speed": 200.0, "flush_speed": 1.0, "sig_open": "KELDU_DO_030", "sig_close": null,
          "sig_flush": null, "sig_is_closed": null, "sigs_is_closed": ["KELDU_DI_030", "KELDU_DI_031"],
          "sink": "", "scale": null},
    "amount": 13.0,
    "contents": {"Aggregate": 12.5, "Water": 0.5}})"));
  expect_json(f.get_overrides_json(), json::parse(R"({"open": 0.5})"));
  f.contents = Contents{{M::Water, INFINITY}};
  EXPECT_TRUE(f.get_info_json()["amount"].is_null());
}

// Loading wires sources from sinks and scales: the bin's sink puts it in the funnel's sources, and
// the funnel's scale key puts the funnel in the scale's sources. KELDU_DI_002 is written by both
// the funnel and Closed1.
TEST(FunnelPlant, LoadsWiresSourcesAndPoursOnItsSignal) {
  Simulator sim;
  sim.load_structure_json(json::parse(R"({
    "AggregateBin1": {"_type": "Bin", "sig_open": "KELDU_DO_001", "sink": "Funnel1"},
    "Funnel1": {"_type": "Funnel", "sig_open": "KELDU_DO_002", "sig_close": "KELDU_DO_003",
                "sig_is_closed": "KELDU_DI_002", "sigs_is_closed": ["KELDU_DI_003"], "sink": "Mixer",
                "scale": "FunnelScale"},
    "FunnelScale": {"_type": "Scale", "sig": "KELDU_AI_01", "range": 100},
    "Mixer": {"_type": "Conveyer3"},
    "Closed1": {"_type": "Reservoir", "sig_is_closed": "KELDU_DI_002", "sink": "Mixer"},
    "Closed2": {"_type": "Reservoir", "sig_is_closed": "KELDU_DI_003", "sink": "Mixer"}})"));
  const auto& funnel = *sim.nodes.at("Funnel1").get_if<Funnel>();
  EXPECT_EQ(funnel.sources, std::vector<std::string>{"AggregateBin1"});
  EXPECT_EQ(sim.nodes.at("FunnelScale").get_if<Scale>()->sources, std::vector<std::string>{"Funnel1"});
  // Only `sig_is_closed` counts towards the shared signals, not the list.
  EXPECT_TRUE(sim.shared_signals.contains("KELDU_DI_002"));
  EXPECT_FALSE(sim.shared_signals.contains("KELDU_DI_003"));

  // mem_init runs once after loading and before the first tick.
  sim.mem_init();
  // With sig_open configured the delivery is stored, so the closed funnel keeps all 50 and writes
  // 1 to its closed flag.
  add_contents_to(sim.nodes, "Funnel1", Contents{{M::Aggregate, 50.0}});
  sim.tick(0.1, 0.1);
  EXPECT_EQ(sim.nodes.at("Funnel1").get_amount(), 50.0);
  EXPECT_EQ(sim.signals.at("KELDU_DI_002"), 1);
  sim.signals["KELDU_DO_002"] = 1;
  // Setting DO_002 opens the gate, which then pours 200 × 1.0 × 0.1 = 20 into Mixer.
  sim.tick(0.2, 0.1);
  EXPECT_DOUBLE_EQ(sim.nodes.at("Mixer").get_amount(), 20.0);
  // The open funnel writes 0 to both; the shared one stays 0, the other takes the later writer's 1.
  EXPECT_EQ(sim.signals.at("KELDU_DI_002"), 0);
  EXPECT_EQ(sim.signals.at("KELDU_DI_003"), 1);
}

}  // namespace
}  // namespace msim
