/*
 * Checks that structure_from_hjson turns each HJSON fixture into the JSON tree stored beside it,
 * and that every failure panics with a message naming the file and the cause. `fixtures` picks
 * files from the fixture directory by name prefix. `panic_message` turns a call into the panic
 * text, or an empty string when the call returns. `test::LogCapture` checks what was logged while
 * a call ran. When MORVIK_STRUCTURE_CHECK is defined, the command-line tool is also run through
 * the shell, and its exit code and both output streams are read back from temporary files.
 */
#include "config/config.hpp"

#include "json_compare.hpp"
#include "base/panic.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace msim {
namespace {

namespace fs = std::filesystem;

// Resolved against the source tree, so the tests do not depend on the working directory.
const fs::path kDir = fs::path(MORVIK_SOURCE_DIR) / "core/tests/data/structure";

// Reads the file's bytes unchanged; a file that cannot be opened gives an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// rfind(prefix, 0) == 0 is a starts-with test, so an empty prefix matches every .hjson file.
// Sorting fixes the order, which directory_iterator leaves unspecified.
std::vector<fs::path> fixtures(const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(kDir)) {
    const fs::path& p = e.path();
    if (p.extension() == ".hjson" && p.filename().string().rfind(prefix, 0) == 0) out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The panic message of structure_from_hjson, or "" when it returned.
std::string panic_message(const std::string& path) {
  // Only PanicError is caught; any other exception escapes and fails the calling test.
  try {
    (void)config::structure_from_hjson(path);
  } catch (const PanicError& e) {
    return e.what();
  }
  return "";
}

TEST(StructureFromHjson, ReadsFixturesSilently) {
  int checked = 0;
  // A fixture without a .json sibling is skipped here, so the error fixtures can share the
  // directory.
  for (const auto& hjson_path : fixtures("")) {
    fs::path json_path = hjson_path;
    json_path.replace_extension(".json");
    if (!fs::exists(json_path)) continue;
    ++checked;
    SCOPED_TRACE(hjson_path.filename().string());
    // The capture starts before the parse, so any log line at all, even a warning, fails the check
    // at the end of the loop.
    test::LogCapture logs;
    json got;
    try {
      got = config::structure_from_hjson(hjson_path.string());
    } catch (const PanicError& e) {
      ADD_FAILURE() << e.what();
      // The fixture has already been reported, so the comparison is skipped rather than made
      // against an empty tree.
      continue;
    }
    std::string where;
    EXPECT_TRUE(test::same_value(got, json::parse(read_text(json_path)), where)) << where << "\n got: " << got.dump();
    EXPECT_TRUE(logs.lines().empty());
  }
  // Stops the test from passing with nothing checked if the directory is wrong or has lost its
  // fixtures.
  EXPECT_GE(checked, 5);
}

TEST(StructureFromHjson, SyntaxErrorsNameFileLineAndColumn) {
  // Each bad_ fixture has a .txt sibling that holds the expected message after the fixed prefix
  // and path.
  auto bad = fixtures("bad_");
  ASSERT_FALSE(bad.empty());
  for (const auto& p : bad) {
    SCOPED_TRACE(p.filename().string());
    fs::path txt = p;
    txt.replace_extension(".txt");
    test::LogCapture logs;
    EXPECT_EQ(panic_message(p.string()), "cannot parse HJSON " + p.string() + ": " + read_text(txt));
    auto lines = logs.lines();
    // The panic logs exactly one line, at error level and with target "panic".
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "panic");
    EXPECT_EQ(lines[0].level, "error");
  }
}

TEST(StructureFromHjson, RootMustBeAnObject) {
  auto cases = fixtures("notobj_");
  // Pins the count, so a fixture that disappears is noticed.
  ASSERT_EQ(cases.size(), 5u);
  for (const auto& p : cases) {
    SCOPED_TRACE(p.filename().string());
    EXPECT_EQ(panic_message(p.string()), "HJSON root must be an object in " + p.string());
  }
}

TEST(StructureFromHjson, ReadFailures) {
  const std::string missing = (kDir / "no_such_file.hjson").string();
  // Read failures follow "cannot read PATH: reason"; with an empty path the two separators meet,
  // as the last case shows.
  EXPECT_EQ(panic_message(missing), "cannot read " + missing + ": No such file or directory");
  EXPECT_EQ(panic_message(kDir.string()), "cannot read " + kDir.string() + ": Is a directory");
  const std::string latin1 = (kDir / "unreadable_latin1.hjson").string();
  EXPECT_EQ(panic_message(latin1),
            "cannot read " + latin1 + ": stream did not contain valid UTF-8 (invalid byte at offset 19)");
  EXPECT_EQ(panic_message(""), "cannot read : No such file or directory");
}

// Covers input that ends in an unquoted string, an object, a multiline string, a line comment and
// a block comment.
TEST(StructureFromHjson, MissingLastLineBreakMakesNoDifference) {
  // The process id keeps concurrent runs from sharing the directory.
  const fs::path dir = fs::temp_directory_path() / ("structure_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string texts[] = {"a: 1\nb: five apples", "a: {x: 1}", "a: '''ml'''", "a: 1 // c", "a: 2 /* c */"};
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    // Each temporary stream is flushed and closed at the end of its statement, so the file is
    // complete before it is parsed.
    std::ofstream(dir / "without.hjson", std::ios::binary) << t;
    std::ofstream(dir / "with.hjson", std::ios::binary) << t << '\n';
    EXPECT_EQ(config::structure_from_hjson((dir / "without.hjson").string()),
              config::structure_from_hjson((dir / "with.hjson").string()));
  }
  fs::remove_all(dir);
}

#ifdef MORVIK_STRUCTURE_CHECK
struct RunResult {
  int exit_code;
  std::string out;
  std::string err;
};

// `args` is spliced into the shell command as given, so callers quote their own paths.
RunResult run_structure_check(const std::string& args) {
  const fs::path dir = fs::temp_directory_path() / ("structure_check_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string cmd = std::string("'") + MORVIK_STRUCTURE_CHECK + "' " + args + " >'" + (dir / "out").string() +
                    "' 2>'" + (dir / "err").string() + "'";
  int status = std::system(cmd.c_str());
  // WIFEXITED is false when the tool was killed by a signal; that case is reported as -1.
  RunResult r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(dir / "out"), read_text(dir / "err")};
  fs::remove_all(dir);
  return r;
}

TEST(StructureCheckTool, PrintsTheTreeOnOneLine) {
  RunResult r = run_structure_check("'" + (kDir / "plant.hjson").string() + "'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  // The whole tree is printed on one line, ending in a newline.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  std::string where;
  EXPECT_TRUE(test::same_value(json::parse(r.out), json::parse(read_text(kDir / "plant.json")), where)) << where;
}

TEST(StructureCheckTool, FatalErrorsExitWith101) {
  const std::string bad = (kDir / "bad_unclosed.hjson").string();
  RunResult r = run_structure_check("'" + bad + "'");
  // A fatal parse error exits with 101 and prints nothing on stdout.
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("cannot parse HJSON " + bad + ": end of input inside an object (missing '}') at line 5 column 1"),
            std::string::npos)
      << r.err;
  RunResult root = run_structure_check("'" + (kDir / "notobj_array.hjson").string() + "'");
  EXPECT_EQ(root.exit_code, 101);
  EXPECT_NE(root.err.find("HJSON root must be an object in"), std::string::npos);
}

TEST(StructureCheckTool, UsageErrorsExitWith2) {
  // No argument or two arguments exit with 2, while --help prints the usage to stdout and exits
  // with 0.
  EXPECT_EQ(run_structure_check("").exit_code, 2);
  EXPECT_EQ(run_structure_check("a b").exit_code, 2);
  RunResult help = run_structure_check("--help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("usage: structure-check FILE"), std::string::npos);
}
#endif

}  // namespace
}  // namespace msim
