/*
 * Loads a structure file: reads it as text, refuses invalid UTF-8 with its byte offset, appends a
 * line break when the text does not end in white space, and parses it as Hjson, ending the program
 * on any failure.
 */
#include "config/config.hpp"

#include "config/hjson.hpp"
#include "base/panic.hpp"
#include "config/textfile.hpp"

#include <fmt/format.h>

namespace msim::config {

json structure_from_hjson(const std::string& path) {
  std::string error;
  auto text = text::read_file(path, error);
  if (!text) panic(fmt::format("cannot read {}: {}", path, error));
  std::size_t bad = text::invalid_utf8_offset(*text);
  if (bad != std::string::npos)
    panic(fmt::format("cannot read {}: stream did not contain valid UTF-8 (invalid byte at offset {})", path, bad));
  // A last line without its line break reads like one with it.
  if (!text::ends_with_unicode_space(*text)) text->push_back('\n');
  json root;
  try {
    root = hjson::parse(*text);
  } catch (const hjson::ParseError& e) {
    panic(fmt::format("cannot parse HJSON {}: {}", path, e.what()));
  }
  // A root array or a single value such as a number parses without error but is refused here.
  if (!root.is_object()) panic(fmt::format("HJSON root must be an object in {}", path));
  return root;
}

}  // namespace msim::config
