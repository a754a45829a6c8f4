/*
 * Tests the command-line parser by calling parse_args with string streams in place of stdout and
 * stderr, checking either the parsed Args or the exit code together with what each stream
 * received. Ports take plain decimal digits. Errors give exit code 2, the offending word and the
 * usage on stderr. Help and version give 0 with output on stdout alone.
 */
#include "cli.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace msim::cli {
namespace {

// result holds Args when parsing went through, otherwise the exit code.
struct Outcome {
  std::variant<Args, int> result;
  std::string out, err;
};

// argv[0] is the program name; the c_str pointers stay valid because words lives until parse
// returns.
Outcome parse(std::vector<std::string> words) {
  std::vector<const char*> argv{"morviksimulator"};
  for (const auto& w : words) argv.push_back(w.c_str());
  std::ostringstream out, err;
  auto r = parse_args(static_cast<int>(argv.size()), argv.data(), out, err);
  return {std::move(r), out.str(), err.str()};
}

TEST(ParsePort, DecimalOnly) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> expected;
  };
  // The table pins the edges: a leading zero passes in "010" but the nine-digit "000000080" fails,
  // and no sign, space, hex, exponent or empty text is taken.
  const Case cases[] = {
      {"0", 0},          {"7000", 7000},           {"65535", 65535},        {"010", 10},
      {"65536", {}},     {"-1", {}},               {"+5", {}},              {"0x10", {}},
      {"", {}},          {" 80", {}},              {"80 ", {}},             {"1e3", {}},
      {"000000080", {}}, {"99999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.expected) << "'" << c.text << "'";
}

TEST(ParseArgs, AcceptedForms) {
  Args both;
  both.port = 7000;
  both.web_port = 8080;
  // This case gives --settings-ini an empty value, which must come out as empty text, and it mixes
  // both option forms in a different order.
  Args with_paths = both;
  with_paths.structure_hjson = "a b/structure.hjson";
  with_paths.base_ini = "base.ini";
  with_paths.parameters_ini = "p.ini";
  with_paths.settings_ini = "";
  // A default Args is expected to equal the result of ports given as 0.
  Args zero;

  struct Case {
    std::vector<std::string> words;
    Args expected;
  };
  const Case cases[] = {
      {{"--port", "7000", "--web-port", "8080"}, both},
      {{"--web-port=8080", "--port=7000"}, both},
      {{"--port", "0", "--web-port", "0"}, zero},
      {{"--settings-ini", "", "--port", "7000", "--parameters-ini=p.ini", "--base-ini", "base.ini",
        "--structure-hjson", "a b/structure.hjson", "--web-port", "8080"},
       with_paths},
  };
  for (const auto& c : cases) {
    auto o = parse(c.words);
    ASSERT_TRUE(std::holds_alternative<Args>(o.result)) << o.err;
    EXPECT_EQ(std::get<Args>(o.result), c.expected);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
  }
}

// "--opt=value" and "--opt value" give the same result, an empty value included.
TEST(ParseArgs, EqualsFormAndSeparateValueAgree) {
  const std::vector<std::vector<std::string>> separate = {
      {"--port", "7000", "--web-port", "8080", "--structure-hjson", ""},
      {"--port", "7000", "--web-port", "8080", "--base-ini", "", "--parameters-ini", "", "--settings-ini", ""},
      {"--port", "7000", "--web-port", "8080", "--structure-hjson", "a=b", "--base-ini", "=x="},
      {"--port", "7000", "--web-port", "8080", "--structure-hjson", "--port"},
  };
  for (const auto& words : separate) {
    std::vector<std::string> joined;
    // Words are paired two at a time, so each list has an even length.
    for (std::size_t i = 0; i < words.size(); i += 2) joined.push_back(words[i] + "=" + words[i + 1]);
    auto a = parse(words);
    auto b = parse(joined);
    EXPECT_EQ(a.result, b.result) << joined.back() << "\n" << a.err << "\n" << b.err;
    // When "--port" is itself the value, only agreement between the two forms is checked, not that
    // parsing succeeds.
    if (words.back() != "--port") {
      EXPECT_TRUE(std::holds_alternative<Args>(b.result)) << b.err;
    }
  }
  auto empty = parse({"--structure-hjson=", "--port=7000", "--web-port=8080"});
  ASSERT_TRUE(std::holds_alternative<Args>(empty.result)) << empty.err;
  EXPECT_EQ(std::get<Args>(empty.result).structure_hjson, "");

  // An empty port is the same error in both forms.
  for (const auto& words : {std::vector<std::string>{"--port=", "--web-port=8080"},
                            std::vector<std::string>{"--port", "", "--web-port", "8080"}}) {
    auto o = parse(words);
    ASSERT_TRUE(std::holds_alternative<int>(o.result));
    EXPECT_EQ(std::get<int>(o.result), 2);
    EXPECT_NE(o.err.find("--port"), std::string::npos) << o.err;
  }
  // Flags and unknown options keep their own handling of "=".
  auto help = parse({"--help=x"});
  ASSERT_TRUE(std::holds_alternative<int>(help.result));
  auto unknown = parse({"--port=1", "--web-port=2", "--bogus=3"});
  ASSERT_TRUE(std::holds_alternative<int>(unknown.result));
  EXPECT_EQ(std::get<int>(unknown.result), 2);
  EXPECT_NE(unknown.err.find("--bogus"), std::string::npos) << unknown.err;
}

// Each case lists a word that the error text must contain.
TEST(ParseArgs, ErrorsGoToStderrWithExitCode2) {
  struct Case {
    std::vector<std::string> words;
    const char* mentions;
  };
  const Case cases[] = {
      {{"--web-port", "8080"}, "--port"},
      {{"--port", "7000"}, "--web-port"},
      {{}, "--port"},
      {{"--port", "0x10", "--web-port", "8080"}, "0x10"},
      {{"--port", "7000", "--web-port", "65536"}, "65536"},
      {{"--port", "-1", "--web-port", "8080"}, "--port"},
      {{"--port", "seven", "--web-port", "8080"}, "seven"},
      {{"--port", "7000", "--web-port", "8080", "--bogus"}, "--bogus"},
      {{"--port", "7000", "--web-port", "8080", "stray"}, "stray"},
      {{"--port", "7000", "--web-port"}, "--web-port"},
      {{"-p", "7000", "--web-port", "8080"}, "-p"},
  };
  for (const auto& c : cases) {
    auto o = parse(c.words);
    ASSERT_TRUE(std::holds_alternative<int>(o.result)) << c.mentions;
    EXPECT_EQ(std::get<int>(o.result), 2) << c.mentions;
    EXPECT_EQ(o.out, "") << c.mentions;
    EXPECT_NE(o.err.find(c.mentions), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("Usage: morviksimulator"), std::string::npos) << o.err;
  }
}

TEST(ParseArgs, HelpListsOptionsInOrderOnStdout) {
  for (const char* flag : {"--help", "-h"}) {
    auto o = parse({flag});
    ASSERT_TRUE(std::holds_alternative<int>(o.result));
    EXPECT_EQ(std::get<int>(o.result), 0);
    EXPECT_EQ(o.err, "");
    // Each piece is searched from where the previous one was found, so the help text must list
    // them in this order.
    std::size_t at = 0;
    for (const char* piece : {"--port <PORT>", "Port number for AntiRouter UDP communication",
                              "--structure-hjson <STRUCTURE_HJSON>", "Path to structure.hjson file",
                              "--base-ini <BASE_INI>", "Path to base.ini file", "--parameters-ini <PARAMETERS_INI>",
                              "Path to parameters.ini file", "--settings-ini <SETTINGS_INI>",
                              "Path to settings.ini file", "--web-port <WEB_PORT>", "Web UI port", "--help",
                              "--version"}) {
      const auto found = o.out.find(piece, at);
      ASSERT_NE(found, std::string::npos) << piece << "\n" << o.out;
      at = found;
    }
  }
}

TEST(ParseArgs, VersionOnStdout) {
  for (const char* flag : {"--version", "-V"}) {
    // The version flag wins even though --web-port is missing, and that missing option is not
    // reported.
    auto o = parse({"--port", "1", flag});
    ASSERT_TRUE(std::holds_alternative<int>(o.result));
    EXPECT_EQ(std::get<int>(o.result), 0);
    EXPECT_EQ(o.out, "morviksimulator 20.3.0\n");
    EXPECT_EQ(o.err, "");
  }
}

}  // namespace
}  // namespace msim::cli
