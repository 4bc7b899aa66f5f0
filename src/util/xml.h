// A tiny XML element tree over expat, for reading small documents (device descriptions,
// SOAP replies). Names are kept as written; no namespace processing.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace util::xml {

struct Node {
  enum class Kind { element, text };
  Kind kind = Kind::element;
  std::string name;  // element: the qualified name as written; text: the characters
  std::vector<Node> children;

  bool is_element() const { return kind == Kind::element; }
  // The name without its namespace prefix.
  std::string_view local_name() const;
};

// The root element, or the reader's message ("<what> at line L, column C").
[[nodiscard]] std::expected<Node, std::string> parse(std::string_view text);

// The first element, in document order starting with `from` itself, whose local name is `name`.
const Node* find_first(const Node& from, std::string_view name);

// Text for an element's content: "&" (first, so no entity is escaped twice), "<", ">" and
// the double quote become entities; the apostrophe too when asked.
enum class Apostrophe { kept, escaped };
std::string escape(std::string_view text, Apostrophe apostrophe);

}  // namespace util::xml
