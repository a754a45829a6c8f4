/*
 * Parses override text into Value, converts a Value to a number or text, and decodes and describes
 * JSON entry values for the field tables. Text parsing tries keywords, then parse_decimal_i64,
 * then parse_float, which handles infinities and NaN and passes the rest to
 * parse_unsigned_decimal. Decoders return a reason built from describe_found and format_f64.
 * patch_from_json_dict_impl walks an entry, hands each key to the caller's apply callback, and
 * logs whatever fails.
 */
#include "base/value.hpp"

#include "base/lib.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace msim {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only a is lowered and b is compared as given, so callers pass b in lower case.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != b[i]) return false;
  return true;
}

// An optional sign and one or more digits, nothing else, within int64.
std::optional<std::int64_t> parse_decimal_i64(std::string_view s) {
  bool negative = false;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return std::nullopt;
  // Magnitude limit: 2^63 for negative numbers, 2^63 - 1 otherwise.
  const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : static_cast<std::uint64_t>(INT64_MAX);
  std::uint64_t mag = 0;
  for (; i < s.size(); ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(s[i] - '0');
    // The check runs before multiplying, so mag never wraps. Example: "9223372036854775808" has
    // mag 922337203685477580 before its last digit 8. The positive limit gives (limit - 8) / 10 =
    // 922337203685477579, so the text is refused. With a leading '-' the limit 2^63 gives
    // 922337203685477580, so the value is accepted.
    if (mag > (limit - d) / 10) return std::nullopt;  // out of range: not an integer
    mag = mag * 10 + d;
  }
  // 2^63 has no positive int64 form to negate, so it maps straight to INT64_MIN.
  if (negative) return mag == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(mag);
  return static_cast<std::int64_t>(mag);
}

// Decimal number without sign: digits with at most one point and at least one digit, then an
// optional exponent. Returns the nearest double, or nullopt when the text does not match.
std::optional<double> parse_unsigned_decimal(std::string_view s) {
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  const std::size_t int_end = i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // Both ".5" and "5." pass. "." stops here, and so does text starting with a sign, such as the
  // "-5" that "--5" leaves after parse_float strips one sign, even though std::from_chars would
  // accept a leading minus.
  if (int_digits + frac_digits == 0) return std::nullopt;
  const std::size_t mantissa_end = i;
  bool exp_negative = false;
  std::int64_t exp = 0;  // saturates; only its sign matters once it is huge
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    if (i == s.size()) return std::nullopt;
    for (; i < s.size(); ++i) {
      if (!is_digit(s[i])) return std::nullopt;
      // Capping the accumulation keeps exp far from int64 overflow when it is later added to the
      // magnitude.
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
    }
  }
  if (i != s.size()) return std::nullopt;

  double d = 0.0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  if (ec == std::errc() && ptr == s.data() + s.size()) return d;
  if (ec != std::errc::result_out_of_range) return std::nullopt;  // cannot happen after the checks above

  // Out of range: decide between overflow (infinity) and underflow (zero) from the decimal magnitude
  // of the first non-zero digit.
  std::int64_t magnitude = 0;
  std::size_t k = 0;
  while (k < int_end && s[k] == '0') ++k;
  if (k < int_end) {
    magnitude = static_cast<std::int64_t>(int_end - k);
  } else {
    std::size_t j = int_end + 1;
    while (j < mantissa_end && s[j] == '0') ++j;
    if (j >= mantissa_end) return 0.0;  // all zeros
    magnitude = -static_cast<std::int64_t>(j - int_end - 1);
  }
  // Example: "0.001e-400" has no non-zero integer digit. Its first non-zero fraction digit sits
  // two zeros after the point, giving -2, then -402 after the exponent, so it underflows to 0.0.
  // "1e400" gives 1 + 400 and becomes infinity.
  magnitude += exp_negative ? -exp : exp;
  return magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

std::optional<double> parse_float(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::optional<double> mag;
  // Any letter case is accepted, such as "-INF", "Infinity" or "NaN".
  if (equals_ignore_case(s, "inf") || equals_ignore_case(s, "infinity"))
    mag = std::numeric_limits<double>::infinity();
  else if (equals_ignore_case(s, "nan"))
    mag = std::numeric_limits<double>::quiet_NaN();
  else
    mag = parse_unsigned_decimal(s);
  if (!mag) return std::nullopt;
  // Negation is exact, so rounding the magnitude and then negating equals rounding the signed value.
  return negative ? -*mag : *mag;
}

std::string invalid_type(const json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", value::describe_found(found), expected);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string escape_debug(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

// ---------------------------------------------------------------- Value

Value Value::parse_str(std::string_view text) {
  // The order matters. Only the exact "None", "True" and "False" are keywords, so "true" stays
  // text. Integers are tried before floats, so "5" is an int64, while "9223372036854775808"
  // overflows the integer parse and becomes a double. Anything unparsed, such as "abc", is kept as
  // a string.
  if (text == "None") return Value{None{}};
  if (text == "True") return Value{true};
  if (text == "False") return Value{false};
  if (auto i = parse_decimal_i64(text)) return Value{*i};
  if (auto d = parse_float(text)) return Value{*d};
  return Value{std::string(text)};
}

std::optional<double> Value::as_opt_f64() const {
  // Booleans read as 1.0 or 0.0; None and strings give nullopt.
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_opt_i64() const {
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  // Doubles go through saturating_i64, so 2.7 gives 2, NaN gives 0 and 1e30 gives INT64_MAX.
  if (const auto* d = std::get_if<double>(&v)) return saturating_i64(*d);
  return std::nullopt;
}

std::optional<std::string> Value::as_opt_string() const {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

// ---------------------------------------------------------------- value helpers

namespace value {

json coerce_int_to_bool(const json& v) {
  switch (v.type()) {
    case json::value_t::number_integer: return v.get_ref<const json::number_integer_t&>() != 0;
    case json::value_t::number_unsigned: return v.get_ref<const json::number_unsigned_t&>() != 0;
    case json::value_t::number_float: return v.get_ref<const json::number_float_t&>() != 0.0;
    default: return v;
  }
}

std::string format_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // to_chars in scientific form yields the shortest digits that round-trip; the code below only
  // moves the decimal point.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-1.2345e+33"
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  {
    auto e = sci.substr(epos + 1);
    if (!e.empty() && e[0] == '+') e.remove_prefix(1);
    std::from_chars(e.data(), e.data() + e.size(), exp10);
  }
  const int len = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - len;    // exponent of the last digit
  // Example: 1234.5 prints as "1.2345e+03", giving digits "12345", kk 4 and k -1, so the second
  // branch gives "1234.5". 2.0 gives digits "2", kk 1 and k 0, so the first branch gives "2.0".
  // 0.5 gives kk 0 and "0.5". 1e-7 gives kk -6 and falls to the exponent form "1e-7", as does 1e16
  // with kk 17.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

std::string describe_found(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get_ref<const json::number_integer_t&>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get_ref<const json::number_unsigned_t&>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", format_f64(v.get_ref<const json::number_float_t&>()));
    case json::value_t::string: return "string " + escape_debug(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::null:
    case json::value_t::discarded: break;
  }
  return "null";
}

}  // namespace value

// ---------------------------------------------------------------- decoders

DecodeError decode_f64(const json& j, double& out) {
  switch (j.type()) {
    case json::value_t::number_integer:
      // Integers above 2^53 round to the nearest double.
      out = static_cast<double>(j.get_ref<const json::number_integer_t&>());
      return std::nullopt;
    case json::value_t::number_unsigned:
      out = static_cast<double>(j.get_ref<const json::number_unsigned_t&>());
      return std::nullopt;
    case json::value_t::number_float: out = j.get_ref<const json::number_float_t&>(); return std::nullopt;
    default: return invalid_type(j, "f64");
  }
}

DecodeError decode_i64(const json& j, std::int64_t& out) {
  switch (j.type()) {
    case json::value_t::number_integer: out = j.get_ref<const json::number_integer_t&>(); return std::nullopt;
    case json::value_t::number_unsigned: {
      const auto u = j.get_ref<const json::number_unsigned_t&>();
      // An unsigned value above INT64_MAX, such as 9223372036854775808, is refused as an invalid
      // value rather than an invalid type.
      if (u > static_cast<std::uint64_t>(INT64_MAX))
        return fmt::format("invalid value: {}, expected i64", value::describe_found(j));
      out = static_cast<std::int64_t>(u);
      return std::nullopt;
    }
    // Floats are refused even when whole: 5.0 gives "invalid type: floating point `5.0`, expected
    // i64".
    default: return invalid_type(j, "i64");
  }
}

DecodeError decode_bool(const json& j, bool& out) {
  if (!j.is_boolean()) return invalid_type(j, "a boolean");
  out = j.get<bool>();
  return std::nullopt;
}

DecodeError decode_string(const json& j, std::string& out) {
  if (!j.is_string()) return invalid_type(j, "a string");
  out = j.get_ref<const std::string&>();
  return std::nullopt;
}

DecodeError decode_pair(const json& j, Pair& out) {
  if (!j.is_array()) return invalid_type(j, "a tuple of size 2");
  const std::size_t n = j.size();
  double parts[2] = {0.0, 0.0};
  // Elements are decoded before the length is checked, so [1, "x", 3] reports the bad element. [1,
  // 2, "x"] instead reports "invalid length 3, expected fewer elements in array", because a third
  // element is never decoded.
  for (std::size_t i = 0; i < 2 && i < n; ++i)
    if (auto err = decode_f64(j[i], parts[i])) return err;
  if (n < 2) return invalid_length(n, "a tuple of size 2");
  if (n > 2) return invalid_length(n, "fewer elements in array");
  out = {parts[0], parts[1]};
  return std::nullopt;
}

DecodeError decode_curve(const json& j, Curve& out) {
  if (!j.is_array()) return invalid_type(j, "a sequence");
  // Items are collected in tmp, and out is assigned only after all of them decode, so a bad item
  // leaves out as it was.
  Curve tmp;
  tmp.reserve(j.size());
  for (const auto& item : j) {
    Pair p;
    if (auto err = decode_pair(item, p)) return err;
    tmp.push_back(p);
  }
  out = std::move(tmp);
  return std::nullopt;
}

DecodeError decode_text_list(const json& j, TextList& out) {
  if (!j.is_array()) return invalid_type(j, "a sequence");
  TextList tmp;
  tmp.reserve(j.size());
  for (const auto& item : j) {
    if (!item.is_string()) return invalid_type(item, "a string");
    tmp.push_back(item.get_ref<const std::string&>());
  }
  out = std::move(tmp);
  return std::nullopt;
}

DecodeError decode_opt_text_list(const json& j, OptTextList& out) {
  if (!j.is_array()) return invalid_type(j, "a sequence");
  OptTextList tmp;
  tmp.reserve(j.size());
  for (const auto& item : j) {
    if (item.is_null()) {
      tmp.emplace_back(std::nullopt);
    } else if (item.is_string()) {
      tmp.emplace_back(item.get_ref<const std::string&>());
    } else {
      return invalid_type(item, "a string");
    }
  }
  out = std::move(tmp);
  return std::nullopt;
}

namespace {
std::string expected_names(std::span<const std::string_view> names) {
  // Example: two names give "`Open` or `Closed`", and three give "one of `A`, `B`, `C`".
  if (names.empty()) return "no variant";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::optional<std::size_t> find_name(std::span<const std::string_view> names, std::string_view s) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return i;
  return std::nullopt;
}
}  // namespace

DecodeError decode_enum(const json& j, std::span<const std::string_view> names, std::size_t& out) {
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    auto i = find_name(names, s);
    // Example: with names Open and Closed, "Shut" gives "invalid value: string "Shut", expected
    // `Open` or `Closed`".
    if (!i) return fmt::format("invalid value: {}, expected {}", value::describe_found(j), expected_names(names));
    out = *i;
    return std::nullopt;
  }
  if (j.is_object()) {
    if (j.size() != 1) return "invalid value: map, expected map with a single key";
    const auto it = j.begin();
    auto i = find_name(names, it.key());
    if (!i)
      return fmt::format("invalid value: {}, expected {}", value::describe_found(json(it.key())),
                         expected_names(names));
    // In the map form the single key's value must be null, so {"Open": 1} gives "invalid type:
    // integer `1`, expected null".
    if (!it.value().is_null()) return invalid_type(it.value(), "null");
    out = *i;
    return std::nullopt;
  }
  return invalid_type(j, "string or map");
}

// ---------------------------------------------------------------- entry patching

void patch_from_json_dict_impl(const json& entry, std::string_view node_name, spdlog::logger& log,
                               const std::function<bool(std::string_view key, const json& v, DecodeError& err)>& apply) {
  if (!entry.is_object()) {
    log.warn("patch_from_json {}: {}", node_name, invalid_type(entry, "a map"));
    return;
  }
  // Items run in entry order because json is nlohmann::ordered_json. apply returns false only for
  // a key that no field claims.
  for (const auto& [key, v] : entry.items()) {
    if (v.is_null()) continue;
    if (key == "_type") continue;
    DecodeError err;
    if (!apply(key, v, err)) {
      log.warn("patch_from_json {}: unknown key {}", node_name, key);
      continue;
    }
    // Example: {"open": 1} on a bool field first fails with "expected a boolean", is retried as
    // true and sets the field without a warning. 2.5 on an i64 field is retried as true and fails
    // again, so the warning carries the second attempt's reason: "invalid type: boolean `true`,
    // expected i64".
    if (!err) continue;
    // Second try: a number becomes a boolean, which rescues numbers given to true/false fields.
    // Anything else is unchanged by the conversion and would fail the same way again.
    if (v.is_number()) {
      err.reset();
      apply(key, value::coerce_int_to_bool(v), err);
    }
    if (err) log.warn("patch_from_json {}: {} {}", node_name, key, *err);
  }
}

}  // namespace msim
