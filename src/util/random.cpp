/*
 * Draws bytes from OpenSSL's generator through fill and writes them as hexadecimal text.
 */
#include "util/random.h"

#include <stdexcept>
#include <string_view>

#include <openssl/rand.h>

namespace util {
namespace {

void fill(unsigned char* out, std::size_t n) {
  // Throwing keeps callers from ever using a buffer that was not filled.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("the system's random generator failed");
}

}  // namespace

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that b >> 4 stays within 0 to 15 for bytes from 0x80 up.
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  fill(reinterpret_cast<unsigned char*>(raw.data()), bytes);
  return to_hex(raw);
}

std::string random_uuid_hex() {
  unsigned char b[16];
  fill(b, sizeof b);
  // Fixes the thirteenth digit of the text to 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return to_hex(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

}  // namespace util
