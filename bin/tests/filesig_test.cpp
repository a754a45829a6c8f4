/*
 * Tests the file-signal watcher: each listed path that appears is sent on a channel as a pair of
 * path and contents, and the file is then deleted. Each fixture test makes its own temporary
 * folder and captures the log, so results can be checked through received messages, file existence
 * and exact log lines. `start()` returns false once watching has begun and true when a path found
 * at start cannot be removed. The last test covers the channel on its own: when its receiver
 * counts as disconnected.
 */
#include "filesig.hpp"

#include "base/panic.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace msim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two 20 ms durations in place of the default timing, so new files are noticed within a few polls;
// only the stop-timing test uses the default.
const FileSig::Timing kFast{20ms, 20ms};

class FileSigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` overwrites the trailing XXXXXX in place, so the string's own buffer must be
    // writable.
    std::string templ = (fs::temp_directory_path() / "msim-filesig-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }
  void write(const char* name, const std::string& text) const { std::ofstream(dir_ / name) << text; }

  // Waits for the next message, up to a generous limit.
  static std::optional<FileMessage> next(FileChannel::Receiver& rx) {
    // 500 tries at 10 ms give about 5 s before giving up with no message.
    for (int i = 0; i < 500; ++i) {
      if (auto m = rx.try_recv()) return m;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // Level, message and target must all match exactly, so only entries from the filesig target
  // count.
  bool logged(const std::string& level, const std::string& message) const {
    auto lines = log_.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const test::LogLine& l) {
      return l.level == level && l.message == message && l.target == "morviksimulator::filesig";
    });
  }

  fs::path dir_;
  test::LogCapture log_;
};

TEST_F(FileSigTest, ReportsNameAndContentsAndRemovesTheFile) {
  auto [tx, rx] = FileChannel::make();
  FileSig sig({path("quit"), path("other")}, tx, kFast);
  ASSERT_FALSE(sig.start());

  struct Case {
    const char* name;
    std::string contents;
  };
  // The quit file appears twice to show that a removed file is noticed again when rewritten. The
  // third contents hold an embedded NUL, built with an explicit length of 3, so they must arrive
  // byte for byte.
  const Case cases[] = {{"quit", "stop now\nplease"}, {"quit", ""}, {"other", std::string("a\0b", 3)}};
  for (const auto& c : cases) {
    write(c.name, c.contents);
    auto m = next(rx);
    ASSERT_TRUE(m.has_value()) << c.name;
    EXPECT_EQ(m->first, path(c.name));
    EXPECT_EQ(m->second, c.contents);
    EXPECT_FALSE(fs::exists(path(c.name)));
  }
  sig.stop();
  EXPECT_TRUE(logged("debug", "found signal file " + path("quit")));
  EXPECT_TRUE(logged("debug", "thread stop"));
  EXPECT_TRUE(logged("debug", "stopped"));
}

TEST_F(FileSigTest, StaleFileIsRemovedAtStartWithoutAMessage) {
  write("quit", "old");
  auto [tx, rx] = FileChannel::make();
  FileSig sig({path("quit")}, tx, kFast);
  ASSERT_FALSE(sig.start());
  EXPECT_FALSE(fs::exists(path("quit")));
  EXPECT_TRUE(logged("debug", "found stale signal file " + path("quit") + ", removing it"));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(rx.try_recv().has_value());
  sig.stop();
}

TEST_F(FileSigTest, FolderAtStartCannotBeRemoved) {
  fs::create_directory(path("quit"));
  auto [tx, rx] = FileChannel::make();
  FileSig sig({path("quit")}, tx, kFast);
  // A folder cannot be removed like a file, so start reports failure, leaves the folder and never
  // logs "started".
  EXPECT_TRUE(sig.start());
  EXPECT_TRUE(fs::is_directory(path("quit")));
  EXPECT_FALSE(logged("debug", "started"));
}

TEST_F(FileSigTest, FolderWhileRunningIsReportedOnceThenDropped) {
  auto [tx, rx] = FileChannel::make();
  FileSig sig({path("quit")}, tx, kFast);
  ASSERT_FALSE(sig.start());
  fs::create_directory(path("quit"));
  auto m = next(rx);
  ASSERT_TRUE(m.has_value());
  // A folder that appears while running is still sent once, with empty contents.
  EXPECT_EQ(m->second, "");
  EXPECT_TRUE(logged("warning", "failed to remove signal file " + path("quit") + ", removing it from list"));
  // No longer watched: the folder stays and no further message comes.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(rx.try_recv().has_value());
  sig.stop();
}

TEST_F(FileSigTest, ReceiverGoneEndsTheThread) {
  auto [tx, rx] = FileChannel::make();
  FileSig sig({path("quit")}, tx, kFast);
  ASSERT_FALSE(sig.start());
  { auto gone = std::move(rx); }
  write("quit", "x");
  // Polls for up to about 5 s until the thread has logged its stop.
  for (int i = 0; i < 500 && !logged("debug", "thread stop"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logged("error", "failed to send to channel: the receiving side is gone"));
  EXPECT_TRUE(logged("debug", "thread stop"));
  EXPECT_NO_THROW(sig.stop());
}

TEST_F(FileSigTest, StopWithoutFilesReturnsPromptlyAtNormalTiming) {
  auto [tx, rx] = FileChannel::make();
  FileSig sig({path("quit")}, tx);
  ASSERT_FALSE(sig.start());
  const auto t0 = std::chrono::steady_clock::now();
  sig.stop();
  // It must not sit out a poll interval after another; a hang shows up here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(Channel, DisconnectedOnlyWhenEmptyAndNoSenderLeft) {
  auto [tx, rx] = Channel<int>::make();
  EXPECT_FALSE(rx.disconnected());
  ASSERT_TRUE(tx.send(1));
  {
    auto copy = tx;
    ASSERT_TRUE(copy.send(2));
  }
  { auto moved = std::move(tx); }
  // Two queued values keep the channel connected even after both senders are gone; it turns
  // disconnected only once the queue is drained.
  EXPECT_FALSE(rx.disconnected());
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_TRUE(rx.disconnected());
}

}  // namespace
}  // namespace msim
