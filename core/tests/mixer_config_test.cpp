/*
 * Tests how a Mixer is configured from its JSON entry. The entry path goes through
 * `init_from_dict`, either via `configured` or via `NodeEnum`. That path migrates legacy keys on a
 * copy, patches the fields with per-key type checks, and builds the runtime curves
 * `_consistency_curve`, `_moisture_curve` and `_level_curve` from offsets or configured curves.
 * Calling `patch_from_json_dict` directly patches fields but leaves those curves at their
 * defaults. The tests cover the fresh report, field order, curve precedence, the refusal of empty
 * curves, the key moves of `mixer::migrate_dict_json`, and the exact warning text for each refused
 * value.
 */
#include "kinds/mixer/mixer.hpp"

#include "json_compare.hpp"
#include "kinds/node_enum.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace msim {
namespace {

using test::LogCapture;
using ::testing::ElementsAre;

// Appears in warning prefixes such as "patch_from_json Mixer1:" and "Mixer1:", so the expected
// strings depend on it.
constexpr const char* kName = "Mixer1";

// What a mixer reports before anything is configured or stepped.
constexpr const char* kFreshInfo = R"({"d": {
  "open": 0.0, "open_cont": 0.0, "_open_speed": 0.0, "opening_speed": 0.4, "closing_speed": 0.4,
  "pouring_speed": 200.0, "opening_cont_speed": 0.2, "closing_cont_speed": 0.2, "pouring_cont_speed": 100.0,
  "accel": 10.0, "decel": 10.0, "is_running": 0, "start_time": null, "stop_time": null,
  "start_duration": 3.0, "stop_duration": 1.0, "start_timeout": 5.0, "rotation_ok": 0,
  "solid_density": 2500.0, "liquid_density": 1000.0, "concrete_density": 2300.0, "mixing_ratio": 20.0,
  "mixing_speed": 4.0, "volume": 0.0, "consistency": 0.0, "consistency_offset": 0.0, "consistency_curve": null,
  "moisture": 0.0, "moisture_offset": 0.0, "moisture_curve": null, "level": 0.0, "level_curve": null,
  "is_cover_open": 0, "is_safety_on": 1, "is_motor_switch_off": 0, "is_lubricating": 0,
  "_lubrication_pulse_counter": 0.0, "is_washing_ready": 1, "washing_duration_short": 300.0,
  "washing_duration_long": 600.0, "inspection_flap_open": 0.0, "hydraulic_bay": null,
  "cont_max_raw": null, "cont_min_raw": null,
  "sig_open": null, "sig_close": null, "sig_open_cont": null, "sig_close_cont": null, "sigs_is_open": null,
  "sig_is_closed": null, "sig_ai_cont": null, "sig_is_closed_cont": null, "sig_start": null, "sig_stop": null,
  "sig_is_running": null, "sig_rotation_ok": null, "sig_rotation_not_ok": null, "sig_is_cover_open": null,
  "sig_is_cover_closed": null, "sig_safety_on": null, "sig_is_motor_switch_off": null, "sig_consistency": null,
  "sig_moisture": null, "sig_level": null, "sig_hydraulics_enable": null, "sig_hydraulics_is_running": null,
  "sig_exhaust": null, "sig_exhaust_is_running": null, "sig_lubricate": null, "sig_is_lubricating": null,
  "sig_is_lubricating_pulse": null, "sig_lubrication_ok": null, "sig_lubrication_malfunction": null,
  "sig_is_lubricant_level_low": null, "sig_is_washing_ready": null, "sig_washing_start_short": null,
  "sig_washing_start_long": null, "sig_washing_stop": null, "sig_is_washing_running": null,
  "sig_is_washing_running_short": null, "sig_is_washing_running_long": null, "sig_washing_malfunction": null,
  "sig_inspection_flap_open": null, "sig_is_inspection_flap_closed": null, "sig_is_inspection_flap_open": null,
  "sigs_filter_clean": null, "sink": "", "scale": null,
  "_sig_washing_start_short_last": 0, "_sig_washing_start_long_last": 0, "_sig_washing_stop_last": 0,
  "_washing_to_go": 0.0, "_washing_cycle_type": "Short", "_cont_direction": null},
 "amount": -0.0})";

// Maps raw 0..8191 onto 0..1; each runtime curve starts as this when no offset or curve is
// configured.
const Curve kIdentity{{0.0, 0.0}, {8191.0, 1.0}};

// Runs the full entry path on parsed text; bad JSON text would throw here rather than warn.
Mixer configured(const char* entry) {
  Mixer m = Mixer::create(kName);
  m.init_from_dict(kName, json::parse(entry));
  return m;
}

// On a mismatch, prints the location that `test::same_value` fills into `where`, followed by the
// whole received value.
void expect_json(const json& got, const json& want) {
  std::string where;
  EXPECT_TRUE(test::same_value(got, want, where)) << where << "\n got: " << got.dump();
}

TEST(MixerConfig, EntryWithOnlyTypeGivesEveryDefaultSilently) {
  LogCapture log;
  NodeEnum node = NodeEnum::from_type("Mixer", kName);
  node.init_from_dict(kName, json::parse(R"({"_type": "Mixer"})"));
  // Not a single log line of any level for an entry holding only "_type".
  EXPECT_TRUE(log.lines().empty());

  const json info = node.get_info_json();
  expect_json(info, json::parse(kFreshInfo));
  // 94 is the number of members in kFreshInfo's "d"; adding a field means updating both.
  EXPECT_EQ(info["d"].size(), 94u);
  ASSERT_TRUE(info["amount"].is_number_float());
  // "amount" is negative zero, and the dump check shows the sign survives into the sent text as
  // "-0.0".
  EXPECT_TRUE(std::signbit(info["amount"].get<double>()));
  EXPECT_NE(info.dump().find("\"amount\":-0.0}"), std::string::npos);

  const Mixer& m = *node.get_if<Mixer>();
  EXPECT_EQ(m._consistency_curve, kIdentity);
  EXPECT_EQ(m._moisture_curve, kIdentity);
  EXPECT_EQ(m._level_curve, kIdentity);
  EXPECT_TRUE(m.contents.empty());
  // A mixer always offers its (possibly empty) sink to the loader.
  EXPECT_EQ(node.get_sink(), std::optional<std::string>(""));
  EXPECT_EQ(node.get_scale(), std::nullopt);
}

TEST(MixerConfig, KeysAreTheRecordFieldsInOrder) {
  std::vector<std::string> keys;
  // `Mixer::fields()` must match kFreshInfo's "d" key for key and in order, so the field table and
  // the report cannot drift apart.
  for (const auto& f : Mixer::fields()) keys.emplace_back(f.key);
  std::vector<std::string> want;
  const json fresh = json::parse(kFreshInfo);
  for (const auto& [k, v] : fresh["d"].items()) want.push_back(k);
  EXPECT_EQ(keys, want);
}

TEST(MixerConfig, RuntimeCurvesFromOffsetsOrConfiguredCurves) {
  const double c = 1.0 / 8191.0;
  // Pins the exact double of 1/8191 that the expected curve points below are built from.
  EXPECT_EQ(c, 0.00012208521548040532);
  struct Case {
    const char* entry;
    Curve consistency, moisture, level;
  };
  // Offset 100 gives (0, -100c) and (8191, 8091c): the raw value minus the offset, times c. Offset
  // 8191 gives (0, -1) and (8191, 0). A moisture offset of -8191 gives (0, 1) and (8191, 2).
  const Case cases[] = {
      {R"({"consistency_offset": 100})", {{0.0, -100.0 * c}, {8191.0, 8091.0 * c}}, kIdentity, kIdentity},
      {R"({"consistency_offset": 8191, "moisture_offset": -8191})",
       {{0.0, -1.0}, {8191.0, 0.0}},
       {{0.0, 1.0}, {8191.0, 2.0}},
       kIdentity},
      // A configured curve wins over its offset and is used as given, unsorted.
      {R"({"consistency_offset": 100, "consistency_curve": [[0, 0], [8191, 50]],
           "moisture_curve": [[5, 1]], "level_curve": [[8191, 2], [0, 0], [10, 0.5]]})",
       {{0.0, 0.0}, {8191.0, 50.0}},
       {{5.0, 1.0}},
       {{8191.0, 2.0}, {0.0, 0.0}, {10.0, 0.5}}},
  };
  // Each case checks all three curves, so an offset on one curve must leave the other two at
  // identity.
  for (const auto& k : cases) {
    const Mixer m = configured(k.entry);
    EXPECT_EQ(m._consistency_curve, k.consistency) << k.entry;
    EXPECT_EQ(m._moisture_curve, k.moisture) << k.entry;
    EXPECT_EQ(m._level_curve, k.level) << k.entry;
  }
  // The offset curve multiplies by the rounded factor rather than dividing by 8191.
  const Mixer m = configured(R"({"moisture_offset": 1})");
  // Offset 1 puts the top point at (8191 - 1) * c, compared exactly, so the last bit of the result
  // matters.
  EXPECT_EQ(m._moisture_curve->back().second, 8190.0 * c);
}

TEST(MixerConfig, CurveWithoutPointsIsRefusedAndItsOutputDropped) {
  LogCapture log;
  // An empty configured curve drops its runtime curve entirely, while the moisture offset still
  // builds its own curve.
  const Mixer m = configured(R"({"level_curve": [], "consistency_curve": [], "moisture_offset": 3})");
  EXPECT_EQ(m._level_curve, std::nullopt);
  EXPECT_EQ(m._consistency_curve, std::nullopt);
  const double c = 1.0 / 8191.0;
  EXPECT_EQ(m._moisture_curve, (Curve{{0.0, -3.0 * c}, {8191.0, 8188.0 * c}}));
  // The configured value itself is kept and reported as given.
  EXPECT_EQ(m.level_curve, Curve{});
  EXPECT_EQ(m.get_info_json()["d"]["level_curve"], json::array());
  // The warnings come in consistency-then-level order, although the entry lists `level_curve`
  // first.
  EXPECT_THAT(log.messages("warning"), ElementsAre("Mixer1: consistency_curve has no points, its output is not written",
                                                "Mixer1: level_curve has no points, its output is not written"));
  EXPECT_EQ(log.lines().at(0).target, "morviksimulator_core::mixer");
}

TEST(MixerConfig, PatchAloneKeepsTheDefaultCurves) {
  // The lifted mixer configures its half this way: no runtime curves are built.
  LogCapture log;
  Mixer m = Mixer::create(kName);
  // An empty `level_curve` here would drop the runtime curve on the full path; on this path, which
  // skips the curve step, `_level_curve` stays identity.
  json entry = json::parse(R"({"consistency_offset": 100, "level_curve": [], "sig_dedusting": "X"})");
  // The caller runs the migration itself before patching, which is why `sig_dedusting` arrives as
  // `sig_exhaust`.
  mixer::migrate_dict_json(entry);
  m.patch_from_json_dict(kName, entry);
  EXPECT_EQ(m.consistency_offset, 100.0);
  EXPECT_EQ(m.sig_exhaust, "X");
  EXPECT_EQ(m._consistency_curve, kIdentity);
  EXPECT_EQ(m._level_curve, kIdentity);
}

// ---------------------------------------------------------------- migration

TEST(MixerMigration, LegacyKeysMoveAndTheLastMemberFillsTheGap) {
  struct Case {
    const char* entry;
    const char* migrated;
    std::vector<std::string> warnings;
  };
  // A migrated legacy key is removed by moving the object's last member into its slot. The new key
  // is then overwritten in place if it exists, or appended at the end if not. In the first case,
  // "sink" moves into the slot of "sig_dedusting", giving _type, sink, volume, and then
  // "sig_exhaust" is appended.
  const Case cases[] = {
      {R"({"_type": "Mixer", "sig_dedusting": "X", "volume": 2, "sink": "S"})",
       R"({"_type": "Mixer", "sink": "S", "volume": 2, "sig_exhaust": "X"})",
       {"found legacy sig_dedusting, migrating to sig_exhaust"}},
      // The legacy key is the last member: nothing moves.
      {R"({"_type": "Mixer", "volume": 2, "sigs_dedusting_valve": ["V1"]})",
       R"({"_type": "Mixer", "volume": 2, "sigs_filter_clean": ["V1"]})",
       {"found legacy sigs_dedusting_valve, migrating to sigs_filter_clean"}},
      // An existing new key keeps its place and takes the legacy value.
      {R"({"sig_exhaust": "OLD", "sig_dedusting_fan_enable": "NEW", "a": 1, "b": 2})",
       R"({"sig_exhaust": "NEW", "b": 2, "a": 1})",
       {"found legacy sig_dedusting_fan_enable, migrating to sig_exhaust"}},
      // Both legacy names of the exhaust: the second one wins.
      {R"({"sig_dedusting_fan_enable": "A", "sig_dedusting": "B", "x": 1})",
       R"({"x": 1, "sig_exhaust": "B"})",
       {"found legacy sig_dedusting_fan_enable, migrating to sig_exhaust",
        "found legacy sig_dedusting, migrating to sig_exhaust"}},
      // Null legacy keys stay where they are, silently.
      {R"({"sigs_dedusting_valve": null, "sig_dedusting": null, "z": 1})",
       R"({"sigs_dedusting_valve": null, "sig_dedusting": null, "z": 1})",
       {}},
      {R"({"sig_dedusting_fan_is_running": "R", "sig_dedusting_fan_enable": null, "sig_dedusting": "E", "k": 0})",
       // Each removal moves the then-last member: first "k", later the freshly appended "sig_exhaust".
       R"({"sig_exhaust": "E", "sig_dedusting_fan_enable": null, "k": 0, "sig_exhaust_is_running": "R"})",
       {"found legacy sig_dedusting, migrating to sig_exhaust",
        "found legacy sig_dedusting_fan_is_running, migrating to sig_exhaust_is_running"}},
      {R"({"only": "one"})", R"({"only": "one"})", {}},
  };
  // A fresh capture per case; the warnings must match exactly, in order.
  for (const auto& c : cases) {
    LogCapture log;
    json entry = json::parse(c.entry);
    mixer::migrate_dict_json(entry);
    std::string where;
    EXPECT_TRUE(test::same_value(entry, json::parse(c.migrated), where)) << c.entry << "\n" << where << "\n got: "
                                                                         << entry.dump();
    EXPECT_EQ(log.messages("warning"), c.warnings) << c.entry;
  }
}

TEST(MixerMigration, NotAnObjectIsLeftAlone) {
  // A null, an array, and even a string equal to a legacy name all come back unchanged.
  for (const char* text : {"null", "[1, 2]", "\"sig_dedusting\""}) {
    json v = json::parse(text);
    mixer::migrate_dict_json(v);
    EXPECT_EQ(v, json::parse(text));
  }
}

TEST(MixerMigration, ConfigurationMigratesACopyAndAppliesIt) {
  LogCapture log;
  // The entry mixes a legacy key with a value, a legacy key holding null, and a new key set
  // directly.
  const json entry = json::parse(
      R"({"_type": "Mixer", "sig_dedusting": "E", "sigs_dedusting_valve": null, "sig_exhaust_is_running": "R"})");
  const json before = entry;
  const Mixer m = configured(entry.dump().c_str());
  EXPECT_EQ(m.sig_exhaust, "E");
  EXPECT_EQ(m.sig_exhaust_is_running, "R");
  // The null legacy key moves nothing, so `sigs_filter_clean` stays absent.
  EXPECT_EQ(m.sigs_filter_clean, std::nullopt);
  // One migration message, and no unknown-key message for the null legacy key.
  EXPECT_THAT(log.messages("warning"), ElementsAre("found legacy sig_dedusting, migrating to sig_exhaust"));

  NodeEnum node = NodeEnum::from_type("Mixer", kName);
  // A second configuration through `NodeEnum` also leaves the caller's entry equal to its saved
  // copy.
  node.init_from_dict(kName, entry);
  EXPECT_EQ(entry, before);
}

// ---------------------------------------------------------------- key application

TEST(MixerPatch, ValuesAcceptedOrRefusedByType) {
  struct Case {
    const char* key;
    const char* value;
    const char* reported;  // the key's "d" member afterwards
    const char* warning;   // nullptr: silent
  };
  // Integer fields take only integral JSON integers that fit in i64. A float, 1e3, or a number
  // above the i64 maximum is refused and reported as a boolean, which is `false` only for 0.0. The
  // field keeps its default: 0 for `is_running`, null for `hydraulic_bay`. A non-string signal
  // name is also reported as a boolean. `sigs_is_open` is checked element by element.
  // `_washing_cycle_type` accepts "Long" or {"Long": null}, but not lowercase.
  const Case cases[] = {
      {"is_running", "1", "1", nullptr},
      {"is_running", "-7", "-7", nullptr},
      {"is_running", "true", "0", "patch_from_json Mixer1: is_running invalid type: boolean `true`, expected i64"},
      // A rejected number is reported with the boolean that the second decoding made of it.
      {"is_running", "1.5", "0", "patch_from_json Mixer1: is_running invalid type: boolean `true`, expected i64"},
      {"is_running", "1.0", "0", "patch_from_json Mixer1: is_running invalid type: boolean `true`, expected i64"},
      {"is_running", "0.0", "0", "patch_from_json Mixer1: is_running invalid type: boolean `false`, expected i64"},
      {"is_running", "1e3", "0", "patch_from_json Mixer1: is_running invalid type: boolean `true`, expected i64"},
      {"is_running", "9223372036854775808", "0",
       "patch_from_json Mixer1: is_running invalid type: boolean `true`, expected i64"},
      {"is_running", "\"1\"", "0", "patch_from_json Mixer1: is_running invalid type: string \"1\", expected i64"},
      {"hydraulic_bay", "0", "0", nullptr},
      {"hydraulic_bay", "0.5", "null", "patch_from_json Mixer1: hydraulic_bay invalid type: boolean `true`, expected i64"},
      {"open", "1", "1.0", nullptr},
      {"open", "\"1\"", "0.0", "patch_from_json Mixer1: open invalid type: string \"1\", expected f64"},
      {"start_time", "12", "12.0", nullptr},
      {"cont_max_raw", "true", "null", "patch_from_json Mixer1: cont_max_raw invalid type: boolean `true`, expected f64"},
      {"sig_open", "\"KELDU_DO_001\"", "\"KELDU_DO_001\"", nullptr},
      {"sig_open", "5", "null", "patch_from_json Mixer1: sig_open invalid type: boolean `true`, expected a string"},
      {"sig_open", "null", "null", nullptr},
      {"sink", "[]", "\"\"", "patch_from_json Mixer1: sink invalid type: sequence, expected a string"},
      {"sigs_is_open", "[]", "[]", nullptr},
      {"sigs_is_open", "[\"A\", \"B\"]", "[\"A\", \"B\"]", nullptr},
      {"sigs_is_open", "[\"A\", null]", "null", "patch_from_json Mixer1: sigs_is_open invalid type: null, expected a string"},
      {"sigs_filter_clean", "\"A\"", "null",
       "patch_from_json Mixer1: sigs_filter_clean invalid type: string \"A\", expected a sequence"},
      {"consistency_curve", "[[0, 0], [8191, 50]]", "[[0.0, 0.0], [8191.0, 50.0]]", nullptr},
      {"level_curve", "[[0, 0, 1]]", "null",
       "patch_from_json Mixer1: level_curve invalid length 3, expected fewer elements in array"},
      {"level_curve", "[[0, 0], [1, \"x\"]]", "null",
       "patch_from_json Mixer1: level_curve invalid type: string \"x\", expected f64"},
      {"_washing_cycle_type", "\"Long\"", "\"Long\"", nullptr},
      {"_washing_cycle_type", "{\"Long\": null}", "\"Long\"", nullptr},
      {"_washing_cycle_type", "\"long\"", "\"Short\"",
       "patch_from_json Mixer1: _washing_cycle_type invalid value: string \"long\", expected `Short` or `Long`"},
      {"_washing_to_go", "null", "0.0", nullptr},
      {"_washing_to_go", "7", "7.0", nullptr},
      {"_cont_direction", "\"open\"", "\"open\"", nullptr},
  };
  // Each case builds an entry with one key and the raw JSON value, then reads back the "d" member
  // of that same key.
  for (const auto& c : cases) {
    LogCapture log;
    const std::string entry = std::string(R"({"_type": "Mixer", ")") + c.key + "\": " + c.value + "}";
    const Mixer m = configured(entry.c_str());
    std::string where;
    const json got = m.get_info_json()["d"][c.key];
    EXPECT_TRUE(test::same_value(got, json::parse(c.reported), where)) << entry << ": " << where;
    std::vector<std::string> want;
    if (c.warning != nullptr) want.emplace_back(c.warning);
    // A case with no warning expects an empty list, so a stray warning fails the case too.
    EXPECT_EQ(log.messages("warning"), want) << entry;
  }
}

TEST(MixerPatch, UnknownKeysAreWarnedAndSkipped) {
  LogCapture log;
  // The check is case-sensitive: "Open" is unknown while "open" applies. An unknown key holding
  // null is skipped without a warning.
  const Mixer m = configured(R"({"_type": "Mixer", "Open": 1, "consistency_coefficient": 2,
                                 "continuing_closing_of_bay": null, "open": 0.5})");
  EXPECT_EQ(m.open, 0.5);
  EXPECT_THAT(log.messages("warning"), ElementsAre("patch_from_json Mixer1: unknown key Open",
                                                "patch_from_json Mixer1: unknown key consistency_coefficient"));
  // Unknown keys add no members to the report, which keeps its 94.
  EXPECT_EQ(m.get_info_json()["d"].size(), 94u);
  for (const auto& l : log.lines()) EXPECT_EQ(l.target, "morviksimulator_core::mixer");
}

}  // namespace
}  // namespace msim
