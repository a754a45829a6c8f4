/*
 * Tests the logging module's line layout, terminal level parsing, colour choice, thread numbering,
 * append-only file sink and `log_init` with Google Test. Most formatter tests build a spdlog
 * `log_msg` at one fixed instant through `render()` and compare the whole finished line, so any
 * layout change shows up as a string mismatch. The `TempDir` fixture gives each file test its own
 * directory made by `mkdtemp` and removed afterwards. The `log_init` test replaces the
 * process-wide sinks and the level variable, then puts both back before it reads the file.
 */
#include "logging.hpp"

#include "base/log.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace msim::logging {
namespace {

namespace fs = std::filesystem;

// 2024-03-05 14:07:09.123456 UTC
spdlog::log_clock::time_point fixed_time() {
  using namespace std::chrono;
  // `duration_cast` lets this compile whatever tick the log clock uses; the fraction `.123456` is
  // what the formatter tests expect to see printed.
  return spdlog::log_clock::time_point(duration_cast<spdlog::log_clock::duration>(microseconds(1709647629123456LL)));
}

// Formats one message at the fixed instant through a `LineFormatter` built with `offset` in
// seconds and returns the finished line, newline included; the defaults give no source location,
// offset 0, a module-path target and the text hello.
std::string render(spdlog::level::level_enum level, spdlog::source_loc loc = {}, long offset = 0,
                   const char* target = "morviksimulator_core::antirouter", const char* text = "hello") {
  spdlog::details::log_msg msg(fixed_time(), loc, target, level, text);
  LineFormatter f(offset);
  spdlog::memory_buf_t buf;
  // `format` only fills `buf`, which carries no terminating NUL, so the string below is built from
  // data and size.
  f.format(msg, buf);
  return std::string(buf.data(), buf.size());
}

TEST(LineFormatter, LayoutDependsOnLevel) {
  // The number of the test thread, which is also the thread that calls `render`, so debug and
  // trace lines must show it.
  const std::string thread = "(" + std::to_string(thread_number()) + ") ";
  struct Case {
    spdlog::level::level_enum level;
    spdlog::source_loc loc;
    std::string expected;
  };
  const std::string ts = "2024-03-05 14:07:09.123456 ";
  const std::string target = "morviksimulator_core::antirouter: ";
  const Case cases[] = {
      {spdlog::level::err, {}, ts + "[ERROR] hello\n"},
      {spdlog::level::critical, {}, ts + "[ERROR] hello\n"},
      {spdlog::level::warn, {}, ts + "[WARN] hello\n"},
      {spdlog::level::info, {"x.cpp", 3, "f"}, ts + "[INFO] hello\n"},
      {spdlog::level::debug, {"x.cpp", 3, "f"}, ts + "[DEBUG] " + thread + target + "hello\n"},
      {spdlog::level::trace, {"src/x.cpp", 42, "f"}, ts + "[TRACE] " + thread + target + "[src/x.cpp:42] hello\n"},
      {spdlog::level::trace, {"src/x.cpp", 0, "f"}, ts + "[TRACE] " + thread + target + "[src/x.cpp:<unknown>] hello\n"},
      {spdlog::level::trace, {}, ts + "[TRACE] " + thread + target + "[<unknown>:<unknown>] hello\n"},
  };
  // The level name is streamed on failure so the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(render(c.level, c.loc), c.expected) << spdlog::level::to_string_view(c.level).data();
}

TEST(LineFormatter, ColourCoversLevelTagAndBlank) {
  spdlog::details::log_msg msg(fixed_time(), {}, "t", spdlog::level::warn, "m");
  LineFormatter f(0);
  spdlog::memory_buf_t buf;
  f.format(msg, buf);
  const std::string line(buf.data(), buf.size());
  // `color_range_start` and `color_range_end` are offsets into `buf` set by `format`; the expected
  // span is the level tag plus the one blank after it, so a colouring sink paints exactly `[WARN]`
  // and the space.
  EXPECT_EQ(line.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start), "[WARN] ");
}

TEST(LineFormatter, AppliesFixedOffsetAcrossMidnight) {
  // +10 h moves 14:07 to 00:07 of the next day; -15 h to the day before.
  EXPECT_EQ(render(spdlog::level::info, {}, 10 * 3600).substr(0, 27), "2024-03-06 00:07:09.123456 ");
  EXPECT_EQ(render(spdlog::level::info, {}, -15 * 3600).substr(0, 27), "2024-03-04 23:07:09.123456 ");
}

TEST(LineFormatter, FractionIsZeroPadded) {
  using namespace std::chrono;
  spdlog::details::log_msg msg(
      spdlog::log_clock::time_point(duration_cast<spdlog::log_clock::duration>(microseconds(1709647629000042LL))), {},
      "t", spdlog::level::info, "m");
  LineFormatter f(0);
  spdlog::memory_buf_t buf;
  f.format(msg, buf);
  // 42 microseconds must print as six digits with leading zeros, 000042, not 42.
  EXPECT_EQ(std::string(buf.data(), buf.size()), "2024-03-05 14:07:09.000042 [INFO] m\n");
}

TEST(TerminalLevel, OnlyExactLowerCaseNames) {
  struct Case {
    const char* value;
    spdlog::level::level_enum expected;
  };
  // Only the five exact lower-case names are accepted; unset, empty, another case, surrounding
  // blanks, warning and off all fall back to info.
  const Case cases[] = {
      {nullptr, spdlog::level::info}, {"", spdlog::level::info},       {"trace", spdlog::level::trace},
      {"debug", spdlog::level::debug}, {"info", spdlog::level::info},  {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},   {"DEBUG", spdlog::level::info}, {" debug", spdlog::level::info},
      {"debug ", spdlog::level::info}, {"warning", spdlog::level::info}, {"off", spdlog::level::info},
  };
  // A null pointer is shown as `(unset)` because streaming a null `char` pointer is undefined.
  for (const auto& c : cases) EXPECT_EQ(terminal_level_from_env(c.value), c.expected) << (c.value ? c.value : "(unset)");
}

// By position: colour needs the first argument true, the second unset (any string, even an empty
// one, turns it off) and a third that is not dumb; an unset third argument still allows colour.
TEST(Colour, OnlyOnTerminalsThatWantIt) {
  EXPECT_TRUE(colour_wanted(true, nullptr, "xterm-256color"));
  EXPECT_TRUE(colour_wanted(true, nullptr, nullptr));
  EXPECT_FALSE(colour_wanted(false, nullptr, "xterm"));
  EXPECT_FALSE(colour_wanted(true, "", "xterm"));
  EXPECT_FALSE(colour_wanted(true, "1", "xterm"));
  EXPECT_FALSE(colour_wanted(true, nullptr, "dumb"));
}

TEST(ThreadNumber, StableWithinAThreadAndDistinctAcrossThreads) {
  const int mine = thread_number();
  EXPECT_EQ(thread_number(), mine);
  std::set<int> seen{mine};
  for (int i = 0; i < 4; ++i) {
    int other = 0;
    // `join` finishes before `other` is read, so the write from the new thread is visible; each
    // fresh thread must get a number not seen before.
    std::thread([&] { other = thread_number(); }).join();
    EXPECT_TRUE(seen.insert(other).second) << other;
  }
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` replaces the trailing XXXXXX in place, so `templ` holds the created directory's
    // path afterwards; `data()` gives the writable buffer it needs.
    std::string templ = (fs::temp_directory_path() / "msim-logging-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Reads the whole file into a string; a file that cannot be opened gives an empty string.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

using AppendFileSinkTest = TempDir;

// The sink must open for appending: old content stays first and a missing file is created, but a
// missing parent folder makes the constructor throw `std::system_error` without creating that
// folder.
TEST_F(AppendFileSinkTest, AppendsAndCreatesTheFileButNeverTheFolder) {
  const auto file = dir_ / "simulator.log";
  { std::ofstream(file) << "old line\n"; }
  {
    // The inner scope destroys the sink, so its file is closed before `slurp` reads it.
    auto sink = std::make_shared<AppendFileSink>(file.string());
    // Offset 0 prints the instant in UTC, the same as `fixed_time`, so the expected line matches
    // `render`'s.
    sink->set_formatter(std::make_unique<LineFormatter>(0));
    sink->log(spdlog::details::log_msg(fixed_time(), {}, "t", spdlog::level::info, "new line"));
  }
  EXPECT_EQ(slurp(file), "old line\n2024-03-05 14:07:09.123456 [INFO] new line\n");

  const auto fresh = dir_ / "fresh.log";
  EXPECT_NO_THROW(AppendFileSink{fresh.string()});
  EXPECT_TRUE(fs::exists(fresh));

  const auto nested = dir_ / "missing" / "simulator.log";
  EXPECT_THROW(AppendFileSink{nested.string()}, std::system_error);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

using LogInitTest = TempDir;

// `log_init` reports failure as a returned message instead of throwing: it starts with the fixed
// prefix, names the missing folder, and the installed sinks stay as they were.
TEST_F(LogInitTest, MissingFolderIsReportedAndNothingIsInstalled) {
  const auto before = log_sinks();
  auto err = log_init((dir_ / "nope" / "simulator.log").string());
  ASSERT_TRUE(err.has_value());
  // `rfind` at position 0 is a starts-with check.
  EXPECT_EQ(err->rfind("failed to initialize logging: ", 0), 0u) << *err;
  EXPECT_NE(err->find("nope"), std::string::npos) << *err;
  EXPECT_EQ(log_sinks(), before);
}

TEST_F(LogInitTest, FileGetsDebugButNotTraceWhateverTheTerminalLevel) {
  const auto before = log_sinks();
  // A pointer from `getenv` may not stay valid across `setenv`, so the old value is copied into
  // `saved` first.
  const char* old = std::getenv(kLevelEnvVar);
  const std::string saved = old ? old : "";
  ::setenv(kLevelEnvVar, "error", 1);
  const auto file = dir_ / "simulator.log";
  ASSERT_FALSE(log_init(file.string()).has_value());
  auto& lg = logger("morviksimulator::test");
  lg.trace("t-line");
  lg.debug("d-line");
  lg.info("i-line");
  lg.error("e-line");
  // Puts back the sinks that were installed before `log_init`, at info level, so later tests in
  // the process do not write into this test's file.
  set_log_sinks(before, spdlog::level::info);
  if (old)
    ::setenv(kLevelEnvVar, saved.c_str(), 1);
  else
    ::unsetenv(kLevelEnvVar);

  const std::string text = slurp(file);
  EXPECT_EQ(text.find("t-line"), std::string::npos);
  // The debug line carries this thread's number and the logger's name even though the terminal
  // level is error.
  EXPECT_NE(text.find("[DEBUG] (" + std::to_string(thread_number()) + ") morviksimulator::test: d-line\n"),
            std::string::npos)
      << text;
  // Info and error lines carry no thread or target, as in the formatter's layout for those levels.
  EXPECT_NE(text.find("[INFO] i-line\n"), std::string::npos);
  EXPECT_NE(text.find("[ERROR] e-line\n"), std::string::npos);
}

}  // namespace
}  // namespace msim::logging
