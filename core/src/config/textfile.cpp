/*
 * Supplies the text primitives that the configuration readers build on: a whole-file read through
 * POSIX calls, UTF-8 validation and lossy repair, code point decoding and encoding, Unicode
 * white-space trimming and conversion of already checked decimal text to double. `lead_info` and
 * `valid_prefix` hold the well-formed byte ranges, and `utf8_sequence_length`,
 * `invalid_utf8_offset` and `utf8_lossy` all rest on them, so validation and repair agree on what
 * is ill-formed. `decode_at`, `last_char_start` and the trim functions expect text that has
 * already passed validation or `utf8_lossy`.
 */
#include "config/textfile.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace msim::text {

std::optional<std::string> read_file(const std::string& path, std::string& error) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs started with exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::generic_category().message(errno);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      // A read interrupted by a signal is retried instead of being reported as a failure.
      if (errno == EINTR) continue;
      error = std::generic_category().message(errno);
      ::close(fd);
      return std::nullopt;
    }
    // A zero-byte read means end of file; until then the file is appended in chunks of up to 64
    // KiB.
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

namespace {

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// Allowed range of the second byte after a lead byte, and the total length; length 0 for bytes
// that can never lead a sequence.
struct LeadInfo {
  std::size_t length;
  std::uint8_t lo;
  std::uint8_t hi;
};

// Bytes 0x80..0xC1 and 0xF5..0xFF get length 0. The narrower second-byte ranges reject overlong
// forms (E0 needs A0 or more, F0 needs 90 or more), surrogates (ED allows at most 9F) and code
// points above U+10FFFF (F4 allows at most 8F).
LeadInfo lead_info(std::uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// How many bytes from i form a prefix of a well-formed sequence (at least 1 for any lead byte,
// 0 for a byte that cannot lead one). Equal to the sequence length when it is complete.
std::size_t valid_prefix(std::string_view s, std::size_t i, std::size_t& full_length) {
  LeadInfo li = lead_info(byte_at(s, i));
  full_length = li.length;
  if (li.length <= 1) return li.length;
  std::size_t k = 1;
  // Stops at the first byte outside its range or at the end of input. For example, bytes E2 82 at
  // the end of the input give k = 2 while full_length is 3, which marks a truncated sequence.
  for (; k < li.length && i + k < s.size(); ++k) {
    std::uint8_t b = byte_at(s, i + k);
    std::uint8_t lo = k == 1 ? li.lo : 0x80;
    std::uint8_t hi = k == 1 ? li.hi : 0xBF;
    if (b < lo || b > hi) break;
  }
  return k;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
  if (i >= bytes.size()) return 0;
  std::size_t full = 0;
  std::size_t got = valid_prefix(bytes, i, full);
  // A truncated or broken sequence counts as no sequence at all.
  return got == full ? full : 0;
}

std::size_t invalid_utf8_offset(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (byte_at(bytes, i) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = utf8_sequence_length(bytes, i);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t full = 0;
    std::size_t got = valid_prefix(bytes, i, full);
    // A broken sequence is replaced as one maximal subpart: E2 82 41 yields one U+FFFD for E2 82,
    // and 41 is then read on its own. A byte that cannot lead a sequence (got 0) is replaced
    // alone.
    if (got != 0 && got == full) {
      out.append(bytes.substr(i, got));
      i += got;
    } else {
      out.append("\xEF\xBF\xBD");
      i += got == 0 ? 1 : got;
    }
  }
  return out;
}

char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
  std::uint8_t b0 = byte_at(text, i);
  length = lead_info(b0).length;
  // A non-lead byte or a sequence that runs past the end is returned as its own byte value with
  // length 1, so callers always advance.
  if (length <= 1 || i + length > text.size()) {
    length = 1;
    return b0;
  }
  // The lead byte's payload bits are masked and six bits are taken from each continuation byte;
  // for example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = length == 2 ? (b0 & 0x1Fu) : length == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte_at(text, i + k) & 0x3Fu);
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

namespace {

// Start of the last code point of non-empty text.
std::size_t last_char_start(std::string_view text) {
  std::size_t i = text.size() - 1;
  std::size_t steps = 0;
  // Steps back over at most three continuation bytes, which is the longest tail of a four-byte
  // sequence, and never goes below index 0.
  while (i > 0 && steps < 3 && (byte_at(text, i) & 0xC0) == 0x80) {
    --i;
    ++steps;
  }
  return i;
}

}  // namespace

bool ends_with_unicode_space(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = last_char_start(text);
  std::size_t len = 0;
  char32_t cp = decode_at(text, start, len);
  return start + len == text.size() && is_unicode_space(cp);
}

std::string_view trim_unicode_end(std::string_view text) {
  while (!text.empty()) {
    std::size_t start = last_char_start(text);
    std::size_t len = 0;
    char32_t cp = decode_at(text, start, len);
    // The loop stops unless the decoded character ends exactly at the end of the text and is white
    // space.
    if (start + len != text.size() || !is_unicode_space(cp)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string_view trim_unicode(std::string_view text) {
  while (!text.empty()) {
    std::size_t len = 0;
    char32_t cp = decode_at(text, 0, len);
    if (!is_unicode_space(cp)) break;
    text.remove_prefix(len);
  }
  return trim_unicode_end(text);
}

std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++n;
  return n;
}

double decimal_to_double(std::string_view text, bool& overflowed) {
  overflowed = false;
  bool negative = false;
  std::string_view body = text;
  // The sign is removed here because from_chars does not accept a leading '+'.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  double value = 0.0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // Parsing succeeds only when the whole body is consumed; the code below handles the out-of-range
  // failure.
  if (res.ec == std::errc() && res.ptr == body.data() + body.size()) return negative ? -value : value;

  // Out of range: decide between overflow and underflow from the decimal order of magnitude.
  std::size_t i = 0;
  std::int64_t int_digits = 0;
  // The decimal order of the first nonzero digit: "123.4" gives 2 and "0.005" gives -3.
  std::int64_t first_nonzero_order = 0;
  bool nonzero = false;
  for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) {
    if (!nonzero && body[i] != '0') nonzero = true;
    if (nonzero) ++int_digits;
  }
  if (nonzero) first_nonzero_order = int_digits - 1;
  if (i < body.size() && body[i] == '.') {
    ++i;
    std::int64_t frac_pos = 0;
    for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) {
      ++frac_pos;
      if (!nonzero && body[i] != '0') {
        nonzero = true;
        first_nonzero_order = -frac_pos;
      }
    }
  }
  std::int64_t exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
    for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i)
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[i] - '0');
    if (exp_negative) exponent = -exponent;
  }
  // The value's order is first_nonzero_order + exponent. "1e400" gives 0 + 400 ≥ 0, so it
  // overflows to infinity; "1e-400" gives -400, so it underflows to ±0.
  if (nonzero && first_nonzero_order + exponent >= 0) {
    overflowed = true;
    double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  return negative ? -0.0 : 0.0;
}

}  // namespace msim::text
