#pragma once
// Reading configuration files: whole-file reads, UTF-8 checks and decoding, white space and
// decimal-number helpers shared by the INI and Hjson readers.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace msim::text {

// The whole file as bytes. On failure: none, and `error` holds the system's error text
// ("No such file or directory", "Is a directory", ...).
std::optional<std::string> read_file(const std::string& path, std::string& error);

// Length of the well-formed UTF-8 sequence that starts at bytes[i], or 0 when none starts there
// (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, truncated sequence).
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

// Offset of the first byte that does not begin a well-formed UTF-8 sequence, or npos.
std::size_t invalid_utf8_offset(std::string_view bytes);

// Bytes decoded as UTF-8; every maximal ill-formed subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes the code point of the well-formed sequence at text[i] (precondition: valid UTF-8).
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length);

void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space property.
bool is_unicode_space(char32_t cp);

// Whether the last character of valid UTF-8 text is white space (false for empty text).
bool ends_with_unicode_space(std::string_view text);

// Valid UTF-8 text without leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);

// Number of code points in valid (or partly valid) UTF-8: bytes that are not continuation bytes.
std::size_t count_code_points(std::string_view text);

// A decimal number already checked to have the form [+-]digits[.digits][(e|E)[+-]digits] (digits
// may be missing on one side of the point). Values beyond the double range give +-infinity and
// set `overflowed`; values too small for a double give +-0.
double decimal_to_double(std::string_view text, bool& overflowed);

}  // namespace msim::text
