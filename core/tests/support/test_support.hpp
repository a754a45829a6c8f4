#pragma once
// Test helpers: capture log lines of any target.
#include "base/panic.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace msim::test {

struct LogLine {
  std::string level;   // "warn", "info", ...
  std::string target;  // logger name
  std::string message;
};

// While alive, every logger writes into this capture (and nowhere else).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<LogLine> lines() const;
  std::vector<std::string> messages(const std::string& level = "") const;
  bool contains(const std::string& message) const;
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> previous_;
};

// Runs f and expects it to raise the fatal error `message`.
template <class F>
void expect_panic(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no fatal error, expected: " << message;
  } catch (const PanicError& e) {
    EXPECT_EQ(e.what(), message);
  }
}

}  // namespace msim::test
