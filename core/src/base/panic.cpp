/*
 * Records a per-thread name for panic reports and implements panic. It captures a stack trace,
 * logs the message, location and trace under the "panic" logger, flushes, then throws PanicError.
 */
#include "base/panic.hpp"

#include "base/log.hpp"

#include <boost/stacktrace.hpp>

#include <sstream>

namespace msim {
namespace {
thread_local std::string t_thread_name;
}

void set_thread_name(std::string name) { t_thread_name = std::move(name); }

const std::string& thread_name() {
  static const std::string unnamed = "<unnamed>";
  return t_thread_name.empty() ? unnamed : t_thread_name;
}

void panic(const std::string& message, SourceLocation loc) {
  boost::stacktrace::stacktrace st;
  std::string trace;
  if (st.size() > 0) {
    std::ostringstream out;
    out << st;
    // The trace is set off by a leading newline and its trailing newlines are trimmed, so the
    // record ends at the last frame.
    trace = "\n" + out.str();
    while (!trace.empty() && trace.back() == '\n') trace.pop_back();
  }
  auto& lg = logger("panic");
  lg.error("thread '{}' panicked at '{}': {}:{}{}", thread_name(),
           message.empty() ? std::string("explicit panic") : message, loc.file_name(), loc.line(), trace);
  lg.flush();
  throw PanicError(message);
}

}  // namespace msim
