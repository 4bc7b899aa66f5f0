#include "syncplay/detail/framing.h"

#include <algorithm>

#include "util/text.h"

namespace syncplay::detail {
namespace {

constexpr int kMaxDepth = 128;

// Nesting depth outside strings; JSON text that is otherwise broken is left to the parser.
bool too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char ch : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (ch == '\\')
        escaped = true;
      else if (ch == '"')
        in_string = false;
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '{' || ch == '[') {
      if (++depth > kMaxDepth) return true;
    } else if (ch == '}' || ch == ']') {
      --depth;
    }
  }
  return false;
}

// The parser takes a NUL byte for the end of its input and would accept the object before
// one with whatever follows unread; no JSON text holds a raw NUL.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool is_ascii(std::string_view text) {
  unsigned char any = 0;
  for (char ch : text) any |= static_cast<unsigned char>(ch);  // a loop the compiler widens
  return any < 0x80;
}

// The text the parser sees: invalid UTF-8 replaced (copied only then), white space trimmed.
std::string_view prepare(std::string_view raw, std::string& decoded) {
  if (is_ascii(raw) || util::is_valid_utf8(raw)) return util::trim(raw);
  decoded = util::decode_utf8_lossy(raw);
  return util::trim(decoded);
}

// Checks the text as the parser would, nesting limit included, and notes which of "TLS"
// and "Hello" the outer object has, without keeping any value.
class GreetingScan {
 public:
  using Json = room::Json;
  bool null() { return first_value(); }
  bool boolean(bool) { return first_value(); }
  bool number_integer(Json::number_integer_t) { return first_value(); }
  bool number_unsigned(Json::number_unsigned_t) { return first_value(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return first_value(); }
  bool string(Json::string_t&) { return first_value(); }
  bool binary(Json::binary_t&) { return first_value(); }
  bool start_object(std::size_t) {
    if (depth_ == 0) object_ = true;
    return ++depth_ <= kMaxDepth;
  }
  bool key(Json::string_t& k) {
    if (depth_ == 1) {
      tls_ = tls_ || k == "TLS";
      hello_ = hello_ || k == "Hello";
    }
    return true;
  }
  bool end_object() { return --depth_, true; }
  bool start_array(std::size_t) { return depth_ > 0 && ++depth_ <= kMaxDepth; }  // an outer array is no object
  bool end_array() { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool object() const { return object_; }
  bool tls() const { return tls_; }
  bool hello() const { return hello_; }

 private:
  bool first_value() const { return depth_ > 0; }  // a bare scalar is no object
  int depth_ = 0;
  bool object_ = false;
  bool tls_ = false;
  bool hello_ = false;
};

}  // namespace

std::size_t LineAssembler::take(std::string_view data, bool& complete) {
  const std::size_t room_left = max_ + 1 > line_.size() ? max_ + 1 - line_.size() : 0;
  const std::size_t lf = data.find('\n');
  std::size_t n = lf == std::string_view::npos ? data.size() : lf + 1;
  complete = lf != std::string_view::npos && n <= room_left;
  n = std::min(n, room_left);
  // A line past the kept size takes its whole room at once, not by doubling and copying.
  if (line_.size() + n > kKeptCapacity && line_.capacity() < max_ + 1) line_.reserve(max_ + 1);
  line_.append(data.substr(0, n));
  return n;
}

Framed parse_line(std::string_view raw) {
  std::string decoded;
  const std::string_view text = prepare(raw, decoded);
  if (text.empty()) return {};
  if (holds_nul(text) || too_deep(text)) return {Framed::Kind::not_object, {}};
  // The room's own JSON type, parsed without throwing; this file is also built alone for
  // the fuzzer, without the rest of util.
  room::Json value = room::Json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return {Framed::Kind::not_object, {}};
  return {Framed::Kind::message, std::move(value)};
}

Framed parse_greeting(std::string_view raw) {
  std::string decoded;
  const std::string_view text = prepare(raw, decoded);
  if (text.empty()) return {};
  if (holds_nul(text)) return {Framed::Kind::not_object, {}};
  GreetingScan scan;
  if (!room::Json::sax_parse(text, &scan) || !scan.object()) return {Framed::Kind::not_object, {}};
  if (scan.hello() && !scan.tls()) {
    room::Json value = room::Json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return {Framed::Kind::not_object, {}};
    return {Framed::Kind::message, std::move(value)};
  }
  room::Json stand_in = room::Json::object();
  if (scan.tls()) stand_in["TLS"] = nullptr;
  if (scan.hello()) stand_in["Hello"] = nullptr;
  return {Framed::Kind::message, std::move(stand_in)};
}

}  // namespace syncplay::detail
