// The program as a whole: exit codes, start-up messages and the ways to stop it.
#include "child_process.hpp"
#include "link_peer.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace msim::test {
namespace {

using namespace std::chrono_literals;

// Upper bound for each wait on a child process; a run that exceeds it yields no exit code, which
// `run_to_end` records as -1.
constexpr auto kTimeout = 30s;

// The plant for runs that must get past start-up: an Other node with a `sig_freepath` entry and a
// Final node; the leading # line is an HJSON comment.
const char* const kSmallPlant = R"(# two small nodes
{
  Other: {
    _type: Other
    sig_freepath: KELDU_DI_002
  }
  Final: {
    _type: Final
  }
}
)";

// Exit code, or -1 when the child did not end within `kTimeout`, plus its standard output,
// standard error and the log file's content after the run.
struct Result {
  int code = -1;
  std::string out, err, log;
};

// Each child logs into the scratch log file, gets an empty level, which the level parser treats as
// info, and `NO_COLOR`, so terminal output carries no colour codes that would break the string
// searches.
std::map<std::string, std::string> base_env(const Scratch& s) {
  return {{"MORVIKSIMULATOR_LOG_FILE", s.log_file().string()}, {"MORVIKSIMULATOR_LOG", ""}, {"NO_COLOR", "1"}};
}

Result run_to_end(const Scratch& s, const std::vector<std::string>& args,
                  std::map<std::string, std::string> env_extra = {}) {
  auto env = base_env(s);
  // Extra entries replace base ones by key, as in the log-folder test that points the log file
  // elsewhere.
  for (auto& [k, v] : env_extra) env[k] = v;
  Child c(args, s.work(), env, s.root());
  // `wait` gives nothing on timeout; output and log are still collected so a failing check can
  // show what happened.
  auto code = c.wait(kTimeout);
  Result r;
  r.code = code.value_or(-1);
  r.out = c.out();
  r.err = c.err();
  r.log = s.log();
  return r;
}

// Messages of the log file, in order (level tag and time stripped).
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  for (const auto& l : lines_of(log)) out.push_back(message_of(l));
  return out;
}

// True when one and the same line contains the tag `[level]` and has exactly this message.
bool has_line(const std::string& log, const std::string& level, const std::string& message) {
  for (const auto& l : lines_of(log))
    if (l.find("[" + level + "] ") != std::string::npos && message_of(l) == message) return true;
  return false;
}

// Index of the first equal message, or -1 when absent; -1 is below every real index, which the
// ordering checks rely on.
std::ptrdiff_t index_of(const std::vector<std::string>& v, const std::string& m) {
  auto it = std::find(v.begin(), v.end(), m);
  return it == v.end() ? -1 : it - v.begin();
}

// Tests that expect autodetection to find nothing skip when this absolute folder exists on the
// machine.
bool dunmere_set_exists() { return fs::exists("/dunmere/set"); }

// Help and version print to standard output and exit 0; an unknown option, a port not written in
// decimal and a missing `--web-port` exit 2 with the offending option on standard error and
// nothing on standard output.
TEST(Program, CommandLineOutcomes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out_has;
    const char* err_has;
  };
  const Case cases[] = {
      {{"--help"}, 0, "--structure-hjson <STRUCTURE_HJSON>", nullptr},
      {{"-V"}, 0, "morviksimulator 20.3.0", nullptr},
      {{"--port", "1", "--web-port", "2", "--nope"}, 2, nullptr, "--nope"},
      {{"--port", "0x10", "--web-port", "2"}, 2, nullptr, "0x10"},
      {{"--port", "7000"}, 2, nullptr, "--web-port"},
  };
  for (const auto& c : cases) {
    // A fresh `Scratch` per case keeps one run's log out of the next.
    Scratch s;
    auto r = run_to_end(s, c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.out_has) {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    }
    if (c.err_has) {
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
    // Nothing of the start-up ran.
    EXPECT_EQ(r.log.find("starting morviksimulator"), std::string::npos) << r.log;
  }
}

// With the log file's folder missing, even `--help` exits 101 with nothing on standard output and
// the error on standard error, and the folder is not created.
TEST(Program, LogFolderMissingStopsBeforeTheCommandLine) {
  Scratch s;
  const auto missing = s.root() / "nolog" / "simulator.log";
  auto r = run_to_end(s, {"--help"}, {{"MORVIKSIMULATOR_LOG_FILE", missing.string()}});
  EXPECT_EQ(r.code, 101);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("failed to initialize logging"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(missing.parent_path()));
}

TEST(Program, NoConfigurationAnywhereExitsWith1) {
  if (dunmere_set_exists()) GTEST_SKIP() << "/dunmere/set exists on this machine";
  Scratch s;
  auto r = run_to_end(s, {"--port", "0", "--web-port", "0"});
  EXPECT_EQ(r.code, 1) << r.err;
  const auto m = messages(r.log);
  // With no paths given and nothing found, each file is autodetected in the order structure, base,
  // parameters, settings, and the run stops at the missing base.ini with code 1.
  const std::vector<std::string> expected = {
      "****************************************",
      "starting morviksimulator v20.3.0",
      "structure.hjson path not specified, trying autodetection",
      "base.ini path not specified, trying autodetection",
      "parameters.ini path not specified, trying autodetection",
      "settings.ini path not specified, trying autodetection",
      "no base.ini file!",
  };
  EXPECT_EQ(m, expected) << r.log;
  EXPECT_TRUE(has_line(r.log, "ERROR", "no base.ini file!"));
  EXPECT_TRUE(has_line(r.log, "WARN", "settings.ini path not specified, trying autodetection"));
}

TEST(Program, IniResolutionAndChecks) {
  if (dunmere_set_exists()) GTEST_SKIP() << "/dunmere/set exists on this machine";
  struct Case {
    const char* name;
    std::vector<std::string> files;  // below <root>/set
    std::vector<std::string> extra_args;
    int code;
    std::vector<std::string> in_order;  // messages expected in this order
    std::vector<std::string> absent;
    const char* panic = "";  // start of the fatal error, for code 101
  };
  // The files found are not valid INI files, so the import stops at the first one it reads.
  const Case cases[] = {
      {"base found, parameters missing",
       {"base.ini", "settings/settings.ini"},
       {},
       1,
       {"using base.ini: ../set/base.ini", "no parameters.ini file!"},
       {"using settings.ini: ../set/settings/settings.ini"}},
      {"all three found, second candidates too",
       {"base/base.ini", "parameters.ini", "settings/settings.ini"},
       {},
       101,
       {"structure.hjson path not specified, trying autodetection", "using base.ini: ../set/base/base.ini",
        "using parameters.ini: ../set/parameters.ini", "using settings.ini: ../set/settings/settings.ini"},
       {},
       "cannot parse ../set/base/base.ini: 1:"},
      {"only --base-ini given: no structure search, given path not tested",
       {"parameters.ini", "settings.ini"},
       {"--base-ini", "no/such/base.ini"},
       101,
       {"parameters.ini path not specified, trying autodetection", "using base.ini: no/such/base.ini",
        "using parameters.ini: ../set/parameters.ini"},
       {"structure.hjson path not specified, trying autodetection",
        "base.ini path not specified, trying autodetection"},
       "cannot read no/such/base.ini: No such file or directory"},
      {"a folder named like the structure file is not taken",
       {"structure.hjson/keep", "base.ini", "parameters.ini", "settings.ini"},
       {},
       101,
       {"structure.hjson path not specified, trying autodetection", "using base.ini: ../set/base.ini"},
       {"using structure.hjson: ../set/structure.hjson"},
       "cannot parse ../set/base.ini: 1:"},
  };
  for (const auto& c : cases) {
    Scratch s;
    for (const auto& f : c.files) write_file(s.set() / f, "  ; not a comment here\n");
    std::vector<std::string> args = {"--port", "0", "--web-port", "0"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    auto r = run_to_end(s, args);
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.log;
    const auto m = messages(r.log);
    // `prev` holds the highest index matched so far; each wanted message must come after it, so
    // `in_order` need not be contiguous but must keep its order, and a missing message's -1 fails
    // the check.
    std::ptrdiff_t prev = -1;
    for (const auto& want : c.in_order) {
      const auto at = index_of(m, want);
      EXPECT_GT(at, prev) << c.name << ": " << want << "\n" << r.log;
      prev = std::max(prev, at);
    }
    for (const auto& not_want : c.absent) EXPECT_EQ(index_of(m, not_want), -1) << c.name << ": " << not_want;
    // Code 101 comes with a panic report from the main thread in the log; `c.panic` is the
    // expected start of its text.
    if (c.code == 101) {
      EXPECT_NE(r.log.find(std::string("[ERROR] thread 'main' panicked at '") + c.panic), std::string::npos)
          << c.name << "\n" << r.log;
    }
    // No case reaches the normal end.
    EXPECT_EQ(index_of(m, "done"), -1);
  }
}

// Unparsable HJSON and an HJSON array at the root both end in a main-thread panic with 101 after
// the structure path was logged.
TEST(Program, BrokenStructureFileIsFatal) {
  struct Case {
    const char* text;
    const char* panic_prefix;
  };
  const Case cases[] = {
      {"{ a: [1, 2\n", "cannot parse HJSON plant.hjson: "},
      {"[1, 2]\n", "HJSON root must be an object in plant.hjson"},
  };
  for (const auto& c : cases) {
    Scratch s;
    write_file(s.work() / "plant.hjson", c.text);
    auto r = run_to_end(s, {"--port", "0", "--web-port", "0", "--structure-hjson", "plant.hjson"});
    EXPECT_EQ(r.code, 101) << r.err;
    EXPECT_NE(r.log.find(std::string("[ERROR] thread 'main' panicked at '") + c.panic_prefix), std::string::npos)
        << r.log;
    EXPECT_TRUE(has_line(r.log, "INFO", "using structure.hjson: plant.hjson")) << r.log;
    // The terminal shows the same report.
    EXPECT_NE(r.err.find("panicked at"), std::string::npos);
  }
}

// "--structure-hjson=" and "--structure-hjson" "" are the same empty path: the read fails.
TEST(Program, EmptyStructurePathInEitherFormIsTheReadError) {
  for (const auto& form : {std::vector<std::string>{"--structure-hjson="}, std::vector<std::string>{"--structure-hjson", ""}}) {
    Scratch s;
    std::vector<std::string> args = {"--port", "0"};
    args.insert(args.end(), form.begin(), form.end());
    args.insert(args.end(), {"--web-port", "0"});
    auto r = run_to_end(s, args);
    EXPECT_EQ(r.code, 101) << form.size() << r.err;
    // An empty path yields "cannot read : ", with nothing between read and the colon.
    EXPECT_NE(r.log.find("[ERROR] thread 'main' panicked at 'cannot read : "), std::string::npos) << r.log;
    EXPECT_TRUE(has_line(r.log, "INFO", "using structure.hjson: ")) << r.log;
  }
}

// Given both options, only the structure file is used and no .ini appears in the log at all; the
// file holds [] so the run then stops with 101.
TEST(Program, StructureFileWinsOverIniOptions) {
  Scratch s;
  write_file(s.work() / "plant.hjson", "[]\n");
  auto r = run_to_end(s, {"--port", "0", "--web-port", "0", "--base-ini", "base.ini", "--structure-hjson",
                          "plant.hjson"});
  EXPECT_EQ(r.code, 101);
  EXPECT_TRUE(has_line(r.log, "INFO", "using structure.hjson: plant.hjson")) << r.log;
  EXPECT_EQ(r.log.find(".ini"), std::string::npos) << r.log;
}

TEST(Program, LinkPortInUseIsFatal) {
  // Holds a UDP port open so the program's link socket cannot bind it; the descriptor is closed
  // only after the child has ended.
  const auto [fd, bound_port] = bind_wildcard(SOCK_DGRAM);
  ASSERT_GE(fd, 0);
  const auto port = std::to_string(bound_port);

  Scratch s;
  write_file(s.work() / "plant.hjson", kSmallPlant);
  auto r = run_to_end(s, {"--port", port, "--web-port", "0", "--structure-hjson", "plant.hjson"});
  ::close(fd);
  EXPECT_EQ(r.code, 101);
  EXPECT_NE(r.log.find("panicked at 'failed to create AntiRouter socket: "), std::string::npos) << r.log;
  // The socket failure comes before the running message.
  EXPECT_EQ(r.log.find("simulator running"), std::string::npos);
}

// Starts the small plant and waits until it runs.
class Running : public ::testing::Test {
 protected:
  // Writes the small plant, starts the program on ports 0 and waits until the log shows the
  // running line with those ports; `env_extra` replaces base entries by key.
  void start(std::map<std::string, std::string> env_extra = {}) {
    write_file(s_.work() / "plant.hjson", kSmallPlant);
    auto env = base_env(s_);
    for (auto& [k, v] : env_extra) env[k] = v;
    child_.emplace(std::vector<std::string>{"--port", "0", "--web-port", "0", "--structure-hjson", "plant.hjson"},
                   s_.work(), env, s_.root());
    ASSERT_TRUE(eventually([&] { return s_.log().find("simulator running (port=0, web=0)") != std::string::npos; },
                           kTimeout))
        << s_.log() << child_->err();
  }
  // Waits for the end and checks the orderly shutdown.
  void expect_clean_end(const std::string& reason) {
    auto code = child_->wait(kTimeout);
    ASSERT_TRUE(code.has_value()) << s_.log();
    EXPECT_EQ(*code, 0) << child_->err();
    const auto m = messages(s_.log());
    // `m.back()` below needs a non-empty list.
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back(), "done") << s_.log();
    const auto at_reason = index_of(m, reason);
    const auto at_shutdown = index_of(m, "shutting down");
    EXPECT_GE(at_reason, 0) << s_.log();
    EXPECT_GT(at_shutdown, at_reason) << s_.log();
    // Counted so that a second shutdown pass in one run would fail.
    EXPECT_EQ(std::count(m.begin(), m.end(), "shutting down"), 1);
    // The watcher, the link and then the web server stop before "done".
    EXPECT_GT(index_of(m, "(1) morviksimulator::filesig: stopped"), at_shutdown) << s_.log();
    EXPECT_GT(index_of(m, "exiting antirouter main loop"), index_of(m, "(1) morviksimulator::filesig: stopped"));
  }
  // Declared before `child_`, so `child_` is destroyed first while `s_` still exists.
  Scratch s_;
  std::optional<Child> child_;
};

TEST_F(Running, QuitFileStopsTheProgram) {
  start();
  // Writing quit in the working folder stops the run; the file is then removed and its contents
  // logged.
  write_file(s_.work() / "quit", "please");
  expect_clean_end("quit file signal received, shutting down");
  EXPECT_FALSE(fs::exists(s_.work() / "quit"));
  EXPECT_NE(s_.log().find("morviksimulator::filesig: contents: please"), std::string::npos);
}

TEST_F(Running, CtrlCStopsTheProgram) {
  start();
  child_->signal(SIGINT);
  expect_clean_end("received Ctrl+C, shutting down");
}

TEST_F(Running, SigtermStopsTheProgram) {
  start();
  child_->signal(SIGTERM);
  // SIGTERM logs the same reason text as Ctrl+C.
  expect_clean_end("received Ctrl+C, shutting down");
}

// A quit file present before start is removed as stale and does not stop the run: the child must
// still be alive 1.5 s later.
TEST_F(Running, StaleQuitFileIsRemovedAndTheRunGoesOn) {
  write_file(s_.work() / "quit", "");
  start();
  EXPECT_FALSE(fs::exists(s_.work() / "quit"));
  EXPECT_NE(s_.log().find("found stale signal file quit, removing it"), std::string::npos);
  EXPECT_FALSE(child_->wait(1500ms).has_value()) << "the stale file must not stop the run";
  child_->signal(SIGINT);
  expect_clean_end("received Ctrl+C, shutting down");
}

// With terminal level error, standard error stays empty while the file keeps its earlier content
// at the top and still gets debug lines but no trace.
TEST_F(Running, TerminalLevelLeavesTheFileAtDebug) {
  // Old content of the log file is kept.
  write_file(s_.log_file(), "earlier run\n");
  start({{"MORVIKSIMULATOR_LOG", "error"}});
  child_->signal(SIGINT);
  expect_clean_end("received Ctrl+C, shutting down");
  const auto log = s_.log();
  EXPECT_EQ(log.rfind("earlier run\n", 0), 0u);
  EXPECT_NE(log.find("[DEBUG] (1) morviksimulator::filesig: starting\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("[TRACE]"), std::string::npos);
  EXPECT_EQ(child_->err(), "") << "the terminal shows only errors";
}

// A TCP listener already on the web port makes the web thread panic, reported as an unnamed
// thread; the simulation keeps going and still ends with 0 and done on SIGINT.
TEST(Program, WebPortInUseEndsOnlyTheWebThread) {
  const auto [fd, web_port] = bind_wildcard(SOCK_STREAM);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  Scratch s;
  write_file(s.work() / "plant.hjson", kSmallPlant);
  Child c({"--port", "0", "--web-port", std::to_string(web_port), "--structure-hjson", "plant.hjson"},
          s.work(), base_env(s), s.root());
  ASSERT_TRUE(eventually([&] { return s.log().find("thread '<unnamed>' panicked at '") != std::string::npos; },
                         kTimeout))
      << s.log();
  EXPECT_FALSE(c.wait(300ms).has_value()) << "the simulation goes on";
  c.signal(SIGINT);
  auto code = c.wait(kTimeout);
  ::close(fd);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << c.err();
  EXPECT_EQ(messages(s.log()).back(), "done");
}

// A folder in place of the quit file ends start-up with a main-thread panic and 101, before the
// running line.
TEST(Program, QuitFolderAtStartIsFatal) {
  Scratch s;
  write_file(s.work() / "plant.hjson", kSmallPlant);
  fs::create_directories(s.work() / "quit");
  auto r = run_to_end(s, {"--port", "0", "--web-port", "0", "--structure-hjson", "plant.hjson"});
  EXPECT_EQ(r.code, 101) << r.log;
  EXPECT_NE(r.log.find("[ERROR] thread 'main' panicked at '"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("simulator running"), std::string::npos);
}

}  // namespace
}  // namespace msim::test
