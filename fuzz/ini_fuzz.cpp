// Bytes -> INI reader: no crash, hang or undefined behaviour; every accepted file yields valid
// UTF-8 names and values that the lookups find again.
#include "config/ini.hpp"
#include "config/textfile.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check_utf8(const std::string& s) {
  if (msim::text::invalid_utf8_offset(s) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    msim::Ini ini = msim::Ini::parse(bytes);
    for (const auto& [k, v] : ini.general()) {
      check_utf8(k);
      check_utf8(v);
    }
    for (const auto& sec : ini.all_sections()) {
      check_utf8(sec.name);
      const auto& first = ini.section_iter(sec.name);
      const bool is_first = &first == &sec.entries;  // lookups see only the first of a name
      for (const auto& [k, v] : sec.entries) {
        check_utf8(k);
        check_utf8(v);
        if (is_first && !ini.has_key(sec.name, k)) std::abort();
        (void)ini.getint(sec.name, k);
        (void)ini.getfloat(sec.name, k);
      }
      if (!first.empty() && ini.get(sec.name, first.front().first) != first.front().second) std::abort();
    }
  } catch (const msim::Ini::ParseError& e) {
    if (e.line() == 0 || e.column() == 0) std::abort();
  }
  return 0;
}
