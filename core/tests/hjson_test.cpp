/*
 * Checks hjson::parse, the Hjson reader. It runs a corpus of files listed in testlist.txt, then
 * tables of syntax forms compared with expected JSON, number kinds, duplicate keys, error
 * positions, the nesting limit, every prefix of a document, and a missing final line break.
 * Results are compared with test::same_value, which reports where two values first differ.
 * Rejections surface as hjson::ParseError carrying a line, a column and a reason.
 */
#include "config/hjson.hpp"

#include "json_compare.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace msim {
namespace {

// Reads the whole file unchanged; a file that cannot be opened reads as an empty string.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(HjsonCorpus, EveryCasePassesOrFails) {
  // Paths are built on the MORVIK_SOURCE_DIR macro, so the test finds its data from any working
  // directory.
  const std::string dir = std::string(MORVIK_SOURCE_DIR) + "/core/tests/data/hjson/";
  std::istringstream list(read_text(dir + "testlist.txt"));
  std::string name;
  int cases = 0;
  while (std::getline(list, name)) {
    // Blank lines in the list are skipped and not counted.
    if (name.empty()) continue;
    ++cases;
    SCOPED_TRACE(name);
    std::string input = read_text(dir + name);
    // Empty input signals a missing file; only empty_test.hjson may be empty.
    ASSERT_FALSE(input.empty() && name != "empty_test.hjson") << "missing input";
    // Names starting with "fail" must be rejected, and they have no result file.
    if (name.rfind("fail", 0) == 0) {
      EXPECT_THROW(hjson::parse(input), hjson::ParseError);
      continue;
    }
    // The expected file is the part of the name before "_test." plus "_result.json", so
    // "x_test.hjson" → "x_result.json". A name without "_test." keeps the whole name.
    std::string base = name.substr(0, name.find("_test."));
    json expected = json::parse(read_text(dir + base + "_result.json"));
    json got;
    try {
      got = hjson::parse(input);
    } catch (const hjson::ParseError& e) {
      ADD_FAILURE() << "parse error: " << e.what();
      continue;
    }
    std::string where;
    EXPECT_TRUE(test::same_value(got, expected, where)) << where << "\n got: " << got.dump();
  }
  // Catches a list that was read short or not at all.
  EXPECT_GT(cases, 90);
}

struct ValueCase {
  const char* name;
  std::string text;
  // Parsed with json::parse before comparing.
  const char* expected;  // JSON
};

// Among the rules shown: a quoteless value runs to the end of its line, comment marks inside it
// included, and a number followed by text becomes a string. Numbers beyond the int64 and uint64
// ranges become reals. Number-like forms that are not plain numbers stay strings. A repeated key
// replaces the earlier value.
TEST(Hjson, SyntaxForms) {
  const ValueCase cases[] = {
      {"braceless root", "a: 1\nb: two\n", R"({"a":1,"b":"two"})"},
      {"braces", "{a: 1, b: [1, 2,]}", R"({"a":1,"b":[1,2]})"},
      {"empty text", "", "{}"},
      {"only comments", "# a\n// b\n/* c */\n", "{}"},
      {"hash comment", "a: 1 # one\n", R"({"a":1})"},
      {"slash comment", "a: true // yes\n", R"({"a":true})"},
      {"block comment", "a: /* x */ null /* y */\n", R"({"a":null})"},
      {"comment chars inside quoteless string", "a: x # y // z\n", R"({"a":"x # y // z"})"},
      {"five apples", "a: 5 apples\nb: 5\nc: 5,\n", R"({"a":"5 apples","b":5,"c":5})"},
      {"keywords then text", "a: true that\nb: null and void\n", R"({"a":"true that","b":"null and void"})"},
      {"quoteless trims trailing blanks", "a:   spaced out  \t \n", R"({"a":"spaced out"})"},
      {"quoteless keeps quotes and braces", "a: it's {\"x\"} ok\n", R"({"a":"it's {\"x\"} ok"})"},
      {"optional commas", "[\n1\n2,\n3\n]", "[1,2,3]"},
      {"trailing comma object", "{a:1,}", R"({"a":1})"},
      {"key chars", "-k.e_y$: v\n", R"({"-k.e_y$":"v"})"},
      {"quoted keys", "\"a b\": 1\n'c:d': 2\n", R"({"a b":1,"c:d":2})"},
      {"key and colon on separate lines", "a\n  :\n  1\n", R"({"a":1})"},
      {"double-quoted escapes", R"(a: "\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", R"({"a":"\"\\/\b\f\n\r\té😀"})"},
      {"single-quoted", R"(a: 'it\'s "x"')", R"({"a":"it's \"x\""})"},
      {"multi-line with indentation", "a:\n  '''\n  one\n    two\n  three\n  '''\n",
       R"({"a":"one\n  two\nthree"})"},
      {"multi-line on the key line", "a: '''\n     x\n     y'''\n", R"({"a":"  x\n  y"})"},
      {"multi-line keeps escapes raw", "a: '''\\n\\t'''\n", R"({"a":"\\n\\t"})"},
      {"multi-line CRLF", "a:\r\n  '''\r\n  x\r\n  y\r\n  '''\r\n", R"({"a":"x\ny"})"},
      {"CRLF quoteless", "a: text\r\nb: 2\r\n", R"({"a":"text","b":2})"},
      {"integers and reals", "[0, -0, 42, -7, 1.5, -0.25, 1e3, 2E-2, 1.0]", "[0,0,42,-7,1.5,-0.25,1000.0,0.02,1.0]"},
      {"int64 limits", "[9223372036854775807, -9223372036854775808]", "[9223372036854775807,-9223372036854775808]"},
      {"unsigned", "[18446744073709551615]", "[18446744073709551615]"},
      {"beyond uint64 is real", "[18446744073709551616, -9223372036854775809]",
       "[18446744073709551616.0,-9223372036854775809.0]"},
      {"number-like strings one per line", "[\n01\n1.\n.5\n+1\n0x10\n1e999\n-\n]",
       R"(["01","1.",".5","+1","0x10","1e999","-"])"},
      {"tiny real underflows to zero", "[1e-999]", "[0.0]"},
      {"duplicate key replaced in place", "a: 1\nb: 2\na: 3\n", R"({"a":3,"b":2})"},
      {"nested objects", "n: {x: {y: [ {z: 1} ]}}", R"({"n":{"x":{"y":[{"z":1}]}}})"},
      {"byte-order mark", "\xEF\xBB\xBF" "a: 1\n", R"({"a":1})"},
      {"single value root", "42\n", "42"},
      {"single quoteless root", "hello world\n", R"("hello world")"},
      {"empty quoted", "a: \"\"\nb: ''\n", R"({"a":"","b":""})"},
      {"non-ASCII", "näme: grüße\n", R"({"näme":"grüße"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json got;
    try {
      got = hjson::parse(c.text);
    } catch (const hjson::ParseError& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    std::string where;
    json want = json::parse(c.expected);
    EXPECT_TRUE(test::same_value(got, want, where)) << where << "\n got: " << got.dump();
  }
}

// Plain integers are signed, only values above the int64 range are unsigned, and a decimal point
// makes a float; −0.0 keeps its sign while −0 is an integer.
TEST(Hjson, NumberKinds) {
  json v = hjson::parse("a: 7\nb: 7.0\nc: 18446744073709551615\nd: -0\ne: -0.0\n");
  EXPECT_TRUE(v["a"].is_number_integer());
  EXPECT_FALSE(v["a"].is_number_unsigned());
  EXPECT_TRUE(v["b"].is_number_float());
  EXPECT_TRUE(v["c"].is_number_unsigned());
  EXPECT_TRUE(v["d"].is_number_integer());
  EXPECT_TRUE(v["e"].is_number_float());
  EXPECT_TRUE(std::signbit(v["e"].get<double>()));
}

// A repeated key keeps the position of its first occurrence and takes the last value, even null.
TEST(Hjson, DuplicateKeyKeepsFirstPosition) {
  json v = hjson::parse("{x: 1, y: 2, z: 3, x: {a: 1}, y: null}");
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(v["x"], json::parse(R"({"a":1})"));
  EXPECT_TRUE(v["y"].is_null());
}

struct ErrorCase {
  const char* name;
  std::string text;
  std::size_t line;
  std::size_t column;
  const char* reason_part;
};

// Line and column count from 1, and the column counts characters rather than bytes, as the "äöü"
// case shows. reason must contain the fragment, and what() must be the reason followed by " at
// line L column C".
TEST(Hjson, ErrorsCarryLineAndColumn) {
  const ErrorCase cases[] = {
      {"missing colon", "a: 1\nb 2\nc: 3\n", 2, 2, "expected ':' after the key name 'b'"},
      {"missing colon before a brace", "a: 1\nb\n}\n", 2, 2, "expected ':' after the key name 'b'"},
      {"punctuator as value", "a: 1\nb: ]\n", 2, 4, "punctuator ']'"},
      {"punctuator in key", "{\n  a{: 1\n}", 2, 4, "'{' where a key name"},
      {"empty key", "{\n  : 1\n}", 2, 3, "no key name"},
      {"unclosed object", "{\n  a: 1\n", 3, 1, "missing '}'"},
      {"unclosed array", "[1,\n 2", 2, 3, "missing ']'"},
      {"line break in string", "a: \"abc\ndef\"\n", 1, 8, "line break"},
      {"unterminated string", "x: 1\na: 'abc", 2, 4, "unterminated string"},
      {"bad escape", "a: \"x\\qy\"\n", 1, 6, "invalid escape '\\q'"},
      {"bad unicode escape", "a: \"\\u12G4\"\n", 1, 9, "bad hex digit"},
      {"lone surrogate", "a: \"\\ud800x\"\n", 1, 5, "lone high surrogate"},
      {"unterminated multi-line", "a: 1\nb:\n  '''\n  abc\n", 3, 3, "unterminated multi-line"},
      {"unterminated block comment", "a: 1 /* x\n", 1, 6, "unterminated block comment"},
      {"trailing characters", "{a: 1}\n}\n", 2, 1, "trailing characters"},
      {"value missing at end", "a:", 1, 3, "end of input while looking for a value"},
      {"column counts characters", "{\n  äöü x: 1\n}", 2, 6, "after the key name 'äöü'"},
      {"invalid UTF-8", "a: 1\nb: \xC3(\n", 2, 4, "invalid UTF-8"},
      {"truncated UTF-8", "a: \xE2\x82", 1, 4, "invalid UTF-8"},
      {"overlong UTF-8", "a: \xC0\xAF\n", 1, 4, "invalid UTF-8"},
      {"encoded surrogate", "a: \xED\xA0\x80\n", 1, 4, "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      json v = hjson::parse(c.text);
      ADD_FAILURE() << "parsed: " << v.dump();
    } catch (const hjson::ParseError& e) {
      EXPECT_EQ(e.line(), c.line) << e.what();
      EXPECT_EQ(e.column(), c.column) << e.what();
      EXPECT_NE(e.reason().find(c.reason_part), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()),
                e.reason() + " at line " + std::to_string(c.line) + " column " + std::to_string(c.column));
    }
  }
}

// kMaxDepth nested arrays parse, and one more fails with a reason mentioning nesting. The error
// column is kMaxDepth + 1, the bracket that crosses the limit. Huge unclosed inputs of either
// bracket kind must end in a ParseError.
TEST(Hjson, NestingLimit) {
  auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
  };
  EXPECT_NO_THROW(hjson::parse(nested(hjson::kMaxDepth, '[', ']')));
  EXPECT_THROW(hjson::parse(nested(hjson::kMaxDepth + 1, '[', ']')), hjson::ParseError);
  // Far beyond the limit, unclosed: an error, not a stack overflow.
  EXPECT_THROW(hjson::parse(std::string(1'000'000, '[')), hjson::ParseError);
  std::string objects;
  for (int i = 0; i < 100'000; ++i) objects += "{a:";
  EXPECT_THROW(hjson::parse(objects), hjson::ParseError);
  try {
    hjson::parse(nested(hjson::kMaxDepth + 1, '[', ']'));
  } catch (const hjson::ParseError& e) {
    EXPECT_NE(e.reason().find("nesting"), std::string::npos);
    EXPECT_EQ(e.column(), static_cast<std::size_t>(hjson::kMaxDepth) + 1);
  }
}

TEST(Hjson, TruncatedInputsNeverSucceedWrongly) {
  // Every prefix of a document parses or fails cleanly (run under the sanitizers).
  const std::string doc =
      "// plant\n{\n  Silo1: {\n    _type: Silo\n    sink: \"Bin1\"\n    amount: 1.5e3\n"
      "    note: '''\n      two\n      lines\n      '''\n    list: [1, 'x', {y: null}]\n  }\n}\n";
  // n runs up to doc.size(), so the full document is one of the prefixes. Only ParseError is
  // caught, so any other exception fails the test.
  for (std::size_t n = 0; n <= doc.size(); ++n) {
    try {
      (void)hjson::parse(std::string_view(doc).substr(0, n));
    } catch (const hjson::ParseError&) {
    }
  }
  EXPECT_NO_THROW(hjson::parse(doc));
}

// Each text is compared with itself plus a final line break, covering quoteless text, multi-line
// strings and comments that end the input.
TEST(Hjson, LastLineWithoutLineBreakReadsTheSame) {
  const char* texts[] = {"a: 1\nb: text", "a: '''x'''", "a: [1, 2] # c", "a: 5 apples", "{a: 1}", "a: 1 /* c */", "a: \"q\""};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(hjson::parse(t), hjson::parse(std::string(t) + "\n"));
  }
}

}  // namespace
}  // namespace msim
