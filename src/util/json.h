// The strict JSON reader. It keeps every member of an object in document order
// (duplicates included), remembers where each value ends, and words its errors the
// way the user sees them ("invalid type: string \"x\", expected u16 at line 1 column 9").
// Writing JSON goes through nlohmann::json / ordered_json.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace util::json {

struct Position {
  std::size_t line = 1;    // from 1
  std::size_t column = 0;  // from 1; 0 before the first character of a line
};

struct Error {
  std::string message;
  std::optional<Position> position;  // absent for errors of an already parsed value

  // "<message> at line L column C", or the message alone without a position.
  std::string text() const;
};

class Value;
using Member = std::pair<std::string, Value>;

class Value {
 public:
  enum class Kind { null, boolean, unsigned_integer, negative_integer, floating, string, array, object };

  Value() = default;
  static Value from_nlohmann(const nlohmann::json& j);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool is_object() const { return kind_ == Kind::object; }
  bool is_string() const { return kind_ == Kind::string; }

  bool as_bool() const { return bool_; }
  std::uint64_t as_unsigned() const { return u64_; }
  std::int64_t as_negative() const { return i64_; }
  double as_double() const { return f64_; }
  const std::string& as_string() const { return str_; }
  const std::vector<Value>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }

  // The last member named `key` (commands let a later occurrence win), or null.
  const Value* find(std::string_view key) const;

  // Where the value's text ends (its last character); the key's end for members.
  Position end() const { return end_; }
  Position key_end(std::size_t member_index) const { return key_ends_[member_index]; }

  nlohmann::json to_nlohmann() const;

 private:
  friend class Parser;
  Kind kind_ = Kind::null;
  bool bool_ = false;
  std::uint64_t u64_ = 0;
  std::int64_t i64_ = 0;
  double f64_ = 0;
  std::string str_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  std::vector<Position> key_ends_;
  Position end_;
};

// Parses one JSON text: whitespace around it is allowed, anything else after it is
// "trailing characters". Arrays and objects nest at most `max_depth` levels.
[[nodiscard]] std::expected<Value, Error> parse(std::string_view text, int max_depth = 128);

// A peer's or a file's JSON as an nlohmann tree, for readers that pick members out of it
// without the strict reader's texts. The error is nlohmann's own text; nothing throws.
//
//   auto doc = util::json::parse_tree(reply->body);
//   if (!doc || !doc->is_object()) return std::unexpected("no JSON object");
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_tree(std::string_view text);

// The found-value forms of type errors: null, boolean `true`, integer `-3`,
// floating point `1.5`, string "x", sequence, map.
std::string unexpected(const Value& v);

// "invalid type: {found}, expected {expected}"
std::string invalid_type(const Value& found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value(const Value& found, std::string_view expected);

// Typed reads of one value, with the reader's texts; the error carries the value's end
// position when the value came from text.
[[nodiscard]] std::expected<bool, Error> read_bool(const Value& v);
[[nodiscard]] std::expected<std::string, Error> read_string(const Value& v);
[[nodiscard]] std::expected<std::uint64_t, Error> read_unsigned(const Value& v, std::uint64_t max,
                                                                std::string_view expected);
[[nodiscard]] std::expected<std::int64_t, Error> read_signed(const Value& v, std::string_view expected);
[[nodiscard]] std::expected<double, Error> read_double(const Value& v);

// How repeated keys of a struct are treated.
enum class Duplicates { error, last_wins };

// Reads the members of a struct-like object: `visit(key, value)` is called for each
// member in document order (only the last occurrence of a key when duplicates win, an
// error "duplicate field `k`" when they do not and `known(key)` holds).
template <class Known, class Visit>
[[nodiscard]] std::expected<void, Error> read_struct(const Value& v, std::string_view struct_name, Duplicates dup,
                                       Known known, Visit visit);

// Formats a float the way error texts show it: shortest round-trip digits, never in
// exponent form, with ".0" when it has no fraction.
std::string float_text(double d);

namespace detail {
Error value_error(const Value& v, std::string message);
}

template <class Known, class Visit>
[[nodiscard]] std::expected<void, Error> read_struct(const Value& v, std::string_view struct_name, Duplicates dup,
                                       Known known, Visit visit) {
  if (!v.is_object())
    return std::unexpected(detail::value_error(v, invalid_type(v, std::string("struct ").append(struct_name))));
  const auto& members = v.members();
  std::vector<std::string_view> seen;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& [key, value] = members[i];
    if (!known(key)) continue;
    if (dup == Duplicates::error) {
      for (auto s : seen)
        if (s == key) return std::unexpected(Error{"duplicate field `" + key + "`", v.key_end(i)});
      seen.push_back(key);
    } else {
      bool later = false;
      for (std::size_t j = i + 1; j < members.size(); ++j) later = later || members[j].first == key;
      if (later) continue;
    }
    if (auto r = visit(key, value); !r) return r;
  }
  return {};
}

// An absent value as null, the way every status record writes a missing field.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  if (value) return *value;
  return nullptr;
}

}  // namespace util::json
