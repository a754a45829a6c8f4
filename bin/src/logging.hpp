#pragma once
// Terminal and log-file output of the program: one line layout for both sinks, the terminal level
// from MORVIKSIMULATOR_LOG, the file always at DEBUG.
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace msim::logging {

inline constexpr const char* kLevelEnvVar = "MORVIKSIMULATOR_LOG";
// Moves the log file elsewhere (tests, machines without /dunmere); not part of the command line.
inline constexpr const char* kLogFileEnvVar = "MORVIKSIMULATOR_LOG_FILE";
inline constexpr const char* kDefaultLogFile = "/dunmere/log/simulator.log";

// "trace", "debug", "info", "warn" or "error", exactly; anything else (or null) is INFO.
spdlog::level::level_enum terminal_level_from_env(const char* value);

// Small sequential number of the calling thread, fixed for the thread's life; the first thread
// that asks gets 1.
int thread_number();

// Colour on the terminal: only on a tty, never with NO_COLOR set or TERM "dumb".
bool colour_wanted(bool is_tty, const char* no_color, const char* term);

// "2024-03-05 14:07:09.123456 [INFO] message"; DEBUG and TRACE add "(thread) target: ",
// TRACE also "[file:line] ". Times are UTC shifted by a fixed offset.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(long utc_offset_seconds) : offset_(utc_offset_seconds) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  long offset_;
};

// Appends to a file that we open ourselves: the file is created when missing, its folder never.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Throws std::system_error naming the path when the file cannot be opened.
  explicit AppendFileSink(const std::string& path);
  ~AppendFileSink() override;
  AppendFileSink(const AppendFileSink&) = delete;
  AppendFileSink& operator=(const AppendFileSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  std::FILE* file_ = nullptr;
};

// The offset of local time from UTC right now, in seconds; none when the system cannot tell.
std::optional<long> local_utc_offset();

// Installs the terminal sink (stderr) and the file sink into every logger. Returns the whole
// report ("failed to initialize logging: ...") when it cannot; nothing is installed then.
std::optional<std::string> log_init(const std::string& log_file_path);

}  // namespace msim::logging
