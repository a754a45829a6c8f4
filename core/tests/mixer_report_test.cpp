/*
 * Tests what a Mixer reports. One part covers `get_info_json`, with only "d" and "amount", null
 * for non-finite values, and the JSON form of each configured field. The other covers the 32
 * override slots of `get_overrides_json`. Overrides are set through `set_override`, which converts
 * the given `Value` to each slot's type or warns about an unknown key. Getters read a set slot in
 * place of the field it shadows and fall back to the field when the slot is emptied with
 * `Value{}`. `as_sent` round-trips a report through text to show what a page receives.
 */
#include "kinds/mixer/mixer.hpp"

#include "json_compare.hpp"
#include "kinds/node_enum.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace msim {
namespace {

using test::LogCapture;
using ::testing::ElementsAre;

constexpr const char* kName = "Mixer1";

// All 32 slots, in listed order, empty on a fresh mixer; tests erase one key from this to check
// that only that slot changed.
constexpr const char* kEmptyOverrides = R"({
  "open": null, "bay_creep_speed": null, "opening_speed": null, "closing_speed": null,
  "bay_cont_creep_speed": null, "opening_cont_speed": null, "closing_cont_speed": null, "accel": null,
  "decel": null, "sig_is_closed_state": null, "sigs_is_open_state": null, "open_cont": null,
  "sig_is_closed_cont_state": null, "is_running": null, "level": null, "is_cover_open": null,
  "is_safety_on": null, "is_motor_switch_off": null, "rotation_ok": null, "consistency": null,
  "moisture": null, "is_lubricating": null, "is_lubrication_malfunction": null, "is_lubricant_level_low": null,
  "is_washing_ready": null, "washing_duration_short": null, "washing_duration_long": null,
  "is_washing_running": null, "is_washing_running_short": null, "is_washing_running_long": null,
  "washing_malfunction": null, "inspection_flap_open": null})";

void expect_json(const json& got, const json& want) {
  std::string where;
  EXPECT_TRUE(test::same_value(got, want, where)) << where << "\n got: " << got.dump();
}

// What the web page receives: the object as written, read back.
json as_sent(const json& j) { return json::parse(j.dump()); }

// Build a `Value` holding a double or an int64 explicitly, so each case picks the variant
// `set_override` receives.
Value f(double v) { return Value{v}; }
Value i(std::int64_t v) { return Value{v}; }

// ---------------------------------------------------------------- info

TEST(MixerInfo, AmountIsTheContentsTotal) {
  Mixer m = Mixer::create(kName);
  m.contents.set(MaterialType::Water, 100.0);
  m.contents.set(MaterialType::Cement, 50.0);
  const json info = m.get_info_json();
  // 100 water plus 50 cement gives 150.
  EXPECT_EQ(info["amount"], 150.0);
  // Only "d" and "amount": no contents member.
  std::vector<std::string> members;
  for (const auto& [k, v] : info.items()) members.push_back(k);
  EXPECT_THAT(members, ElementsAre("d", "amount"));

  // One infinite material makes the whole amount null.
  m.contents.set(MaterialType::Water, std::numeric_limits<double>::infinity());
  EXPECT_TRUE(m.get_info_json()["amount"].is_null());
}

TEST(MixerInfo, NonFiniteFieldsAreSentAsNullAndStayListed) {
  Mixer m = Mixer::create(kName);
  m._washing_to_go = std::numeric_limits<double>::infinity();
  m.level = std::nan("");
  // Read after the text round trip, both non-finite fields show as null, yet "d" still lists all
  // 94 members.
  const json d = as_sent(m.get_info_json())["d"];
  EXPECT_EQ(d.size(), 94u);
  EXPECT_TRUE(d.contains("_washing_to_go"));
  EXPECT_TRUE(d["_washing_to_go"].is_null());
  EXPECT_TRUE(d["level"].is_null());
}

TEST(MixerInfo, ConfiguredValuesInTheirJsonForms) {
  Mixer m = Mixer::create(kName);
  m.init_from_dict(kName, json::parse(R"({"_type": "Mixer", "sink": "Truck", "scale": "MixerScale",
      "consistency_curve": [[0, 0], [8191, 50]], "sigs_is_open": ["P1", "P2"], "sigs_filter_clean": [],
      "hydraulic_bay": 3, "start_time": 1, "_washing_cycle_type": {"Long": null}, "_cont_direction": "close",
      "sig_open": "KELDU_DO_010", "sig_is_closed": "KELDU_DI_010"})"));
  const json d = m.get_info_json()["d"];
  expect_json(d["sink"], "Truck");
  expect_json(d["scale"], "MixerScale");
  // Curve points come back as floats, and the integer "start_time" 1 comes back as 1.0.
  expect_json(d["consistency_curve"], json::parse("[[0.0, 0.0], [8191.0, 50.0]]"));
  expect_json(d["sigs_is_open"], json::parse(R"(["P1", "P2"])"));
  expect_json(d["sigs_filter_clean"], json::array());
  expect_json(d["hydraulic_bay"], 3);
  expect_json(d["start_time"], 1.0);
  // The object form {"Long": null} is reported as the plain string "Long".
  expect_json(d["_washing_cycle_type"], "Long");
  expect_json(d["_cont_direction"], "close");
  // The loader reads these two back out of "d".
  expect_json(d["sig_open"], "KELDU_DO_010");
  expect_json(d["sig_is_closed"], "KELDU_DI_010");
  // serialize() is "d" alone.
  expect_json(m.serialize(), d);
}

// ---------------------------------------------------------------- overrides

TEST(MixerOverrides, FreshMixerListsEverySlotEmptyInOrder) {
  NodeEnum node = NodeEnum::from_type("Mixer", kName);
  expect_json(node.get_overrides_json(), json::parse(kEmptyOverrides));
  EXPECT_EQ(node.get_overrides_json().size(), 32u);
}

TEST(MixerOverrides, SetEmptyAndReadBack) {
  struct Case {
    const char* key;
    Value value;
    const char* shown;  // the member afterwards, as sent
  };
  // Float slots take booleans and integers as floats. Integer slots truncate doubles toward zero
  // (2.7 gives 2, -2.7 gives -2), saturate at the i64 limits, and turn NaN into 0.
  // 9007199254740993 becomes the nearest double, 9007199254740992. Infinity and a string `Value`
  // both show null. `parse_str` turns "True" into 1.0.
  const Case cases[] = {
      {"open", Value{true}, "1.0"},
      {"open", i(2), "2.0"},
      {"open", f(0.25), "0.25"},
      {"is_running", f(2.7), "2"},
      {"is_running", f(-2.7), "-2"},
      // No range check: an out-of-range flag goes out unchanged.
      {"is_running", i(5), "5"},
      {"is_running", Value{false}, "0"},
      {"rotation_ok", f(1e300), "9223372036854775807"},
      {"is_safety_on", f(-1e300), "-9223372036854775808"},
      {"washing_malfunction", f(std::nan("")), "0"},
      {"level", i(9007199254740993), "9007199254740992.0"},
      {"washing_duration_long", f(std::numeric_limits<double>::infinity()), "null"},
      {"consistency", Value{std::string("0.5")}, "null"},
      {"accel", Value{}, "null"},
      {"sig_is_closed_state", Value::parse_str("1"), "1"},
      {"bay_creep_speed", Value::parse_str("-0.01"), "-0.01"},
      {"inspection_flap_open", Value::parse_str("True"), "1.0"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Mixer m = Mixer::create(kName);
    // The slot is set to 123 first, so a case expecting null only passes if the second call
    // actually empties the slot.
    m.set_override(c.key, f(123.0));  // a value that the case then replaces or empties
    m.set_override(c.key, c.value);
    const json sent = as_sent(m.get_overrides_json());
    std::string where;
    EXPECT_TRUE(test::same_value(sent[c.key], json::parse(c.shown), where)) << c.key << ": " << where;
    // Only that slot changed.
    json rest = sent;
    rest.erase(c.key);
    json empty = json::parse(kEmptyOverrides);
    empty.erase(c.key);
    EXPECT_EQ(rest, empty) << c.key;
    // No case logs anything, not even for out-of-range or non-numeric values.
    EXPECT_TRUE(log.lines().empty()) << c.key;
  }
}

TEST(MixerOverrides, UnknownKeysAreWarnedAndChangeNothing) {
  // Covers a slot that is listed but refused here, case and whitespace variants, the empty string,
  // and field names that have no slot.
  for (const char* key : {"sigs_is_open_state", "Open", "open ", "", "pouring_speed", "sink"}) {
    LogCapture log;
    NodeEnum node = NodeEnum::from_type("Mixer", kName);
    node.set_override(key, i(1));
    expect_json(node.get_overrides_json(), json::parse(kEmptyOverrides));
    // Exactly one warning per key, and the override list stays all null.
    ASSERT_EQ(log.lines().size(), 1u) << key;
    EXPECT_EQ(log.lines()[0].level, "warning");
    EXPECT_EQ(log.lines()[0].target, "morviksimulator_core::mixer");
    EXPECT_EQ(log.lines()[0].message, std::string("unknown override key: ") + key);
  }
}

TEST(MixerOverrides, PerSwitchStatesAreListedWhenPresent) {
  Mixer m = Mixer::create(kName);
  m.overrides.sigs_is_open_state = SwitchStates{1, std::nullopt, 0};
  // An unset switch is listed as null between the others, keeping its position.
  expect_json(m.get_overrides_json()["sigs_is_open_state"], json::parse("[1, null, 0]"));
}

// Each slot with a field is read in place of that field while set, and the field stays untouched.
TEST(MixerOverrides, EffectiveValuesFollowTheirOwnSlot) {
  // `get` reads the effective value; `set_field` gives the field a value of its own, which
  // `field_value` then expects to be read.
  struct Case {
    const char* key;
    std::function<double(const Mixer&)> get;
    std::function<void(Mixer&)> set_field;  // the field to a value of its own
    double field_value;
  };
  // Each case needs a field value different from 5, so that reading the override can be told apart
  // from reading the field.
  const Case cases[] = {
      {"open", &Mixer::get_open, [](Mixer& m) { m.open = 0.75; }, 0.75},
      {"opening_speed", &Mixer::get_opening_speed, [](Mixer& m) { m.opening_speed = 0.6; }, 0.6},
      {"closing_speed", &Mixer::get_closing_speed, [](Mixer& m) { m.closing_speed = 0.7; }, 0.7},
      {"opening_cont_speed", &Mixer::get_opening_cont_speed, [](Mixer& m) { m.opening_cont_speed = 0.3; }, 0.3},
      {"closing_cont_speed", &Mixer::get_closing_cont_speed, [](Mixer& m) { m.closing_cont_speed = 0.35; }, 0.35},
      {"accel", &Mixer::get_accel, [](Mixer& m) { m.accel = 11.0; }, 11.0},
      {"decel", &Mixer::get_decel, [](Mixer& m) { m.decel = 12.0; }, 12.0},
      {"open_cont", &Mixer::get_open_cont, [](Mixer& m) { m.open_cont = 0.4; }, 0.4},
      {"level", &Mixer::get_level, [](Mixer& m) { m.level = 0.45; }, 0.45},
      {"consistency", &Mixer::get_consistency, [](Mixer& m) { m.consistency = 0.55; }, 0.55},
      {"moisture", &Mixer::get_moisture, [](Mixer& m) { m.moisture = 0.65; }, 0.65},
      {"washing_duration_short", &Mixer::get_washing_duration_short,
       [](Mixer& m) { m.washing_duration_short = 30.0; }, 30.0},
      {"washing_duration_long", &Mixer::get_washing_duration_long,
       [](Mixer& m) { m.washing_duration_long = 60.0; }, 60.0},
      {"inspection_flap_open", &Mixer::get_inspection_flap_open, [](Mixer& m) { m.inspection_flap_open = 2.0; },
       2.0},
      {"is_running", [](const Mixer& m) { return double(m.get_is_running()); }, [](Mixer& m) { m.is_running = 1; },
       1.0},
      {"is_cover_open", [](const Mixer& m) { return double(m.get_is_cover_open()); },
       [](Mixer& m) { m.is_cover_open = 1; }, 1.0},
      {"is_safety_on", [](const Mixer& m) { return double(m.get_is_safety_on()); },
       [](Mixer& m) { m.is_safety_on = 0; }, 0.0},
      {"is_motor_switch_off", [](const Mixer& m) { return double(m.get_is_motor_switch_off()); },
       [](Mixer& m) { m.is_motor_switch_off = 1; }, 1.0},
      {"rotation_ok", [](const Mixer& m) { return double(m.get_rotation_ok()); }, [](Mixer& m) { m.rotation_ok = 1; },
       1.0},
      {"is_lubricating", [](const Mixer& m) { return double(m.get_is_lubricating()); },
       [](Mixer& m) { m.is_lubricating = 1; }, 1.0},
      {"is_washing_ready", [](const Mixer& m) { return double(m.get_is_washing_ready()); },
       [](Mixer& m) { m.is_washing_ready = 0; }, 0.0},
      // Slots without a field count as 0 while empty.
      {"bay_creep_speed", &Mixer::get_bay_creep_speed, [](Mixer&) {}, 0.0},
      {"bay_cont_creep_speed", &Mixer::get_bay_cont_creep_speed, [](Mixer&) {}, 0.0},
      {"is_lubrication_malfunction", [](const Mixer& m) { return double(m.get_is_lubrication_malfunction()); },
       [](Mixer&) {}, 0.0},
      {"is_lubricant_level_low", [](const Mixer& m) { return double(m.get_is_lubricant_level_low()); },
       [](Mixer&) {}, 0.0},
      {"washing_malfunction", [](const Mixer& m) { return double(m.get_washing_malfunction()); }, [](Mixer&) {},
       0.0},
  };
  // Per case, the getter first shows the field. With the slot at 5 the getter reads 5 while
  // `serialize()` stays byte-equal. Emptying the slot brings the field value back.
  for (const auto& c : cases) {
    Mixer m = Mixer::create(kName);
    c.set_field(m);
    const json d_before = m.serialize();
    EXPECT_EQ(c.get(m), c.field_value) << c.key;
    m.set_override(c.key, i(5));
    EXPECT_EQ(c.get(m), 5.0) << c.key;
    EXPECT_EQ(m.serialize(), d_before) << c.key;  // a slot never changes its field
    // Every other getter still shows its own field or default.
    for (const auto& other : cases) {
      if (std::string(other.key) == c.key) continue;
      Mixer fresh = Mixer::create(kName);
      other.set_field(fresh);
      // The probe copies `m` with this case's slot set and then sets the other case's field; any
      // effect of the slot on the other getter shows as a difference from `fresh`.
      Mixer probe = m;
      other.set_field(probe);
      EXPECT_EQ(other.get(probe), other.get(fresh)) << c.key << " leaks into " << other.key;
    }
    // An empty `Value` clears the slot rather than storing a null.
    m.set_override(c.key, Value{});
    EXPECT_EQ(c.get(m), c.field_value) << c.key;
  }
}

}  // namespace
}  // namespace msim
