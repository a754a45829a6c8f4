#pragma once
// The command line: two required ports and the optional configuration-file paths.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace msim::cli {

inline constexpr const char* kProgramName = "morviksimulator";
inline constexpr const char* kVersion = "20.3.0";
// Exit code of every command-line error.
inline constexpr int kUsageExitCode = 2;

struct Args {
  std::uint16_t port = 0;
  std::optional<std::string> structure_hjson;
  std::optional<std::string> base_ini;
  std::optional<std::string> parameters_ini;
  std::optional<std::string> settings_ini;
  std::uint16_t web_port = 0;

  bool operator==(const Args&) const = default;
};

// Decimal digits only, 0..65535 ("0x10", "010"-style octal is still decimal 10, "+5", "-1" refused).
std::optional<std::uint16_t> parse_port(std::string_view text);

// Parses the process arguments. Help and version go to `out` and give exit code 0; every error
// goes to `err` and gives exit code 2. Otherwise the parsed Args.
std::variant<Args, int> parse_args(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace msim::cli
