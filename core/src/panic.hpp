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

[[noreturn]] void panic(const std::string& message,
                        std::source_location loc = std::source_location::current());

inline constexpr int kPanicExitCode = 101;

// The name shown in panic reports: "main" for the main thread, "<unnamed>" when none was set.
void set_thread_name(std::string name);
const std::string& thread_name();

}  // namespace msim
