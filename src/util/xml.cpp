/*
 * Builds a node tree from XML through expat callbacks, and offers a search over that tree and
 * escaping for output. The parse function owns the expat parser and a builder, whose handlers
 * share a stack holding the path from the root to the open element. Attributes are not kept.
 */
#include "util/xml.h"

#include <expat.h>

#include <fmt/format.h>

namespace util::xml {

std::string_view Node::local_name() const {
  std::string_view n = name;
  // "s:Envelope" gives "Envelope". The result is a view into this node's name.
  auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

namespace {

struct Builder {
  Node root;
  // Points into the children vectors. Only the innermost open element gains children, and its
  // earlier child elements are already popped, so a reallocation leaves no dangling pointer here.
  // Adding children to any other level would break that.
  std::vector<Node*> stack;
  bool have_root = false;

  static void on_start(void* p, const XML_Char* name, const XML_Char**) {
    auto* b = static_cast<Builder*>(p);
    if (b->stack.empty()) {
      b->root = Node{Node::Kind::element, name, {}};
      b->have_root = true;
      b->stack.push_back(&b->root);
      return;
    }
    auto& kids = b->stack.back()->children;
    kids.push_back(Node{Node::Kind::element, name, {}});
    b->stack.push_back(&kids.back());
  }
  static void on_end(void* p, const XML_Char*) { static_cast<Builder*>(p)->stack.pop_back(); }
  static void on_text(void* p, const XML_Char* s, int len) {
    auto* b = static_cast<Builder*>(p);
    if (b->stack.empty()) return;
    auto& kids = b->stack.back()->children;
    // expat hands text over in pieces; one text node per run of characters.
    if (!kids.empty() && kids.back().kind == Node::Kind::text) kids.back().name.append(s, len);
    else kids.push_back(Node{Node::Kind::text, std::string(s, len), {}});
  }
};

}  // namespace

std::expected<Node, std::string> parse(std::string_view text) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (!parser) return std::unexpected(std::string("out of memory"));
  Builder b;
  XML_SetUserData(parser, &b);
  XML_SetElementHandler(parser, &Builder::on_start, &Builder::on_end);
  XML_SetCharacterDataHandler(parser, &Builder::on_text);
  std::string error;
  // The whole text is passed as the final piece, so a document that ends with open elements is an
  // error.
  if (XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_ERROR) {
    // The position has to be read before the parser is freed. Expat counts columns from 0, hence
    // the added 1.
    error = fmt::format("{} at line {}, column {}", XML_ErrorString(XML_GetErrorCode(parser)),
                        XML_GetCurrentLineNumber(parser), XML_GetCurrentColumnNumber(parser) + 1);
  }
  XML_ParserFree(parser);
  if (!error.empty()) return std::unexpected(std::move(error));
  if (!b.have_root) return std::unexpected(std::string("no element found"));
  return std::move(b.root);
}

const Node* find_first(const Node& from, std::string_view name) {
  // A text node keeps its characters in the name field, so without this check the text "URL" would
  // match a search for an element of that name.
  if (!from.is_element()) return nullptr;
  if (from.local_name() == name) return &from;
  for (const auto& child : from.children) {
    if (const Node* hit = find_first(child, name)) return hit;
  }
  return nullptr;
}

std::string escape(std::string_view text, Apostrophe apostrophe) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input never revisits what it wrote: "&lt;" in the input becomes "&amp;lt;".
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        if (apostrophe == Apostrophe::escaped)
          out += "&apos;";
        else
          out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace util::xml
