/*
 * Pins down the INI reader. Parsing keeps sections in file order, repeats included; lookups see
 * the first section and the first key of a name; values are trimmed, unquoted and unescaped.
 * Malformed lines raise ParseError with a "line:column" message. getint and getfloat accept only
 * whole, well-formed numbers and return nullopt otherwise. Invalid UTF-8 becomes the replacement
 * character. load accepts a byte-order mark and CRLF endings, and turns read or parse failures
 * into a PanicError after logging an error under the panic target.
 */
#include "config/ini.hpp"

#include "base/panic.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace msim {
namespace {

// Fixture files are found under the source tree through the MORVIK_SOURCE_DIR macro, so the tests
// do not depend on the working directory.
const std::string kData = std::string(MORVIK_SOURCE_DIR) + "/core/tests/data/ini/";

using Entries = std::vector<Ini::Entry>;

// A repeated [A] stays a separate section. get and has_key see only the first one, so
// "only_in_second" is missing, and its keys are reachable only through all_sections() at index 2.
// For repeated keys, get returns the first, while section_iter returns every entry in file order.
// Keys before any header go to general(), not to a section named "".
TEST(Ini, SectionsKeysAndDuplicates) {
  Ini ini = Ini::parse(
      "top = before any section\n"
      "[A]\nk = 1\nk = 2\nK = 3\n"
      "[B]\nx = y\n"
      "[A]\nk = from second A\nonly_in_second = 1\n");
  EXPECT_EQ(ini.sections(), (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_EQ(ini.get("A", "k"), "1");
  EXPECT_EQ(ini.get("A", "K"), "3");
  EXPECT_EQ(ini.section_iter("A"), (Entries{{"k", "1"}, {"k", "2"}, {"K", "3"}}));
  EXPECT_FALSE(ini.get("A", "only_in_second"));
  EXPECT_FALSE(ini.has_key("A", "only_in_second"));
  EXPECT_EQ(ini.all_sections().at(2).entries, (Entries{{"k", "from second A"}, {"only_in_second", "1"}}));
  EXPECT_FALSE(ini.get("a", "k"));
  EXPECT_FALSE(ini.get("", "top"));
  EXPECT_EQ(ini.general(), (Entries{{"top", "before any section"}}));
  EXPECT_TRUE(ini.section_iter("missing").empty());
}

// Neither section names nor key names are case-folded.
TEST(Ini, CaseSensitiveLookups) {
  Ini ini = Ini::parse("[General]\nApplication = x\n");
  EXPECT_FALSE(ini.get("General", "application"));
  EXPECT_FALSE(ini.get("general", "Application"));
  EXPECT_EQ(ini.get("General", "Application"), "x");
}

// Unquoted values are trimmed and keep ';', '#' and any further '='. A leading single or double
// quote is stripped with its partner, inner blanks stay, and text after the closing quote is
// appended and trimmed; a quote later in the value is literal. \t, \\, \=, \;, \#, \:, \0 and \x
// with four hex digits are unescaped, the \x form written as UTF-8. \n becomes a newline, so
// C:\new changes, while \d, \q and malformed \x forms stay as written. A trailing CR is dropped.
TEST(Ini, ValueRules) {
  struct Case {
    const char* line;  // the line after "[S]\n"
    const char* key;
    std::string want;
  };
  const Case cases[] = {
      {"k = v", "k", "v"},
      {"   k   =   spaced   value   ", "k", "spaced   value"},
      {"k\t=\tv\t", "k", "v"},
      {"k =", "k", ""},
      {"k =    ", "k", ""},
      {"k = a = b", "k", "a = b"},
      {"k = a;b#c", "k", "a;b#c"},
      {"k = ; not a comment", "k", "; not a comment"},
      {"k = # not a comment", "k", "# not a comment"},
      {"k = \"  padded  \"", "k", "  padded  "},
      {"k = 'single'", "k", "single"},
      {"k = \"it's\"", "k", "it's"},
      {"k = 'say \"hi\"'", "k", "say \"hi\""},
      {"k = \"a\\\"b\"", "k", "a\"b"},
      {"k = \"a\" tail  ", "k", "a tail"},
      {"k = \"a\"'b'", "k", "ab"},
      {"k = x \"y\"", "k", "x \"y\""},
      {"k = a\\tb", "k", "a\tb"},
      {"k = a\\\\b", "k", "a\\b"},
      {"k = a\\=b\\;c\\#d\\:e", "k", "a=b;c#d:e"},
      {"k = \\x0041\\x00e9", "k", "A\xC3\xA9"},
      {"k = C:\\dunmere\\set", "k", "C:\\dunmere\\set"},
      {"k = C:\\new", "k", "C:\new"},
      {"k = \\xZZ \\x12", "k", "\\xZZ \\x12"},
      {"k = \\xd800", "k", "\\xd800"},
      {"k = \\q\\w", "k", "\\q\\w"},
      {"k = trailing\\", "k", "trailing\\"},
      {"k = \\0", "k", std::string(1, '\0')},
      {"k\\=x = 1", "k=x", "1"},
      {"a;b = 1", "a;b", "1"},
      {"key with blanks = 1", "key with blanks", "1"},
      {"k = 1\r", "k", "1"},
      {"k = \"q\"\r", "k", "q"},
      {"k = \xE3\x80\x80wide\xE3\x80\x80", "k", "wide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    try {
      Ini ini = Ini::parse(std::string("[S]\n") + c.line + "\n");
      EXPECT_EQ(ini.get("S", c.key), c.want);
      // A single entry shows that an escaped '=' in the key did not split the line and that ';'
      // inside a key did not start a comment.
      EXPECT_EQ(ini.section_iter("S").size(), 1u);
    } catch (const Ini::ParseError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// Header names are trimmed and may be empty or contain an escaped ']'. The header line itself may
// be indented or followed by blanks.
TEST(Ini, SectionNames) {
  Ini ini = Ini::parse("[  Spaced Name  ]\na=1\n[]\nb=2\n[x\\]y]\nc=3\n  [Indented]   \nd=4\n");
  EXPECT_EQ(ini.sections(), (std::vector<std::string>{"Spaced Name", "", "x]y", "Indented"}));
  EXPECT_EQ(ini.get("Spaced Name", "a"), "1");
  EXPECT_EQ(ini.get("", "b"), "2");
  EXPECT_EQ(ini.get("Indented", "d"), "4");
}

// ';' and '#' in the first column start a comment line, inside a section too. Blank and all-blank
// lines are skipped.
TEST(Ini, CommentsInTheFirstColumnOnly) {
  Ini ini = Ini::parse(";c1\n#c2\n[S]\n;k = 1\n#k = 2\nk = 3\n\n   \n");
  EXPECT_EQ(ini.section_iter("S"), (Entries{{"k", "3"}}));
}

TEST(Ini, ParseErrors) {
  struct Case {
    const char* text;
    const char* what;
  };
  // Messages read "line:column text", with both counted from 1; for example, the ';' in "[S] ;
  // trailing comment" is at column 5. After a header only blanks may follow. An escaped quote does
  // not close a quoted value. With CRLF endings, the second line's column is still 3.
  const Case cases[] = {
      {"[S]\n  ; indented comment\n", "2:3 ';' must stand in the first column to start a comment"},
      {"[S]\n\t# indented\n", "2:2 '#' must stand in the first column to start a comment"},
      {"[S] ; trailing comment\n", "1:5 ';' after a section header (comments need a line of their own)"},
      {"[S]# x\n", "1:4 '#' after a section header (comments need a line of their own)"},
      {"[S] k = 1\n", "1:5 unexpected text after the section header"},
      {"[S\nk = 1\n", "1:1 missing ']' to close the section header"},
      {"[S]\n= 1\n", "2:1 missing key before '='"},
      {"[S]\nlonely key  \n", "2:11 expected '=' after the key"},
      {"[S]\nk = \"open\n", "2:5 missing closing \" of a quoted value"},
      {"[S]\nk = 'open\"\n", "2:5 missing closing ' of a quoted value"},
      {"[S]\nk = \"x\\\"\n", "2:5 missing closing \" of a quoted value"},
      {"[\xC3\xA4\xC3\xB6] x\n", "1:6 unexpected text after the section header"},
      {"[S]\r\n  ;x\r\n", "2:3 ';' must stand in the first column to start a comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      Ini::parse(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const Ini::ParseError& e) {
      EXPECT_EQ(std::string(e.what()), c.what);
    }
  }
}

// getint takes an optional sign, leading zeros and the full int64 range. One step past either end,
// hex, decimals, exponents, inner blanks, a bare or doubled sign, and an empty value give nullopt,
// as do a missing key or a missing section.
TEST(Ini, GetInt) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"12", 12},
      {"+12", 12},
      {"-0", 0},
      {"-12", -12},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"12.0", std::nullopt},
      {"0x10", std::nullopt},
      {"1 2", std::nullopt},
      {"\"\"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"1e3", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Ini ini = Ini::parse(std::string("[S]\nk = ") + c.value + "\n");
    EXPECT_EQ(ini.getint("S", "k"), c.want);
  }
  Ini ini = Ini::parse("[S]\nempty =\n");
  EXPECT_EQ(ini.getint("S", "empty"), std::nullopt);
  EXPECT_EQ(ini.getint("S", "missing"), std::nullopt);
  EXPECT_EQ(ini.getint("T", "empty"), std::nullopt);
}

TEST(Ini, GetFloat) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* value;
    std::optional<double> want;
  };
  // Overflow gives ±inf and underflow gives 0.0. inf and Infinity are accepted in any case. A lone
  // point, or an exponent without digits, is rejected.
  const Case cases[] = {
      {"1.5", 1.5},     {"-2", -2.0},         {"+3", 3.0},          {"1.", 1.0},
      {".5", 0.5},      {"-.5", -0.5},        {"1e3", 1000.0},      {"2.5E-1", 0.25},
      {"1e+2", 100.0},  {"inf", inf},         {"-Infinity", -inf},  {"INF", inf},
      {"1e999", inf},   {"-1e999", -inf},     {"1e-999", 0.0},      {"0.1", 0.1},
      {".", std::nullopt}, {"e5", std::nullopt}, {"1e", std::nullopt}, {"1e+", std::nullopt},
      {"1.2.3", std::nullopt}, {"0x10", std::nullopt}, {"1,5", std::nullopt}, {"\"\"", std::nullopt},
      {"infinit", std::nullopt}, {"nan1", std::nullopt}, {"--1", std::nullopt}, {"1 ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Each value is quoted so that the trailing blank of "1 " survives trimming and can be
    // rejected.
    Ini ini = Ini::parse(std::string("[S]\nk = \"") + c.value + "\"\n");
    EXPECT_EQ(ini.getfloat("S", "k"), c.want);
  }
  // NaN is unequal to itself, so these spellings are checked with isnan instead of EXPECT_EQ.
  for (const char* nan : {"nan", "NaN", "-nan", "NAN"}) {
    Ini ini = Ini::parse(std::string("[S]\nk = ") + nan + "\n");
    auto v = ini.getfloat("S", "k");
    ASSERT_TRUE(v.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*v)) << nan;
  }
}

// The byte-order mark does not end up in the first section name, CRs are dropped, and the last
// line is read even without a final line break. I_Spare shows that quoted blanks survive file
// loading.
TEST(Ini, LoadsCrlfFileWithByteOrderMark) {
  Ini ini = Ini::load(kData + "crlf.ini");
  EXPECT_EQ(ini.sections(), (std::vector<std::string>{"General", "BinaryInput_Signals", "General"}));
  EXPECT_EQ(ini.get("General", "Application"), "Plant One");
  EXPECT_EQ(ini.getint("General", "Version"), 12);
  EXPECT_EQ(ini.getint("BinaryInput_Signals", "I_PC"), 7);
  EXPECT_EQ(ini.getint("BinaryInput_Signals", "I_Mxr1Open"), -12);
  EXPECT_EQ(ini.get("BinaryInput_Signals", "I_Spare"), "  quoted  ");
  EXPECT_EQ(ini.section_iter("BinaryInput_Signals").size(), 4u);
  EXPECT_EQ(ini.all_sections().at(2).entries, (Entries{{"Application", "second section"}, {"Last", "no line break"}}));
}

// Invalid bytes become U+FFFD even inside section names, and a well-formed four-byte character
// passes through unchanged.
TEST(Ini, BadBytesReadAsReplacementCharacter) {
  Ini ini = Ini::load(kData + "bad_bytes.ini");
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(ini.sections(), (std::vector<std::string>{"Gen" + fffd + "ral"}));
  // The truncated three-byte sequence is one replacement; the emoji stays intact.
  EXPECT_EQ(ini.get("Gen" + fffd + "ral", "name"), "Sch" + fffd + "n " + fffd + " \xF0\x9F\x98\x80");
  EXPECT_EQ(ini.get("Gen" + fffd + "ral", "ok"), "plain");
}

// A byte that cannot begin or continue a valid sequence gets one replacement of its own, while a
// valid but cut-off prefix becomes a single replacement. Correctly encoded text is kept.
TEST(Ini, ReplacementFollowsMaximalSubparts) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"\xC0\xAF", r + r},                 // overlong lead byte: each byte alone
      {"\xE0\x80\x80", r + r + r},         // E0 needs A0..BF next
      {"\xED\xA0\x80", r + r + r},         // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r}, // beyond U+10FFFF
      {"\xE2\x82x", r + "x"},              // truncated sequence: one replacement
      {"\xF0\x9F\x98", r},                 // truncated at the end
      {"\xFF", r},
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    Ini ini = Ini::parse("[S]\nk = " + c.bytes + "\n");
    EXPECT_EQ(ini.get("S", "k"), c.want);
  }
}

// load raises PanicError with "cannot read <path>: <system error>" or "cannot parse <path>:
// <line:column message>", and each failure logs one error line under the panic target. The capture
// spans the loop, so all three lines are counted.
TEST(Ini, LoadFailuresAreFatal) {
  test::LogCapture logs;
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {kData + "no_such.ini", "cannot read " + kData + "no_such.ini: No such file or directory"},
      {kData, "cannot read " + kData + ": Is a directory"},
      {kData + "indented_comment.ini", "cannot parse " + kData +
                                           "indented_comment.ini: 3:3 ';' must stand in the first column to "
                                           "start a comment"},
  };
  for (const auto& c : cases) {
    try {
      Ini::load(c.path);
      ADD_FAILURE() << "loaded " << c.path;
    } catch (const PanicError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  auto errors = logs.lines();
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& l : errors) {
    EXPECT_EQ(l.target, "panic");
    EXPECT_EQ(l.level, "error");
  }
}

}  // namespace
}  // namespace msim
