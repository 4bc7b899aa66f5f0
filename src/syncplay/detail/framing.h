// Incoming line framing, shared by the connection reader and the fuzz target.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "syncplay/room.h"

namespace syncplay::detail {

inline constexpr std::size_t kMaxLine = 65'536;

// Collects one line, LF included, from chunks of input.
class LineAssembler {
 public:
  explicit LineAssembler(std::size_t max = kMaxLine) : max_(max) {}
  // Takes bytes up to and including the first LF; returns how many were taken. Stops
  // taking once the line is longer than allowed.
  std::size_t take(std::string_view data, bool& complete);
  bool too_long() const { return line_.size() > max_; }
  bool empty() const { return line_.empty(); }
  const std::string& text() const { return line_; }
  // Keeps the buffer for the next line unless a long one grew it: thousands of idle
  // connections must not each hold 64 KiB.
  void clear() {
    if (line_.capacity() > kKeptCapacity)
      std::string().swap(line_);
    else
      line_.clear();
  }

 private:
  static constexpr std::size_t kKeptCapacity = 4'096;
  std::size_t max_;
  std::string line_;  // reused for every line
};

struct Framed {
  enum class Kind { skip, message, not_object };
  Kind kind = Kind::skip;
  room::Json message;
};

// One raw line (LF included or not): blank lines are skipped, anything but one JSON
// object is refused. Nesting deeper than 128 levels counts as not an object.
Framed parse_line(std::string_view raw);

// A line from a client that has not logged in, framed as parse_line frames it. Only its
// members "TLS" and "Hello" decide what happens to it, so only an object with a Hello and
// no TLS request is built whole; any other object stands as just those of the two members
// it has (with null values), found by a scan that builds nothing. Lines sent before a login
// cost the server no more than reading them.
Framed parse_greeting(std::string_view raw);

}  // namespace syncplay::detail
