/*
 * Drives a single Lift hoist through its record, overrides, travel, position windows, state
 * outputs and pouring, mostly without a simulator. The Rig helper holds a node map, a signal map
 * and a hoist kept outside that map. Each test sets fields or override slots, puts command values
 * into the signal map, calls tick through step, and then inspects the position, the opening, the
 * returned signal writes and what reached the "Store" sink. Table tests build a fresh hoist per
 * case. The last tests load whole structures into a Simulator and tick it, checking the order in
 * which limit inputs change and what a scale reads.
 */
#include "kinds/lift.hpp"

#include "base/panic.hpp"
#include "config/hjson.hpp"
#include "json_compare.hpp"
#include "kinds/node_enum.hpp"
#include "sim/simulator.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace msim {
namespace {

using M = MaterialType;
using test::LogCapture;

// The helper fills where with the place of the first difference, and both documents are printed
// beside it on failure.
void expect_same(const json& got, const json& want) {
  std::string where;
  EXPECT_TRUE(test::same_value(got, want, where)) << where << "\n got: " << got.dump() << "\nwant: " << want.dump();
}

// The hoist under test stays out of the map, as during its own step; "Store" keeps everything
// that is poured into it.
struct Rig {
  NodeMap nodes;
  SignalMap io;
  // tick receives the node map separately, so the hoist can pour into other nodes but cannot find
  // itself by name.
  Lift lift = Lift::create("Lift1");

  Rig() {
    // A Conveyer3 keeps everything added to it, so stored() is the total poured so far.
    nodes.emplace("Store", NodeEnum::from_type("Conveyer3", "Store"));
    lift.sink = "Store";
  }
  // Commands that are configured but off, so that the bucket stays where it is put.
  Rig& still() {
    // Naming go-down matters: without a go-down name the hoist descends on its own, as the travel
    // table shows.
    lift.sig_go_up = "UP";
    lift.sig_go_down = "DOWN";
    return *this;
  }
  const Lift& at(double position) {
    lift.position = position;
    return lift;
  }
  double stored() const { return nodes.at("Store").get_amount(); }
  // Passes 0.0 as the time and the Rig's own signal map for reading commands; returns the outputs
  // written during that step.
  SignalWrites step(double dt = 0.01) { return lift.tick("Lift1", nodes, 0.0, dt, io); }
};

// ---------------------------------------------------------------- record and configuration

TEST(LiftEntry, EmptyEntryGivesTheDefaults) {
  // An empty entry leaves all 28 keys at their defaults. The fixed names sig_go_up, sig_is_down,
  // sig_is_up and sink default to "", the optional names to null, and amount is the empty bucket's
  // -0.0 because position 0 lies in pos_down.
  Lift l = Lift::create("Lift1");
  l.init_from_dict("Lift1", json::object());
  const json want = json::parse(R"({"d": {
    "open": 0.0, "up_speed": 0.05, "down_speed": 0.05, "freefall_speed": 0.2,
    "pos_up": [0.95, 1.0], "pos_up_semi": [0.9, 1.0], "pos_down": [0.0, 0.1], "pos_waiting": [0.7, 1.0],
    "pouring_speed": 1000.0, "self_weight": 260.0, "position": 0.0,
    "sig_go_up": "", "sig_go_down": null, "sig_go_wait": null, "sig_unbrake": null,
    "sig_is_down": "", "sig_is_waiting": null, "sig_is_in_empty_semi": null, "sig_is_up": "",
    "sig_is_total": null, "sig_is_door_open": null, "sig_is_not_door_open": null, "sig_is_rope_loose": null,
    "sig_fuse_malfunction": null, "sig_is_open": null, "sig_is_closed": null, "sink": "", "scale": null},
    "amount": -0.0})");
  expect_same(l.get_info_json(), want);
  EXPECT_EQ(want["d"].size(), 28u);
  EXPECT_TRUE(l.contents.empty());
  EXPECT_TRUE(std::signbit(l.get_info_json()["amount"].get<double>()));  // an empty total is -0.0
}

TEST(LiftEntry, KeysDecodeByTypeAndBadOnesAreRefusedWithAWarning) {
  struct Case {
    const char* entry;
    const char* warning;  // nullptr: none
    const char* key;      // the "d" member to check
    const char* want;     // its JSON afterwards
  };
  // Window tuples need exactly two numbers, and integers widen to doubles. Null resets a fixed
  // name to "" but an optional one to null. A refused value keeps the default, and the number 3
  // for a name is reported as boolean `true`. _type and scale pass silently, while wait_with_top,
  // _stuck_amount and amount are unknown keys in an entry.
  const Case cases[] = {
      {R"({"pos_up": [1, 1]})", nullptr, "pos_up", "[1.0, 1.0]"},
      {R"({"pos_up": [0.9]})", "patch_from_json Lift1: pos_up invalid length 1, expected a tuple of size 2",
       "pos_up", "[0.95, 1.0]"},
      {R"({"pos_up": [0.9, 1.0, 1.1]})",
       "patch_from_json Lift1: pos_up invalid length 3, expected fewer elements in array", "pos_up", "[0.95, 1.0]"},
      {R"({"pos_down": "low"})",
       "patch_from_json Lift1: pos_down invalid type: string \"low\", expected a tuple of size 2", "pos_down",
       "[0.0, 0.1]"},
      {R"({"up_speed": 1})", nullptr, "up_speed", "1.0"},
      {R"({"up_speed": "fast"})", "patch_from_json Lift1: up_speed invalid type: string \"fast\", expected f64",
       "up_speed", "0.05"},
      {R"({"sig_go_up": null})", nullptr, "sig_go_up", R"("")"},
      {R"({"sig_go_down": null})", nullptr, "sig_go_down", "null"},
      {R"({"sig_go_down": "KELDU_DO_001"})", nullptr, "sig_go_down", R"("KELDU_DO_001")"},
      {R"({"sig_is_up": 3})", "patch_from_json Lift1: sig_is_up invalid type: boolean `true`, expected a string",
       "sig_is_up", R"("")"},
      {R"({"position": 0.5, "_type": "Lift", "scale": null})", nullptr, "position", "0.5"},
      {R"({"wait_with_top": 1})", "patch_from_json Lift1: unknown key wait_with_top", "pos_waiting", "[0.7, 1.0]"},
      {R"({"_stuck_amount": 5})", "patch_from_json Lift1: unknown key _stuck_amount", "open", "0.0"},
      {R"({"amount": 5})", "patch_from_json Lift1: unknown key amount", "open", "0.0"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Lift l = Lift::create("Lift1");
    l.patch_from_json_dict("Lift1", json::parse(c.entry));
    const auto warnings = log.messages("warning");
    if (c.warning) {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.entry;
      // Every captured line, not only the warning, must carry the hoist's target.
      for (const auto& line : log.lines()) EXPECT_EQ(line.target, "morviksimulator_core::lift");
    } else {
      EXPECT_TRUE(warnings.empty()) << c.entry;
    }
    expect_same(l.info_d_json()[c.key], json::parse(c.want));
  }
}

TEST(LiftEntry, LoadNotesEmptyFixedSignalNamesOncePerHoist) {
  struct Case {
    const char* entry;
    const char* note;  // nullptr: no line
  };
  // At most one debug line, listing in fixed order which of sig_go_up, sig_is_down and sig_is_up
  // are empty; an explicit "" counts the same as a missing key.
  const Case cases[] = {
      {R"({"sig_go_up": "A", "sig_is_down": "B", "sig_is_up": "C"})", nullptr},
      {R"({})", R"(Lift1: sig_go_up, sig_is_down, sig_is_up empty, read or written as the signal named "")"},
      {R"({"sig_go_up": "A", "sig_is_up": ""})",
       R"(Lift1: sig_is_down, sig_is_up empty, read or written as the signal named "")"},
      {R"({"sig_is_down": "B", "sig_is_up": "C"})",
       R"(Lift1: sig_go_up empty, read or written as the signal named "")"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Lift l = Lift::create("Lift1");
    l.init_from_dict("Lift1", json::parse(c.entry));
    const auto lines = log.lines();
    if (!c.note) {
      EXPECT_TRUE(lines.empty()) << c.entry;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.entry;
    EXPECT_EQ(lines[0].level, "debug");
    EXPECT_EQ(lines[0].target, "morviksimulator_core::lift");
    EXPECT_EQ(lines[0].message, c.note);
  }
}

// ---------------------------------------------------------------- amount and intake

TEST(LiftAmount, BucketTotalInTheBottomWindowElseMinusSelfWeight) {
  struct Case {
    double held;         // Aggregate in the bucket (0: empty)
    double position;     // the field
    const char* pos_slot;
    const char* stuck;
    const char* weight_slot;
    double want;
  };
  // amount is the bucket total only while the effective position (the slot if set, else the field)
  // lies in pos_down [0, 0.1], both bounds included. Elsewhere, or with a NaN position, it is
  // minus self_weight: 260 by default, or the slot's value. At the bottom a _stuck_amount slot
  // lifts the total to at least its value: 400 with 500 stuck gives 500, 600 stays 600, and a NaN
  // stuck leaves 400.
  const Case cases[] = {
      {0, 0.0, nullptr, nullptr, nullptr, 0.0},
      {400, 0.05, nullptr, nullptr, nullptr, 400.0},
      {400, 0.1, nullptr, nullptr, nullptr, 400.0},  // upper bound inside
      {400, 0.10000001, nullptr, nullptr, nullptr, -260.0},
      {0, 0.5, nullptr, nullptr, nullptr, -260.0},
      {5000, 1.0, nullptr, nullptr, nullptr, -260.0},  // a full bucket away from the bottom
      {0, 0.5, nullptr, nullptr, "300", -300.0},
      {400, 0.5, "0.05", nullptr, nullptr, 400.0},  // the slot brings it back to the bottom
      {400, 0.5, "0.1", nullptr, nullptr, 400.0},
      {400, 0.0, "0.5", nullptr, nullptr, -260.0},
      {400, 0.0, "nan", nullptr, nullptr, -260.0},  // a NaN position is outside
      {0, 0.0, nullptr, "500", nullptr, 500.0},
      {400, 0.0, nullptr, "500", nullptr, 500.0},
      {600, 0.0, nullptr, "500", nullptr, 600.0},
      {400, 0.0, nullptr, "nan", nullptr, 400.0},  // NaN never wins
      {0, 0.5, nullptr, "500", nullptr, -260.0},    // stuck counts only at the bottom
  };
  for (const auto& c : cases) {
    Lift l = Lift::create("Lift1");
    if (c.held != 0) l.contents.add(Contents{{M::Aggregate, c.held}});
    l.position = c.position;
    if (c.pos_slot) l.set_override("position", Value::parse_str(c.pos_slot));
    if (c.stuck) l.set_override("_stuck_amount", Value::parse_str(c.stuck));
    if (c.weight_slot) l.set_override("self_weight", Value::parse_str(c.weight_slot));
    const auto label = ::testing::Message() << c.held << " at " << c.position << " slot "
                                            << (c.pos_slot ? c.pos_slot : "-") << " stuck "
                                            << (c.stuck ? c.stuck : "-");
    EXPECT_EQ(l.amount(), c.want) << label;
    // The NodeEnum wrapper and the info JSON must report the same value as amount().
    EXPECT_EQ(NodeEnum(l, "Lift").get_amount(), c.want) << label;
    EXPECT_EQ(l.get_info_json()["amount"], json(c.want)) << label;
  }
}

TEST(LiftAmount, NonFiniteAmountIsReportedAsNull) {
  Lift l = Lift::create("Lift1");
  l.position = 0.5;
  l.set_override("self_weight", Value::parse_str("nan"));
  // A NaN weight makes the amount NaN, which JSON cannot hold as a number, so info gives null.
  EXPECT_TRUE(l.get_info_json()["amount"].is_null());
  l.set_override("self_weight", Value::parse_str("1e400"));  // reads as infinity
  EXPECT_TRUE(l.get_info_json()["amount"].is_null());
}

TEST(LiftIntake, AcceptsEverythingInAnyPosition) {
  Rig r;
  r.lift.position = 0.6;
  const Contents delivery{{M::Aggregate, 300.0}, {M::Water, 5.0}};
  // add_contents returns what it took, here the whole delivery, whatever the position.
  EXPECT_EQ(r.lift.add_contents(r.nodes, delivery), delivery);
  EXPECT_EQ(NodeEnum(r.lift, "Lift").add_contents(r.nodes, delivery), delivery);
  r.lift.add_contents(r.nodes, Contents{{M::Aggregate, 100.0}});
  // The final check counts 300 plus 100, so the call made through the NodeEnum built above does
  // not show in r.lift.contents.
  EXPECT_EQ(r.lift.contents, (Contents{{M::Aggregate, 400.0}, {M::Water, 5.0}}));
}

// ---------------------------------------------------------------- overrides

TEST(LiftOverrides, EverySlotIsSettableByItsName) {
  // The override list has exactly these slots in this order, all null at first; setting "3" on
  // each must be accepted without any log line.
  const std::vector<std::string> slots = {"open", "up_speed", "down_speed", "freefall_speed", "pouring_speed",
                                          "position", "self_weight", "_is_down", "_is_waiting", "_is_up_semi",
                                          "_is_up", "_is_total", "_is_open", "_is_closed", "_is_door_open",
                                          "_is_rope_loose", "_fuse_malfunction", "wait_with_top", "_stuck_amount"};
  LogCapture log;
  Lift l = Lift::create("Lift1");
  std::vector<std::string> listed;
  const json fresh = l.get_overrides_json();
  for (const auto& [key, value] : fresh.items()) {
    listed.push_back(key);
    EXPECT_TRUE(value.is_null()) << key;
  }
  EXPECT_EQ(listed, slots);
  for (const auto& key : slots) {
    l.set_override(key, Value::parse_str("3"));
    EXPECT_FALSE(l.get_overrides_json()[key].is_null()) << key;
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST(LiftOverrides, ValueConversionsBySlotType) {
  struct Case {
    const char* key;
    const char* text;
    const char* want;  // the slot's JSON afterwards
  };
  // Float slots accept numbers and True, None clears them, and unparsable text gives null. Integer
  // slots (the _is_ ones and wait_with_top) truncate toward zero, saturate at the int64 maximum
  // and turn NaN into 0, like saturating_i64, while _stuck_amount is a float.
  const Case cases[] = {
      {"open", "abc", "null"},        {"open", "0.5", "0.5"},           {"open", "1", "1.0"},
      {"up_speed", "True", "1.0"},    {"up_speed", "None", "null"},    {"_is_total", "2.7", "2"},
      {"_is_total", "-2.7", "-2"},    {"_is_total", "False", "0"},      {"_is_up", "1e300", "9223372036854775807"},
      {"_is_up", "nan", "0"},         {"_is_up", "x", "null"},          {"wait_with_top", "True", "1"},
      {"_stuck_amount", "12", "12.0"}, {"position", "nan", "null"},      // NaN is listed as null
  };
  for (const auto& c : cases) {
    Lift l = Lift::create("Lift1");
    // Setting 7 first shows that a failed parse clears the slot rather than keeping the earlier
    // value.
    l.set_override(c.key, Value::parse_str("7"));
    l.set_override(c.key, Value::parse_str(c.text));
    // As sent: a NaN slot is written as null.
    expect_same(json::parse(l.get_overrides_json().dump())[c.key], json::parse(c.want));
  }
}

TEST(LiftOverrides, UnknownKeysWarnAndChangeNothing) {
  // Keys match exactly: record fields, a differently cased name, the empty key and a trailing
  // space are each refused with one warning, and the slots stay unchanged.
  for (const char* key : {"sink", "Open", "pos_up", "sig_is_up", "", "_is_up "}) {
    LogCapture log;
    Lift l = Lift::create("Lift1");
    const json before = l.get_overrides_json();
    l.set_override(key, Value::parse_str("1"));
    EXPECT_EQ(log.messages("warning"), std::vector<std::string>{std::string("unknown override key: ") + key});
    EXPECT_EQ(log.lines().at(0).target, "morviksimulator_core::lift");
    expect_same(l.get_overrides_json(), before);
  }
}

TEST(LiftReport, InfoShowsFieldsNotSlotsAndOverridesListSlotsInOrder) {
  Rig r;
  r.still();
  r.lift.sig_is_closed = "CLOSED";
  r.lift.scale = "Scale1";
  r.lift.pos_down = {0.0, 0.2};
  r.lift.position = 0.15;
  r.lift.contents.add(Contents{{M::Cement, 40.0}});
  r.lift.set_override("open", Value::parse_str("0.25"));
  r.lift.set_override("position", Value::parse_str("0.99"));
  r.lift.set_override("_is_door_open", Value::parse_str("4"));
  r.lift.set_override("wait_with_top", Value::parse_str("0"));
  // A zero-length step leaves the position field as it is but still recomputes the open field and
  // the waiting window.
  r.step(0.0);
  // open is 1.0 from the up window at the slot position 0.99, not the 0.25 slot. pos_waiting is
  // [0.7, 0.8] because wait_with_top is 0, and the field position stays 0.15.
  const json want_d = json::parse(R"({
    "open": 1.0, "up_speed": 0.05, "down_speed": 0.05, "freefall_speed": 0.2,
    "pos_up": [0.95, 1.0], "pos_up_semi": [0.9, 1.0], "pos_down": [0.0, 0.2], "pos_waiting": [0.7, 0.8],
    "pouring_speed": 1000.0, "self_weight": 260.0, "position": 0.15,
    "sig_go_up": "UP", "sig_go_down": "DOWN", "sig_go_wait": null, "sig_unbrake": null,
    "sig_is_down": "", "sig_is_waiting": null, "sig_is_in_empty_semi": null, "sig_is_up": "",
    "sig_is_total": null, "sig_is_door_open": null, "sig_is_not_door_open": null, "sig_is_rope_loose": null,
    "sig_fuse_malfunction": null, "sig_is_open": null, "sig_is_closed": "CLOSED", "sink": "Store",
    "scale": "Scale1"})");
  json want = json::object();
  want["d"] = want_d;
  // The amount check uses the position slot, so a bucket holding 40 at field 0.15, inside pos_down
  // [0, 0.2], still weighs -260.
  want["amount"] = -260.0;  // the slot's position is away from the bottom
  expect_same(r.lift.get_info_json(), want);
  // Overrides report slot values as they were set, as integers for the _is_ slots and
  // wait_with_top.
  expect_same(r.lift.get_overrides_json(), json::parse(R"({"open": 0.25, "up_speed": null, "down_speed": null,
    "freefall_speed": null, "pouring_speed": null, "position": 0.99, "self_weight": null, "_is_down": null,
    "_is_waiting": null, "_is_up_semi": null, "_is_up": null, "_is_total": null, "_is_open": null,
    "_is_closed": null, "_is_door_open": 4, "_is_rope_loose": null, "_fuse_malfunction": null,
    "wait_with_top": 0, "_stuck_amount": null})"));
  const NodeEnum n(r.lift, "Lift");
  expect_same(n.get_info_json(), want);
  expect_same(n.get_overrides_json(), r.lift.get_overrides_json());
}

// ---------------------------------------------------------------- travel

TEST(LiftTravel, VelocityRulesInPriorityOrder) {
  // up 0.1, down 0.2, free fall 0.4 per second; one step of 0.5 s from 0.5.
  struct Case {
    bool up, wait, has_down, down, unbrake;
    double want;
  };
  // Worked: up moves 0.1 × 0.5 = 0.05 to 0.55, down 0.2 × 0.5 = 0.1 to 0.4, and free fall 0.4 ×
  // 0.5 = 0.2 to 0.3. The rows fix the order go-up, go-wait below the waiting bound, go-down,
  // unbrake. With none of these active the hoist stands if a go-down name exists and descends if
  // not.
  const Case cases[] = {
      {false, false, false, false, false, 0.4},   // no go-down signal: it descends
      {false, false, true, false, false, 0.5},    // configured and off: it stands
      {true, false, true, true, true, 0.55},      // go-up wins over everything
      {false, false, true, true, true, 0.4},      // go-down wins over unbrake
      {false, false, true, false, true, 0.3},     // free fall
      {false, true, true, false, false, 0.55},    // go-wait below 0.7 climbs
      {false, true, true, true, false, 0.55},     // ... before go-down
      {false, true, false, false, false, 0.55},
  };
  for (const auto& c : cases) {
    Rig r;
    r.lift.up_speed = 0.1;
    r.lift.down_speed = 0.2;
    r.lift.freefall_speed = 0.4;
    r.lift.sig_go_up = "UP";
    r.lift.sig_go_wait = "WAIT";
    r.lift.sig_unbrake = "FREE";
    if (c.has_down) r.lift.sig_go_down = "DOWN";
    // All four values sit in the map even when a name is unset; an unset name must not be read.
    r.io = {{"UP", c.up}, {"WAIT", c.wait}, {"DOWN", c.down}, {"FREE", c.unbrake}};
    r.lift.position = 0.5;
    r.step(0.5);
    EXPECT_DOUBLE_EQ(r.lift.position, c.want)
        << c.up << c.wait << c.has_down << c.down << c.unbrake;
  }
}

TEST(LiftTravel, CommandsNeedAConfiguredName) {
  // The same signals on, but the optional names not configured: only the missing go-down counts.
  Rig r;
  // Without configured names WAIT and FREE are ignored, and the missing go-down name makes it
  // descend at the default 0.05 per second for one second, to 0.45.
  r.io = {{"WAIT", 1}, {"FREE", 1}};
  r.lift.position = 0.5;
  r.step(1.0);
  EXPECT_DOUBLE_EQ(r.lift.position, 0.45);
}

TEST(LiftTravel, SpeedSlotsReplaceTheFields) {
  struct Case {
    const char* slot;
    const char* on;  // the command switched on
    double want;
  };
  // With the slot at 0.2 for one second from 0.5: up gives 0.7 and down 0.3. Free fall also gives
  // 0.3, because unbrake is named and on while go-down is named and off.
  const Case cases[] = {{"up_speed", "UP", 0.7}, {"down_speed", "DOWN", 0.3}, {"freefall_speed", "FREE", 0.3}};
  for (const auto& c : cases) {
    Rig r;
    r.still();
    r.lift.sig_unbrake = "FREE";
    r.lift.position = 0.5;
    r.lift.set_override(c.slot, Value::parse_str("0.2"));
    r.io[c.on] = 1;
    r.step(1.0);
    EXPECT_DOUBLE_EQ(r.lift.position, c.want) << c.slot;
  }
}

TEST(LiftTravel, StopsAtTheEnds) {
  Rig r;
  r.still();
  r.io["UP"] = 1;
  // A 100 s step overshoots either end and the position is clamped into [0, 1].
  r.step(100.0);
  EXPECT_EQ(r.lift.position, 1.0);
  r.io["UP"] = 0;
  r.lift.sig_go_down.reset();
  r.step(100.0);
  EXPECT_EQ(r.lift.position, 0.0);
  r.step(100.0);
  EXPECT_EQ(r.lift.position, 0.0);  // no go-down name: it rests at the bottom
  r.lift.position = 7.0;            // a configured start beyond the track is brought onto it
  // A zero down speed leaves only the clamp, so 7.0 becomes exactly 1.0.
  r.lift.set_override("down_speed", Value::parse_str("0"));
  r.step();
  EXPECT_EQ(r.lift.position, 1.0);
}

TEST(LiftTravel, NaNSpeedOverrideDoesNotLoseThePosition) {
  Rig r;
  r.still();
  r.lift.position = 0.4;
  r.io["UP"] = 1;
  // A NaN speed leaves the position at 0.4 instead of making it NaN. An infinite speed reaches the
  // top and is clamped. Clearing with None restores the field 0.05, so one second down from 1.0
  // gives 0.95.
  r.lift.set_override("up_speed", Value::parse_str("nan"));
  r.step(0.1);
  EXPECT_EQ(r.lift.position, 0.4);
  r.lift.set_override("up_speed", Value::parse_str("inf"));  // arrives at once
  r.step(0.1);
  EXPECT_EQ(r.lift.position, 1.0);
  r.lift.set_override("up_speed", Value::parse_str("None"));
  r.io["UP"] = 0;
  r.io["DOWN"] = 1;
  r.step(1.0);
  EXPECT_DOUBLE_EQ(r.lift.position, 0.95);
}

TEST(LiftTravel, GoWaitStopsAboveTheWaitingBoundWithGoDownConfigured) {
  Rig r;
  r.still();
  r.lift.sig_go_wait = "WAIT";
  r.io["WAIT"] = 1;
  // Go-wait climbs only while below 0.7; with go-down named and off the hoist then stands.
  r.lift.up_speed = 0.3;
  std::vector<double> path;
  for (int i = 0; i < 6; ++i) {
    r.step(1.0);
    path.push_back(r.lift.position);
  }
  // 0.3, 0.6, then 0.9: the first position at or above 0.7 that the travel reaches, kept.
  for (std::size_t i = 0; i < path.size(); ++i)
    EXPECT_NEAR(path[i], std::min(0.9, 0.3 * static_cast<double>(i + 1)), 1e-12) << i;
}

TEST(LiftTravel, GoWaitWithoutGoDownOscillatesAroundTheBound) {
  Rig r;
  r.lift.sig_go_wait = "WAIT";
  r.io["WAIT"] = 1;
  // Equal speeds of 0.04 make a climb and a descent cover the same distance, which gives the
  // two-value cycle.
  r.lift.up_speed = 0.04;
  r.lift.down_speed = 0.04;
  r.lift.position = 0.6;
  std::vector<double> path;
  for (int i = 0; i < 8; ++i) {
    r.step(1.0);
    path.push_back(r.lift.position);
  }
  // Climbs while below 0.7, descends once at or above it: up and down by one step's travel.
  const std::vector<double> want = {0.64, 0.68, 0.72, 0.68, 0.72, 0.68, 0.72, 0.68};
  ASSERT_EQ(path.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(path[i], want[i], 1e-12) << i;
}

TEST(LiftTravel, ConfiguredWaitingWindowGovernsOnlyTheFirstStep) {
  Rig r;
  r.still();
  r.lift.sig_go_wait = "WAIT";
  r.io["WAIT"] = 1;
  // The patched pos_waiting [0.5, 0.6] decides only the first step: at 0.55 the hoist is not below
  // 0.5, so it stands. The step then rewrites the window to [0.7, 0.8], after which 0.55 is below
  // 0.7 and climbs by the default 0.05.
  r.lift.patch_from_json_dict("Lift1", json::parse(R"({"pos_waiting": [0.5, 0.6], "position": 0.55})"));
  r.step(1.0);
  EXPECT_EQ(r.lift.position, 0.55);  // not below 0.5
  expect_same(r.lift.info_d_json()["pos_waiting"], json::parse("[0.7, 0.8]"));
  r.step(1.0);
  EXPECT_DOUBLE_EQ(r.lift.position, 0.6);  // below 0.7 now
  // A non-zero wait_with_top widens the window to [0.7, 1.0] from the next step.
  r.lift.set_override("wait_with_top", Value::parse_str("2"));
  r.step(1.0);
  expect_same(r.lift.info_d_json()["pos_waiting"], json::parse("[0.7, 1.0]"));
}

// ---------------------------------------------------------------- windows and state outputs

// Every optional output configured under its own name.
Rig& with_outputs(Rig& r) {
  // Eleven distinct output names, so a step writes exactly eleven entries and each one can be read
  // back by its name.
  r.still();
  r.lift.sig_is_down = "IS_DOWN";
  r.lift.sig_is_waiting = "IS_WAITING";
  r.lift.sig_is_in_empty_semi = "IS_SEMI";
  r.lift.sig_is_up = "IS_UP";
  r.lift.sig_is_total = "IS_TOTAL";
  r.lift.sig_is_door_open = "DOOR";
  r.lift.sig_is_not_door_open = "NOT_DOOR";
  r.lift.sig_is_rope_loose = "ROPE";
  r.lift.sig_fuse_malfunction = "FUSE";
  r.lift.sig_is_open = "IS_OPEN";
  r.lift.sig_is_closed = "IS_CLOSED";
  return r;
}

TEST(LiftWindows, OpeningAndLimitOutputsByPosition) {
  struct Case {
    double p;
    bool with_top;
    double open;
    int down, waiting, semi, up, is_open, is_closed;
  };
  // Default windows, bounds included: pos_down [0, 0.1], pos_waiting [0.7, 0.8] or [0.7, 1.0] with
  // wait_with_top, pos_up_semi [0.9, 1.0], and pos_up [0.95, 1.0]. open is 1 in pos_up, 0.5 in the
  // semi window below it, and 0 elsewhere. is_open is 1 only when open is 1 and is_closed only
  // when open is 0, so both are 0 at 0.92. NOT_DOOR is the inverse of DOOR.
  const Case cases[] = {
      {0.0, false, 0.0, 1, 0, 0, 0, 0, 1},   {0.1, false, 0.0, 1, 0, 0, 0, 0, 1},
      {0.11, false, 0.0, 0, 0, 0, 0, 0, 1},  {0.69, false, 0.0, 0, 0, 0, 0, 0, 1},
      {0.7, false, 0.0, 0, 1, 0, 0, 0, 1},   {0.8, false, 0.0, 0, 1, 0, 0, 0, 1},
      {0.81, false, 0.0, 0, 0, 0, 0, 0, 1},  {0.81, true, 0.0, 0, 1, 0, 0, 0, 1},
      {0.89, false, 0.0, 0, 0, 0, 0, 0, 1},  {0.9, false, 0.5, 0, 0, 1, 0, 0, 0},
      {0.92, false, 0.5, 0, 0, 1, 0, 0, 0},  {0.95, false, 1.0, 0, 0, 1, 1, 1, 0},
      {0.95, true, 1.0, 0, 1, 1, 1, 1, 0},   {1.0, false, 1.0, 0, 0, 1, 1, 1, 0},
  };
  for (const auto& c : cases) {
    Rig r;
    with_outputs(r);
    r.lift.position = c.p;
    if (c.with_top) r.lift.set_override("wait_with_top", Value::parse_str("1"));
    // dt 0 keeps the position, so the outputs describe p itself.
    const auto w = r.step(0.0);
    const auto label = ::testing::Message() << "p " << c.p << (c.with_top ? " with top" : "");
    EXPECT_EQ(r.lift.open, c.open) << label;
    EXPECT_EQ(w.at("IS_DOWN"), c.down) << label;
    EXPECT_EQ(w.at("IS_WAITING"), c.waiting) << label;
    EXPECT_EQ(w.at("IS_SEMI"), c.semi) << label;
    EXPECT_EQ(w.at("IS_UP"), c.up) << label;
    EXPECT_EQ(w.at("IS_OPEN"), c.is_open) << label;
    EXPECT_EQ(w.at("IS_CLOSED"), c.is_closed) << label;
    EXPECT_EQ(w.at("IS_TOTAL"), 0) << label;
    EXPECT_EQ(w.at("DOOR"), 0) << label;
    EXPECT_EQ(w.at("NOT_DOOR"), 1) << label;
    EXPECT_EQ(w.at("ROPE"), 0) << label;
    EXPECT_EQ(w.at("FUSE"), 0) << label;
    EXPECT_EQ(w.size(), 11u) << label;
  }
}

TEST(LiftWindows, UnconfiguredOptionalOutputsAreNotWritten) {
  Rig r;
  r.still();
  r.lift.sig_is_down = "IS_DOWN";
  r.lift.sig_is_up = "IS_UP";
  const auto w = r.step();
  // Only the outputs with a name appear; at position 0 down is 1 and up is 0.
  EXPECT_EQ(w, (SignalWrites{{"IS_DOWN", 1}, {"IS_UP", 0}}));
}

TEST(LiftWindows, ClosedWindowsAndAnEmptyWindow) {
  Rig r;
  with_outputs(r);
  r.lift.pos_up = {0.5, 0.5};  // a single point
  r.lift.pos_up_semi = {0.6, 0.4};  // min above max: contains nothing
  r.lift.position = 0.5;
  auto w = r.step(0.0);
  EXPECT_EQ(r.lift.open, 1.0);
  EXPECT_EQ(w.at("IS_UP"), 1);
  EXPECT_EQ(w.at("IS_SEMI"), 0);
  // At 0.45 the position is in neither pos_up nor the empty semi window, so open drops to 0.
  r.lift.position = 0.45;
  w = r.step(0.0);
  EXPECT_EQ(r.lift.open, 0.0);
  EXPECT_EQ(w.at("IS_SEMI"), 0);
}

TEST(LiftWindows, UpSlotPriority) {
  struct Case {
    const char* is_up;
    const char* is_up_semi;
    double p;
    int want;
  };
  // Any non-zero _is_up forces the up output to 1 and 0 forces it to 0. Without it, a set
  // _is_up_semi decides, and with neither slot set the position does.
  const Case cases[] = {
      {nullptr, nullptr, 0.0, 0}, {nullptr, nullptr, 0.97, 1}, {nullptr, "1", 0.0, 1},
      {nullptr, "0", 0.97, 0},    {"0", "1", 0.0, 0},          {"5", "0", 0.0, 1},
      {"-3", nullptr, 0.0, 1},    {"0", nullptr, 0.97, 0},
  };
  for (const auto& c : cases) {
    Rig r;
    with_outputs(r);
    r.lift.position = c.p;
    if (c.is_up) r.lift.set_override("_is_up", Value::parse_str(c.is_up));
    if (c.is_up_semi) r.lift.set_override("_is_up_semi", Value::parse_str(c.is_up_semi));
    const auto w = r.step(0.0);
    const auto label = ::testing::Message() << (c.is_up ? c.is_up : "-") << " " << (c.is_up_semi ? c.is_up_semi : "-")
                                            << " at " << c.p;
    EXPECT_EQ(w.at("IS_UP"), c.want) << label;
    EXPECT_EQ(w.at("IS_SEMI"), c.p >= 0.9 ? 1 : 0) << label;  // no slot acts on it
  }
}

TEST(LiftWindows, ForcedOutputs) {
  Rig r;
  with_outputs(r);
  r.lift.set_override("_is_total", Value::parse_str("5"));
  r.lift.set_override("_is_door_open", Value::parse_str("-2"));
  r.lift.set_override("_is_rope_loose", Value::parse_str("7"));
  r.lift.set_override("_fuse_malfunction", Value::parse_str("1"));
  r.lift.set_override("_is_open", Value::parse_str("3"));
  r.lift.set_override("_is_closed", Value::parse_str("0"));
  r.lift.set_override("_is_down", Value::parse_str("0"));
  r.lift.set_override("_is_waiting", Value::parse_str("9"));
  const auto w = r.step();
  EXPECT_EQ(w.at("IS_TOTAL"), 5);  // written unchanged
  EXPECT_EQ(w.at("DOOR"), -2);
  // NOT_DOOR is derived from the forced DOOR value, so -2 gives 0.
  EXPECT_EQ(w.at("NOT_DOOR"), 0);
  EXPECT_EQ(w.at("ROPE"), 7);
  EXPECT_EQ(w.at("FUSE"), 1);
  EXPECT_EQ(w.at("IS_OPEN"), 3);
  EXPECT_EQ(w.at("IS_CLOSED"), 0);
  // The slot forces the output to 0 although position 0 is inside pos_down.
  EXPECT_EQ(w.at("IS_DOWN"), 0);     // at the bottom, forced off
  EXPECT_EQ(w.at("IS_WAITING"), 1);  // non-zero gives 1
}

TEST(LiftWindows, OpenSlotDecidesTheEndOutputsWhileTheFieldFollowsTheWindow) {
  struct Case {
    const char* slot;
    int is_open, is_closed;
  };
  // Only a slot of exactly 1 or 0 turns on an end output, so 0.5 and 0.9999 leave both off.
  // Meanwhile the field still shows 1.0 from the window at 0.97.
  const Case cases[] = {{"1", 1, 0}, {"0", 0, 1}, {"0.5", 0, 0}, {"0.9999", 0, 0}};
  for (const auto& c : cases) {
    Rig r;
    with_outputs(r);
    r.lift.position = 0.97;
    r.lift.set_override("open", Value::parse_str(c.slot));
    const auto w = r.step(0.0);
    EXPECT_EQ(r.lift.open, 1.0) << c.slot;
    EXPECT_EQ(w.at("IS_OPEN"), c.is_open) << c.slot;
    EXPECT_EQ(w.at("IS_CLOSED"), c.is_closed) << c.slot;
  }
}

TEST(LiftWindows, PositionSlotMovesTheWindowsButNotTheBucket) {
  Rig r;
  with_outputs(r);
  // The slot puts the windows at the top while the field stays 0.0. The bucket pours 1000 × 1 ×
  // 0.01 = 10 of its 100 into the store.
  r.lift.set_override("position", Value::parse_str("1.0"));
  r.lift.contents.add(Contents{{M::Aggregate, 100.0}});
  const auto w = r.step(0.01);
  EXPECT_EQ(r.lift.position, 0.0);
  EXPECT_EQ(r.lift.open, 1.0);
  EXPECT_EQ(w.at("IS_UP"), 1);
  EXPECT_EQ(w.at("IS_DOWN"), 0);
  EXPECT_DOUBLE_EQ(r.stored(), 10.0);
}

TEST(LiftWindows, EmptyFixedNamesShareTheEmptySignal) {
  Rig r;
  r.lift.sig_go_down = "DOWN";
  // sig_is_down and sig_is_up are both "", so the two outputs share one name and the later write
  // is the one kept.
  r.lift.position = 0.97;
  auto w = r.step(0.0);
  EXPECT_EQ(w, (SignalWrites{{"", 1}}));  // down 0 first, then up 1 under the same name
  r.io[""] = 1;                           // the empty go-up name reads it
  r.lift.position = 0.5;
  r.step(1.0);
  // Reading 1 under "" activates the empty go-up name: 0.5 + 0.05 × 1 = 0.55.
  EXPECT_DOUBLE_EQ(r.lift.position, 0.55);
  w = r.step(0.0);
  // At 0.55 the hoist is in neither pos_down nor pos_up, so the shared name ends at 0.
  EXPECT_EQ(w, (SignalWrites{{"", 0}}));
}

// Two hoists that leave names empty talk through the "" signal: the first one's up output
// drives the second one's go-up command. Kept on purpose.
TEST(LiftWindows, TwoHoistsWithEmptyNamesTalkThroughTheEmptySignal) {
  Simulator sim;
  sim.load_structure_json(json::parse(R"({
    "Lift1": {"_type": "Lift", "sig_go_up": "KELDU_DO_030", "sig_go_down": "KELDU_DO_031",
              "sig_is_down": "KELDU_DI_030", "position": 1.0, "sink": "Final"},
    "Lift2": {"_type": "Lift", "sig_go_down": "KELDU_DO_032", "sig_is_down": "KELDU_DI_031", "up_speed": 0.2,
              "sig_is_up": "KELDU_DI_032", "sink": "Final"},
    "Final": {"_type": "Final"}
  })"));
  sim.mem_init();
  sim.return_changed_buf(sim.tick(0.0, 0.01));
  // After the first tick Lift1, standing at 1.0, has written its up output 1 under "".
  EXPECT_EQ(sim.signals.at(""), 1);
  // Lift2 reads "" as its go-up and climbs 0.2 per second from 0, so ten 1 s ticks take it to the
  // top, where its named up input turns on.
  for (int i = 0; i < 10; ++i) sim.return_changed_buf(sim.tick(0.0, 1.0));
  EXPECT_EQ(sim.signals.at("KELDU_DI_032"), 1);
  EXPECT_EQ(sim.nodes.at("Lift2").get_if<Lift>()->position, 1.0);
}

// ---------------------------------------------------------------- pouring

TEST(LiftPour, RatePerStepByOpening) {
  struct Case {
    double p;
    const char* open_slot;
    const char* speed_slot;
    double want;  // poured in one 0.01 s step from 1000
  };
  // Poured per step is pouring_speed × open × dt: 1000 × 1 × 0.01 = 10 at the top, half that in
  // the semi window, and 0 below it. An open slot of 0.25 pours 2.5 even at the bottom, and a
  // speed slot of 200 gives 2.
  const Case cases[] = {
      {1.0, nullptr, nullptr, 10.0},  {0.92, nullptr, nullptr, 5.0}, {0.5, nullptr, nullptr, 0.0},
      {0.0, "0.25", nullptr, 2.5},    {1.0, "0", nullptr, 0.0},      {1.0, nullptr, "200", 2.0},
  };
  for (const auto& c : cases) {
    Rig r;
    r.still();
    r.lift.position = c.p;
    r.lift.contents.add(Contents{{M::Aggregate, 1000.0}});
    if (c.open_slot) r.lift.set_override("open", Value::parse_str(c.open_slot));
    if (c.speed_slot) r.lift.set_override("pouring_speed", Value::parse_str(c.speed_slot));
    r.step(0.01);
    EXPECT_DOUBLE_EQ(r.stored(), c.want) << c.p;
    EXPECT_DOUBLE_EQ(r.lift.contents.total(), 1000.0 - c.want) << c.p;
  }
}

TEST(LiftPour, SharesMaterialsInProportionAndEmptiesTheBucket) {
  Rig r;
  r.still();
  r.lift.position = 1.0;
  r.lift.contents.add(Contents{{M::Aggregate, 30.0}, {M::Water, 10.0}});
  // 10 poured from a total of 40 takes a quarter of each material: 7.5 Aggregate and 2.5 Water.
  r.step(0.01);
  const auto& store = r.nodes.at("Store").get_if<Conveyer3>()->contents;
  EXPECT_DOUBLE_EQ(store.get(M::Aggregate), 7.5);
  EXPECT_DOUBLE_EQ(store.get(M::Water), 2.5);
  // One second would pour 1000, but only the 30 left can go, which empties the bucket.
  r.step(1.0);  // asks for more than is left
  EXPECT_DOUBLE_EQ(store.get(M::Aggregate), 30.0);
  EXPECT_DOUBLE_EQ(store.get(M::Water), 10.0);
  EXPECT_EQ(r.lift.contents.total(), 0.0);
}

TEST(LiftPour, WhatTheSinkRefusesStaysInTheBucket) {
  Rig r;
  r.still();
  r.nodes.emplace("Scale1", NodeEnum::from_type("Scale", "Scale1"));  // takes nothing
  r.lift.sink = "Scale1";
  r.lift.position = 1.0;
  r.lift.contents.add(Contents{{M::Aggregate, 100.0}});
  r.step(0.01);
  // The full 100 stays in the bucket, so what the sink refused is not lost.
  EXPECT_EQ(r.lift.contents.total(), 100.0);
}

TEST(LiftPour, UnknownOrEmptySinkIsFatalAtTheFirstStep) {
  for (const char* sink : {"", "Nowhere", "Lift1"}) {  // the stepping hoist is out of the map
    LogCapture log;
    Rig r;
    r.lift.sink = sink;
    // The step panics even with an empty bucket at the bottom, where nothing would pour, and the
    // message names the sink.
    test::expect_panic([&] { r.step(); }, std::string("add_contents_to: node not found: ") + sink);
  }
}

// ---------------------------------------------------------------- in a plant

TEST(LiftPlant, GoUpCarriesTheLoadFromBottomToTopAndTipsItIntoTheSink) {
  Simulator sim;
  // The bin pours into the hoist while its open command is on. The hoist names LiftScale as its
  // scale, which converts the hoist's amount over a range of 1000 to its analog signal.
  sim.load_structure_json(hjson::parse(R"(
    AggregateBin1: { _type: "Bin", sig_open: "KELDU_DO_020", sink: "Lift1" }
    Lift1: {
      _type: Lift
      sig_go_up: KELDU_DO_030
      sig_go_down: KELDU_DO_031
      sig_is_down: KELDU_DI_030
      sig_is_waiting: KELDU_DI_031
      sig_is_in_empty_semi: KELDU_DI_032
      sig_is_up: KELDU_DI_033
      sig_is_closed: KELDU_DI_034
      up_speed: 0.5
      down_speed: 0.5
      sink: Store
      scale: LiftScale
    }
    LiftScale: { _type: "Scale", sig: "KELDU_AI_08", range: 1000 }
    Store: { _type: "Conveyer3" }
  )"));
  sim.mem_init();
  EXPECT_EQ(sim.nodes.at("Store").get_amount(), 0.0);
  add_contents_to(sim.nodes, "AggregateBin1", Contents{{M::Aggregate, 400.0}});
  sim.signals["KELDU_DO_020"] = 1;
  double now = 0.0;
  auto step = [&] { sim.return_changed_buf(sim.tick(now += 0.1, 0.1)); };
  // Feeds until the bin is empty, in at most 100 steps of 0.1 s.
  for (int i = 0; i < 100 && sim.nodes.at("AggregateBin1").get_amount() > 0.0; ++i) step();
  ASSERT_NEAR(sim.nodes.at("Lift1").get_amount(), 400.0, 1e-9);
  // One more step lets the limit input and the scale signal reflect the full bucket at the bottom.
  step();
  EXPECT_EQ(sim.signals.at("KELDU_DI_030"), 1);
  // Worked: 400 / 1000 × 8191 = 3276.4, written as 3276.
  EXPECT_EQ(sim.signals.at("KELDU_AI_08"), 3276);  // 400 of 1000 at 8191

  // Up: the inputs change in this order: down off, waiting on, waiting off, semi on, up on.
  sim.signals["KELDU_DO_020"] = 0;
  sim.signals["KELDU_DO_030"] = 1;
  const std::vector<std::string> inputs = {"KELDU_DI_030", "KELDU_DI_031", "KELDU_DI_032", "KELDU_DI_033"};
  std::vector<std::string> changes;
  std::vector<std::int64_t> last;
  for (const auto& s : inputs) last.push_back(sim.signals.at(s));
  // At 0.5 per second each 0.1 s step moves 0.05, so 30 steps cover 1.5, more than the whole
  // track.
  for (int i = 0; i < 30; ++i) {
    step();
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      const auto v = sim.signals.at(inputs[k]);
      if (v != last[k]) changes.push_back(inputs[k] + (v ? " on" : " off"));
      last[k] = v;
    }
  }
  EXPECT_EQ(changes, (std::vector<std::string>{"KELDU_DI_030 off", "KELDU_DI_031 on", "KELDU_DI_031 off",
                                               "KELDU_DI_032 on", "KELDU_DI_033 on"}));
  EXPECT_EQ(sim.nodes.at("Lift1").get_if<Lift>()->position, 1.0);
  EXPECT_EQ(sim.signals.at("KELDU_DI_034"), 0);
  // All 400 reached the store once the hoist stood at the top with open at 1.
  EXPECT_NEAR(sim.nodes.at("Store").get_amount(), 400.0, 1e-9);
  // Away from the bottom the hoist weighs minus its bucket, below the scale's range.
  EXPECT_EQ(sim.nodes.at("LiftScale").get_info_json()["amount"], -260.0);
  EXPECT_EQ(sim.signals.at("KELDU_AI_08"), 0);

  // Down again: the inputs come back in the reverse order and the empty bucket weighs 0.
  sim.signals["KELDU_DO_030"] = 0;
  sim.signals["KELDU_DO_031"] = 1;
  // 25 steps of 0.05 cover 1.25, enough to return from the top to 0, where open is 0 and the
  // closed input reads 1 again.
  for (int i = 0; i < 25; ++i) step();
  EXPECT_EQ(sim.signals.at("KELDU_DI_030"), 1);
  EXPECT_EQ(sim.signals.at("KELDU_DI_033"), 0);
  EXPECT_EQ(sim.signals.at("KELDU_DI_034"), 1);
  EXPECT_NEAR(sim.nodes.at("Lift1").get_amount(), 0.0, 1e-9);
}

TEST(LiftPlant, LoadWarnsUnderTheHoistsTargetAndSharesTheClosedSignal) {
  LogCapture log;
  Simulator sim;
  sim.load_structure_json(json::parse(R"({
    "Lift1": {"_type": "Lift", "sig_go_up": "A", "sig_is_down": "B", "sig_is_up": "C", "sig_is_closed": "X",
              "sink": "Final", "wait_with_top": 1},
    "Lift2": {"_type": "Lift", "sig_go_up": "D", "sig_is_down": "E", "sig_is_up": "F", "sig_is_closed": "X",
              "sink": "Final"},
    "Final": {"_type": "Final"}
  })"));
  // wait_with_top is only an override slot, so the entry warns under Lift1. Both hoists name X as
  // their closed output, which makes the simulator list X as shared.
  EXPECT_EQ(log.messages("warning"), std::vector<std::string>{"patch_from_json Lift1: unknown key wait_with_top"});
  EXPECT_TRUE(sim.shared_signals.contains("X"));
  EXPECT_EQ(sim.nodes.at("Lift1").type_name(), "Lift");
}

}  // namespace
}  // namespace msim
