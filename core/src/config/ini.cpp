/*
 * Reads INI text into ordered sections of key/value entries and answers look-ups on them. parse
 * turns the bytes into UTF-8, drops a byte-order mark, then classifies each line as blank,
 * comment, section header or key line, resolving backslash escapes through unescape. Repeated
 * sections and keys are all kept in order, but first_section_ and first_key_ index only the first
 * occurrence, so find, get, getint, getfloat, has_key and section_iter see the first one. load
 * wraps parse and panics on a read or parse failure. parse_int and parse_float accept only the
 * whole string, without surrounding white space.
 */
#include "config/ini.hpp"

#include "base/panic.hpp"
#include "config/textfile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>

namespace msim {

// The message reads "line:column reason", where the column is 1-based and counted in code points.
Ini::ParseError::ParseError(std::size_t line, std::size_t column, std::string reason)
    : std::runtime_error(fmt::format("{}:{} {}", line, column, reason)),
      line_(line),
      column_(column),
      reason_(std::move(reason)) {}

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

// Resolves backslash escapes; unknown escapes (and a backslash at the end) keep their characters.
std::string unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // A backslash that ends the text is copied as is.
    if (c != '\\' || i + 1 >= raw.size()) {
      out.push_back(c);
      continue;
    }
    char e = raw[i + 1];
    switch (e) {
      case '\\': case '"': case '\'': case ';': case '#': case '=': case ':': case '[': case ']':
        out.push_back(e);
        ++i;
        break;
      case '0': out.push_back('\0'); ++i; break;
      case 'a': out.push_back('\a'); ++i; break;
      case 'b': out.push_back('\b'); ++i; break;
      case 't': out.push_back('\t'); ++i; break;
      case 'r': out.push_back('\r'); ++i; break;
      case 'n': out.push_back('\n'); ++i; break;
      // \x takes exactly four hex digits. For example, "\x00e9" becomes the two UTF-8 bytes of
      // U+00E9.
      case 'x': {
        if (i + 5 < raw.size() && is_hex(raw[i + 2]) && is_hex(raw[i + 3]) && is_hex(raw[i + 4]) &&
            is_hex(raw[i + 5])) {
          char32_t cp = (hex_value(raw[i + 2]) << 12) | (hex_value(raw[i + 3]) << 8) | (hex_value(raw[i + 4]) << 4) |
                        hex_value(raw[i + 5]);
          // Surrogate values are not code points. They fall through so that the backslash is kept
          // and the following characters are copied on later passes.
          if (cp < 0xD800 || cp > 0xDFFF) {
            text::append_utf8(out, cp);
            i += 5;
            break;
          }
        }
        out.push_back(c);
        break;
      }
      default:
        out.push_back(c);
        break;
    }
  }
  return out;
}

// Index of the first `stop` at or after `from` that no backslash escapes, or npos. Every stop
// character is one of the escapable ones, so skipping the character after a backslash agrees
// with unescape().
std::size_t find_unescaped(std::string_view line, std::size_t from, char stop) {
  for (std::size_t i = from; i < line.size(); ++i) {
    if (line[i] == '\\') {
      // The character after a backslash is skipped. A backslash at the end pushes i past the end,
      // so the loop stops.
      ++i;
    } else if (line[i] == stop) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Decodes UTF-8, so multi-byte spaces are skipped too. The result is a byte index.
std::size_t skip_spaces(std::string_view line, std::size_t i) {
  while (i < line.size()) {
    std::size_t len = 0;
    char32_t cp = text::decode_at(line, i, len);
    if (!text::is_unicode_space(cp)) break;
    i += len;
  }
  return i;
}

class LineParser {
 public:
  LineParser(std::string_view line, std::size_t line_no) : line_(line), line_no_(line_no) {}

  [[noreturn]] void fail(std::size_t at, const std::string& reason) const {
    // The column counts code points before `at`, plus one, so text with multi-byte characters
    // reports character columns.
    throw Ini::ParseError(line_no_, text::count_code_points(line_.substr(0, at)) + 1, reason);
  }

 private:
  std::string_view line_;
  std::size_t line_no_;
};

}  // namespace

Ini Ini::parse(std::string_view bytes) {
  std::string text = text::utf8_lossy(bytes);
  std::string_view rest = text;
  if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);

  Ini ini;
  // Key lines before any header go to general_. Their key index is local to this call, so find
  // reaches only keys inside sections.
  std::vector<Entry>* current = &ini.general_;
  std::map<std::string, std::size_t, std::less<>> general_keys;
  std::map<std::string, std::size_t, std::less<>>* current_keys = &general_keys;

  std::size_t line_no = 0;
  // The `line_no == 0` test makes empty input go through one pass. A final newline leaves rest
  // empty, so it adds no extra line.
  while (!rest.empty() || line_no == 0) {
    ++line_no;
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    LineParser lp(line, line_no);

    std::size_t i = skip_spaces(line, 0);
    if (i == line.size()) continue;
    char c = line[i];
    if (c == ';' || c == '#') {
      // A comment starts only in the first column; an indented ';' or '#' is an error.
      if (i == 0) continue;
      lp.fail(i, fmt::format("'{}' must stand in the first column to start a comment", c));
    }
    if (c == '[') {
      // The header ends at the first unescaped ']'. Only white space may follow it.
      std::size_t close = find_unescaped(line, i + 1, ']');
      if (close == std::string_view::npos) lp.fail(i, "missing ']' to close the section header");
      std::size_t after = skip_spaces(line, close + 1);
      if (after < line.size()) {
        if (line[after] == ';' || line[after] == '#')
          lp.fail(after, fmt::format("'{}' after a section header (comments need a line of their own)", line[after]));
        lp.fail(after, "unexpected text after the section header");
      }
      Section sec;
      // The name is trimmed before unescaping.
      sec.name = unescape(text::trim_unicode(line.substr(i + 1, close - i - 1)));
      // try_emplace keeps the first section of a repeated name. Every section still gets its own
      // key index at the same position in first_key_.
      ini.first_section_.try_emplace(sec.name, ini.sections_.size());
      ini.sections_.push_back(std::move(sec));
      ini.first_key_.emplace_back();
      current = &ini.sections_.back().entries;
      current_keys = &ini.first_key_.back();
      continue;
    }
    if (c == '=') lp.fail(i, "missing key before '='");
    std::size_t eq = find_unescaped(line, i, '=');
    // The error column points just past the line's last non-space character.
    if (eq == std::string_view::npos)
      lp.fail(text::trim_unicode_end(line).size(), "expected '=' after the key");
    std::string key = unescape(text::trim_unicode(line.substr(i, eq - i)));

    std::string value;
    bool first_part = true;
    // Quoted pieces are appended unescaped. A leading bare part is trimmed on both sides, while
    // bare text after a quote is trimmed only at its end. For example, `k = "a" b ` gives "a b",
    // and `k = "a""b"` gives "ab".
    std::size_t j = skip_spaces(line, eq + 1);
    while (j < line.size()) {
      char q = line[j];
      if (q == '"' || q == '\'') {
        std::size_t close = find_unescaped(line, j + 1, q);
        if (close == std::string_view::npos) lp.fail(j, fmt::format("missing closing {} of a quoted value", q));
        value += unescape(line.substr(j + 1, close - j - 1));
        j = close + 1;
        first_part = false;
        continue;
      }
      std::string_view tail = line.substr(j);
      value += unescape(first_part ? text::trim_unicode(tail) : text::trim_unicode_end(tail));
      break;
    }
    // A repeated key keeps its first index for look-ups, but every entry is still stored.
    current_keys->try_emplace(key, current->size());
    current->emplace_back(std::move(key), std::move(value));
  }
  return ini;
}

Ini Ini::load(const std::string& path) {
  std::string error;
  auto bytes = text::read_file(path, error);
  if (!bytes) panic(fmt::format("cannot read {}: {}", path, error));
  try {
    return parse(*bytes);
  } catch (const ParseError& e) {
    panic(fmt::format("cannot parse {}: {}", path, e.what()));
  }
}

const std::string* Ini::find(std::string_view section, std::string_view key) const {
  auto it = first_section_.find(section);
  if (it == first_section_.end()) return nullptr;
  const auto& keys = first_key_[it->second];
  auto kt = keys.find(key);
  if (kt == keys.end()) return nullptr;
  return &sections_[it->second].entries[kt->second].second;
}

std::optional<std::string> Ini::get(std::string_view section, std::string_view key) const {
  if (const std::string* v = find(section, key)) return *v;
  return std::nullopt;
}

// A value that is present but not an integer gives none, just like a missing key.
std::optional<std::int64_t> Ini::getint(std::string_view section, std::string_view key) const {
  const std::string* v = find(section, key);
  return v ? parse_int(*v) : std::nullopt;
}

std::optional<double> Ini::getfloat(std::string_view section, std::string_view key) const {
  const std::string* v = find(section, key);
  return v ? parse_float(*v) : std::nullopt;
}

bool Ini::has_key(std::string_view section, std::string_view key) const { return find(section, key) != nullptr; }

std::vector<std::string> Ini::sections() const {
  std::vector<std::string> names;
  names.reserve(sections_.size());
  for (const auto& s : sections_) names.push_back(s.name);
  return names;
}

const std::vector<Ini::Entry>& Ini::section_iter(std::string_view name) const {
  // A missing section yields this shared empty list rather than an error.
  static const std::vector<Entry> none;
  auto it = first_section_.find(name);
  return it == first_section_.end() ? none : sections_[it->second].entries;
}

std::optional<std::int64_t> Ini::parse_int(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // An empty string, or a lone sign, gives none.
  if (i >= s.size()) return std::nullopt;
  // A negative value may reach 2^63, one more than the largest positive value.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t magnitude = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(s[i] - '0');
    // The check keeps magnitude*10+d within limit. For example, "9223372036854775808" gives none,
    // while "-9223372036854775808" is accepted.
    if (magnitude > (limit - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // 2^63 cannot be negated as an int64, so it maps straight to the minimum.
  if (magnitude == (std::uint64_t{1} << 63)) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

std::optional<double> Ini::parse_float(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string lower;
  // At most 9 characters are lowered, enough to compare with "infinity". A sign before "nan" is
  // accepted but dropped.
  for (std::size_t k = i; k < s.size() && lower.size() < 9; ++k)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s[k]))));
  if (s.size() - i <= 8 && (lower == "inf" || lower == "infinity")) {
    double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (s.size() - i == 3 && lower == "nan") return std::numeric_limits<double>::quiet_NaN();

  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    ++i;
    ++int_digits;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ++i;
      ++frac_digits;
    }
  }
  // Rejects a lone "." while allowing ".5" and "5.".
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ++i;
      ++exp_digits;
    }
    // An exponent marker without digits, as in "1e", is rejected.
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  bool overflowed = false;
  // The whole string, sign included, goes to the conversion.
  return text::decimal_to_double(s, overflowed);
}

}  // namespace msim
