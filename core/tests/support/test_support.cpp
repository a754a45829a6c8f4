/*
 * Sends all log output to an in-memory spdlog sink while a LogCapture is alive, and puts back the
 * previous sinks when it is destroyed. Tests read captured lines as copies taken under the sink's
 * mutex, so logging can go on while they read.
 */
#include "test_support.hpp"

#include "base/log.hpp"

#include <algorithm>

namespace msim::test {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<LogLine> lines;
  std::vector<LogLine> snapshot() {
    std::lock_guard lock(mutex_);
    return lines;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    lines.clear();
  }

 protected:
  // base_sink calls this with its mutex already held, so the push_back needs no lock of its own.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.push_back({std::string(spdlog::level::to_string_view(msg.level).data(),
                                 spdlog::level::to_string_view(msg.level).size()),
                     std::string(msg.logger_name.data(), msg.logger_name.size()),
                     std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
};

// The previous sinks are read before the capture sink is installed, so the destructor can restore
// them. Capturing runs at trace level so that no message is filtered out.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(log_sinks()) {
  set_log_sinks({sink_}, spdlog::level::trace);
}

// Restores at info level, whatever level was in force before.
LogCapture::~LogCapture() { set_log_sinks(previous_, spdlog::level::info); }

std::vector<LogLine> LogCapture::lines() const { return sink_->snapshot(); }

std::vector<std::string> LogCapture::messages(const std::string& level) const {
  std::vector<std::string> out;
  for (const auto& l : sink_->snapshot())
    if (level.empty() || l.level == level) out.push_back(l.message);
  return out;
}

bool LogCapture::contains(const std::string& message) const {
  auto all = messages();
  return std::find(all.begin(), all.end(), message) != all.end();
}

void LogCapture::clear() { sink_->reset(); }

}  // namespace msim::test
