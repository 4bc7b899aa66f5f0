/*
 * Parses JSON text into a tree of Value nodes and reads checked C++ values out of it. parse runs a
 * Parser once over the text: value picks a routine by the next character, and array and object
 * call value again for their contents. These routines share the cursor i_, and the first error
 * travels up through std::expected and ends the parse. The read functions check a node's kind and
 * range and word their errors through invalid_type, invalid_value and detail::value_error. Trees
 * also convert from and to nlohmann::json, which carries no positions.
 */
#include "util/json.h"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "util/text.h"

namespace util::json {

std::expected<nlohmann::json, std::string> parse_tree(std::string_view text) {
  // The one place nlohmann's parser may throw: a bad document is an answer, not a fault.
  try {
    return nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    // Any std::exception, not just a syntax error, comes back as its what() text, without a
    // Position beside it.
    return std::unexpected(std::string(e.what()));
  }
}

std::string Error::text() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

// Searching from the back makes the last duplicate win: {"a":1,"a":2} gives 2 for a. The pointer
// leads into members_, so it holds only while this Value is neither changed nor destroyed.
const Value* Value::find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

namespace {

// Whether a well-formed JSON number is below 1 in magnitude: its first significant digit
// sits right of the decimal point once the exponent is applied. Decides whether a number
// the double cannot hold underflowed (below one) or overflowed.
bool below_one(std::string_view number) {
  // For 0.001e2 the first non-zero digit has order -3 and the exponent adds 2; the sum -1 is
  // negative, so the number (0.1) is below one. For 1e400 the sum is 400, an overflow.
  const auto e = number.find_first_of("eE");
  std::string_view mantissa = number.substr(0, e);
  if (mantissa.starts_with('-')) mantissa.remove_prefix(1);
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view x = number.substr(e + 1);
    const bool minus = x.starts_with('-');
    if (minus || x.starts_with('+')) x.remove_prefix(1);
    // The cap is applied at each digit, so an exponent of any length cannot overflow the long.
    for (char c : x) exponent = std::min(exponent * 10 + (c - '0'), 1000000L);  // far beyond any double
    if (minus) exponent = -exponent;
  }
  const auto dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  // Decimal order of the first significant digit: 0 for 1..9, -1 for 0.1..0.9, and so on.
  long order;
  // The whole part is searched first because a non-zero digit there outranks the fraction: 120 has
  // order 2. In 0.05 it holds only zeros, and index 1 in the fraction gives order -2.
  if (const auto first = whole.find_first_not_of('0'); first != std::string_view::npos)
    order = static_cast<long>(whole.size() - first) - 1;
  else if (const auto f = fraction.find_first_not_of('0'); f != std::string_view::npos)
    order = -static_cast<long>(f) - 1;
  else
    return true;  // zero
  return order + exponent < 0;
}

}  // namespace

class Parser {
 public:
  // Keeps only a view, so the text must outlive the parser. Strings in the resulting Value are
  // copies and do not depend on it.
  Parser(std::string_view text, int max_depth) : s_(text), max_depth_(max_depth) {}

  std::expected<Value, Error> document() {
    skip_ws();
    Value v;
    // The depth counts down to zero one level past the deepest allowed.
    if (auto r = value(v, max_depth_ + 1); !r) return std::unexpected(r.error());
    skip_ws();
    // value stops right after its own text, so a leftover such as the 2 in `1 2` is noticed only
    // here.
    if (i_ < s_.size()) return std::unexpected(peek_error("trailing characters"));
    return v;
  }

 private:
  // Positions are asked for in nearly increasing order; scan on from the last answer.
  Position position_of(std::size_t index) const {
    index = std::min(index, s_.size());
    // The scan only moves forward, so an index before the cached one has to start again at the top
    // of the text.
    if (index < cache_index_) { cache_index_ = 0; cache_line_ = 1; cache_line_start_ = 0; }
    for (; cache_index_ < index; ++cache_index_)
      if (s_[cache_index_] == '\n') { ++cache_line_; cache_line_start_ = cache_index_ + 1; }
    return Position{cache_line_, index - cache_line_start_};
  }
  // Errors found while looking at the next character point at that character.
  Error peek_error(std::string message) const {
    // The added one turns the index of the unread character into a column counted from 1: in `[1
    // 2]` the 2 has index 3 and is reported at column 4.
    return Error{std::move(message), position_of(std::min(s_.size(), i_ + 1))};
  }
  Error eof_error(const char* what) const {
    return Error{std::string("EOF while parsing ") + what, position_of(s_.size())};
  }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }

  using R = std::expected<void, Error>;

  // Expects whitespace to be skipped already and v to be fresh, since the routines append to its
  // string and lists. On success i_ stands just after the value. Only arrays and objects use
  // depth, so a scalar does not count as a level.
  R value(Value& v, int depth) {
    if (i_ >= s_.size()) return std::unexpected(eof_error("a value"));
    const char c = s_[i_];
    switch (c) {
      case 'n': return literal(v, "null", Value::Kind::null, false);
      case 't': return literal(v, "true", Value::Kind::boolean, true);
      case 'f': return literal(v, "false", Value::Kind::boolean, false);
      case '"': {
        v.kind_ = Value::Kind::string;
        if (auto r = string(v.str_); !r) return r;
        v.end_ = position_of(i_);
        return {};
      }
      case '[': return array(v, depth);
      case '{': return object(v, depth);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(v);
        return std::unexpected(peek_error("expected value"));
    }
  }

  // Matches from the first letter again, although value has already looked at it. What follows the
  // word is left to the caller: `nullx` passes here and fails in document as trailing characters.
  R literal(Value& v, std::string_view word, Value::Kind kind, bool b) {
    for (char expected : word) {
      if (i_ >= s_.size()) return std::unexpected(eof_error("a value"));
      if (s_[i_] != expected) return std::unexpected(peek_error("expected ident"));
      ++i_;
    }
    v.kind_ = kind;
    v.bool_ = b;
    v.end_ = position_of(i_);
    return {};
  }

  // Walks the JSON grammar first and converts the covered slice afterwards, because from_chars
  // alone would accept forms JSON forbids, such as 01 or `1.`. A number without fraction or
  // exponent is tried as a 64-bit integer; if it does not fit, it falls through to double, so
  // 18446744073709551616 becomes a floating value.
  R number(Value& v) {
    const std::size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') { negative = true; ++i_; }
    if (i_ >= s_.size()) return std::unexpected(eof_error("a value"));
    if (s_[i_] == '0') {
      ++i_;
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return std::unexpected(peek_error("invalid number"));
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return std::unexpected(peek_error("invalid number"));
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= s_.size()) return std::unexpected(eof_error("a value"));
      if (!(s_[i_] >= '0' && s_[i_] <= '9')) return std::unexpected(peek_error("invalid number"));
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return std::unexpected(eof_error("a value"));
      if (!(s_[i_] >= '0' && s_[i_] <= '9')) return std::unexpected(peek_error("invalid number"));
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    const std::string_view digits = s_.substr(start, i_ - start);
    // Set before the conversion because the out-of-range error below reports this position.
    v.end_ = position_of(i_);
    if (!is_float) {
      if (!negative) {
        std::uint64_t u;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
        if (ec == std::errc{} && p == digits.data() + digits.size()) {
          v.kind_ = Value::Kind::unsigned_integer;
          v.u64_ = u;
          return {};
        }
      } else if (digits != "-0") {
        // -0 is kept out of this branch because an integer cannot hold its sign; it ends up as the
        // floating value -0.0. A negative_integer from here is therefore below zero.
        std::int64_t n;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec == std::errc{} && p == digits.data() + digits.size()) {
          v.kind_ = Value::Kind::negative_integer;
          v.i64_ = n;
          return {};
        }
      }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    // Too small for a double is not out of range: such a number reads as zero.
    if (ec == std::errc::result_out_of_range && below_one(digits)) {
      // from_chars leaves d unmodified when the result is out of range, so the zero is set here
      // with the sign of the text: -1e-400 gives -0.0.
      d = negative ? -0.0 : 0.0;
      ec = std::errc{};
    }
    if (ec != std::errc{} || !std::isfinite(d)) return std::unexpected(Error{"number out of range", v.end_});
    v.kind_ = Value::Kind::floating;
    v.f64_ = d;
    return {};
  }

  // Returns -1 for a character that is not a hexadecimal digit; hex4 turns that into an error.
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four digits from i_ and leaves i_ after them, so the result is at most 0xFFFF.
  // On a bad digit i_ stays on it, and the error points there.
  std::expected<unsigned, Error> hex4() {
    unsigned n = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return std::unexpected(eof_error("a string"));
      const int h = hex(s_[i_]);
      if (h < 0) return std::unexpected(peek_error("invalid escape"));
      n = n * 16 + static_cast<unsigned>(h);
      ++i_;
    }
    return n;
  }

  // The lead byte carries the length and the top bits, each following byte six more bits. U+00E9
  // becomes 0xC3 0xA9. Surrogates must be ruled out by the caller, since they would be encoded
  // like any other three-byte value.
  static void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) out += static_cast<char>(cp);
    else if (cp < 0x800) { out += static_cast<char>(0xC0 | (cp >> 6)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
    else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // At the opening quote; leaves i_ after the closing quote.
  R string(std::string& out) {
    ++i_;
    // Remembers the first character of the contents, where an encoding error is reported.
    const std::size_t start = i_;
    for (;;) {
      if (i_ >= s_.size()) return std::unexpected(eof_error("a string"));
      // Unsigned, because with a signed char the UTF-8 bytes from 0x80 up would be negative and
      // pass for control characters in the test below.
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') { ++i_; break; }
      if (c < 0x20)
        return std::unexpected(peek_error("control character (\\u0000-\\u001F) found while parsing a string"));
      if (c != '\\') { out += static_cast<char>(c); ++i_; continue; }
      ++i_;
      if (i_ >= s_.size()) return std::unexpected(eof_error("a string"));
      // Steps past the escape letter at once, because hex4 expects i_ on the first digit.
      const char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto n = hex4();
          if (!n) return std::unexpected(n.error());
          char32_t cp = *n;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
              return std::unexpected(peek_error("unexpected end of hex escape"));
            i_ += 2;
            auto lo = hex4();
            if (!lo) return std::unexpected(lo.error());
            if (*lo < 0xDC00 || *lo > 0xDFFF)
              return std::unexpected(peek_error("lone leading surrogate in hex escape"));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::unexpected(peek_error("lone leading surrogate in hex escape"));
          }
          append_utf8(out, cp);
          break;
        }
        default:
          // Goes back to the escape letter so that the error points at it and not at the character
          // after it.
          --i_;
          return std::unexpected(peek_error("invalid escape"));
      }
    }
    // Raw bytes were copied unchecked, so the encoding is tested once on the finished string. The
    // offending byte is not known by then, hence the move back to the start of the contents.
    if (!is_valid_utf8(out)) {
      i_ = start;
      return std::unexpected(peek_error("invalid unicode code point"));
    }
    return {};
  }

  R array(Value& v, int depth) {
    // With max_depth 1 the outer array arrives with depth 2 and hands 1 to its items, so an array
    // inside it reaches 0 and is refused. Testing before the recursion also bounds the call stack.
    if (--depth == 0) return std::unexpected(peek_error("recursion limit exceeded"));
    ++i_;
    v.kind_ = Value::Kind::array;
    skip_ws();
    // The empty list has to be settled before the loop: inside it, a `]` in place of a value can
    // only follow a comma.
    if (i_ < s_.size() && s_[i_] == ']') { ++i_; v.end_ = position_of(i_); return {}; }
    for (;;) {
      skip_ws();
      Value item;
      if (i_ < s_.size() && s_[i_] == ']') return std::unexpected(peek_error("trailing comma"));
      if (auto r = value(item, depth); !r) return r;
      v.items_.push_back(std::move(item));
      skip_ws();
      if (i_ >= s_.size()) return std::unexpected(eof_error("a list"));
      if (s_[i_] == ',') { ++i_; continue; }
      if (s_[i_] == ']') { ++i_; break; }
      return std::unexpected(peek_error("expected `,` or `]`"));
    }
    v.end_ = position_of(i_);
    return {};
  }

  // Follows the same pattern as array, with a key and a colon before each value. Both count
  // against the same depth, so mixed nesting shares one limit.
  R object(Value& v, int depth) {
    if (--depth == 0) return std::unexpected(peek_error("recursion limit exceeded"));
    ++i_;
    v.kind_ = Value::Kind::object;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') { ++i_; v.end_ = position_of(i_); return {}; }
    for (;;) {
      skip_ws();
      if (i_ >= s_.size()) return std::unexpected(eof_error("an object"));
      if (s_[i_] == '}') return std::unexpected(peek_error("trailing comma"));
      if (s_[i_] != '"') return std::unexpected(peek_error("key must be a string"));
      std::string key;
      if (auto r = string(key); !r) return r;
      // Taken before the colon and value move i_ on, so that an error about the key can point at
      // the key.
      const Position key_end = position_of(i_);
      skip_ws();
      if (i_ >= s_.size()) return std::unexpected(eof_error("an object"));
      if (s_[i_] != ':') return std::unexpected(peek_error("expected `:`"));
      ++i_;
      skip_ws();
      Value item;
      if (auto r = value(item, depth); !r) return r;
      // Repeated keys are stored as they come; find and read_struct decide later which one counts.
      v.members_.emplace_back(std::move(key), std::move(item));
      // Must grow together with members_, because key_end looks up positions by member index.
      v.key_ends_.push_back(key_end);
      skip_ws();
      if (i_ >= s_.size()) return std::unexpected(eof_error("an object"));
      if (s_[i_] == ',') { ++i_; continue; }
      if (s_[i_] == '}') { ++i_; break; }
      return std::unexpected(peek_error("expected `,` or `}`"));
    }
    v.end_ = position_of(i_);
    return {};
  }

  std::string_view s_;
  int max_depth_;
  std::size_t i_ = 0;
  // Mutable so that the const error helpers can advance the scan. The three values describe one
  // place in the text and have to change together.
  mutable std::size_t cache_index_ = 0, cache_line_ = 1, cache_line_start_ = 0;
};

std::expected<Value, Error> parse(std::string_view text, int max_depth) { return Parser(text, max_depth).document(); }

Value Value::from_nlohmann(const nlohmann::json& j) {
  Value v;
  v.end_ = Position{0, 0};
  switch (j.type()) {
    case nlohmann::json::value_t::null: break;
    case nlohmann::json::value_t::boolean: v.kind_ = Kind::boolean; v.bool_ = j.get<bool>(); break;
    case nlohmann::json::value_t::number_unsigned:
      v.kind_ = Kind::unsigned_integer;
      v.u64_ = j.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      // nlohmann may hold a non-negative number in its signed type. Moving it to unsigned_integer
      // keeps negative_integer for values below zero, which read_unsigned relies on when it
      // rejects that kind.
      const auto n = j.get<std::int64_t>();
      if (n >= 0) { v.kind_ = Kind::unsigned_integer; v.u64_ = static_cast<std::uint64_t>(n); }
      else { v.kind_ = Kind::negative_integer; v.i64_ = n; }
      break;
    }
    case nlohmann::json::value_t::number_float: v.kind_ = Kind::floating; v.f64_ = j.get<double>(); break;
    case nlohmann::json::value_t::string: v.kind_ = Kind::string; v.str_ = j.get<std::string>(); break;
    case nlohmann::json::value_t::array:
      v.kind_ = Kind::array;
      for (const auto& item : j) v.items_.push_back(from_nlohmann(item));
      break;
    case nlohmann::json::value_t::object:
      v.kind_ = Kind::object;
      for (auto it = j.begin(); it != j.end(); ++it) {
        v.members_.emplace_back(it.key(), from_nlohmann(it.value()));
        // Placeholders keep key_ends_ as long as members_.
        v.key_ends_.push_back(Position{0, 0});
      }
      break;
    // Kinds of nlohmann value without a counterpart here, such as binary, become null.
    default: break;
  }
  return v;
}

nlohmann::json Value::to_nlohmann() const {
  switch (kind_) {
    case Kind::null: return nullptr;
    case Kind::boolean: return bool_;
    case Kind::unsigned_integer: return u64_;
    case Kind::negative_integer: return i64_;
    case Kind::floating: return f64_;
    case Kind::string: return str_;
    case Kind::array: {
      auto a = nlohmann::json::array();
      for (const auto& item : items_) a.push_back(item.to_nlohmann());
      return a;
    }
    case Kind::object: {
      auto o = nlohmann::json::object();
      // Assignment by key lets the last duplicate win, in line with find. The result has one
      // member per key and no longer the document order.
      for (const auto& [k, item] : members_) o[k] = item.to_nlohmann();
      return o;
    }
  }
  return nullptr;
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a format argument to_chars writes the shortest digits that read back as the same
  // double, choosing exponent form when that is shorter: 100000 comes out as 1e+05.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, end);
  const auto e = s.find('e');
  if (e != std::string::npos) {
    // Expand d.ddde±N into plain decimal digits.
    const int exp = std::stoi(s.substr(e + 1));
    std::string mant = s.substr(0, e);
    bool neg = false;
    if (!mant.empty() && mant[0] == '-') { neg = true; mant.erase(0, 1); }
    const auto dot = mant.find('.');
    std::string digits = mant;
    int int_len = static_cast<int>(mant.size());
    if (dot != std::string::npos) {
      digits = mant.substr(0, dot) + mant.substr(dot + 1);
      int_len = static_cast<int>(dot);
    }
    // int_len is now the number of digits before the decimal point. For 1.5e-07 the digits are 15
    // and int_len is 1 - 7 = -6, giving 0.00000015; for 1e+05 it is 1 + 5 = 6, so five zeros are
    // appended.
    int_len += exp;
    std::string out;
    if (int_len <= 0) out = "0." + std::string(static_cast<std::size_t>(-int_len), '0') + digits;
    else if (int_len >= static_cast<int>(digits.size()))
      out = digits + std::string(static_cast<std::size_t>(int_len) - digits.size(), '0');
    else
      out =
          digits.substr(0, static_cast<std::size_t>(int_len)) + "." + digits.substr(static_cast<std::size_t>(int_len));
    s = (neg ? "-" : "") + out;
  }
  // Whole numbers get a fraction so that the text still reads as a float: 100000 becomes 100000.0.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string unexpected(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return fmt::format("boolean `{}`", v.as_bool());
    case Value::Kind::unsigned_integer: return fmt::format("integer `{}`", v.as_unsigned());
    case Value::Kind::negative_integer: return fmt::format("integer `{}`", v.as_negative());
    case Value::Kind::floating: return fmt::format("floating point `{}`", float_text(v.as_double()));
    case Value::Kind::string: return "string " + debug_quote(v.as_string());
    case Value::Kind::array: return "sequence";
    case Value::Kind::object: return "map";
  }
  return "null";
}

std::string invalid_type(const Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(found), expected);
}

std::string invalid_value(const Value& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected(found), expected);
}

namespace detail {
// Builds the error at the end of v, or without a position when v was converted from nlohmann.
Error value_error(const Value& v, std::string message) {
  Error e{std::move(message), std::nullopt};
  if (v.end().line != 0) e.position = v.end();
  return e;
}
}  // namespace detail

std::expected<bool, Error> read_bool(const Value& v) {
  if (v.kind() != Value::Kind::boolean) return std::unexpected(detail::value_error(v, invalid_type(v, "a boolean")));
  return v.as_bool();
}

std::expected<std::string, Error> read_string(const Value& v) {
  if (!v.is_string()) return std::unexpected(detail::value_error(v, invalid_type(v, "a string")));
  return v.as_string();
}

// A negative number is an integer of the wrong size, hence invalid value, while other kinds are an
// invalid type. With max 65535, 70000 is refused as an invalid value too. A float such as 1.0 is
// not accepted as an integer.
std::expected<std::uint64_t, Error> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected) {
  if (v.kind() == Value::Kind::negative_integer)
    return std::unexpected(detail::value_error(v, invalid_value(v, expected)));
  if (v.kind() != Value::Kind::unsigned_integer)
    return std::unexpected(detail::value_error(v, invalid_type(v, expected)));
  if (v.as_unsigned() > max) return std::unexpected(detail::value_error(v, invalid_value(v, expected)));
  return v.as_unsigned();
}

std::expected<std::int64_t, Error> read_signed(const Value& v, std::string_view expected) {
  if (v.kind() == Value::Kind::negative_integer) return v.as_negative();
  if (v.kind() == Value::Kind::unsigned_integer) {
    // The comparison is made in unsigned form, before the cast, so that 9223372036854775808 is
    // refused and does not wrap to a negative number.
    if (v.as_unsigned() > static_cast<std::uint64_t>(INT64_MAX))
      return std::unexpected(detail::value_error(v, invalid_value(v, expected)));
    return static_cast<std::int64_t>(v.as_unsigned());
  }
  return std::unexpected(detail::value_error(v, invalid_type(v, expected)));
}

std::expected<double, Error> read_double(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::floating: return v.as_double();
    // Integers are accepted as doubles, but beyond 2^53 they may be rounded: 9007199254740993
    // becomes 9007199254740992.
    case Value::Kind::unsigned_integer: return static_cast<double>(v.as_unsigned());
    case Value::Kind::negative_integer: return static_cast<double>(v.as_negative());
    default: return std::unexpected(detail::value_error(v, invalid_type(v, "f64")));
  }
}

}  // namespace util::json
