/*
 * Formats and routes the program's log lines. log_init reads the terminal level and the local UTC
 * offset, then builds a coloured stderr sink and an appending file sink that share the
 * LineFormatter layout, and installs both. The offset is read once, so every line keeps the offset
 * that was in force when logging started.
 */
#include "logging.hpp"

#include "base/log.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string_view>
#include <system_error>

namespace msim::logging {

// Matching is exact and case-sensitive, so "WARN", " warn" or "critical" all give INFO, the same
// as an unset variable.
spdlog::level::level_enum terminal_level_from_env(const char* value) {
  if (value == nullptr) return spdlog::level::info;
  const std::string_view v(value);
  if (v == "trace") return spdlog::level::trace;
  if (v == "debug") return spdlog::level::debug;
  if (v == "info") return spdlog::level::info;
  if (v == "warn") return spdlog::level::warn;
  if (v == "error") return spdlog::level::err;
  return spdlog::level::info;
}

// The static counter is shared by all threads, and the thread_local is set on a thread's first
// call. Numbers therefore follow the order of first calls, not of thread creation. fetch_add
// returns the old value, so the first caller gets 1.
int thread_number() {
  static std::atomic<int> next{1};
  thread_local const int number = next.fetch_add(1);
  return number;
}

bool colour_wanted(bool is_tty, const char* no_color, const char* term) {
  // NO_COLOR turns colour off whenever it is set, even to an empty value; an unset TERM still
  // allows colour.
  if (!is_tty || no_color != nullptr) return false;
  return term == nullptr || std::string_view(term) != "dumb";
}

namespace {

// Critical and off fall to the default, so they print as ERROR.
std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    default: return "ERROR";
  }
}

// Floor division, so that times before 1970 still split into a second and a fraction >= 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  using namespace std::chrono;
  const std::int64_t micros =
      duration_cast<microseconds>(msg.time.time_since_epoch()).count() + std::int64_t{offset_} * 1'000'000;
  // With offset 0, a time one microsecond before the epoch gives micros -1, secs -1 and frac
  // 999999, which prints as 23:59:59.999999 of the previous day.
  const std::int64_t secs = floor_div(micros, 1'000'000);
  const std::int64_t frac = micros - secs * 1'000'000;
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // gmtime_r, not localtime_r, because the offset is already added; a later change of the local
  // zone does not move the printed time.
  gmtime_r(&t, &tm);
  auto out = std::back_inserter(dest);
  fmt::format_to(out, "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, frac);

  // Only the "[LEVEL] " tag falls in the colour range, so the terminal sink colours just that
  // part; the file sink writes the same bytes uncoloured.
  msg.color_range_start = dest.size();
  fmt::format_to(out, "[{}] ", level_name(msg.level));
  msg.color_range_end = dest.size();

  if (msg.level == spdlog::level::debug || msg.level == spdlog::level::trace) {
    fmt::format_to(out, "({}) {}: ", thread_number(), std::string_view(msg.logger_name.data(), msg.logger_name.size()));
  }
  if (msg.level == spdlog::level::trace) {
    const char* file = msg.source.filename != nullptr ? msg.source.filename : "<unknown>";
    if (msg.source.line > 0)
      fmt::format_to(out, "[{}:{}] ", file, msg.source.line);
    else
      fmt::format_to(out, "[{}:<unknown>] ", file);
  }
  // The payload goes in as it is, so a message with line feeds of its own spans several lines.
  dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
  dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const { return std::make_unique<LineFormatter>(offset_); }

AppendFileSink::AppendFileSink(const std::string& path) {
  file_ = std::fopen(path.c_str(), "a");
  if (file_ == nullptr) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
}

AppendFileSink::~AppendFileSink() {
  if (file_ != nullptr) std::fclose(file_);
}

void AppendFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  // A failed write loses the line for this sink only.
  std::fwrite(buf.data(), 1, buf.size(), file_);
  // Flushing after every line keeps the file current for anyone reading it while the program runs.
  std::fflush(file_);
}

void AppendFileSink::flush_() { std::fflush(file_); }

std::optional<long> local_utc_offset() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &tm) == nullptr) return std::nullopt;
  return tm.tm_gmtoff;
}

std::optional<std::string> log_init(const std::string& log_file_path) {
  const auto term_level = terminal_level_from_env(std::getenv(kLevelEnvVar));
  const auto offset = local_utc_offset();
  // Each failure returns before set_log_sinks, so nothing is installed then.
  if (!offset) return std::string("setting time offset to local should never fail: local time unknown");

  // The main thread takes number 1 before any other thread can log.
  (void)thread_number();

  auto terminal = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
      colour_wanted(::isatty(STDERR_FILENO) == 1, std::getenv("NO_COLOR"), std::getenv("TERM"))
          ? spdlog::color_mode::always
          : spdlog::color_mode::never);
  terminal->set_color(spdlog::level::err, terminal->red);
  terminal->set_color(spdlog::level::critical, terminal->red);
  terminal->set_color(spdlog::level::warn, terminal->yellow);
  terminal->set_color(spdlog::level::info, terminal->blue);
  terminal->set_color(spdlog::level::debug, terminal->cyan);
  terminal->set_color(spdlog::level::trace, terminal->white);
  terminal->set_formatter(std::make_unique<LineFormatter>(*offset));
  terminal->set_level(term_level);

  std::shared_ptr<AppendFileSink> file;
  try {
    file = std::make_shared<AppendFileSink>(log_file_path);
  } catch (const std::system_error& e) {
    return std::string("failed to initialize logging: ") + e.what();
  }
  file->set_formatter(std::make_unique<LineFormatter>(*offset));
  file->set_level(spdlog::level::debug);

  // The logger level is the more verbose of the two. With the terminal at warn the file still gets
  // DEBUG, and TRACE reaches the terminal when it is asked for.
  set_log_sinks({terminal, file}, std::min(term_level, spdlog::level::debug));
  return std::nullopt;
}

}  // namespace msim::logging
