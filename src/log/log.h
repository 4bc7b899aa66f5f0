// Structured logging: a level filter from the environment, one redacted line per event on
// standard error, and the in-memory capture that the Logs screen reads. Control characters
// in messages and field values (C0, DEL) appear as \n, \r, \t or \xNN in both.
//
//   logging::info("tavrelunequenvale_lib::orchestrator", "shutting down", {{"port", port}});
#pragma once
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace logging {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

std::string_view level_word(Level level);  // "trace" ... "error"

// One named field of an event; values are turned into their text when the event is made.
struct Field {
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, const std::filesystem::path& v) : name(n), value(v.string()) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <class T>
    requires(std::integral<T> || std::floating_point<T>) && (!std::same_as<T, bool>)
  Field(std::string_view n, T v) : name(n), value(fmt::format("{}", v)) {}
  std::string name;
  std::string value;
};

using Fields = std::initializer_list<Field>;

// The level filter: comma-separated directives, each a bare level (trace, debug, info,
// warn, error, off), a target, or target=level. The longest matching target decides; a
// bare level decides only when no target matches; nothing matching means disabled.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view directives);
  // The filter for the log-filter variable's value (null when unset): the default
  // directives when it is unset, not UTF-8 or does not parse.
  static Filter from_environment(const char* value);
  static constexpr std::string_view kDefault = "info,tavrelunequenvale_lib=debug";

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level that can pass for some target, or nothing when all is off.
  std::optional<Level> max_level() const;

 private:
  struct Directive {
    std::optional<std::string> target;  // absent: a bare level
    int level;                          // Level value, or 5 for off
  };
  std::vector<Directive> directives_;
};

// The environment variable that holds the filter directives.
inline constexpr const char* kFilterVariable = "TAVRELUNEQUENVALE_LOG";

// Installs the process-wide pipeline (filter, console, capture). A second call keeps the
// first pipeline and returns false.
bool init(Filter filter);

bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view t, std::string_view m, Fields f = {}) { event(Level::trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, Fields f = {}) { event(Level::debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, Fields f = {}) { event(Level::info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, Fields f = {}) { event(Level::warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, Fields f = {}) { event(Level::error, t, m, f); }

// ---- the in-memory log -------------------------------------------------------------

struct LogEntry {
  std::uint64_t seq = 0;  // from 1, never reset
  std::int64_t time = 0;  // milliseconds since the Unix epoch
  std::string level;
  std::string target;     // without the leading "tavrelunequenvale_lib::"
  std::string message;    // message and fields, redacted
  bool operator==(const LogEntry&) const = default;
};

// {"seq":..,"time":..,"level":..,"target":..,"message":..}
std::string to_json(const LogEntry& entry);

std::vector<LogEntry> get_logs();  // oldest first
void clear_logs();                 // the numbering goes on

// The hook that forwards each new entry (set once by the set-up step). An entry raised
// while the hook runs on the same thread is stored but not forwarded.
void set_emitter(std::function<void(const LogEntry&)> hook);

// ---- redaction ---------------------------------------------------------------------

// Registers a secret for redaction: trimmed, at least 4 bytes, never removed.
void register_secret(std::string_view secret);
// Every registered secret replaced by "<redacted>", longest secret first.
std::string redact(std::string_view text);

}  // namespace logging
