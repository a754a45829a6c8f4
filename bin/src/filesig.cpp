/*
 * Watches a fixed list of file names from a background thread and sends each file that appears as
 * a (name, contents) message over a FileChannel, deleting the file. start removes leftover files
 * before the thread starts; the thread polls every timing.poll and waits timing.settle after
 * finding a file before reading it. A Shared block (mutex, condition variable, running and failed
 * flags) links the thread to stop: stop clears running, wakes and joins the thread, then panics if
 * the thread recorded a fatal error. The destructor calls stop only when a thread was started.
 */
#include "filesig.hpp"

#include "base/log.hpp"
#include "base/panic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace msim {
namespace {

spdlog::logger& wlog() { return logger("morviksimulator::filesig"); }

// Anything of that name counts, a directory too.
bool exists(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0;
}

// The whole file as text; empty when it cannot be read (a directory, say).
std::string read_all(const std::string& name) {
  // O_CLOEXEC keeps the descriptor from being inherited by processes started later.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    // An interrupted read is retried; any other error discards what was read so far.
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// unlink, not remove(): a directory of a watched name must not be taken away.
std::error_code remove_file(const std::string& name) {
  if (::unlink(name.c_str()) == 0) return {};
  return std::error_code(errno, std::system_category());
}

}  // namespace

FileSig::FileSig(std::vector<std::string> names, FileChannel::Sender sender, Timing timing)
    : names_(std::move(names)), sender_(std::move(sender)), timing_(timing), shared_(std::make_shared<Shared>()) {}

FileSig::~FileSig() {
  // stop is only needed once a thread exists; its PanicError must not escape, since an exception
  // leaving a destructor calls std::terminate.
  if (!thread_) return;
  try {
    stop();
  } catch (const PanicError&) {
    // already reported
  }
}

std::error_code FileSig::start() {
  wlog().debug("starting");
  for (const auto& name : names_) {
    if (!exists(name)) continue;
    wlog().debug("found stale signal file {}, removing it", name);
    // The first removal failure ends start without starting the thread.
    if (auto ec = remove_file(name)) return ec;
  }
  // The thread gets its own copies of the names, sender and timing plus the shared block, so it
  // never touches FileSig's members.
  thread_.emplace(&FileSig::watch, names_, sender_, shared_, timing_);
  wlog().debug("started");
  return {};
}

void FileSig::stop() {
  {
    std::lock_guard lock(shared_->mutex);
    // Cleared under the mutex, so the thread's wait predicate cannot miss it between its check and
    // going to sleep.
    shared_->running = false;
  }
  shared_->cv.notify_all();
  wlog().debug("stopping");
  if (thread_) {
    thread_->join();
    thread_.reset();
  }
  wlog().debug("stopped");
  // Read after the join, so the thread's last write of the flag is seen.
  bool failed;
  {
    std::lock_guard lock(shared_->mutex);
    failed = shared_->failed;
  }
  if (failed) panic("the quit-file watcher thread ended by a fatal error");
}

void FileSig::watch(std::vector<std::string> names, FileChannel::Sender sender, std::shared_ptr<Shared> shared,
                    Timing timing) {
  try {
    try {
      wlog().debug("thread start");
      bool send_failed = false;
      for (;;) {
        {
          std::lock_guard lock(shared->mutex);
          if (!shared->running) break;
        }
        if (send_failed) break;
        // Iterates a copy because a failed removal erases that name from `names` inside the loop.
        const auto pass = names;
        for (const auto& name : pass) {
          if (!exists(name)) continue;
          wlog().debug("found signal file {}", name);
          // Waits before reading so the writer can finish the file.
          std::this_thread::sleep_for(timing.settle);
          std::string contents = read_all(name);
          wlog().debug("contents: {}", contents);
          // A file that cannot be removed is still sent once, then dropped from the watch list so
          // it is not reported on every poll.
          if (remove_file(name)) {
            wlog().warn("failed to remove signal file {}, removing it from list", name);
            names.erase(std::remove(names.begin(), names.end(), name), names.end());
          }
          // A failed send means the receiver is gone; the thread ends normally, without setting
          // failed.
          if (!sender.send({name, std::move(contents)})) {
            wlog().error("failed to send to channel: {}", "the receiving side is gone");
            send_failed = true;
            break;
          }
        }
        // Wakes early when stop() clears the flag.
        std::unique_lock lock(shared->mutex);
        // Returns early when running is cleared; otherwise after one poll interval.
        shared->cv.wait_for(lock, timing.poll, [&] { return !shared->running; });
      }
      wlog().debug("thread stop");
    } catch (const PanicError&) {
      throw;
    } catch (const std::exception& e) {
      panic(std::string("quit-file watcher: ") + e.what());
    }
  } catch (const PanicError&) {
    // Recorded under the mutex for stop, which panics on it after joining.
    std::lock_guard lock(shared->mutex);
    shared->failed = true;
  }
}

}  // namespace msim
