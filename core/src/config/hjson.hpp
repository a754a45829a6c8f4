#pragma once
// Hjson reader: human-friendly JSON (comments, quoteless keys and strings, optional commas and
// root braces, ''' multi-line strings) into an ordered JSON value.
#include "base/lib.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace msim::hjson {

// Objects and arrays nested deeper than this are refused (the parser recurses).
inline constexpr int kMaxDepth = 512;

class ParseError : public std::runtime_error {
 public:
  // what() is "<reason> at line <line> column <column>"; line and column count from 1, the
  // column in characters.
  ParseError(std::string reason, std::size_t line, std::size_t column);
  const std::string& reason() const { return reason_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

 private:
  std::string reason_;
  std::size_t line_;
  std::size_t column_;
};

// Parses a whole Hjson text. Members keep their order; a repeated key replaces the earlier value
// in its place. Integer literals stay integers (unsigned when beyond int64, real when beyond
// uint64); "5 apples" is a string. Text that is not valid UTF-8 is refused. An empty text (or
// only comments) is an empty object. Throws ParseError.
json parse(std::string_view text);

}  // namespace msim::hjson
