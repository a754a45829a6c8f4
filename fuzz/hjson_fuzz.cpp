// Bytes -> Hjson reader: no crash, hang or undefined behaviour; every accepted text yields valid
// UTF-8 JSON, and a missing last line break changes nothing.
#include "config/hjson.hpp"
#include "config/textfile.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  msim::json value;
  bool ok = true;
  try {
    value = msim::hjson::parse(text);
  } catch (const msim::hjson::ParseError& e) {
    ok = false;
    if (e.line() == 0 || e.column() == 0) std::abort();
  }
  if (ok) {
    std::string dumped = value.dump();  // strict: throws on invalid UTF-8
    if (msim::json::parse(dumped) != value) std::abort();
  }
  if (!text.empty() && static_cast<unsigned char>(text.back()) > ' ') {
    bool ok2 = true;
    msim::json value2;
    try {
      value2 = msim::hjson::parse(text + "\n");
    } catch (const msim::hjson::ParseError&) {
      ok2 = false;
    }
    if (ok != ok2 || (ok && value != value2)) std::abort();
  }
  return 0;
}
