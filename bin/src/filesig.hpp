#pragma once
// Signal files: an operator or a script stops the simulator by creating a file named "quit" in the
// working directory. FileSig polls for the watched names on a thread of its own and hands
// (name, contents) to the main thread over an unbounded channel.
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace msim {

// Unbounded channel, any number of senders, one receiver. A send fails once the receiver is gone.
template <class T>
class Channel {
  struct State {
    std::mutex mutex;
    std::deque<T> queue;
    bool receiver_alive = true;
    int senders = 0;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { add(1); }
    Sender(const Sender& o) : s_(o.s_) { add(1); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { add(-1); }
    // False when the receiver has gone; the value is dropped then.
    bool send(T value) {
      if (!s_) return false;
      std::lock_guard lock(s_->mutex);
      if (!s_->receiver_alive) return false;
      s_->queue.push_back(std::move(value));
      return true;
    }

   private:
    void add(int d) {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      s_->senders += d;
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      s_->receiver_alive = false;
      s_->queue.clear();
    }
    // The next waiting value, without waiting for one.
    std::optional<T> try_recv() {
      std::lock_guard lock(s_->mutex);
      if (s_->queue.empty()) return std::nullopt;
      T v = std::move(s_->queue.front());
      s_->queue.pop_front();
      return v;
    }
    // Nothing waiting and no sender left.
    bool disconnected() const {
      std::lock_guard lock(s_->mutex);
      return s_->queue.empty() && s_->senders == 0;
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

using FileMessage = std::pair<std::string, std::string>;  // (file name, contents)
using FileChannel = Channel<FileMessage>;

struct FileSigTiming {
  std::chrono::milliseconds poll{1000};    // between passes
  std::chrono::milliseconds settle{1000};  // after a file is found, before it is read
};

class FileSig {
 public:
  using Timing = FileSigTiming;

  FileSig(std::vector<std::string> names, FileChannel::Sender sender, Timing timing = {});
  // Stops the watcher if it still runs (a failure of it is then only logged).
  ~FileSig();
  FileSig(const FileSig&) = delete;
  FileSig& operator=(const FileSig&) = delete;

  // Removes stale signal files, then starts the watcher thread. A removal that fails is returned
  // and nothing is started.
  std::error_code start();
  // Clears the flag and waits for the thread. A watcher that ended by a fatal error is fatal here.
  void stop();

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool running = true;
    bool failed = false;
  };
  static void watch(std::vector<std::string> names, FileChannel::Sender sender, std::shared_ptr<Shared> shared,
                    Timing timing);

  std::vector<std::string> names_;
  FileChannel::Sender sender_;
  Timing timing_;
  std::shared_ptr<Shared> shared_;
  std::optional<std::thread> thread_;
};

}  // namespace msim
