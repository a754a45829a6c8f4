#pragma once
// INI files of the plant control system (base.ini, settings.ini, parameters.ini).
//
// Syntax: "[section]" headers and "key = value" lines. A line whose first column holds ';' or '#'
// is a comment; ';' or '#' anywhere else outside a value (first on an indented line, after a
// section header) is an error, and inside a value it is part of the value. Section names, keys
// and values lose surrounding white space. A value may be written in double or single quotes,
// which are removed (the text inside keeps its blanks). Backslash escapes: \\ \" \' \; \# \= \:
// \[ \] \0 \a \b \t \r \n and \xHHHH (four hex digits); any other backslash keeps its characters.
// Values never continue on the next line. Bytes that are not UTF-8 read as U+FFFD; a leading
// byte-order mark is skipped; CRLF line ends work. Lookups are exact and case-sensitive.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace msim {

class Ini {
 public:
  using Entry = std::pair<std::string, std::string>;
  struct Section {
    std::string name;
    std::vector<Entry> entries;  // file order, repeated keys included
  };

  class ParseError : public std::runtime_error {
   public:
    // what() is "<line>:<column> <reason>"; both count from 1, the column in characters.
    ParseError(std::size_t line, std::size_t column, std::string reason);
    std::size_t line() const { return line_; }
    std::size_t column() const { return column_; }
    const std::string& reason() const { return reason_; }

   private:
    std::size_t line_;
    std::size_t column_;
    std::string reason_;
  };

  // Reads and parses a file. Fatal errors: "cannot read {path}: {system error}" and
  // "cannot parse {path}: {line}:{column} {reason}".
  static Ini load(const std::string& path);
  // Parses the bytes of an INI file. Throws ParseError.
  static Ini parse(std::string_view bytes);

  // Value of the first occurrence of the key in the first section of that name.
  std::optional<std::string> get(std::string_view section, std::string_view key) const;
  // get(), then an optional '+' or '-' and ASCII digits only, within int64.
  std::optional<std::int64_t> getint(std::string_view section, std::string_view key) const;
  // get(), then a decimal number with optional exponent, or inf/infinity/nan in any case.
  std::optional<double> getfloat(std::string_view section, std::string_view key) const;
  bool has_key(std::string_view section, std::string_view key) const;
  // Names of all sections in file order; a repeated name appears as often as it occurs.
  std::vector<std::string> sections() const;
  // Entries of the first section of that name (empty when there is none).
  const std::vector<Entry>& section_iter(std::string_view name) const;

  const std::vector<Section>& all_sections() const { return sections_; }
  // Keys that stand before the first section header; lookups never reach them.
  const std::vector<Entry>& general() const { return general_; }

  static std::optional<std::int64_t> parse_int(std::string_view text);
  static std::optional<double> parse_float(std::string_view text);

 private:
  const std::string* find(std::string_view section, std::string_view key) const;

  std::vector<Entry> general_;
  std::vector<Section> sections_;
  std::map<std::string, std::size_t, std::less<>> first_section_;
  // Per section: key -> index of its first occurrence.
  std::vector<std::map<std::string, std::size_t, std::less<>>> first_key_;
};

}  // namespace msim
