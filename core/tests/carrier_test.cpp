/*
 * Checks the Carrier node kind, which serves both the Conveyer and Screw types: defaults and
 * reports, decoding of structure entries, override slots, run control from start and stop signals,
 * speed and flap computation, output signals, and transport of material in timed portions. Unit
 * tests drive a Belt fixture, whose carrier is stepped outside the node map and delivers into a
 * Conveyer3 named Catch; a few tests load plants into a Simulator. Worked timings use dt 0.125 s,
 * which is exact in binary, so positions and clocks compare equal without tolerance.
 */
#include "kinds/carrier.hpp"

#include "json_compare.hpp"
#include "kinds/node_enum.hpp"
#include "sim/simulator.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <vector>

namespace msim {
namespace {

using M = MaterialType;
using test::LogCapture;
using namespace std::chrono_literals;

::testing::AssertionResult json_same(const json& got, const json& want) {
  std::string where;
  // same_value fills where with the place of the first difference, which the failure message
  // prints.
  if (test::same_value(got, want, where)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << where << "\n got: " << got.dump() << "\nwant: " << want.dump();
}

// A conveyor stepped out of the node map, as during its own step; "Catch" keeps every delivery.
struct Belt {
  NodeMap nodes;
  SignalMap io;
  Carrier c;
  std::string name;

  explicit Belt(const std::string& node_name = "Belt1") : c(Carrier::create(node_name)), name(node_name) {
    // A Conveyer3 keeps what it receives; caught() and caught_contents() read it back.
    nodes.emplace("Catch", NodeEnum::from_type("Conveyer3", "Catch"));
    c.sink = "Catch";
  }
  double caught() const { return nodes.at("Catch").get_amount(); }
  const Contents& caught_contents() const { return nodes.at("Catch").get_if<Conveyer3>()->contents; }
  SignalWrites step(double dt = 0.125) { return c.tick(name, nodes, 0.0, dt, io); }
  // Makes a (stopped) screw named `screw_name` the sink; the screw delivers into "Catch".
  void feed_screw(const std::string& screw_name) {
    // A fresh carrier is stopped, so the screw refuses deliveries until its run state or
    // is_running slot lets material in.
    Carrier screw = Carrier::create(screw_name);
    screw.sink = "Catch";
    nodes.emplace(screw_name, NodeEnum(std::move(screw), "Screw"));
    c.sink = screw_name;
  }
  // Looked up afresh each time: deliveries take nodes out of the map and put them back.
  Carrier& carrier(const std::string& node_name) { return *nodes.at(node_name).get_if<Carrier>(); }
};

// Runs f on a thread of its own; a call that does not come back within the limit ends the test
// program at once (it would otherwise spin for ever).
void returns_within(const std::function<void()>& f, std::chrono::seconds limit = 10s) {
  // The future of std::async blocks in its destructor until f finishes, so a hung call cannot be
  // abandoned; _Exit ends the process without running that destructor.
  auto done = std::async(std::launch::async, f);
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "the call did not return within %lld s\n", static_cast<long long>(limit.count()));
    std::_Exit(1);
  }
  done.get();
}

std::vector<std::string> info_messages(const LogCapture& log) { return log.messages("info"); }

// ---------------------------------------------------------------- record and configuration

const char* const kDefaultD = R"({
  "name": "N", "sig_start": null, "sig_stop": null, "sig_speed": null, "sig_slow": null, "sig_fast": null,
  "sig_output_flap": null, "sig_output_flap2": null, "sig_is_running": null, "sig_is_not_running": null,
  "sig_rotation_ok": null, "sig_rotation_not_ok": null, "sig_speed_in": null, "sig_output_flap_is_open": null,
  "sig_output_flap2_is_open": null, "sig_is_empty": null, "sig_is_granted": null, "sig_fuse_malfunction": null,
  "sig_fuse_ok": null, "sig_fuse_or_thermal_protection_malfunction": null,
  "sig_frequency_changer_malfunction": null, "sig_safety_rope_ok": null, "sig_safety_rope_not_ok": null,
  "sig_off_track": null, "is_running": false, "is_empty": true, "speed": 0.0, "speed_min": 0.01,
  "rotation_ok": false, "output_flap": 0.0, "output_flap2": 0.0, "output_flap_close_speed": 1.0,
  "output_flap_open_speed": 1.0, "sig_requirement": null, "is_granted": false, "length_sec": 0.0,
  "scale": null, "sink": "", "sources": [], "amount": 0.0, "t_falloff": 0.0
})";

// Every override slot in report order, all empty; EverySlotIsSettableAndUnknownKeysWarn also uses
// it as the list of slot keys.
const char* const kEmptySlots = R"({
  "is_running": null, "is_empty": null, "speed": null, "speed_min": null, "rotation_ok": null,
  "output_flap": null, "output_flap2": null, "output_flap_close_speed": null, "output_flap_open_speed": null,
  "is_granted": null, "fuse_malfunction": null, "fuse_or_thermal_protection_malfunction": null,
  "frequency_changer_malfunction": null, "safety_rope_ok": null, "off_track": null, "amount": null,
  "capacity": null
})";

// Both types load without a warning and report alike, differing only in the node name inside d.
TEST(CarrierCreate, BothKindsLoadWithTheDefaultsAndReportAlike) {
  LogCapture log;
  Simulator sim;
  sim.load_structure_json(json::parse(R"({"N": {"_type": "Conveyer"}, "S": {"_type": "Screw"}})"));
  EXPECT_TRUE(log.messages("warning").empty());
  for (const char* node : {"N", "S"}) {
    json want_d = json::parse(kDefaultD);
    want_d["name"] = node;  // the node name
    json want = json::object();
    want["d"] = want_d;
    want["amount"] = 0.0;
    EXPECT_TRUE(json_same(sim.get_node_info_json(node), want)) << node;
    EXPECT_TRUE(json_same(sim.get_node_overrides_json(node), json::parse(kEmptySlots))) << node;
    EXPECT_TRUE(sim.nodes.at(node).get_if<Carrier>()->portions.empty());
  }
  EXPECT_EQ(sim.nodes.at("N").type_name(), "Conveyer");
  EXPECT_EQ(sim.nodes.at("S").type_name(), "Screw");
  // The sink is always offered, the empty text included; the scale only once given.
  EXPECT_EQ(sim.nodes.at("N").get_sink(), std::optional<std::string>(""));
  EXPECT_EQ(sim.nodes.at("N").get_scale(), std::nullopt);
}

TEST(CarrierEntry, KeysDecodeByTypeAndWarnOtherwise) {
  struct Case {
    const char* entry;
    std::vector<std::string> warnings;
    std::function<void(const Carrier&)> check;
  };
  const std::string w = "patch_from_json Belt1: ";
  // Rows: numbers decode to booleans as nonzero (2.5 and -1 true, 0.0 and -0.0 false); a
  // wrong-typed value warns and leaves the field unchanged; reals are stored as given, negative
  // and huge included; a null is skipped silently, even for an unknown key; name, amount and
  // t_falloff are accepted, but amount adds no portion.
  const Case cases[] = {
      {R"({"is_running": 1, "is_empty": 0, "rotation_ok": 2.5, "is_granted": -1})", {},
       [](const Carrier& c) {
         EXPECT_TRUE(c.is_running);
         EXPECT_FALSE(c.is_empty);
         EXPECT_TRUE(c.rotation_ok);
         EXPECT_TRUE(c.is_granted);
       }},
      {R"({"is_running": 0.0})", {}, [](const Carrier& c) { EXPECT_FALSE(c.is_running); }},
      {R"({"is_running": -0.0})", {}, [](const Carrier& c) { EXPECT_FALSE(c.is_running); }},
      {R"({"is_running": "yes"})", {w + "is_running invalid type: string \"yes\", expected a boolean"},
       [](const Carrier& c) { EXPECT_TRUE(c.is_running); }},  // unchanged
      {R"({"is_running": "true"})", {w + "is_running invalid type: string \"true\", expected a boolean"}, nullptr},
      {R"({"speed_min": 1})", {},
       [](const Carrier& c) {
         EXPECT_EQ(c.speed_min, 1.0);
       }},
      {R"({"speed_min": 100000000000000000000, "length_sec": 18446744073709551615})", {},
       [](const Carrier& c) {
         EXPECT_EQ(c.speed_min, 1e20);
         EXPECT_EQ(c.length_sec, 18446744073709551615.0);
       }},
      {R"({"length_sec": -3.5, "speed_min": 4})", {},  // stored as given
       [](const Carrier& c) {
         EXPECT_EQ(c.length_sec, -3.5);
         EXPECT_EQ(c.speed_min, 4.0);
       }},
      {R"({"length_sec": "5"})", {w + "length_sec invalid type: string \"5\", expected f64"},
       [](const Carrier& c) { EXPECT_EQ(c.length_sec, 0.0); }},
      {R"({"speed": true})", {w + "speed invalid type: boolean `true`, expected f64"}, nullptr},
      {R"({"sig_start": 7})", {w + "sig_start invalid type: boolean `true`, expected a string"},
       [](const Carrier& c) { EXPECT_FALSE(c.sig_start.has_value()); }},
      {R"({"sink": 0})", {w + "sink invalid type: boolean `false`, expected a string"},
       [](const Carrier& c) { EXPECT_EQ(c.sink, ""); }},
      {R"({"sources": ["A", 3]})", {w + "sources invalid type: integer `3`, expected a string"},
       [](const Carrier& c) { EXPECT_TRUE(c.sources.empty()); }},
      {R"({"sources": "A"})", {w + "sources invalid type: string \"A\", expected a sequence"}, nullptr},
      {R"({"sources": ["A", "B"], "sig_start": "", "scale": "S"})", {},
       [](const Carrier& c) {
         EXPECT_THAT(c.sources, ::testing::ElementsAre("A", "B"));
         EXPECT_EQ(c.sig_start, std::optional<std::string>(""));  // an empty name is a name
         EXPECT_EQ(c.scale, std::optional<std::string>("S"));
       }},
      {R"({"capacity": 100})", {w + "unknown key capacity"}, nullptr},
      {R"({"autostop_timeout": 30, "filling_delay": 2})", {w + "unknown key autostop_timeout", w + "unknown key filling_delay"},
       nullptr},
      {R"({"Sink": "X"})", {w + "unknown key Sink"}, [](const Carrier& c) { EXPECT_EQ(c.sink, ""); }},
      {R"({"capacity": null, "sink": null, "Nonsense": null, "is_running": null, "_type": "Screw"})", {},
       [](const Carrier& c) {
         EXPECT_TRUE(c.is_running);
         EXPECT_EQ(c.sink, "");
       }},
      {R"({"name": "Band", "bogus": 1})", {w + "unknown key bogus"},
       [](const Carrier& c) { EXPECT_EQ(c.name, "Band"); }},
      {R"({"amount": 12.5, "t_falloff": 3})", {},
       [](const Carrier& c) {
         EXPECT_EQ(c.amount, 12.5);
         EXPECT_EQ(c.t_falloff, 3.0);
         EXPECT_TRUE(c.portions.empty());  // no portion for a configured amount
       }},
  };
  for (const auto& tc : cases) {
    LogCapture log;
    Carrier c = Carrier::create("Belt1");
    c.is_running = true;  // shows whether a key changed it
    c.patch_from_json_dict("Belt1", json::parse(tc.entry));
    EXPECT_EQ(log.messages("warning"), tc.warnings) << tc.entry;
    // Every line of the capture, not only warnings, must carry the carrier target.
    for (const auto& l : log.lines()) EXPECT_EQ(l.target, "morviksimulator_core::carrier") << tc.entry;
    if (tc.check) {
      SCOPED_TRACE(tc.entry);
      tc.check(c);
    }
  }
}

TEST(CarrierEntry, SourcesKeepEntryNamesAndLoaderNamesTwice) {
  Simulator sim;
  sim.load_structure_json(json::parse(R"({
    "Feed": {"_type": "Conveyer3", "sink": "Belt"},
    "Belt": {"_type": "Conveyer", "sources": ["Feed"], "sink": "Out", "scale": "BeltScale"},
    "Weighed": {"_type": "Conveyer3", "scale": "Belt"},
    "BeltScale": {"_type": "Scale"},
    "Out": {"_type": "Final"}
  })"));
  // Sink sources first, then scale sources; nothing removes the duplicate.
  EXPECT_THAT(sim.nodes.at("Belt").get_if<Carrier>()->sources, ::testing::ElementsAre("Feed", "Feed", "Weighed"));
  // BeltScale lists Belt because Belt names it as its scale.
  EXPECT_THAT(sim.nodes.at("BeltScale").get_if<Scale>()->sources, ::testing::ElementsAre("Belt"));
}

// ---------------------------------------------------------------- overrides and reports

TEST(CarrierOverride, SlotsConvertTheValueByTheirType) {
  struct Case {
    const char* key;
    const char* value;
    json want;
  };
  // Real slots take numbers and booleans and empty on text or None; integer slots truncate toward
  // zero (-2.9 to -2), saturate (1e30 to the int64 maximum) and turn NaN into 0. Each row first
  // sets 7, so an emptied slot shows as null, and no conversion logs anything.
  const Case cases[] = {
      {"speed", "1", 1.0},
      {"speed", "True", 1.0},
      {"speed", "0.3", 0.3},
      {"speed", "None", nullptr},
      {"speed", "fast", nullptr},  // a text empties it
      {"is_running", "0.7", 0},
      {"is_running", "-2.9", -2},
      {"is_running", "1e30", std::numeric_limits<std::int64_t>::max()},
      {"is_running", "False", 0},
      {"is_running", "NaN", 0},
      {"capacity", "0", 0.0},
      {"safety_rope_ok", "5", 5},
      {"amount", "-1", -1.0},
  };
  for (const auto& tc : cases) {
    LogCapture log;
    Carrier c = Carrier::create("Belt1");
    c.set_override(tc.key, Value::parse_str("7"));  // shows that emptying works
    c.set_override(tc.key, Value::parse_str(tc.value));
    EXPECT_TRUE(json_same(c.get_overrides_json()[tc.key], tc.want)) << tc.key << " = " << tc.value;
    EXPECT_TRUE(log.lines().empty()) << tc.key << " = " << tc.value;
  }
}

TEST(CarrierOverride, EverySlotIsSettableAndUnknownKeysWarn) {
  Carrier c = Carrier::create("Belt1");
  const json empty = json::parse(kEmptySlots);
  // Setting each key of kEmptySlots fills every slot, so the list misses none.
  for (const auto& [key, v] : empty.items()) c.set_override(key, Value::parse_str("1"));
  const json all_set = c.get_overrides_json();
  for (const auto& [key, v] : all_set.items()) EXPECT_FALSE(v.is_null()) << key;

  LogCapture log;
  const json before = c.get_overrides_json();
  // Keys match exactly: a capital, a trailing space, or a field without a slot is unknown, warns
  // once and changes nothing.
  for (const char* key : {"Speed", "speed ", "length_sec", "portions"}) c.set_override(key, Value::parse_str("0.5"));
  EXPECT_EQ(log.messages("warning"),
            (std::vector<std::string>{"unknown override key: Speed", "unknown override key: speed ",
                                      "unknown override key: length_sec", "unknown override key: portions"}));
  for (const auto& l : log.lines()) EXPECT_EQ(l.target, "morviksimulator_core::carrier");
  EXPECT_TRUE(json_same(c.get_overrides_json(), before));
}

TEST(CarrierReport, AmountSlotShowsAtTopWhileDShowsTheField) {
  Belt p;
  p.c.sig_is_empty = "EMPTY";
  p.c.set_override("amount", Value::parse_str("5"));
  json info = p.c.get_info_json();
  EXPECT_TRUE(json_same(info["amount"], 5.0));
  EXPECT_TRUE(json_same(info["d"]["amount"], 0.0));
  // is_empty and its output follow the slot's 5, not the field's 0.
  EXPECT_EQ(p.step().at("EMPTY"), 0);
  EXPECT_FALSE(p.c.is_empty);
  EXPECT_EQ(NodeEnum(p.c, "Conveyer").get_amount(), 5.0);  // what a scale sees

  // Reals that are not finite show as null, in "d", in "amount" and among the slots.
  p.c.t_falloff = std::numeric_limits<double>::infinity();
  p.c.set_override("amount", Value::parse_str("NaN"));
  p.c.set_override("speed", Value::parse_str("inf"));
  // Dumped and parsed again, so the non-finite values go through serialization, which writes them
  // as null.
  info = json::parse(p.c.get_info_json().dump());
  EXPECT_TRUE(info["d"]["t_falloff"].is_null());
  EXPECT_TRUE(info["amount"].is_null());
  EXPECT_TRUE(json::parse(p.c.get_overrides_json().dump())["speed"].is_null());
}

// ---------------------------------------------------------------- run control

TEST(CarrierRunControl, StartAloneIsARunLevel) {
  LogCapture log;
  Belt p;
  p.c.sig_start = "START";
  p.c.sig_is_running = "RUN";
  EXPECT_EQ(p.step().at("RUN"), 0);  // absent reads 0: stays stopped, says nothing
  EXPECT_TRUE(info_messages(log).empty());
  p.io["START"] = 1;
  EXPECT_EQ(p.step().at("RUN"), 1);
  EXPECT_EQ(p.step().at("RUN"), 1);
  // A held start logs once, on the step where it first reads 1; the next step with START still 1
  // logs nothing.
  EXPECT_EQ(info_messages(log), std::vector<std::string>{"Belt1: got start signal"});
  p.io["START"] = 0;
  EXPECT_EQ(p.step().at("RUN"), 0);
  p.step();
  // The loss is logged once as well, although START stays 0 for two steps.
  EXPECT_EQ(info_messages(log), (std::vector<std::string>{"Belt1: got start signal", "Belt1: lost start signal"}));
  for (const auto& l : log.lines()) EXPECT_EQ(l.target, "morviksimulator_core::carrier");
}

TEST(CarrierRunControl, StartAndStopArePulsesAndStartWins) {
  LogCapture log;
  Belt p;
  p.c.name = "Shown";  // messages carry the node name
  p.c.sig_start = "START";
  p.c.sig_stop = "STOP";
  p.io["START"] = 1;
  p.step();
  p.io["START"] = 0;
  p.step();
  EXPECT_TRUE(p.c.is_running);  // keeps running after the pulse
  p.io["STOP"] = 1;
  p.step();
  p.io["STOP"] = 0;
  p.step();
  EXPECT_FALSE(p.c.is_running);
  EXPECT_EQ(info_messages(log), (std::vector<std::string>{"Belt1: got start signal", "Belt1: got stop signal"}));

  // Both held: stopped -> running -> stopped ..., a start while stopped never looks at the stop.
  log.clear();
  p.io = {{"START", 1}, {"STOP", 1}};
  std::vector<bool> states;
  for (int i = 0; i < 4; ++i) {
    p.step();
    states.push_back(p.c.is_running);
  }
  // Each step with both held toggles the run state, and each toggle logs one message.
  EXPECT_EQ(states, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(info_messages(log).size(), 4u);
}

TEST(CarrierRunControl, WithoutStartKeyTheEntryStateHoldsUntilAStop) {
  Belt p;
  p.c.patch_from_json_dict("Belt1", json::parse(R"({"is_running": true})"));
  for (int i = 0; i < 3; ++i) p.step();
  EXPECT_TRUE(p.c.is_running);
  // A stop pulse ends the run; with no start signal configured nothing restarts it.
  p.c.sig_stop = "STOP";
  p.io["STOP"] = 1;
  p.step();
  EXPECT_FALSE(p.c.is_running);
  p.io["STOP"] = 0;
  p.step();
  EXPECT_FALSE(p.c.is_running);  // nothing starts it again
}

TEST(CarrierRunControl, RunningSlotChangesOutputsAndClockButNotTheRunState) {
  Belt p;
  p.c.sig_start = "START";
  p.c.sig_is_running = "RUN";
  p.c.sig_is_not_running = "NOT_RUN";
  p.c.sig_rotation_ok = "ROT";
  p.c.sig_rotation_not_ok = "NOT_ROT";
  p.c.set_override("is_running", Value::parse_str("1"));
  // The slot drives the running outputs and the belt clock (0.5 after dt 0.5 at speed 1), while
  // the run state stays false and rotation follows the run state.
  auto w = p.step(0.5);
  EXPECT_FALSE(p.c.is_running);
  EXPECT_EQ(w.at("RUN"), 1);
  EXPECT_EQ(w.at("NOT_RUN"), 0);
  EXPECT_EQ(w.at("ROT"), 0);  // follows the run state, not the slot
  EXPECT_EQ(w.at("NOT_ROT"), 1);
  EXPECT_EQ(p.c.t_falloff, 0.5);
  p.c.set_override("is_running", Value::parse_str("None"));
  // With the slot emptied the carrier is stopped again, so the clock stays at 0.5.
  w = p.step(0.5);
  EXPECT_EQ(w.at("RUN"), 0);
  EXPECT_EQ(w.at("NOT_RUN"), 1);
  EXPECT_EQ(p.c.t_falloff, 0.5);
}

// ---------------------------------------------------------------- speed and flaps

TEST(CarrierSpeed, AnalogInputOrSlowAndFastInputs) {
  struct Case {
    bool speed_key, slow_key, fast_key;
    std::int64_t raw;
    int slow, fast;
    double want;
  };
  // With sig_speed, speed = speed_min + raw/4096*(1-speed_min), unclamped: 2048 gives
  // 0.01+0.5*0.99 = 0.505, 8192 gives 1.99, -4096 gives -0.98, and slow and fast are ignored.
  // Without it: slow and fast both configured give 1.0, 0.25 or 0.5; fast alone gives 1.0 or 0.5;
  // slow alone gives 0.5 when on, else 1.0; neither gives 1.0.
  const Case cases[] = {
      {true, false, false, 0, 0, 0, 0.01},     {true, false, false, 2048, 0, 0, 0.505},
      {true, false, false, 4096, 0, 0, 1.0},   {true, false, false, 8192, 0, 0, 1.99},  // not limited
      {true, false, false, -4096, 0, 0, -0.98}, {true, true, true, 0, 1, 1, 0.01},      // analog alone decides
      {false, true, true, 0, 1, 1, 1.0},       {false, true, true, 0, 1, 0, 0.25},
      {false, true, true, 0, 0, 0, 0.5},       {false, false, true, 0, 0, 1, 1.0},
      {false, false, true, 0, 1, 0, 0.5},      {false, true, false, 0, 1, 1, 0.5},
      {false, true, false, 0, 0, 1, 1.0},      {false, false, false, 0, 1, 1, 1.0},
  };
  for (const auto& tc : cases) {
    Belt p;
    if (tc.speed_key) p.c.sig_speed = "SPEED";
    if (tc.slow_key) p.c.sig_slow = "SLOW";
    if (tc.fast_key) p.c.sig_fast = "FAST";
    p.io = {{"SPEED", tc.raw}, {"SLOW", tc.slow}, {"FAST", tc.fast}};
    p.step();
    EXPECT_NEAR(p.c.speed, tc.want, 1e-12) << tc.speed_key << tc.slow_key << tc.fast_key << " raw " << tc.raw
                                            << " slow " << tc.slow << " fast " << tc.fast;
  }
  // The speed_min slot enters the formula.
  Belt p;
  p.c.sig_speed = "SPEED";
  // speed_min 0.5 with raw 0 gives 0.5 + 0 = 0.5.
  p.c.set_override("speed_min", Value::parse_str("0.5"));
  p.step();
  EXPECT_EQ(p.c.speed, 0.5);
}

TEST(CarrierSpeed, SpeedInputShowsTheSpeedWhileRunning) {
  struct Case {
    bool running;
    const char* speed_slot;  // nullptr: empty
    std::int64_t want;
  };
  // The output is the effective speed times 8191 while running, else 0: 1.0 gives 8191, 0.3 gives
  // 2457.3 → 2457, -0.5 gives -4095.5 → -4096, and 1e300 and inf give the int64 maximum.
  for (const Case& tc : {Case{true, nullptr, 8191}, Case{false, nullptr, 0}, Case{false, "0.3", 0},
                         Case{true, "0.3", 2457}, Case{true, "-0.5", -4096}, Case{true, "1e300", INT64_MAX},
                         Case{true, "inf", INT64_MAX}, Case{false, "inf", 0}}) {
    Belt p;
    p.c.is_running = tc.running;
    p.c.sig_speed_in = "SPEED_IN";
    if (tc.speed_slot) p.c.set_override("speed", Value::parse_str(tc.speed_slot));
    const auto w = p.step();
    EXPECT_EQ(w.at("SPEED_IN"), tc.want) << tc.running << " " << (tc.speed_slot ? tc.speed_slot : "-");
    EXPECT_EQ(p.c.speed, 1.0);  // the field keeps the computed speed
  }
  // The belt clock moves by the effective speed.
  Belt p;
  p.c.is_running = true;
  p.c.set_override("speed", Value::parse_str("0.3"));
  p.step(2.0);
  // The clock moves by effective speed times dt: 0.3*2.0 = 0.6.
  EXPECT_DOUBLE_EQ(p.c.t_falloff, 0.6);
}

TEST(CarrierFlaps, MoveAtTheirSpeedsWithinZeroToOne) {
  Belt p;
  p.c.sig_output_flap = "FLAP";
  p.c.sig_output_flap_is_open = "FLAP_OPEN";
  p.c.sig_output_flap2_is_open = "FLAP2_OPEN";  // flap 2 has no command: it never moves
  p.c.output_flap2 = 0.5;
  p.io["FLAP"] = 1;
  // Opening at 1.0 per second from 0, in steps of 1/16 s: open once the position reaches 0.9.
  const double dt = 0.0625;
  int steps = 0;
  SignalWrites w;
  do {
    w = p.step(dt);
    ++steps;
  } while (w.at("FLAP_OPEN") == 0 && steps < 100);
  EXPECT_EQ(steps, 15);  // 0.875 after 14 steps, 0.9375 after 15
  for (int i = 0; i < 50; ++i) p.step(dt);
  EXPECT_EQ(p.c.output_flap, 1.0);
  // Without a command flap 2 keeps 0.5 and, being below 0.9, reports closed.
  EXPECT_EQ(p.c.output_flap2, 0.5);
  EXPECT_EQ(p.step().at("FLAP2_OPEN"), 0);

  // Closing at 1.0 per second from 1: reported closed once below 0.9.
  p.io["FLAP"] = 0;
  EXPECT_EQ(p.step(dt).at("FLAP_OPEN"), 1);  // 0.9375
  EXPECT_EQ(p.step(dt).at("FLAP_OPEN"), 0);  // 0.875
  for (int i = 0; i < 50; ++i) p.step(dt);
  EXPECT_EQ(p.c.output_flap, 0.0);

  // Slots: both flaps use the speed slots; a position slot changes the report only.
  p.c.sig_output_flap2 = "FLAP2";
  p.io = {{"FLAP", 1}, {"FLAP2", 1}};
  p.c.output_flap2 = 0.0;
  p.c.set_override("output_flap_open_speed", Value::parse_str("4"));
  p.step(0.125);
  // Open speed slot 4 moves both flaps 4*0.125 = 0.5 in one step.
  EXPECT_EQ(p.c.output_flap, 0.5);
  EXPECT_EQ(p.c.output_flap2, 0.5);
  p.io = {{"FLAP", 0}, {"FLAP2", 0}};
  p.c.set_override("output_flap_close_speed", Value::parse_str("2"));
  p.c.set_override("output_flap", Value::parse_str("1.0"));
  w = p.step(0.125);
  // Close speed slot 2 takes 2*0.125 = 0.25 from 0.5; the output_flap slot of 1.0 makes flap 1
  // report open while its field is 0.25.
  EXPECT_EQ(p.c.output_flap, 0.25);
  EXPECT_EQ(p.c.output_flap2, 0.25);
  EXPECT_EQ(w.at("FLAP_OPEN"), 1);
  EXPECT_EQ(w.at("FLAP2_OPEN"), 0);
  p.c.set_override("output_flap", Value::parse_str("0.9"));
  EXPECT_EQ(p.step().at("FLAP_OPEN"), 1);  // 0.9 counts as open
  p.c.set_override("output_flap", Value::parse_str("0.8999"));
  EXPECT_EQ(p.step().at("FLAP_OPEN"), 0);
}

// ---------------------------------------------------------------- outputs

TEST(CarrierOutputs, FaultSlotsDriveTheirSignals) {
  struct Case {
    const char* slot;
    const char* value;  // nullptr: empty
    std::vector<std::pair<const char*, std::int64_t>> want;
  };
  // fuse_malfunction is written as 0 or 1 (5 gives 1), the other slots as given (3, -2, 5); each
  // paired ok or not-ok output is 1 only when its slot is 0. Without slots: no faults, fuse ok,
  // rope ok.
  const Case cases[] = {
      {nullptr, nullptr,
       {{"FUSE", 0}, {"FUSE_OK", 1}, {"THERMAL", 0}, {"FC", 0}, {"ROPE", 1}, {"ROPE_NOT", 0}, {"TRACK", 0}}},
      {"fuse_malfunction", "5", {{"FUSE", 1}, {"FUSE_OK", 0}}},
      {"fuse_malfunction", "0", {{"FUSE", 0}, {"FUSE_OK", 1}}},
      {"fuse_or_thermal_protection_malfunction", "3", {{"THERMAL", 3}}},
      {"frequency_changer_malfunction", "-2", {{"FC", -2}}},
      {"safety_rope_ok", "0", {{"ROPE", 0}, {"ROPE_NOT", 1}}},
      {"safety_rope_ok", "5", {{"ROPE", 5}, {"ROPE_NOT", 0}}},
      {"off_track", "1", {{"TRACK", 1}}},
  };
  for (const auto& tc : cases) {
    Belt p;
    p.c.sig_fuse_malfunction = "FUSE";
    p.c.sig_fuse_ok = "FUSE_OK";
    p.c.sig_fuse_or_thermal_protection_malfunction = "THERMAL";
    p.c.sig_frequency_changer_malfunction = "FC";
    p.c.sig_safety_rope_ok = "ROPE";
    p.c.sig_safety_rope_not_ok = "ROPE_NOT";
    p.c.sig_off_track = "TRACK";
    if (tc.slot) p.c.set_override(tc.slot, Value::parse_str(tc.value));
    const auto w = p.step();
    for (const auto& [sig, v] : tc.want) EXPECT_EQ(w.at(sig), v) << (tc.slot ? tc.slot : "-") << " " << sig;
  }
}

TEST(CarrierOutputs, OnlyConfiguredSignalsAreWrittenAndTheLaterKeyWins) {
  Belt p;
  // With no signal names configured, the step writes nothing.
  EXPECT_TRUE(p.step().empty());
  p.c.sig_is_running = "SAME";   // writes 0: stopped
  p.c.sig_is_empty = "SAME";     // later in the table: writes 1
  p.c.sig_is_granted = "GRANT";
  const auto w = p.step();
  EXPECT_EQ(w.at("SAME"), 1);
  // Two writes: SAME once, holding the later value, and GRANT.
  EXPECT_EQ(w.size(), 2u);
}

TEST(CarrierOutputs, GrantFollowsItsInputOnlyWhileConfigured) {
  Belt p;
  p.c.patch_from_json_dict("Belt1", json::parse(R"({"is_granted": true, "is_empty": false})"));
  p.c.sig_is_granted = "GRANT";
  p.c.sig_is_empty = "EMPTY";
  auto w = p.step();
  EXPECT_EQ(w.at("GRANT"), 1);  // keeps the entry's value
  EXPECT_EQ(w.at("EMPTY"), 1);  // recomputed from the amount in the first step
  EXPECT_TRUE(p.c.is_empty);
  p.c.sig_requirement = "REQ";  // absent: reads 0
  // Once a requirement is configured the grant follows it: an unwritten one reads 0, and 3 reads
  // as granted.
  EXPECT_EQ(p.step().at("GRANT"), 0);
  EXPECT_FALSE(p.c.is_granted);
  p.io["REQ"] = 3;
  EXPECT_EQ(p.step().at("GRANT"), 1);
  p.c.set_override("is_granted", Value::parse_str("0"));
  EXPECT_EQ(p.step().at("GRANT"), 0);
  // The slot changes the output only; the field keeps the requirement's answer.
  EXPECT_TRUE(p.c.is_granted);
  p.c.set_override("is_empty", Value::parse_str("0"));
  EXPECT_EQ(p.step().at("EMPTY"), 0);
}

// ---------------------------------------------------------------- belt transport

TEST(CarrierBelt, MaterialArrivesAfterTheBeltLengthOverTheSpeed) {
  struct Case {
    const char* entry;
    int steps;  // of 0.125 s until the material falls off
  };
  // At speed 1 a length of 10 s takes 10/0.125 = 80 steps; with fast configured but unwritten the
  // speed is 0.5 (see the speed table), so 160.
  for (const Case& tc : {Case{R"({"is_running": true, "length_sec": 10})", 80},
                         Case{R"({"is_running": true, "length_sec": 10, "sig_fast": "FAST"})", 160}}) {
    Belt p;
    p.c.patch_from_json_dict("Belt1", json::parse(tc.entry));
    const Contents load{{M::Aggregate, 120.0}, {M::Water, 7.5}};
    // add_contents returns what it kept, here the whole offer.
    EXPECT_EQ(p.c.add_contents(load), load);
    EXPECT_EQ(p.c.portions.size(), 1u);
    // A portion is due when the belt clock reaches its time: clock 0 plus length 10.
    EXPECT_EQ(p.c.portions.front().t, 10.0);
    for (int i = 1; i < tc.steps; ++i) p.step();
    EXPECT_EQ(p.caught(), 0.0) << tc.entry;
    EXPECT_EQ(p.c.amount, 127.5);
    p.step();
    EXPECT_EQ(p.caught_contents(), load) << tc.entry;  // whole and in one piece
    EXPECT_TRUE(p.c.portions.empty());
    EXPECT_EQ(p.c.amount, 0.0);
  }
}

TEST(CarrierBelt, StoppedBeltKeepsItsLoadAndZeroLengthDeliversAtTheNextStep) {
  Belt stopped;
  stopped.c.length_sec = 10;
  stopped.c.add_contents(Contents{{M::Cement, 5.0}});
  for (int i = 0; i < 400; ++i) stopped.step();
  EXPECT_EQ(stopped.caught(), 0.0);
  // A stopped belt's clock stays at 0, so the portion due at 10 never falls off.
  EXPECT_EQ(stopped.c.t_falloff, 0.0);

  Belt zero;  // default length 0, stopped: due at once
  zero.c.add_contents(Contents{{M::Cement, 5.0}});
  zero.step();
  EXPECT_EQ(zero.caught(), 5.0);
}

TEST(CarrierBelt, IntakesAtOneClockReadingShareAPortion) {
  Belt p;
  p.c.length_sec = 2.0;
  p.c.add_contents(Contents{{M::Aggregate, 10.0}});
  // Both intakes happen at clock 0 and merge into one portion.
  p.c.add_contents(Contents{{M::Cement, 4.0}});
  ASSERT_EQ(p.c.portions.size(), 1u);
  EXPECT_EQ(p.c.portions.front().contents, (Contents{{M::Aggregate, 10.0}, {M::Cement, 4.0}}));
  p.c.is_running = true;
  p.step(0.5);
  p.c.add_contents(Contents{{M::Aggregate, 1.0}});
  ASSERT_EQ(p.c.portions.size(), 2u);
  // One running step of 0.5 moves the clock to 0.5; plus length 2.0 gives 2.5.
  EXPECT_EQ(p.c.portions[1].t, 2.5);
  EXPECT_EQ(p.c.amount, 15.0);
}

TEST(CarrierBelt, EmptyDeliveryMakesAPortionOfNothingThatLeavesAtItsFirstOffer) {
  Belt p;
  p.c.amount = 2.0;  // from the entry
  // An empty delivery still adds a portion; when it falls off it takes nothing away, so the
  // entry's 2.0 stays.
  EXPECT_EQ(p.c.add_contents(Contents{}), Contents{});
  EXPECT_EQ(p.c.portions.size(), 1u);
  p.step();
  EXPECT_TRUE(p.c.portions.empty());
  EXPECT_EQ(p.c.amount, 2.0);
}

TEST(CarrierBelt, CapacitySlotCapsAnIntakeAt999) {
  struct Case {
    const char* capacity;  // nullptr: empty slot
    double offered_total;
    double kept_total;
  };
  // Whatever value the capacity slot has, 0, 100 or 5000, an intake above 999 is cut to 999, split
  // in the offer's proportions; an empty slot takes the whole 1500.
  for (const Case& tc : {Case{"0", 1500.0, 999.0}, Case{"100", 1500.0, 999.0}, Case{"5000", 1500.0, 999.0},
                         Case{"0", 800.0, 800.0}, Case{"0", 999.0, 999.0}, Case{nullptr, 1500.0, 1500.0}}) {
    Carrier c = Carrier::create("Belt1");
    if (tc.capacity) c.set_override("capacity", Value::parse_str(tc.capacity));
    // Quarters keep the sums exact.
    const Contents offered{{M::Aggregate, tc.offered_total * 0.75}, {M::Water, tc.offered_total * 0.25}};
    const Contents kept = c.add_contents(offered);
    SCOPED_TRACE(std::string(tc.capacity ? tc.capacity : "-") + " " + std::to_string(tc.offered_total));
    if (tc.kept_total == tc.offered_total) {
      EXPECT_EQ(kept, offered);
    } else {
      EXPECT_DOUBLE_EQ(kept.total(), tc.kept_total);
      EXPECT_DOUBLE_EQ(kept.get(M::Aggregate), tc.kept_total * 0.75);
    }
    EXPECT_EQ(c.amount, tc.kept_total);
    EXPECT_EQ(c.portions.front().contents, kept);
  }
}

TEST(CarrierBelt, CappedReceiverTakesADuePortionInTwoOffersWithinOneStep) {
  Belt p;
  Carrier next = Carrier::create("Next");
  next.sink = "Catch";
  next.length_sec = 5.0;
  next.set_override("capacity", Value::parse_str("1"));
  p.nodes.emplace("Next", NodeEnum(std::move(next), "Conveyer"));
  p.c.sink = "Next";
  // Next's capacity slot cuts each intake to 999; the belt offers the remaining 501 in the same
  // step, and both arrive at one clock reading, so they share a portion.
  p.c.add_contents(Contents{{M::Aggregate, 1500.0}});
  p.step();
  EXPECT_TRUE(p.c.portions.empty());
  EXPECT_EQ(p.c.amount, 0.0);
  const Carrier& got = *p.nodes.at("Next").get_if<Carrier>();
  ASSERT_EQ(got.portions.size(), 1u);  // 999 and then 501, into one portion
  EXPECT_DOUBLE_EQ(got.portions.front().contents.get(M::Aggregate), 1500.0);
  EXPECT_DOUBLE_EQ(got.amount, 1500.0);
}

TEST(CarrierScrew, StoppedScrewTakesNothingAndItsRunningSlotLetsMaterialIn) {
  NodeMap nodes;
  nodes.emplace("Screw1", NodeEnum::from_type("Screw", "Screw1"));
  nodes.emplace("Belt2", NodeEnum::from_type("Conveyer", "Belt2"));
  const Contents load{{M::Cement, 30.0}};
  EXPECT_EQ(add_contents_to(nodes, "Belt2", load), load);  // a belt takes material while stopped
  // The stopped screw takes nothing and gets no portion, while the stopped belt takes the load.
  EXPECT_EQ(add_contents_to(nodes, "Screw1", load), Contents{});
  const auto screw = [&]() -> Carrier& { return *nodes.at("Screw1").get_if<Carrier>(); };
  EXPECT_TRUE(screw().portions.empty());
  EXPECT_EQ(screw().amount, 0.0);

  screw().set_override("is_running", Value::parse_str("1"));
  EXPECT_EQ(add_contents_to(nodes, "Screw1", load), load);
  EXPECT_EQ(screw().amount, 30.0);
  screw().set_override("is_running", Value::parse_str("0"));
  screw().is_running = true;  // the slot wins over the run state
  EXPECT_EQ(add_contents_to(nodes, "Screw1", load), Contents{});
  screw().set_override("is_running", Value::parse_str("None"));
  // With the slot emptied, the run state set above lets the load in: 30 + 30 = 60.
  EXPECT_EQ(add_contents_to(nodes, "Screw1", load), load);
  EXPECT_EQ(screw().amount, 60.0);
}

// A due portion that the sink does not take waits on the belt; the step returns.
TEST(CarrierBelt, SinkThatTakesNothingEndsTheDeliveryForTheStep) {
  Belt p;
  p.feed_screw("Screw1");
  const auto screw = [&]() -> Carrier& { return p.carrier("Screw1"); };
  const Contents load{{M::Cement, 40.0}, {M::Water, 1.0}};
  p.c.add_contents(load);
  p.c.add_contents(Contents{});  // joins the same portion
  p.c.is_running = true;
  returns_within([&] { p.step(); });
  p.c.add_contents(Contents{{M::Cement, 2.0}});  // a second portion behind it
  // With two portions queued behind a refused one, each step must still return; returns_within
  // ends the program if it does not.
  for (int i = 0; i < 3; ++i) returns_within([&] { p.step(); });
  ASSERT_EQ(p.c.portions.size(), 2u);  // belt unchanged
  EXPECT_EQ(p.c.portions.front().contents, load);
  EXPECT_EQ(p.c.amount, 43.0);
  EXPECT_TRUE(screw().portions.empty());

  screw().is_running = true;  // the screw runs again: the belt moves on
  p.step();
  EXPECT_TRUE(p.c.portions.empty());
  EXPECT_EQ(p.c.amount, 0.0);
  EXPECT_DOUBLE_EQ(screw().amount, 43.0);
}

TEST(CarrierBelt, SinksThatKeepNoMaterialDoNotHoldTheStep) {
  // A scale keeps no material, and a pass-through reservoir hands on to one.
  for (const char* sink : {"Weigher", "PassOn"}) {
    Belt p;
    p.nodes.emplace("Weigher", NodeEnum::from_type("Scale", "Weigher"));
    Reservoir pass = Reservoir::create("PassOn");
    pass.sink = "Weigher";
    p.nodes.emplace("PassOn", NodeEnum(std::move(pass), "Reservoir"));
    p.c.sink = sink;
    p.c.add_contents(Contents{{M::Aggregate, 3.0}});
    returns_within([&] { p.step(); });
    // The portion stays on the belt and the step returns.
    EXPECT_EQ(p.c.portions.size(), 1u) << sink;
    EXPECT_EQ(p.c.amount, 3.0) << sink;
  }
}

// With more than one material the running total gathers rounding; the emptied belt is empty.
TEST(CarrierBelt, AmountReturnsToItsStartWhenTheLastPortionLeaves) {
  const std::pair<double, double> loads[] = {
      {1.272, 2.707}, {46.957, 1.906}, {10.83, 2.111}, {1.452, 1.108}, {21.894, 2.479}};
  // The plain running sum of these totals leaves a positive remainder.
  double naive = 0.0;
  for (const auto& [a, w] : loads) naive += Contents{{M::Aggregate, a}, {M::Water, w}}.total();
  for (const auto& [a, w] : loads) naive -= Contents{{M::Aggregate, a}, {M::Water, w}}.total();
  // Guards the premise: with these loads the plain sum does leave rounding behind.
  ASSERT_GT(naive, 0.0);

  for (const double start : {0.0, 5.0}) {
    Belt p;
    p.c.sig_is_empty = "EMPTY";
    p.c.amount = start;
    p.c.is_running = true;
    p.c.length_sec = 1.0;
    for (const auto& [a, w] : loads) {
      p.c.add_contents(Contents{{M::Aggregate, a}, {M::Water, w}});
      p.step();
    }
    EXPECT_EQ(p.c.portions.size(), 5u);
    for (int i = 0; i < 10; ++i) p.step();
    EXPECT_TRUE(p.c.portions.empty());
    // Exact equality: the amount returns to its start, 0 or 5, despite that rounding.
    EXPECT_EQ(p.c.amount, start);
    // The is_empty output is 1 only when the amount is at most 0.
    EXPECT_EQ(p.step().at("EMPTY"), start <= 0.0 ? 1 : 0);
    double sum_a = 0.0, sum_w = 0.0;
    for (const auto& [a, w] : loads) sum_a += a, sum_w += w;
    EXPECT_DOUBLE_EQ(p.caught_contents().get(M::Aggregate), sum_a);
    EXPECT_DOUBLE_EQ(p.caught_contents().get(M::Water), sum_w);
  }
}

TEST(CarrierBelt, AmountSlotChangesTheReportOnly) {
  Belt p;
  p.c.sig_is_empty = "EMPTY";
  p.c.length_sec = 100.0;
  p.c.set_override("amount", Value::parse_str("0"));
  p.c.add_contents(Contents{{M::Aggregate, 8.0}});
  EXPECT_EQ(p.c.amount, 8.0);  // intake works on the field
  // is_empty follows the slot's 0 although 8 is on the belt.
  EXPECT_EQ(p.step().at("EMPTY"), 1);
  EXPECT_EQ(p.c.get_info_json()["amount"], 0.0);
}

// ---------------------------------------------------------------- in a plant

TEST(CarrierInPlant, SiloBeltScrewAndScaleStepTogether) {
  Simulator sim;
  sim.load_structure_json(json::parse(R"({
    "AggregateSilo1": {"_type": "Silo", "sig_open": "KELDU_DO_001", "sink": "Belt"},
    "Belt": {"_type": "Conveyer", "sig_start": "KELDU_DO_002", "sig_is_running": "KELDU_DI_002",
             "sig_is_empty": "KELDU_DI_003", "length_sec": 0.5, "scale": "BeltScale", "sink": "Screw"},
    "Screw": {"_type": "Screw", "sig_start": "KELDU_DO_004", "sink": "Store"},
    "Store": {"_type": "Conveyer3"},
    "BeltScale": {"_type": "Scale"}
  })"));
  sim.mem_init();
  // Each call advances the clock by 0.125 s and hands the changed-signal buffer back to the
  // simulator.
  auto tick = [&, now = 0.0]() mutable {
    now += 0.125;
    sim.return_changed_buf(sim.tick(now, 0.125));
  };
  sim.signals["KELDU_DO_001"] = 1;
  sim.signals["KELDU_DO_002"] = 1;
  // Eight ticks, one second, with the silo open and the belt started.
  for (int i = 0; i < 8; ++i) tick();
  EXPECT_EQ(sim.signals.at("KELDU_DI_002"), 1);
  EXPECT_EQ(sim.signals.at("KELDU_DI_003"), 0);
  const double on_belt = sim.nodes.at("Belt").get_amount();
  EXPECT_GT(on_belt, 0.0);
  EXPECT_EQ(sim.nodes.at("Store").get_amount(), 0.0);  // the screw is stopped and takes nothing
  // The scale reports the amount on the belt that names it as its scale.
  EXPECT_EQ(sim.get_node_info_json("BeltScale")["amount"], on_belt);

  sim.signals["KELDU_DO_001"] = 0;  // silo closes, screw starts
  sim.signals["KELDU_DO_004"] = 1;
  // Forty more ticks, 5 s, with the silo closed and the screw started; the test expects belt and
  // screw to have handed everything to Store.
  for (int i = 0; i < 40; ++i) tick();
  EXPECT_EQ(sim.nodes.at("Belt").get_amount(), 0.0);
  EXPECT_EQ(sim.nodes.at("Screw").get_amount(), 0.0);
  EXPECT_GT(sim.nodes.at("Store").get_amount(), on_belt);
  EXPECT_EQ(sim.signals.at("KELDU_DI_003"), 1);
}

}  // namespace
}  // namespace msim
