/*
 * Turns Hjson text into a json value by recursive descent over a string_view held by a Parser,
 * which tracks a byte position, the nesting depth and the length of a byte-order mark. parse
 * builds one Parser and calls parse_root, which checks UTF-8 first and then reads either a braced
 * value or a root object without braces, falling back to a single value when not even the first
 * key could be read. value dispatches on the first character to object, array, quoted or
 * quoteless; object and array call value again for each member, and white skips spaces and
 * comments between tokens. Every error goes through fail_at, which turns a byte offset into a
 * 1-based line and a character column and throws ParseError.
 */
#include "config/hjson.hpp"

#include "config/textfile.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace msim::hjson {

ParseError::ParseError(std::string reason, std::size_t line, std::size_t column)
    : std::runtime_error(fmt::format("{} at line {} column {}", reason, line, column)),
      reason_(std::move(reason)),
      line_(line),
      column_(column) {}

namespace {

// Every byte at or below the space character counts, so tab, CR, NUL and all other ASCII control
// characters are skipped as white space.
bool is_ws(char c) { return static_cast<unsigned char>(c) <= ' '; }
bool is_punctuator(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, the whole text.
bool is_json_number(std::string_view s, bool& integral) {
  std::size_t i = 0;
  // integral stays true only if neither a fraction nor an exponent follows; for "1e5" it turns
  // false, so that text is read as a double.
  integral = true;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !is_digit(s[i])) return false;
  // A leading zero stands alone: in "012" the digit loop is skipped after '0' and the final length
  // check fails.
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    integral = false;
    ++i;
    if (i >= s.size() || !is_digit(s[i])) return false;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    integral = false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !is_digit(s[i])) return false;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  // Anything left over, as in "5 apples", means the text is no number.
  return i == s.size();
}

// Tries int64, then uint64 for text without a minus sign, then double: "18446744073709551615"
// overflows int64 but fits uint64, while "-9223372036854775809" skips the unsigned attempt and
// becomes a double.
std::optional<json> number_value(std::string_view s) {
  bool integral = false;
  if (!is_json_number(s, integral)) return std::nullopt;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  if (integral) {
    std::int64_t i = 0;
    auto r = std::from_chars(first, last, i);
    if (r.ec == std::errc() && r.ptr == last) return json(i);
    if (s.front() != '-') {
      std::uint64_t u = 0;
      auto ru = std::from_chars(first, last, u);
      if (ru.ec == std::errc() && ru.ptr == last) return json(u);
    }
  }
  bool overflowed = false;
  double d = text::decimal_to_double(s, overflowed);
  // Beyond the range of a double the text stays a quoteless string.
  if (overflowed) return std::nullopt;
  return json(d);
}

std::string_view rtrim_ws(std::string_view s) {
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// Holds a view of the text, not a copy, so the text must outlive the parser; parse keeps both
// within one call.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  json parse_root() {
    std::size_t bad = text::invalid_utf8_offset(s_);
    if (bad != std::string_view::npos) fail_at(bad, "invalid UTF-8");
    // A UTF-8 byte-order mark is skipped, and bom_ keeps its length so that columns on the first
    // line do not count it.
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = bom_ = 3;

    white();
    if (at_end()) return json::object();
    if (s_[pos_] == '{' || s_[pos_] == '[') {
      json v = value();
      check_trailing();
      return v;
    }
    // Root object without braces; when even its first key cannot be read, the text may be a
    // single value such as a number or a quoteless string.
    std::size_t start = pos_;
    // For the text "42" the object attempt fails in key_name at end of input before any key is
    // read, so the retry below returns the number 42.
    try {
      json v = object(true);
      check_trailing();
      return v;
    } catch (const ParseError&) {
      // Once a ':' after a top-level key was consumed, the text can only be a braceless object, so
      // its own error is rethrown; "a: [1," is reported as the unfinished array.
      if (root_key_read_) throw;
      // The object error is kept so that, if the single-value retry fails too, the message still
      // describes the object attempt.
      std::exception_ptr first = std::current_exception();
      pos_ = start;
      // The failed object attempt entered a level without leaving it, so the depth is reset before
      // the retry.
      depth_ = 0;
      try {
        json v = value();
        check_trailing();
        return v;
      } catch (const ParseError&) {
        std::rethrow_exception(first);
      }
    }
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t bom_ = 0;
  // Current nesting of objects and arrays, the braceless root included; enter and leave keep it
  // balanced on success.
  int depth_ = 0;
  // Set once the ':' after a top-level key of a braceless root is consumed; parse_root reads it to
  // decide whether to retry as a single value.
  bool root_key_read_ = false;

  bool at_end() const { return pos_ >= s_.size(); }
  bool peek_is(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

  // The line is 1 plus the count of '\n' before the offset; the column counts code points from the
  // line start, so in "é: x" an error at the 'x' (byte 4) gives column 4.
  [[noreturn]] void fail_at(std::size_t at, const std::string& reason) const {
    // An offset past the end is clamped, so an error at end of input points just after the last
    // character.
    if (at > s_.size()) at = s_.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at; ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    // On the first line the BOM bytes are not counted as characters.
    if (line_start < bom_) line_start = bom_;
    std::size_t column = text::count_code_points(s_.substr(line_start, at - line_start)) + 1;
    throw ParseError(reason, line, column);
  }
  [[noreturn]] void fail(const std::string& reason) const { fail_at(pos_, reason); }

  // The character at pos for messages (input is valid UTF-8 by now).
  std::string shown_char() const {
    if (at_end()) return "end of input";
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    // Control characters are shown as a code point such as U+0009 rather than printed raw.
    if (c < 0x20 || c == 0x7F) return fmt::format("U+{:04X}", static_cast<unsigned>(c));
    std::size_t len = text::utf8_sequence_length(s_, pos_);
    // The whole multi-byte sequence is shown so a message does not cut a character in half; a
    // length of 0 falls back to one byte.
    return fmt::format("'{}'", s_.substr(pos_, len == 0 ? 1 : len));
  }

  // Called on entry to every object and array, so the braceless root counts as level 1.
  void enter() {
    if (++depth_ > kMaxDepth) fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
  }
  void leave() { --depth_; }

  // Skips white space and comments.
  void white() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (is_ws(c)) {
        ++pos_;
      } else if (c == '#' || (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/')) {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        std::size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) fail("unterminated block comment");
        pos_ = end + 2;
      } else {
        break;
      }
    }
  }

  void check_trailing() {
    white();
    if (!at_end()) fail(fmt::format("trailing characters after the root value (found {})", shown_char()));
  }

  json value() {
    white();
    if (at_end()) fail("end of input while looking for a value");
    // Anything that does not open an object, array or quoted string is read as a quoteless value,
    // which also rejects stray punctuators.
    switch (s_[pos_]) {
      case '{':
        return object(false);
      case '[':
        return array();
      case '"':
      case '\'':
        // Only values pass true here, so ''' can open a multi-line string; key names call
        // quoted(false).
        return quoted(true);
      default:
        return quoteless();
    }
  }

  json object(bool braceless) {
    enter();
    json::object_t members;
    std::unordered_map<std::string, std::size_t> index;
    // finish pairs the enter above with leave and moves the members out; it serves both a closing
    // '}' and the end of input for a braceless root.
    auto finish = [&]() {
      leave();
      return json(std::move(members));
    };
    if (!braceless) {
      // object(false) is reached only from value when the current character is '{'.
      ++pos_;  // '{'
      white();
    }
    while (!at_end()) {
      if (!braceless && s_[pos_] == '}') {
        ++pos_;
        return finish();
      }
      std::string key = key_name();
      white();
      if (at_end()) fail("expected ':' after the key name but found end of input");
      if (s_[pos_] != ':') fail(fmt::format("expected ':' after the key name instead of {}", shown_char()));
      ++pos_;
      // depth_ is 1 only for the root object itself, so nested objects never set the flag.
      if (braceless && depth_ == 1) root_key_read_ = true;
      json v = value();
      // index maps each key to its slot in members; for "a: 1, b: 2, a: 3" the third member hits
      // slot 0, so a becomes 3 while staying first.
      auto [it, inserted] = index.try_emplace(key, members.size());
      if (inserted) {
        // Keys are unique here, so the plain vector append is safe and keeps parsing linear.
        static_cast<json::object_t::Container&>(members).emplace_back(std::move(key), std::move(v));
      } else {
        static_cast<json::object_t::Container&>(members)[it->second].second = std::move(v);
      }
      white();
      // Commas are optional, and a comma is also accepted before the closing '}'.
      if (peek_is(',')) {
        ++pos_;
        white();
      }
    }
    // A braceless root ends only at end of input; a '}' there is read as the start of a key name
    // and refused by key_name.
    if (braceless) return finish();
    fail("end of input inside an object (missing '}')");
  }

  json array() {
    enter();
    ++pos_;  // '['
    json arr = json::array();
    white();
    // As in objects, each element may be followed by an optional comma, including one before ']'.
    while (!at_end()) {
      if (s_[pos_] == ']') {
        ++pos_;
        leave();
        return arr;
      }
      arr.push_back(value());
      white();
      if (peek_is(',')) {
        ++pos_;
        white();
      }
    }
    // Reached only when the text ends before ']'.
    fail("end of input inside an array (missing ']')");
  }

  std::string key_name() {
    char c = s_[pos_];
    // Quoted keys take the JSON escapes but can never open a multi-line string.
    if (c == '"' || c == '\'') return quoted(false).get<std::string>();
    std::size_t start = pos_;
    std::size_t space_at = std::string_view::npos;
    // name_end trails the last non-white character, so white space before ':' is dropped: "a  :"
    // yields the key "a".
    std::size_t name_end = pos_;  // after the last character of the name
    while (true) {
      if (at_end()) {
        if (name_end == start) fail("end of input while looking for a key name");
        fail(fmt::format("expected ':' after the key name '{}' but found end of input", s_.substr(start, name_end - start)));
      }
      c = s_[pos_];
      if (c == ':') {
        if (pos_ == start) fail("found ':' but no key name (use quotes for an empty key name)");
        return std::string(s_.substr(start, name_end - start));
      }
      // White space may only sit between the name and ':'; a later non-white character means the
      // name held a space.
      if (is_ws(c)) {
        if (space_at == std::string_view::npos) space_at = pos_;
      } else if (space_at != std::string_view::npos) {
        // Most often a forgotten ':'; point at the end of the name.
        fail_at(space_at, fmt::format("expected ':' after the key name '{}' (use quotes for key names with white space)",
                                      s_.substr(start, space_at - start)));
      } else if (is_punctuator(c)) {
        fail(fmt::format("found {} where a key name was expected (use quotes for key names with {{}}[],: or white space)",
                         shown_char()));
      } else {
        name_end = pos_ + 1;
      }
      ++pos_;
    }
  }

  // true, false, null, a number, or a string that runs to the end of the line.
  json quoteless() {
    char c = s_[pos_];
    if (is_punctuator(c))
      fail(fmt::format("found a punctuator {} where a value was expected (use quotes for such strings)", shown_char()));
    std::size_t start = pos_;
    // Only the text up to the first separator or comment can be a keyword or a number: beyond
    // it the value contains a character that neither may hold.
    std::size_t stop = pos_ + 1;
    while (stop < s_.size()) {
      char d = s_[stop];
      // The head stops at separators and comment starts, while a string value still runs past them
      // to the end of the line.
      if (d == '\n' || d == '\r' || d == ',' || d == '}' || d == ']' || d == '#') break;
      if (d == '/' && stop + 1 < s_.size() && (s_[stop + 1] == '/' || s_[stop + 1] == '*')) break;
      ++stop;
    }
    std::string_view head = rtrim_ws(s_.substr(start, stop - start));
    // "true # yes" has the head "true" and yields a bool; "true story" has the head "true story"
    // and becomes a string.
    if (head == "true" || head == "false" || head == "null") {
      pos_ = stop;
      if (head == "null") return json(nullptr);
      return json(head == "true");
    }
    // Only text starting with '-' or a digit is tried as a number; "5 apples" fails is_json_number
    // and falls through to a string.
    if (c == '-' || is_digit(c)) {
      if (auto n = number_value(head)) {
        pos_ = stop;
        return *n;
      }
    }
    // A quoteless string keeps commas, brackets and comment marks and ends only at a line break,
    // trimmed at the end: "x: a, b # c" gives the string "a, b # c".
    std::size_t eol = stop;
    while (eol < s_.size() && s_[eol] != '\n' && s_[eol] != '\r') ++eol;
    pos_ = eol;
    return json(std::string(rtrim_ws(s_.substr(start, eol - start))));
  }

  // Reads exactly four hex digits at the offset without moving pos_, which the caller advances;
  // "00e9" yields 0xE9.
  unsigned hex4(std::size_t at) const {
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Running out of text reports the offset where the text ended.
      if (at + k >= s_.size()) fail_at(at + k, "unterminated \\u escape");
      char h = s_[at + k];
      unsigned d = 0;
      if (h >= '0' && h <= '9') {
        d = static_cast<unsigned>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        d = static_cast<unsigned>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        d = static_cast<unsigned>(h - 'A' + 10);
      } else {
        fail_at(at + k, "bad hex digit in \\u escape");
      }
      v = v * 16 + d;
    }
    return v;
  }

  // A string in double or single quotes with JSON escapes; ''' starts a multi-line string.
  json quoted(bool allow_multiline) {
    std::size_t open = pos_;
    char q = s_[pos_++];
    std::string out;
    while (true) {
      if (at_end()) fail_at(open, "unterminated string");
      char c = s_[pos_];
      if (c == q) {
        ++pos_;
        // For ''' the second quote ends an empty string at open + 2, and a third quote there turns
        // it into a multi-line string; a plain '' stays an empty string.
        if (allow_multiline && q == '\'' && out.empty() && pos_ == open + 2 && peek_is('\'')) {
          ++pos_;
          return json(multiline(open));
        }
        return json(std::move(out));
      }
      // Quoted strings must close on their own line; only ''' strings span lines.
      if (c == '\n' || c == '\r') fail("line break inside a quoted string");
      if (c != '\\') {
        out.push_back(c);
        ++pos_;
        continue;
      }
      std::size_t esc = pos_;
      ++pos_;
      if (at_end()) fail_at(open, "unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\'': out.push_back('\''); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t cp = hex4(pos_);
          pos_ += 4;
          // A low surrogate is accepted only right after a high one, below.
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at(esc, "lone low surrogate in \\u escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!(pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u'))
              fail_at(esc, "lone high surrogate in \\u escape");
            char32_t low = hex4(pos_ + 2);
            if (low < 0xDC00 || low > 0xDFFF) fail_at(esc, "lone high surrogate in \\u escape");
            pos_ += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          text::append_utf8(out, cp);
          break;
        }
        default:
          // pos_ goes back to the backslash so the error points at the start of the escape.
          pos_ = esc;
          fail(fmt::format("invalid escape '\\{}' in a quoted string", e));
      }
    }
  }

  // Body of a ''' string; `open` is the first quote. Lines lose as much leading white space as
  // the opening quotes are indented; '\r' is dropped; the last line break before the closing
  // quotes is not part of the string.
  std::string multiline(std::size_t open) {
    // indent is the count of characters between the line start and the opening quotes, e.g. 5 for
    // "  x: '''".
    std::size_t line_start = open;
    while (line_start > 0 && s_[line_start - 1] != '\n') --line_start;
    std::size_t indent = text::count_code_points(s_.substr(line_start, open - line_start));
    auto skip_indent = [&]() {
      std::size_t skip = indent;
      while (skip > 0 && pos_ < s_.size() && is_ws(s_[pos_]) && s_[pos_] != '\n') {
        ++pos_;
        --skip;
      }
    };
    while (pos_ < s_.size() && is_ws(s_[pos_]) && s_[pos_] != '\n') ++pos_;
    // White space right after the opening quotes is dropped; if the line then ends, that line
    // break is skipped too and the first body line loses its indent.
    if (peek_is('\n')) {
      ++pos_;
      skip_indent();
    }
    std::string out;
    // quotes counts closing-quote candidates; one or two quotes followed by another character are
    // written back as literal quotes by the loop below.
    int quotes = 0;
    while (true) {
      if (at_end()) fail_at(open, "unterminated multi-line string");
      char c = s_[pos_];
      if (c == '\'') {
        ++pos_;
        if (++quotes == 3) {
          // For a body "a\nb\n" before the closing quotes, the final '\n' is dropped and the value
          // is "a\nb".
          if (!out.empty() && out.back() == '\n') out.pop_back();
          return out;
        }
        continue;
      }
      for (; quotes > 0; --quotes) out.push_back('\'');
      ++pos_;
      if (c == '\n') {
        out.push_back('\n');
        // Each new line loses at most indent white-space characters, stopping early at text or a
        // line break.
        skip_indent();
      } else if (c != '\r') {
        out.push_back(c);
      }
    }
  }
};

}  // namespace

json parse(std::string_view text) {
  Parser p(text);
  return p.parse_root();
}

}  // namespace msim::hjson
