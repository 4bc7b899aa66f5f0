// Text helpers shared by every module: Unicode white-space trimming, code-point
// truncation, lossy UTF-8 decoding, the quoted form used in error texts, percent and
// form encoding.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// Removes Unicode White_Space code points from both ends (or one end).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// True when nothing but Unicode white space is left.
bool is_blank(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Replaces every invalid UTF-8 sequence by U+FFFD (maximal-subpart rule).
std::string decode_utf8_lossy(std::string_view bytes);

// Number of code points of valid UTF-8 text.
std::size_t count_code_points(std::string_view text);

// The first `max_code_points` code points of valid UTF-8 text.
std::string_view truncate_code_points(std::string_view text, std::size_t max_code_points);

// Text in double quotes with backslash escapes for quotes, backslashes and control
// characters ("\n", "\t", "\r", "\0", others as \u{hex}).
std::string debug_quote(std::string_view text);

// ASCII-only lower-casing; other bytes stay as they are.
std::string ascii_lower(std::string_view text);

// Every "%XY" with two hex digits becomes its byte; a "%" without them stays, and so does
// "+" (this is the path form, not the form-data one). The bytes need not be UTF-8.
std::string percent_decode(std::string_view text);

// One name or value of form data: as percent_decode, and "+" is a blank.
std::string form_decode(std::string_view text);

// application/x-www-form-urlencoded: ASCII letters, digits and "-._*" stay, a blank
// becomes "+", every other byte "%XY" in upper-case hex.
std::string form_encode(std::string_view text);

}  // namespace util
