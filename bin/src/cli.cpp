/*
 * Parses the command line with CLI11 into Args. The words are first rewritten so "--option=value"
 * becomes two words, then parsed by a CLI::App whose options write raw text into RawArgs. Ports
 * are validated by parse_port inside a check and converted again after parsing; optional paths are
 * set only when their option appeared. Help, version and parse errors come back as an exit code
 * instead of Args.
 */
#include "cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string_view>
#include <vector>
#include <ostream>

namespace msim::cli {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // At most five digits keeps value below 100000, so the accumulation cannot overflow; "70000"
  // passes this test and is refused by the range test below, while "00080" gives 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

namespace {

// Ports are taken as text and checked here: the parser's own integer conversion would also
// accept hexadecimal and octal forms.
std::string check_port(std::string& text) {
  // An empty string tells the CLI11 validator that the value is accepted.
  if (parse_port(text)) return {};
  return "invalid value '" + text + "': expected a decimal port number from 0 to 65535";
}

struct RawArgs {
  std::string port, web_port, structure_hjson, base_ini, parameters_ini, settings_ini;
};

std::string usage_line() { return std::string("Usage: ") + kProgramName + " [OPTIONS] --port <PORT> --web-port <WEB_PORT>"; }

void define(CLI::App& app, RawArgs& raw) {
  app.set_help_flag();  // re-added below, so that help lists it after the program's options
  app.add_option("--port", raw.port, "Port number for AntiRouter UDP communication")
      ->type_name("<PORT>")
      ->required()
      ->check(CLI::Validator(check_port, ""));
  app.add_option("--structure-hjson", raw.structure_hjson, "Path to structure.hjson file")
      ->type_name("<STRUCTURE_HJSON>");
  app.add_option("--base-ini", raw.base_ini, "Path to base.ini file")->type_name("<BASE_INI>");
  app.add_option("--parameters-ini", raw.parameters_ini, "Path to parameters.ini file")->type_name("<PARAMETERS_INI>");
  app.add_option("--settings-ini", raw.settings_ini, "Path to settings.ini file")->type_name("<SETTINGS_INI>");
  app.add_option("--web-port", raw.web_port, "Web UI port")
      ->type_name("<WEB_PORT>")
      ->required()
      ->check(CLI::Validator(check_port, ""));
  app.set_help_flag("-h,--help", "Print help information");
  app.set_version_flag("-V,--version", std::string(kProgramName) + " " + kVersion, "Print version information");
  // Every parse error prints "error: ", the message, the usage line and a hint to use --help.
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return std::string("error: ") + e.what() + "\n\n" + usage_line() + "\n\nFor more information try --help\n";
  });
}

// The options that take a value.
constexpr std::string_view kValueOptions[] = {"--port",           "--web-port",       "--structure-hjson",
                                              "--base-ini",       "--parameters-ini", "--settings-ini"};

// "--option=value" becomes "--option" "value" for the options that take a value, so that both forms
// give the same result also for an empty value (the parser would take "--option=" as the option
// without a value and then look for the value in the next argument). Nothing after "--" changes.
std::vector<std::string> split_equals_forms(int argc, const char* const* argv) {
  std::vector<std::string> words;
  // One more than argc covers a single split; further splits grow the vector.
  words.reserve(static_cast<std::size_t>(argc) + 1);
  bool options_ended = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view word = argv[i];
    // argv[0], the program name, is never split.
    if (i > 0 && !options_ended) {
      if (word == "--") {
        options_ended = true;
      } else if (const auto eq = word.find('='); eq != std::string_view::npos) {
        const std::string_view name = word.substr(0, eq);
        // Other names, such as "--foo=1", stay whole, so the parser reports them as unknown.
        if (std::find(std::begin(kValueOptions), std::end(kValueOptions), name) != std::end(kValueOptions)) {
          words.emplace_back(name);
          words.emplace_back(word.substr(eq + 1));
          continue;
        }
      }
    }
    words.emplace_back(word);
  }
  return words;
}

}  // namespace

std::variant<Args, int> parse_args(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app("", kProgramName);
  RawArgs raw;
  define(app, raw);
  const std::vector<std::string> words = split_equals_forms(argc, argv);
  std::vector<const char*> word_ptrs;
  // The pointers point into `words`, which lives until parse_args returns.
  for (const auto& w : words) word_ptrs.push_back(w.c_str());
  try {
    app.parse(static_cast<int>(word_ptrs.size()), word_ptrs.data());
  } catch (const CLI::CallForHelp&) {
    out << app.help() << std::flush;
    return 0;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << std::endl;
    return 0;
  } catch (const CLI::ParseError& e) {
    // app.exit prints through the failure message set in define; its own return code is ignored in
    // favour of kUsageExitCode.
    app.exit(e, out, err);
    return kUsageExitCode;
  }
  auto optional_text = [&](const char* name, std::string& value) -> std::optional<std::string> {
    // count separates an absent option from an empty value, so "--base-ini=" gives a set but empty
    // path.
    if (app.count(name) == 0) return std::nullopt;
    return std::move(value);
  };
  Args args;
  // Both ports are required and passed check_port during parsing, so parse_port yields a value
  // here.
  args.port = *parse_port(raw.port);
  args.web_port = *parse_port(raw.web_port);
  args.structure_hjson = optional_text("--structure-hjson", raw.structure_hjson);
  args.base_ini = optional_text("--base-ini", raw.base_ini);
  args.parameters_ini = optional_text("--parameters-ini", raw.parameters_ini);
  args.settings_ini = optional_text("--settings-ini", raw.settings_ini);
  return args;
}

}  // namespace msim::cli
