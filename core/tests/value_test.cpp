/*
 * Tests the value layer: Value::parse_str turning text into none, bool, integer, float or string;
 * the as_opt_* conversions; JSON helpers that format floats, describe found values and turn
 * numbers into booleans; table-driven patching of a struct from a JSON map; and override slots set
 * from parsed text. Rec and kRecFields cover one field of each supported kind. The patch helper
 * wraps patch_from_json_dict in a LogCapture so each warning, its target and its level can be
 * checked. Ovr and kOvrSlots play the same role for set_override_from_value and slots_to_json.
 * Warning texts are compared verbatim, so any change to message wording must be made in both
 * places.
 */
#include "base/curve.hpp"
#include "base/log.hpp"
#include "test_support.hpp"
#include "base/value.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

namespace msim {

// Enumeration used for the enum field. Its EnumNames texts are what cycle accepts and writes, and
// errors list them in this order (`Short` or `Long`).
enum class Cycle { Short, Long };
template <>
struct EnumNames<Cycle> {
  static constexpr std::array<std::string_view, 2> names = {"Short", "Long"};
};

namespace {

// Integer limits for the cases where parsing or conversion reaches the exact int64 bounds or
// saturates to them.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
const double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------- Value::parse_str

Value none() { return Value{Value::None{}}; }
// Short constructors so the tables below read as text-to-value pairs.
Value b(bool x) { return Value{x}; }
Value i(std::int64_t x) { return Value{x}; }
Value f(double x) { return Value{x}; }
Value s(std::string x) { return Value{std::move(x)}; }

// Each text must parse to exactly the listed variant. Only the exact spellings None, True and
// False are special. Signed decimal integers that fit int64 stay integers, and one past kMax
// becomes a double. Floats round to nearest with ties to even, overflow to infinity and underflow
// to zero. Anything else, including surrounding spaces, hex, digit separators or a partial
// exponent, comes back as the unchanged string.
TEST(ValueParseStr, Table) {
  struct Case {
    std::string text;
    Value want;
  };
  const Case cases[] = {
      {"None", none()},
      {"none", s("none")},
      {"NONE", s("NONE")},
      {"True", b(true)},
      {"False", b(false)},
      {"true", s("true")},
      {"false", s("false")},
      {"5", i(5)},
      {"+5", i(5)},
      {"-5", i(-5)},
      {"-0", i(0)},
      {"007", i(7)},
      {"9223372036854775807", i(kMax)},
      {"-9223372036854775808", i(kMin)},
      {"9223372036854775808", f(9223372036854775808.0)},
      {"-9223372036854775809", f(-9223372036854775808.0)},
      {"99999999999999999999999", f(1e23)},
      {"5.0", f(5.0)},
      {"1e3", f(1000.0)},
      {"1E+3", f(1000.0)},
      {"2.5e-1", f(0.25)},
      {"5.", f(5.0)},
      {".5", f(0.5)},
      {"-.5", f(-0.5)},
      {"+.5e1", f(5.0)},
      {"0.1", f(0.1)},
      {"1e400", f(kInf)},
      {"-1e400", f(-kInf)},
      {"1e-400", f(0.0)},
      {"0e99999999999999999999", f(0.0)},
      {"123.456e99999999999999999999", f(kInf)},
      {"0.000001e-99999999999999999999", f(0.0)},
      {"4.9406564584124654e-324", f(4.9406564584124654e-324)},
      {"2.5e-324", f(4.9406564584124654e-324)},
      {"2.4703282292062327e-324", f(0.0)},
      {"-2.4703282292062327e-324", f(-0.0)},
      {"1.7976931348623158e308", f(1.7976931348623157e308)},
      {"1.797693134862315808e308", f(kInf)},
      {"000.0000000000000000000000000000000000000000000000000001e-300", f(0.0)},
      // Ties go to the even neighbour.
      {"9007199254740993.0", f(9007199254740992.0)},
      {"9007199254740995.0", f(9007199254740996.0)},
      {"inf", f(kInf)},
      {"INF", f(kInf)},
      {"-Infinity", f(-kInf)},
      {"+iNfInItY", f(kInf)},
      {".", s(".")},
      {"-", s("-")},
      {"+", s("+")},
      {"", s("")},
      {" 5", s(" 5")},
      {"5 ", s("5 ")},
      {"0x10", s("0x10")},
      {"1_000", s("1_000")},
      {"1e", s("1e")},
      {"1e+", s("1e+")},
      {"e5", s("e5")},
      {"1.2.3", s("1.2.3")},
      {"++5", s("++5")},
      {"infin", s("infin")},
      {"nan(1)", s("nan(1)")},
      {"1,5", s("1,5")},
      {"Bin2", s("Bin2")},
  };
  for (const auto& c : cases) {
    const Value got = Value::parse_str(c.text);
    // Doubles are checked by value and by sign bit separately, because -0.0 compares equal to 0.0.
    // For example, "-2.4703282292062327e-324" underflows and must give -0.0, not 0.0.
    if (const double* d = std::get_if<double>(&c.want.v)) {
      ASSERT_TRUE(std::holds_alternative<double>(got.v)) << "'" << c.text << "'";
      EXPECT_EQ(std::get<double>(got.v), *d) << "'" << c.text << "'";
      EXPECT_EQ(std::signbit(std::get<double>(got.v)), std::signbit(*d)) << "'" << c.text << "'";
    } else {
      EXPECT_EQ(got, c.want) << "'" << c.text << "'";
    }
  }
}

// NaN cannot go in the table because it never compares equal to itself, so only the variant and
// isnan are checked. Any letter case and either sign of nan is accepted.
TEST(ValueParseStr, NanInAnyCase) {
  for (const char* text : {"nan", "NaN", "NAN", "-nan", "+nan"}) {
    const Value v = Value::parse_str(text);
    ASSERT_TRUE(std::holds_alternative<double>(v.v)) << text;
    EXPECT_TRUE(std::isnan(std::get<double>(v.v))) << text;
  }
}

// ---------------------------------------------------------------- conversions

TEST(ValueConversions, Table) {
  // as_opt_f64 and as_opt_i64 accept bool, integer and double, as_opt_string accepts only strings,
  // and none yields nothing for all three. Integer conversion truncates toward zero (2.9 to 2,
  // -2.9 to -2) and saturates (1e30 and infinity to kMax). kMax as a double rounds up to 2^63.
  struct Case {
    Value v;
    std::optional<double> f64;
    std::optional<std::int64_t> i64;
    std::optional<std::string> str;
  };
  const Case cases[] = {
      {none(), std::nullopt, std::nullopt, std::nullopt},
      {b(true), 1.0, 1, std::nullopt},
      {b(false), 0.0, 0, std::nullopt},
      {i(7), 7.0, 7, std::nullopt},
      {i(kMax), 9223372036854775808.0, kMax, std::nullopt},
      {f(2.9), 2.9, 2, std::nullopt},
      {f(-2.9), -2.9, -2, std::nullopt},
      {f(1e30), 1e30, kMax, std::nullopt},
      {f(-1e30), -1e30, kMin, std::nullopt},
      {f(kInf), kInf, kMax, std::nullopt},
      {s("abc"), std::nullopt, std::nullopt, "abc"},
      {s(""), std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.as_opt_f64(), c.f64);
    EXPECT_EQ(c.v.as_opt_i64(), c.i64);
    EXPECT_EQ(c.v.as_opt_string(), c.str);
  }
  // NaN is handled outside the table for the same comparison reason; as_opt_i64 maps it to 0
  // rather than yielding nothing.
  const Value nan = f(std::nan(""));
  ASSERT_TRUE(nan.as_opt_f64().has_value());
  EXPECT_TRUE(std::isnan(*nan.as_opt_f64()));
  EXPECT_EQ(nan.as_opt_i64(), 0);
  EXPECT_EQ(nan.as_opt_string(), std::nullopt);
}

// ---------------------------------------------------------------- coerce_int_to_bool, found texts

TEST(CoerceIntToBool, OnlyNumbersChange) {
  // Only numeric JSON changes: any nonzero integer, unsigned or float becomes true, and zero,
  // including -0.0, becomes false. Booleans, strings, null, arrays and objects pass through
  // unchanged, and array elements are not converted.
  const std::pair<json, json> cases[] = {
      {json(0), json(false)},
      {json(-3), json(true)},
      {json(5u), json(true)},
      {json(0.0), json(false)},
      {json(-0.0), json(false)},
      {json(0.1), json(true)},
      {json(true), json(true)},
      {json("1"), json("1")},
      {json(nullptr), json(nullptr)},
      {json::array({1, 0}), json::array({1, 0})},
      {json::object({{"a", 1}}), json::object({{"a", 1}})},
  };
  for (const auto& [in, want] : cases) {
    const json got = value::coerce_int_to_bool(in);
    EXPECT_EQ(got, want) << in.dump();
    // The type is compared too, so a result equal in value but of another JSON type still fails.
    EXPECT_EQ(got.type(), want.type()) << in.dump();
  }
}

// Expects the shortest text that reads back to the same double. Whole values keep a trailing .0.
// Magnitudes from 1e-5 up to below 1e16 use plain notation (0.00001234, 1000000000000000.0).
// Others use an exponent with no plus sign or padding (1e16, 1e-6), and non-finite values print as
// inf, -inf and NaN.
TEST(FormatF64, ShortestRoundTripForm) {
  const std::pair<double, const char*> cases[] = {
      {2.0, "2.0"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e30, "1e30"},
      {1.5e30, "1.5e30"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {123456.789, "123456.789"},
      {0.0001, "0.0001"},
      {0.00001234, "0.00001234"},
      {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {std::nan(""), "NaN"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(value::format_f64(v), want) << want;
}

TEST(DescribeFound, Table) {
  const std::pair<json, const char*> cases[] = {
      {json(true), "boolean `true`"},
      {json(false), "boolean `false`"},
      {json(5), "integer `5`"},
      {json(-5), "integer `-5`"},
      {json(18446744073709551615u), "integer `18446744073709551615`"},
      {json(2.5), "floating point `2.5`"},
      {json(2.0), "floating point `2.0`"},
      {json("abc"), "string \"abc\""},
      {json("a\"b\\c\nd\x01"), "string \"a\\\"b\\\\c\\nd\\u{1}\""},
      {json::array(), "sequence"},
      {json::object(), "map"},
      {json(nullptr), "null"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(value::describe_found(in), want) << in.dump();
}

// ---------------------------------------------------------------- entry patching

struct Rec {
  double num = 1.5;
  std::int64_t integer = 7;
  bool flag = false;
  std::string text = "dflt";
  std::optional<double> opt_num;
  std::optional<std::int64_t> opt_int;
  std::optional<std::string> sig;
  Pair pair{0.0, 1.0};
  Curve curve{{0.0, 0.0}, {1.0, 1.0}};
  std::optional<Curve> opt_curve;
  TextList list{"a"};
  std::optional<TextList> opt_list;
  OptTextList opt_items;
  Cycle cycle = Cycle::Short;
  Curve flow{{0.0, 0.0}, {1.0, 10.0}};
  std::optional<Curve> calib;
  double _randomize = 0.0;
};

// Table order fixes the key order of fields_to_json. checked_field runs the named curve check
// after decoding, which gives flow its at-least-2-points rule and calib its at-least-1-point rule.
const FieldDesc<Rec> kRecFields[] = {
    field<&Rec::num>("num"),
    field<&Rec::integer>("integer"),
    field<&Rec::flag>("flag"),
    field<&Rec::text>("text"),
    field<&Rec::opt_num>("opt_num"),
    field<&Rec::opt_int>("opt_int"),
    field<&Rec::sig>("sig"),
    field<&Rec::pair>("pair"),
    field<&Rec::curve>("curve"),
    field<&Rec::opt_curve>("opt_curve"),
    field<&Rec::list>("list"),
    field<&Rec::opt_list>("opt_list"),
    field<&Rec::opt_items>("opt_items"),
    field<&Rec::cycle>("cycle"),
    checked_field<&Rec::flow, &curve::check_forward>("flow"),
    checked_field<&Rec::calib, &curve::check_calibration>("calib"),
    field<&Rec::_randomize>("_randomize"),
};

// Logger name passed to the patch and override calls; the tests check that warnings come out under
// this target.
constexpr const char* kTarget = "morviksimulator_core::valuetest";

struct Patched {
  Rec rec;
  std::vector<std::string> warnings;
  std::vector<std::string> targets;
};

// The capture is created before patching so it catches every warning, and it is destroyed on
// return, which restores the previous sinks. Every captured line must also be at warning level.
Patched patch(const json& entry) {
  test::LogCapture cap;
  Patched p;
  patch_from_json_dict<Rec>(p.rec, kRecFields, "N1", entry, logger(kTarget));
  for (const auto& l : cap.lines()) {
    p.warnings.push_back(l.message);
    p.targets.push_back(l.target);
    EXPECT_EQ(l.level, "warning");
  }
  return p;
}

json rec_json(const Rec& r) { return fields_to_json<Rec>(r, kRecFields); }

// One member at a time: the field's JSON afterwards (or unchanged), and the warning reason.
TEST(PatchFromJsonDict, FieldTypesTable) {
  struct Case {
    const char* key;
    json value;
    json want;           // the field's JSON form after the patch; null in `want_unchanged` cases
    const char* reason;  // nullptr: no warning
  };
  // Sentinel for want: a case holding this value expects the field to keep its default, so it must
  // differ from every real expected value.
  const json unchanged = "<unchanged>";
  // Numbers given to integer, text, pair and curve fields report a boolean because the failed
  // value is retried as a boolean and the retry's error is the one logged. For integer 2.0, the
  // float is rejected, the retry turns 2.0 into true, that is rejected too, and the warning reads
  // boolean `true`.
  const Case cases[] = {
      // number
      {"num", 3, 3.0, nullptr},
      {"num", -2.25, -2.25, nullptr},
      {"num", 18446744073709551615u, 18446744073709551616.0, nullptr},
      {"num", true, unchanged, "invalid type: boolean `true`, expected f64"},
      {"num", "3", unchanged, "invalid type: string \"3\", expected f64"},
      {"num", json::array({1}), unchanged, "invalid type: sequence, expected f64"},
      {"num", json::object({{"a", 1}}), unchanged, "invalid type: map, expected f64"},
      // integer: whole JSON integers within int64 only; numbers fail again as booleans on the retry
      {"integer", 3, 3, nullptr},
      {"integer", -9223372036854775807LL - 1, kMin, nullptr},
      {"integer", 9223372036854775807u, kMax, nullptr},
      {"integer", 9223372036854775808u, unchanged, "invalid type: boolean `true`, expected i64"},
      {"integer", 2.0, unchanged, "invalid type: boolean `true`, expected i64"},
      {"integer", 0.0, unchanged, "invalid type: boolean `false`, expected i64"},
      {"integer", true, unchanged, "invalid type: boolean `true`, expected i64"},
      {"integer", "3", unchanged, "invalid type: string \"3\", expected i64"},
      // bool: numbers are rescued by the retry
      {"flag", true, true, nullptr},
      {"flag", 1, true, nullptr},
      {"flag", -7, true, nullptr},
      {"flag", 0.5, true, nullptr},
      {"flag", 0, false, nullptr},
      {"flag", 0.0, false, nullptr},
      {"flag", -0.0, false, nullptr},
      {"flag", "true", unchanged, "invalid type: string \"true\", expected a boolean"},
      {"flag", json::array({1}), unchanged, "invalid type: sequence, expected a boolean"},
      // text
      {"text", "x", "x", nullptr},
      {"text", "", "", nullptr},
      {"text", 5, unchanged, "invalid type: boolean `true`, expected a string"},
      {"text", 0, unchanged, "invalid type: boolean `false`, expected a string"},
      {"text", false, unchanged, "invalid type: boolean `false`, expected a string"},
      {"text", json::object(), unchanged, "invalid type: map, expected a string"},
      // optionals become set
      {"opt_num", 2, 2.0, nullptr},
      {"opt_int", 4, 4, nullptr},
      {"opt_int", 4.5, unchanged, "invalid type: boolean `true`, expected i64"},
      {"sig", "KELDU_DI_001", "KELDU_DI_001", nullptr},
      {"sig", "", "", nullptr},
      {"sig", 1, unchanged, "invalid type: boolean `true`, expected a string"},
      // pair
      {"pair", json::array({2, 3.5}), json::array({2.0, 3.5}), nullptr},
      {"pair", json::array({1}), unchanged, "invalid length 1, expected a tuple of size 2"},
      {"pair", json::array(), unchanged, "invalid length 0, expected a tuple of size 2"},
      {"pair", json::array({1, 2, 3}), unchanged, "invalid length 3, expected fewer elements in array"},
      {"pair", json::array({1, "a"}), unchanged, "invalid type: string \"a\", expected f64"},
      {"pair", json::array({"a"}), unchanged, "invalid type: string \"a\", expected f64"},
      {"pair", 5, unchanged, "invalid type: boolean `true`, expected a tuple of size 2"},
      {"pair", json::object(), unchanged, "invalid type: map, expected a tuple of size 2"},
      // curve: whole or not at all; empty is fine
      {"curve", json::parse("[[0,1],[2,3.5]]"), json::parse("[[0.0,1.0],[2.0,3.5]]"), nullptr},
      {"curve", json::array(), json::array(), nullptr},
      {"curve", json::parse("[[0,1],[2]]"), unchanged, "invalid length 1, expected a tuple of size 2"},
      {"curve", json::parse("[[0,1],[2,null]]"), unchanged, "invalid type: null, expected f64"},
      {"curve", json::parse("[[0,1],5]"), unchanged, "invalid type: integer `5`, expected a tuple of size 2"},
      {"curve", json::parse("[[0,1],[1,2,3]]"), unchanged, "invalid length 3, expected fewer elements in array"},
      {"curve", "x", unchanged, "invalid type: string \"x\", expected a sequence"},
      {"curve", 3, unchanged, "invalid type: boolean `true`, expected a sequence"},
      {"opt_curve", json::array(), json::array(), nullptr},
      {"opt_curve", json::parse("[[1,2]]"), json::parse("[[1.0,2.0]]"), nullptr},
      // lists of texts
      {"list", json::array({"x", "y"}), json::array({"x", "y"}), nullptr},
      {"list", json::array(), json::array(), nullptr},
      {"list", json::array({"x", 2}), unchanged, "invalid type: integer `2`, expected a string"},
      {"list", json::array({"x", 2.5}), unchanged, "invalid type: floating point `2.5`, expected a string"},
      {"list", json::array({"x", nullptr}), unchanged, "invalid type: null, expected a string"},
      {"list", "x", unchanged, "invalid type: string \"x\", expected a sequence"},
      {"opt_list", json::array({"x"}), json::array({"x"}), nullptr},
      {"opt_items", json::array({"x", nullptr}), json::array({"x", nullptr}), nullptr},
      {"opt_items", json::array({"x", true}), unchanged, "invalid type: boolean `true`, expected a string"},
      // enumeration
      {"cycle", "Long", "Long", nullptr},
      {"cycle", json::object({{"Long", nullptr}}), "Long", nullptr},
      {"cycle", "long", unchanged, "invalid value: string \"long\", expected `Short` or `Long`"},
      {"cycle", json::object({{"Lang", nullptr}}), unchanged,
       "invalid value: string \"Lang\", expected `Short` or `Long`"},
      {"cycle", json::object({{"Long", 1}}), unchanged, "invalid type: integer `1`, expected null"},
      {"cycle", json::object({{"Long", nullptr}, {"Short", nullptr}}), unchanged,
       "invalid value: map, expected map with a single key"},
      {"cycle", 1, unchanged, "invalid type: boolean `true`, expected string or map"},
      // curves checked at load keep their default when too short
      {"flow", json::parse("[[0,0],[2,4]]"), json::parse("[[0.0,0.0],[2.0,4.0]]"), nullptr},
      {"flow", json::parse("[[0,0]]"), unchanged, "invalid length 1, expected at least 2 points"},
      {"flow", json::array(), unchanged, "invalid length 0, expected at least 2 points"},
      {"calib", json::parse("[[0,5]]"), json::parse("[[0.0,5.0]]"), nullptr},
      {"calib", json::array(), unchanged, "invalid length 0, expected at least 1 point"},
      // keys with a leading underscore are ordinary fields
      {"_randomize", 0.25, 0.25, nullptr},
  };
  // JSON of a default Rec. Each case patches a fresh Rec and expects this map with at most the
  // tested key replaced.
  const json defaults = rec_json(Rec{});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    // Each entry has a single key, so any warning belongs to that key.
    const auto p = patch(json::object({{c.key, c.value}}));
    json want = defaults;
    if (c.want != unchanged) want[c.key] = c.want;
    EXPECT_EQ(rec_json(p.rec), want);
    if (c.reason == nullptr) {
      // The text after << is evaluated only when the check fails, that is when warnings is
      // non-empty, so front() is valid at that point.
      EXPECT_TRUE(p.warnings.empty()) << p.warnings.front();
    } else {
      ASSERT_EQ(p.warnings.size(), 1u);
      // Warnings consist of patch_from_json, the entry name, the key and the decode reason, in
      // that order.
      EXPECT_EQ(p.warnings[0], std::string("patch_from_json N1: ") + c.key + " " + c.reason);
      EXPECT_EQ(p.targets[0], kTarget);
    }
  }
}

// Null values are skipped without a warning, even for an unknown key (nosuch) or an optional that
// is already set, and _type is ignored. Other unknown keys, including the wrong-case Num and the
// underscore key _target, are each reported once, in entry order.
TEST(PatchFromJsonDict, NullsTypeAndUnknownKeys) {
  Rec start;
  start.opt_num = 9.0;
  test::LogCapture cap;
  Rec r = start;
  const json entry = json::parse(R"({
    "_type": "Whatever", "opt_num": null, "nosuch": null, "num": null,
    "_target": "Bin1", "Num": 3, "num": 4, "other": [1]
  })");
  patch_from_json_dict<Rec>(r, kRecFields, "Scale1", entry, logger(kTarget));
  EXPECT_EQ(r.opt_num, 9.0);  // a null never empties an optional field
  // The null num is skipped and the later num sets the field to 4.
  EXPECT_EQ(r.num, 4.0);
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{
                                "patch_from_json Scale1: unknown key _target",
                                "patch_from_json Scale1: unknown key Num",
                                "patch_from_json Scale1: unknown key other",
                            }));
}

// A bad member is warned about and skipped without stopping the others. integer keeps 7, and list
// keeps its default because one element is wrong. opt_int, flag (1 taken as true) and text are
// applied, and warnings follow the entry's key order.
TEST(PatchFromJsonDict, MembersAreIndependentAndInOrder) {
  const auto p = patch(json::parse(R"({"num": 2, "integer": 1.5, "flag": 1, "opt_int": 9, "bogus": 1,
                                       "list": ["a", 1], "text": "t"})"));
  EXPECT_EQ(p.rec.num, 2.0);
  EXPECT_EQ(p.rec.integer, 7);
  EXPECT_EQ(p.rec.opt_int, 9);
  EXPECT_TRUE(p.rec.flag);
  EXPECT_EQ(p.rec.list, TextList{"a"});
  EXPECT_EQ(p.rec.text, "t");
  EXPECT_EQ(p.warnings, (std::vector<std::string>{
                            "patch_from_json N1: integer invalid type: boolean `true`, expected i64",
                            "patch_from_json N1: unknown key bogus",
                            "patch_from_json N1: list invalid type: integer `1`, expected a string",
                        }));
}

// An entry that is not a JSON map yields one warning with no key and leaves the record at its
// defaults.
TEST(PatchFromJsonDict, EntryThatIsNotAMapIsReportedNotApplied) {
  const auto p = patch(json::array({1, 2}));
  EXPECT_EQ(rec_json(p.rec), rec_json(Rec{}));
  EXPECT_EQ(p.warnings, std::vector<std::string>{"patch_from_json N1: invalid type: sequence, expected a map"});
}

// Decoders return an error text, or nullopt on success, and write the target only on success.
// Called directly, decode_i64 reports out-of-range and float inputs in their own words; the
// boolean messages in the table come from the patch retry.
TEST(Decoders, FailureLeavesTargetAlone) {
  double d = 4.0;
  EXPECT_EQ(decode_f64(json("x"), d), "invalid type: string \"x\", expected f64");
  EXPECT_EQ(d, 4.0);
  std::int64_t n = 4;
  EXPECT_EQ(decode_i64(json(9223372036854775808u), n),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(decode_i64(json(2.5), n), "invalid type: floating point `2.5`, expected i64");
  EXPECT_EQ(n, 4);
  Curve c{{1, 1}};
  EXPECT_TRUE(decode_curve(json::parse("[[0,0],[1]]"), c).has_value());
  EXPECT_EQ(c, (Curve{{1, 1}}));
  Pair p{1, 2};
  EXPECT_TRUE(decode_pair(json::parse("[5, 6, 7]"), p).has_value());
  EXPECT_EQ(p, (Pair{1, 2}));
  TextList l{"keep"};
  EXPECT_TRUE(decode_text_list(json::parse(R"(["a", {}])"), l).has_value());
  EXPECT_EQ(l, TextList{"keep"});
  std::size_t e = 1;
  const std::array<std::string_view, 3> names = {"A", "B", "C"};
  // An unknown name gets an error listing every accepted name; a match stores its index, so C sets
  // 2.
  EXPECT_EQ(decode_enum(json("D"), names, e), "invalid value: string \"D\", expected one of `A`, `B`, `C`");
  EXPECT_EQ(e, 1u);
  EXPECT_EQ(decode_enum(json("C"), names, e), std::nullopt);
  EXPECT_EQ(e, 2u);
}

// Keys come out in table order, an empty optional as null, an enum as its name and a pair as a
// two-float array.
TEST(FieldsToJson, TableOrderAndNullsForAbsentValues) {
  Rec r;
  r.sig = "S";
  const json d = rec_json(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  ASSERT_EQ(keys.size(), std::size(kRecFields));
  for (std::size_t k = 0; k < keys.size(); ++k) EXPECT_EQ(keys[k], kRecFields[k].key);
  EXPECT_EQ(d["opt_num"], json(nullptr));
  EXPECT_EQ(d["sig"], "S");
  EXPECT_EQ(d["cycle"], "Short");
  EXPECT_EQ(d["pair"], json::parse("[0.0, 1.0]"));
}

// ---------------------------------------------------------------- override slots

struct Ovr {
  std::optional<double> open;
  std::optional<std::int64_t> out_raw;
  std::optional<std::string> overflows_to;
  std::optional<Curve> flow_curve;
};

// shown_slot appears in slots_to_json output, but set_override_from_value treats its key as
// unknown, as the tests below show.
const SlotDesc<Ovr> kOvrSlots[] = {
    slot<&Ovr::open>("open"),
    slot<&Ovr::out_raw>("out_raw"),
    slot<&Ovr::overflows_to>("overflows_to"),
    shown_slot<&Ovr::flow_curve>("flow_curve"),
};

// Text goes through Value::parse_str and then the slot's conversion. The f64 slot takes bools and
// numbers. The i64 slot truncates and saturates (1e30 to kMax, -inf to kMin, nan to 0). The string
// slot takes only strings. A value the slot cannot convert, or None, empties the slot, and no
// warning is logged.
TEST(SetOverrideFromValue, ParsedTextsIntoEachSlotType) {
  struct Case {
    const char* key;
    const char* text;
    json want;  // the slot's JSON afterwards
  };
  const Case cases[] = {
      {"open", "True", 1.0},
      {"open", "7", 7.0},
      {"open", "0.25", 0.25},
      {"open", "abc", nullptr},
      {"open", "None", nullptr},
      {"out_raw", "2.9", 2},
      {"out_raw", "-2.9", -2},
      {"out_raw", "1e30", kMax},
      {"out_raw", "-inf", kMin},
      {"out_raw", "nan", 0},
      {"out_raw", "False", 0},
      {"out_raw", "x", nullptr},
      {"overflows_to", "Bin2", "Bin2"},
      {"overflows_to", "5", nullptr},
      {"overflows_to", "True", nullptr},
      {"overflows_to", "None", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " <- " + c.text);
    // The slots start set, so a null result shows the override cleared them rather than leaving
    // them untouched.
    Ovr o;
    o.open = 0.5;
    o.out_raw = 3;
    o.overflows_to = "old";
    test::LogCapture cap;
    set_override_from_value<Ovr>(o, kOvrSlots, c.key, Value::parse_str(c.text), logger(kTarget));
    EXPECT_TRUE(cap.messages().empty());
    const json all = slots_to_json<Ovr>(o, kOvrSlots);
    EXPECT_EQ(all[c.key], c.want);
  }
}

// Key matching is exact, so Open does not reach open. Each rejected key logs one warning under the
// given target and leaves every slot as it was.
TEST(SetOverrideFromValue, UnknownAndShownKeysWarnAndChangeNothing) {
  Ovr o;
  o.open = 0.5;
  test::LogCapture cap;
  for (const char* key : {"Open", "nosuch", "flow_curve"})
    set_override_from_value<Ovr>(o, kOvrSlots, key, Value::parse_str("1"), logger(kTarget));
  EXPECT_EQ(o.open, 0.5);
  EXPECT_FALSE(o.flow_curve.has_value());
  EXPECT_EQ(cap.messages("warning"), (std::vector<std::string>{"unknown override key: Open",
                                                               "unknown override key: nosuch",
                                                               "unknown override key: flow_curve"}));
  for (const auto& l : cap.lines()) EXPECT_EQ(l.target, kTarget);
}

// Slots are written in table order with empty ones as null, including the shown flow_curve slot.
TEST(SlotsToJson, SlotOrderNullWhenEmpty) {
  Ovr o;
  o.out_raw = 5;
  EXPECT_EQ(slots_to_json<Ovr>(o, kOvrSlots).dump(),
            R"({"open":null,"out_raw":5,"overflows_to":null,"flow_curve":null})");
}

}  // namespace
}  // namespace msim
