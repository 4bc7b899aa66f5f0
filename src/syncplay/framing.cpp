#include "syncplay/detail/framing.h"

#include <algorithm>

#include "util/json.h"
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
      if (escaped) escaped = false;
      else if (ch == '\\') escaped = true;
      else if (ch == '"') in_string = false;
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

}  // namespace

std::size_t LineAssembler::take(std::string_view data, bool& complete) {
  const std::size_t room_left = max_ + 1 > line_.size() ? max_ + 1 - line_.size() : 0;
  const std::size_t lf = data.find('\n');
  std::size_t n = lf == std::string_view::npos ? data.size() : lf + 1;
  complete = lf != std::string_view::npos && n <= room_left;
  n = std::min(n, room_left);
  line_.append(data.substr(0, n));
  return n;
}

Framed parse_line(std::string_view raw) {
  const std::string decoded = util::decode_utf8_lossy(raw);
  const std::string_view text = util::trim(decoded);
  if (text.empty()) return {};
  if (too_deep(text)) return {Framed::Kind::not_object, {}};
  auto value = util::json::parse_tree(text);
  if (!value || !value->is_object()) return {Framed::Kind::not_object, {}};
  return {Framed::Kind::message, std::move(*value)};
}

}  // namespace syncplay::detail
