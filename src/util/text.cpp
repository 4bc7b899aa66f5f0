/*
 * Trims, checks, repairs, cuts, quotes and encodes byte strings without using the locale.
 * Trimming, validation, lossy decoding and quoting walk the text through one strict UTF-8 decoder,
 * which returns a length of at least one even for bad bytes, so their loops always advance.
 * Counting and truncating look only at lead bytes and rely on valid input. The trim functions
 * return views into the caller's text, which must outlive them.
 */
#include "util/text.h"

#include <fmt/format.h>

namespace util {
namespace {

// Lies above U+10FFFF, the highest code point, so it cannot be mistaken for decoded text.
constexpr char32_t kBad = 0xFFFFFFFF;

// Decodes one code point at `pos` of valid or invalid UTF-8; returns its length
// and the code point, or kBad with the length of the maximal invalid subpart.
std::pair<std::size_t, char32_t> decode_one(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {1, b0};
  std::size_t need;
  char32_t cp;
  // These bounds apply to the second byte and are widened again after it. The narrower cases
  // reject overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) { need = 1; cp = b0 & 0x1F; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2; cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3; cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or F5 and above can't start a sequence, so it is bad on
    // its own.
    return {1, kBad};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) return {i, kBad};
    const auto b = static_cast<unsigned char>(s[pos + i]);
    // The offending byte is not counted, so the caller decodes it afresh: E2 82 41 gives a bad
    // part of length 2, then "A".
    if (b < lo || b > hi) return {i, kBad};
    lo = 0x80; hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {i, cp};
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white-space code point that ends at `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  // Steps back over continuation bytes to a possible lead byte, at most four bytes in all. For E3
  // 80 80 (U+3000) it moves from end 3 to start 0. The caller guarantees that end is above 0.
  std::size_t start = end;
  for (int k = 0; k < 4 && start > 0; ++k) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  auto [len, cp] = decode_one(s, start);
  // The decoded length must reach exactly to the end: for 20 80 the blank has length 1 but the end
  // is 2, so the stray byte stops the trimming.
  if (cp != kBad && start + len == end && is_white_space(cp)) return len;
  return 0;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto [len, cp] = decode_one(text, pos);
    if (cp == kBad || !is_white_space(cp)) break;
    pos += len;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t len = white_space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto [len, cp] = decode_one(text, pos);
    if (cp == kBad) return false;
    pos += len;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    auto [len, cp] = decode_one(bytes, pos);
    if (cp == kBad) out += "\xEF\xBF\xBD";
    else out.append(bytes.substr(pos, len));
    pos += len;
  }
  return out;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  // Every byte except a continuation byte (10xxxxxx) starts a code point and adds one.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view truncate_code_points(std::string_view text, std::size_t max_code_points) {
  std::size_t seen = 0;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) {
      // Cuts just before the lead byte of the first code point too many, so no character is split.
      // "aéb" with a limit of 2 keeps three bytes.
      if (seen == max_code_points) return text.substr(0, pos);
      ++seen;
    }
  }
  return text;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    auto [len, cp] = decode_one(text, pos);
    if (cp == kBad) {
      for (std::size_t i = 0; i < len; ++i)
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos + i]));
    } else if (cp == '"') out += "\\\"";
    else if (cp == '\\') out += "\\\\";
    else if (cp == '\n') out += "\\n";
    else if (cp == '\r') out += "\\r";
    else if (cp == '\t') out += "\\t";
    else if (cp == 0) out += "\\0";
    else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0))
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
    else out.append(text.substr(pos, len));
    pos += len;
  }
  out += '"';
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_escapes(std::string_view s, bool plus_is_blank) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (plus_is_blank && s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a slash. Skipping both digits means that decoded output is
      // not decoded again: "%2541" becomes "%41".
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string percent_decode(std::string_view text) { return decode_escapes(text, false); }

std::string form_decode(std::string_view text) { return decode_escapes(text, true); }

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Spelled out rather than isalnum: the desktop shell sets the user's locale.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The upper and lower four bits each pick a digit, so byte E9 becomes "%E9". The loop
      // variable is unsigned, which keeps the index within 0 to 15.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace util
