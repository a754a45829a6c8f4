// Signal names, calibration lookups and JSON helpers of the INI import.
#include "config/import/helpers.hpp"

#include "json_compare.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

namespace msim {
namespace {

using config::get_ai_sig;
using config::get_di_sig;
using config::get_do_sig;

json parse(const char* text) { return json::parse(text); }

// where receives the place of the first difference; both values are printed compactly beside it.
void expect_same(const json& got, const json& want) {
  std::string where;
  EXPECT_TRUE(test::same_value(got, want, where)) << where << "\n got: " << got.dump() << "\nwant: " << want.dump();
}

TEST(ImportSignalNames, DigitalChannels) {
  struct Case {
    const char* value;
    std::optional<std::string> di;  // the DO name is the same with DO
  };
  // Digital values become names padded to three digits. A leading minus gives a ! prefix on the
  // magnitude. Only the exact text 255, and anything that is not a plain, optionally signed
  // decimal in range, gives no signal.
  const Case cases[] = {
      {"7", "KELDU_DI_007"},
      {"0", "KELDU_DI_000"},
      {"+5", "KELDU_DI_005"},
      {"-12", "!KELDU_DI_012"},
      {"-0", "!KELDU_DI_000"},
      {"127", "KELDU_DI_127"},
      {"254", "KELDU_DI_254"},
      {"1000", "KELDU_DI_1000"},
      {"300", "KELDU_DI_300"},
      {"-255", "!KELDU_DI_255"},  // only the exact text 255 means not connected
      {"0255", "KELDU_DI_255"},
      {"255", std::nullopt},
      {"x", std::nullopt},
      {"X", std::nullopt},  // not a number either
      {"", std::nullopt},
      {"12abc", std::nullopt},
      {"1.5", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-9223372036854775808", "!KELDU_DI_9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The value is quoted in the INI text, and the same text goes to an input and an output key,
    // so one case checks both readers.
    const auto base = Ini::parse(std::string("[BinaryInput_Signals]\nI_Key = \"") + c.value +
                                 "\"\n[BinaryOutput_Signals]\nO_Key = \"" + c.value + "\"\n");
    EXPECT_EQ(get_di_sig(base, "I_Key"), c.di);
    std::optional<std::string> want_do;
    if (c.di) {
      want_do = *c.di;
      // The output name is derived from the input name: !KELDU_DI_012 becomes !KELDU_DO_012.
      want_do->replace(want_do->find("_DI_"), 4, "_DO_");
    }
    EXPECT_EQ(get_do_sig(base, "O_Key"), want_do);
  }
}

// Keys are matched case-sensitively, each reader looks only in its own section, and an empty INI
// yields no signal.
TEST(ImportSignalNames, SectionsAndKeysAreExact) {
  const auto base = Ini::parse(
      "[BinaryInput_Signals]\nI_PC = 3\n[BinaryOutput_Signals]\nO_Horn = 4\n[AnalogInput_Signals]\nScale = 5\n");
  EXPECT_EQ(get_di_sig(base, "I_PC"), "KELDU_DI_003");
  EXPECT_EQ(get_di_sig(base, "i_pc"), std::nullopt);
  EXPECT_EQ(get_do_sig(base, "I_PC"), std::nullopt);  // inputs are not outputs
  EXPECT_EQ(get_di_sig(base, "O_Horn"), std::nullopt);
  EXPECT_EQ(get_do_sig(base, "O_Horn"), "KELDU_DO_004");
  // Analog names are padded to two digits where digital names take three.
  EXPECT_EQ(get_ai_sig(base, "Scale"), "KELDU_AI_05");
  EXPECT_EQ(get_di_sig(Ini::parse(""), "I_PC"), std::nullopt);
}

TEST(ImportSignalNames, AnalogChannelsKeepTheirSign) {
  struct Case {
    const char* value;
    std::optional<std::string> ai;
  };
  // Unlike digital channels, a negative analog value stays in the name with its sign and no
  // padding: -5 gives KELDU_AI_-5. -0 and +7 lose their signs and give KELDU_AI_00 and
  // KELDU_AI_07.
  const Case cases[] = {
      {"3", "KELDU_AI_03"},   {"45", "KELDU_AI_45"},   {"0", "KELDU_AI_00"},    {"-0", "KELDU_AI_00"},
      {"-5", "KELDU_AI_-5"},  {"-12", "KELDU_AI_-12"}, {"123", "KELDU_AI_123"}, {"+7", "KELDU_AI_07"},
      {"255", std::nullopt},  {"x", std::nullopt},     {"", std::nullopt},      {"2.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto base = Ini::parse(std::string("[AnalogInput_Signals]\nA = \"") + c.value + "\"\n");
    EXPECT_EQ(get_ai_sig(base, "A"), c.ai);
  }
}

TEST(ImportSignalNames, SplitsInvertedNames) {
  using P = std::pair<std::optional<std::string>, std::optional<std::string>>;
  // A leading ! moves the name, without the !, to the second slot; a missing signal leaves both
  // slots empty.
  EXPECT_EQ(config::sig_to_pos_and_neg(std::string("KELDU_DI_003")), (P{"KELDU_DI_003", std::nullopt}));
  EXPECT_EQ(config::sig_to_pos_and_neg(std::string("!KELDU_DI_003")), (P{std::nullopt, "KELDU_DI_003"}));
  EXPECT_EQ(config::sig_to_pos_and_neg(std::nullopt), (P{std::nullopt, std::nullopt}));
}

TEST(ImportCalibration, OffsetAndCoefficientByTheLastTwoCharacters) {
  // The offset and coefficient keys are built from the last two characters of the signal name.
  const auto settings = Ini::parse(
      "[AnalogInput_Offsets]\nOffset5 = 100\nOffset12 = -7\nOffset23 = 9\nOffset-5 = 11\nOffset0 = 1\n"
      "Offset3 = 2.5\n"
      "[AnalogInput_Coefficients]\nCoefficient5 = 0.25\nCoefficient12 = 2\nCoefficient-5 = 3\n"
      "Coefficient3 = nan\nCoefficient0 = x\n");
  struct Case {
    const char* name;
    std::optional<std::int64_t> offset;
    std::optional<double> coefficient;
  };
  // KELDU_AI_123 ends in 23, so it reads Offset23 = 9 and finds no Coefficient23. KELDU_AI_05 ends
  // in 05, read as 5. xy is no number and falls back to channel 0, whose offset 1 is whole but
  // whose coefficient x is not a number.
  const Case cases[] = {
      {"KELDU_AI_05", 100, 0.25},
      {"KELDU_AI_12", -7, 2.0},
      {"KELDU_AI_123", 9, std::nullopt},  // Offset23
      {"KELDU_AI_-5", 11, 3.0},
      {"KELDU_AI_07", std::nullopt, std::nullopt},
      {"KELDU_AI_xy", 1, std::nullopt},  // not a number: channel 0
      {"KELDU_AI_03", std::nullopt, std::nullopt},  // 2.5 is no whole offset; nan is checked below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [offset, coefficient] = config::get_ai_offset_coeff(settings, c.name);
    EXPECT_EQ(offset, c.offset);
    // NaN never equals itself, so the nan coefficient is checked with isnan, and opt_float is
    // expected to turn it into JSON null.
    if (std::string(c.name) == "KELDU_AI_03") {
      ASSERT_TRUE(coefficient.has_value());
      EXPECT_TRUE(std::isnan(*coefficient));
      EXPECT_TRUE(config::opt_float(coefficient).is_null());
    } else {
      EXPECT_EQ(coefficient, c.coefficient);
    }
  }
  // Names shorter than two characters read their whole text.
  EXPECT_EQ(config::get_ai_offset_coeff(settings, "5").first, 100);
  // An empty name falls back to channel 0, as a non-number does, and reads Offset0 = 1.
  EXPECT_EQ(config::get_ai_offset_coeff(settings, "").first, 1);
}

// The channel is taken modulo 8 before the Counter key is built. 13 gives Counter5 = 2.5, 8 gives
// Counter0 and 17 gives Counter1. -3 stays -3, 2 has no key, and 15 gives Counter7, whose inf is
// returned as it stands.
TEST(ImportCalibration, CounterCoefficientByChannelModuloEight) {
  const auto settings = Ini::parse(
      "[Counter_Coefficients]\nCounter0 = 0.5\nCounter1 = 1.5\nCounter5 = 2.5\nCounter-3 = 4\nCounter7 = inf\n");
  struct Case {
    const char* name;
    std::optional<double> coefficient;
  };
  const Case cases[] = {
      {"KELDU_DI_013", 2.5},  {"KELDU_DI_008", 0.5}, {"KELDU_DI_017", 1.5},
      {"KELDU_DI_-3", 4.0},   {"KELDU_DI_002", std::nullopt},
      {"KELDU_DI_015", std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config::get_counter_coeff(settings, c.name), c.coefficient);
  }
}

TEST(ImportCounts, MissingIsZeroAndHugeIsCut) {
  // Mixers is a plain count, and the negative Lifts passes through unchanged. Conveyers, which is
  // no number, and the absent Silos both read as 0 without a log line. Only the oversized Bins is
  // cut to kMaxImportCount, with one warning.
  const auto base = Ini::parse("[Structure]\nMixers = 2\nLifts = -1\nConveyers = two\nBins = 99999999\n");
  test::LogCapture logs;
  EXPECT_EQ(config::get_count(base, "Structure", "Mixers"), 2);
  EXPECT_EQ(config::get_count(base, "Structure", "Lifts"), -1);
  EXPECT_EQ(config::get_count(base, "Structure", "Conveyers"), 0);
  EXPECT_EQ(config::get_count(base, "Structure", "Silos"), 0);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(config::get_count(base, "Structure", "Bins"), config::kMaxImportCount);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].target, "morviksimulator_core::config");
  EXPECT_EQ(logs.lines()[0].message, "[Structure] Bins = 99999999 is more than the import makes, making 1000");

  // The README states the cap with the warning as it is logged.
  std::ifstream readme(std::string(MORVIK_SOURCE_DIR) + "/README.md");
  // The README is read whole; if it cannot be opened, text stays empty and the final check fails.
  const std::string text((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
  // The returned count is not used. The call is made for the warning it logs, whose exact text
  // must appear in backticks in the README.
  config::get_count(Ini::parse("[Cement]\nBins = 10000\n"), "Cement", "Bins");
  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_NE(text.find("`" + logs.lines()[1].message + "`"), std::string::npos) << logs.lines()[1].message;
}

TEST(ImportJson, SetKeepsThePlaceOfAnExistingMember) {
  // Setting an existing key replaces its value in place instead of moving the key to the end; a
  // new key, here with a null value, is appended.
  json o = parse(R"({"a": 1, "b": 2})");
  config::set(o, "a", 3);
  config::set(o, "c", nullptr);
  expect_same(o, parse(R"({"a": 3, "b": 2, "c": null})"));
}

TEST(ImportJson, RemoveMovesTheLastMemberIntoTheGap) {
  struct Case {
    const char* before;
    const char* key;
    bool removed;
    const char* after;
  };
  // Removing b from a, b, c, d moves d into b's place, giving a, d, c. Removing the last member
  // just drops it, and a missing key returns false and changes nothing.
  const Case cases[] = {
      {R"({"a": 1, "b": 2, "c": 3, "d": 4})", "b", true, R"({"a": 1, "d": 4, "c": 3})"},
      {R"({"a": 1, "b": 2, "c": 3, "d": 4})", "a", true, R"({"d": 4, "b": 2, "c": 3})"},
      {R"({"a": 1, "b": 2, "c": 3, "d": 4})", "d", true, R"({"a": 1, "b": 2, "c": 3})"},
      {R"({"a": 1})", "a", true, R"({})"},
      {R"({"a": 1})", "z", false, R"({"a": 1})"},
      {R"({})", "z", false, R"({})"},
      {R"({"a": {"x": 1}, "b": [1, 2], "c": {"y": 2}})", "a", true, R"({"c": {"y": 2}, "b": [1, 2]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " - " + c.key);
    json o = parse(c.before);
    EXPECT_EQ(config::remove_member(o, c.key), c.removed);
    expect_same(o, parse(c.after));
  }
}

// The index must leave the object exactly as set() and remove_member() would, and keep finding
// every member after the last member has moved into a gap.
TEST(ImportJson, MemberIndexFollowsSetAndRemove) {
  // Each step is applied through the index and through the plain helpers on a copy, then the two
  // objects are compared.
  struct Step {
    const char* op;  // "set" or "remove"
    const char* name;
  };
  const Step steps[] = {{"remove", "b"}, {"set", "e"}, {"set", "a"}, {"remove", "a"}, {"remove", "z"},
                        {"remove", "c"}, {"set", "b"}, {"remove", "b"}, {"remove", "e"}, {"remove", "d"},
                        {"set", "f"}, {"remove", "f"}};
  json indexed = parse(R"({"a": 1, "b": 2, "c": 3, "d": 4})");
  json plain = indexed;
  config::MemberIndex index(indexed);
  // Each set stores a fresh value, so a stale value held by the index would show as a mismatch.
  int value = 10;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.op) + " " + step.name);
    if (std::string_view(step.op) == "set") {
      EXPECT_EQ(index.set(step.name, value), value);
      config::set(plain, step.name, value++);
    } else {
      EXPECT_EQ(index.remove(step.name), config::remove_member(plain, step.name));
    }
    // Comparing the dumped text also compares member order, which position() must follow.
    EXPECT_EQ(indexed.dump(), plain.dump());  // same members in the same order
    std::size_t place = 0;
    for (const auto& [name, v] : plain.items()) {
      ASSERT_NE(index.find(name), nullptr) << name;
      EXPECT_EQ(*index.find(name), v) << name;
      // position() must report the place in iteration order even after the last member has moved
      // into a gap.
      EXPECT_EQ(index.position(name), place++) << name;
    }
    // After a set, z, which is never present, must still be missing; after a remove, the removed
    // name must be gone whether or not it existed.
    EXPECT_EQ(index.find(step.op == std::string_view("set") ? "z" : step.name), nullptr);
  }
  json null_object;
  // An index over a null value turns it into an object on the first set.
  config::MemberIndex made(null_object);
  made.set("x", 1);
  expect_same(null_object, parse(R"({"x": 1})"));
}

TEST(ImportJson, MergeDeep) {
  struct Case {
    const char* target;
    const char* source;
    const char* result;
  };
  // Objects merge key by key at every depth. An array, a scalar or null in the source replaces the
  // target's value whole, even an object. Keys found only in the target stay, and new keys are
  // appended.
  const Case cases[] = {
      {R"({"a": {"y": 2}, "b": 3})", R"({"a": {"x": 1}})", R"({"a": {"y": 2, "x": 1}, "b": 3})"},
      {R"({"a": {"y": 2}})", R"({"a": [1]})", R"({"a": [1]})"},
      {R"({"a": [1, 2]})", R"({"a": [3]})", R"({"a": [3]})"},
      {R"({"a": 1, "b": 2})", R"({"b": null, "c": 4})", R"({"a": 1, "b": null, "c": 4})"},
      {R"({"a": {"p": {"q": 1, "r": 2}}})", R"({"a": {"p": {"r": 5, "s": 6}}})",
       R"({"a": {"p": {"q": 1, "r": 5, "s": 6}}})"},
      {R"({"a": 1})", R"({"a": {"x": 1}})", R"({"a": {"x": 1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " <- " + c.source);
    json t = parse(c.target);
    config::merge_deep(t, parse(c.source));
    expect_same(t, parse(c.result));
  }
}

TEST(ImportJson, TreeLookups) {
  const json tree = parse(
      R"({"A": {"_type": "Bin", "sink": "M", "empty": "", "n": 3}, "B": 5, "C": {"_type": "Conveyer"},
          "D": {"_type": "Bin"}, "E": {"_type": 7}, "F": {}})");
  // get_str gives only string values: a number, a missing key, a non-object entry and a missing
  // node all give no value.
  EXPECT_EQ(config::get_str(tree, "A", "sink"), "M");
  EXPECT_EQ(config::get_str(tree, "A", "n"), std::nullopt);
  EXPECT_EQ(config::get_str(tree, "A", "none"), std::nullopt);
  EXPECT_EQ(config::get_str(tree, "B", "sink"), std::nullopt);
  EXPECT_EQ(config::get_str(tree, "Z", "sink"), std::nullopt);
  // A truthy string is a non-empty one; a number is not a string at all.
  EXPECT_TRUE(config::has_truthy_str(tree, "A", "sink"));
  EXPECT_FALSE(config::has_truthy_str(tree, "A", "empty"));
  EXPECT_FALSE(config::has_truthy_str(tree, "A", "n"));
  // Kinds are matched exactly and case-sensitively, in tree order. B is no object, E's kind is no
  // string and F has none, so none of them is listed.
  EXPECT_EQ(config::node_names_of_kind(tree, "Bin"), (std::vector<std::string>{"A", "D"}));
  EXPECT_EQ(config::node_names_of_kind(tree, "Conveyer"), (std::vector<std::string>{"C"}));
  EXPECT_TRUE(config::node_names_of_kind(tree, "bin").empty());
}

TEST(ImportJson, EnsureObjAppendsAnEmptyEntry) {
  json tree = parse(R"({"A": {"_type": "Bin"}, "B": 5})");
  // ensure_obj returns a reference to the entry, so writes through it land in the tree; a missing
  // node gets an empty object appended at the end.
  config::ensure_obj(tree, "A")["sink"] = "M";
  config::ensure_obj(tree, "C")["sink"] = "M";
  expect_same(tree, parse(R"({"A": {"_type": "Bin", "sink": "M"}, "B": 5, "C": {"sink": "M"}})"));
  // An existing entry that is not an object is not replaced: the call panics.
  test::expect_panic([&] { config::ensure_obj(tree, "B"); }, "import: the entry of node B is not an object");
}

TEST(ImportJson, EntryToChangeSkipsMissingNodesWithAWarning) {
  json tree = parse(R"({"CementSilo1": {"_type": "Silo"}, "B": 5})");
  test::LogCapture logs;
  // entry_to_change returns the entry to write into when it exists as an object, and logs nothing.
  json* silo = config::entry_to_change(tree, "CementSilo1", "BinaryOutput_Signals", "O_CEM1intoBin1");
  ASSERT_NE(silo, nullptr);
  config::set(*silo, "sig_open", "KELDU_DO_010");
  EXPECT_TRUE(logs.lines().empty());

  // A missing node or a non-object entry gives nullptr and one warning that names the INI section
  // and key asking for it; the tree is left as it was.
  EXPECT_EQ(config::entry_to_change(tree, "CementSilo5", "Cement_Bin1", "FastSilo"), nullptr);
  EXPECT_EQ(config::entry_to_change(tree, "B", "BinaryOutput_Signals", "O_ReductionOn"), nullptr);
  expect_same(tree, parse(R"({"CementSilo1": {"_type": "Silo", "sig_open": "KELDU_DO_010"}, "B": 5})"));
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, "morviksimulator_core::config");
  EXPECT_EQ(lines[0].message, "[Cement_Bin1] FastSilo: no node CementSilo5 to write into, skipping");
  EXPECT_EQ(lines[1].message, "[BinaryOutput_Signals] O_ReductionOn: no node B to write into, skipping");
}

TEST(ImportJson, OptionalValues) {
  // Empty optionals become JSON null; opt_float also maps both infinities and NaN to null, since
  // JSON has no number for them.
  expect_same(config::opt_str(std::string("a")), json("a"));
  EXPECT_TRUE(config::opt_str(std::nullopt).is_null());
  expect_same(config::opt_int(std::int64_t{-3}), json(-3));
  EXPECT_TRUE(config::opt_int(std::nullopt).is_null());
  expect_same(config::opt_float(2.0), json(2.0));
  EXPECT_TRUE(config::opt_float(std::nullopt).is_null());
  EXPECT_TRUE(config::opt_float(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_TRUE(config::opt_float(-std::numeric_limits<double>::infinity()).is_null());
  EXPECT_TRUE(config::opt_float(std::nan("")).is_null());
}

}  // namespace
}  // namespace msim
