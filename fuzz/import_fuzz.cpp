// Three INI texts -> the whole import: base.ini, settings.ini and parameters.ini of any content give
// either a plant whose every node has a kind, or the clear error of an unreadable file; never a
// crash, hang or undefined behaviour. The input holds the three texts one after the other, each
// ended by a line "%%%" (missing texts are empty).
#include "base/log.hpp"
#include "base/panic.hpp"
#include "config/import/stages.hpp"
#include "config/ini.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kSeparator = "\n%%%\n";

std::string_view next_text(std::string_view& rest) {
  const auto at = rest.find(kSeparator);
  std::string_view text = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + kSeparator.size());
  return text;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  msim::set_log_sinks({}, spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string params_path = "/tmp/msim-import-fuzz-" + std::to_string(::getpid()) + ".ini";
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view base_text = next_text(rest);
  const std::string_view settings_text = next_text(rest);
  const std::string_view params_text = next_text(rest);
  {
    std::ofstream out(params_path, std::ios::binary | std::ios::trunc);
    out.write(params_text.data(), static_cast<std::streamsize>(params_text.size()));
  }

  msim::config::ImportSources sources;
  try {
    sources.base = msim::Ini::parse(base_text);
    sources.settings = msim::Ini::parse(settings_text);
  } catch (const msim::Ini::ParseError&) {
    return 0;  // the program stops with "cannot parse": a clear error
  }
  sources.parameters_path = params_path;
  sources.silo_bin_links = msim::config::load_silo_to_bin_mapping(sources.base);

  msim::json tree;
  try {
    tree = msim::config::run_tree_stages(sources);
  } catch (const msim::PanicError& e) {
    // Only an unreadable parameters.ini may stop the import.
    if (!starts_with(e.what(), "cannot parse " + params_path)) std::abort();
    return 0;
  }
  if (!tree.is_object()) std::abort();
  for (const auto& [name, entry] : tree.items()) {
    if (!entry.is_object()) std::abort();
    const auto type = entry.find("_type");
    if (type == entry.end() || !type->is_string()) std::abort();
  }
  (void)tree.dump(-1, ' ', false, msim::json::error_handler_t::strict);
  return 0;
}
