#pragma once
// Fatal errors: logged under "panic" with location and backtrace, then thrown as PanicError.
// Each thread's entry point catches PanicError; on the main thread the program exits with 101.
#include <fmt/format.h>

#include <source_location>
#include <stdexcept>
#include <string>

namespace msim {

class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

#ifdef __cpp_lib_source_location
using SourceLocation = std::source_location;
#else
// clang 14 with libstdc++ 12 (the fuzz build) has no std::source_location; same interface.
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    return SourceLocation{file, line};
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  const char* file_;
  unsigned line_;
};
#endif

[[noreturn]] void panic(const std::string& message, SourceLocation loc = SourceLocation::current());

inline constexpr int kPanicExitCode = 101;

// The name shown in panic reports: "main" for the main thread, "<unnamed>" when none was set.
void set_thread_name(std::string name);
const std::string& thread_name();

}  // namespace msim
