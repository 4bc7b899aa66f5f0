/*
 * Filters log events, hides registered secrets, and sends each line to stderr, a bounded buffer
 * and an optional hook. event() is the path through it all: it checks the filter, joins message
 * and fields, redacts, escapes control characters, writes the line and passes the same text to
 * capture(). Nothing is logged until init() has installed a filter. Secrets, buffer, hook and
 * stderr each have their own lock, so a hook can log or read the buffer without blocking itself.
 */
#include "log/log.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "util/async/task_failure.h"
#include "util/text.h"

namespace logging {
namespace {

// One above error, so the minimum taken in max_level stays at this value only when no directive
// lets anything through.
constexpr int kOff = 5;
constexpr std::size_t kCapacity = 2000;
constexpr std::string_view kOwnPrefix = "tavrelunequenvale_lib::";

std::optional<int> parse_level(std::string_view word) {
  const auto w = util::ascii_lower(word);
  if (w == "trace") return 0;
  if (w == "debug") return 1;
  if (w == "info") return 2;
  if (w == "warn") return 3;
  if (w == "error") return 4;
  if (w == "off") return kOff;
  return std::nullopt;
}

// ---- redaction list ----
std::shared_mutex g_secrets_mutex;
std::vector<std::string> g_secrets;  // longest first, registration order among equals

// ---- capture ----
std::mutex g_buffer_mutex;
std::deque<LogEntry> g_buffer;
std::uint64_t g_counter = 0;
std::mutex g_hook_mutex;
std::shared_ptr<const std::function<void(const LogEntry&)>> g_hook;
// Per thread, so a hook running on one thread does not keep other threads' entries from it.
thread_local bool t_inside_hook = false;

// ---- pipeline ----
std::atomic<const Filter*> g_filter{nullptr};
std::mutex g_stderr_mutex;

// UTC with six decimals: 1500000 microseconds after the epoch give second 1 and remainder 500000,
// written as 1970-01-01T00:00:01.500000Z.
std::string rfc3339_now(std::chrono::system_clock::time_point now) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros % 1000000);
}

// The lock covers the whole loop, since write() may take only part of the bytes and another
// thread's line could otherwise land in between.
void write_stderr(std::string_view bytes) {
  std::lock_guard lock(g_stderr_mutex);
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // no console (or a broken one) counts as written
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The code point of a character that formats text instead of showing: a C1 control
// (U+009B starts a terminal sequence, U+0085 a line), a bidi control, which could make
// "bob \u{202e}!dekcah" read backwards, or a line or paragraph separator. 0 otherwise.
// `rest` starts at a lead byte of UTF-8; `length` gets the sequence's length.
char32_t formatting_character(std::string_view rest, std::size_t& length) {
  // Bytes past the end read as 0, which fits none of the ranges below, so a sequence cut short
  // returns 0.
  const auto byte = [&](std::size_t i) { return i < rest.size() ? static_cast<unsigned char>(rest[i]) : 0u; };
  const unsigned b0 = byte(0), b1 = byte(1), b2 = byte(2);
  if (b0 == 0xc2 && b1 >= 0x80 && b1 <= 0x9f) {
    length = 2;
    return b1;
  }
  if (b0 == 0xd8 && b1 == 0x9c) {  // U+061C, the Arabic letter mark
    length = 2;
    return 0x61c;
  }
  if (b0 == 0xe2 && (b1 == 0x80 || b1 == 0x81) && b2 >= 0x80 && b2 <= 0xbf) {
    // The two trailing bytes carry six bits each: e2 81 a6 gives 0x2000 + 0x40 + 0x26 = 0x2066,
    // one of the bidi controls tested next.
    const char32_t cp = 0x2000 + ((b1 - 0x80) << 6) + (b2 - 0x80);
    if (cp == 0x200e || cp == 0x200f || (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069)) {
      length = 3;
      return cp;
    }
  }
  return 0;
}

// One event, one line: a control character in what a caller passes on (a request path,
// a peer's text, a child's output) is written as an escape, so nobody outside can start a
// line of their own, or turn the text around, on the console or in the Logs screen.
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else if (const char32_t cp = c >= 0xc2 ? formatting_character(text.substr(i), length) : 0) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
      // The loop's own increment takes the last byte, so a three-byte sequence skips two here.
      i += length - 1;
    } else out += text[i];
  }
  return out;
}

// `text` is redacted and escaped already.
void capture(Level level, std::string_view target, const std::string& text) {
  // Other targets' entries below warn have already gone to stderr, but reach neither the buffer
  // nor the hook.
  if (!target.starts_with("tavrelunequenvale") && level < Level::warn) return;
  // "tavrelunequenvale_lib::tray" is kept as "tray"; the bare "tavrelunequenvale_lib" lacks the
  // colons and stays whole.
  if (target.size() >= kOwnPrefix.size() && target.starts_with(kOwnPrefix)) target.remove_prefix(kOwnPrefix.size());
  LogEntry entry;
  entry.level = std::string(level_word(level));
  entry.target = std::string(target);
  entry.message = text;
  {
    // Numbering and appending share one lock, so the buffer stays in order of seq.
    std::lock_guard lock(g_buffer_mutex);
    entry.seq = ++g_counter;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    entry.time = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    g_buffer.push_back(entry);
    while (g_buffer.size() > kCapacity) g_buffer.pop_front();
  }
  std::shared_ptr<const std::function<void(const LogEntry&)>> hook;
  {
    // Only the pointer is copied under the lock. Calling the hook with the lock held would
    // deadlock as soon as the hook logged something itself.
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  // An entry logged from inside the hook still reaches stderr and the buffer, but is not handed to
  // the hook again, which would recurse without end. Exceptions from the hook are dropped, so they
  // never reach the code that logged.
  if (hook && !t_inside_hook) {
    t_inside_hook = true;
    try {
      (*hook)(entry);
    } catch (...) {
    }
    t_inside_hook = false;
  }
}

}  // namespace

std::string_view level_word(Level level) {
  static constexpr std::string_view words[] = {"trace", "debug", "info", "warn", "error"};
  return words[static_cast<int>(level)];
}

// "warn,web=debug,net" yields level 3 without a target, 1 for "web" and 0 for "net": a lone word
// that is no level counts as a target with everything on. Blank parts are skipped, but an empty
// target or unknown level around "=" rejects the whole text.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  while (true) {
    const auto comma = text.find(',');
    std::string_view d = text.substr(0, comma);
    d = util::trim(d);
    if (!d.empty()) {
      const auto eq = d.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(d)) f.directives_.push_back({std::nullopt, *level});
        else f.directives_.push_back({std::string(d), 0});
      } else {
        const auto target = d.substr(0, eq);
        auto level = parse_level(d.substr(eq + 1));
        if (!level || target.empty()) return std::nullopt;
        f.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return f;
}

Filter Filter::from_environment(const char* value) {
  if (value && util::is_valid_utf8(value))
    if (auto f = parse(value)) return *f;
  // Dereferenced unchecked, so kDefault must stay a text that parse() accepts.
  return *parse(kDefault);
}

// The longest matching target prefix decides, the later one among equals; a directive without a
// target counts only when no prefix matches. With "warn,web=debug", a debug event (1) from
// "web::panel" passes, while one from "net" fails against 3. The match is plain text, so "web"
// also covers "website".
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  const Directive* bare = nullptr;
  for (const auto& d : directives_) {
    if (!d.target) {
      bare = &d;
    } else if (target.starts_with(*d.target) && (!best || d.target->size() >= best->target->size())) {
      best = &d;
    }
  }
  const Directive* decide = best ? best : bare;
  return decide && decide->level != kOff && static_cast<int>(level) >= decide->level;
}

// Lower numbers are more verbose, so the minimum is the most detailed level that some target may
// log at.
std::optional<Level> Filter::max_level() const {
  int most = kOff;
  for (const auto& d : directives_) most = std::min(most, d.level);
  if (most == kOff) return std::nullopt;
  return static_cast<Level>(most);
}

namespace {
void report_task_failure(std::string_view task, std::string_view error) {
  event(Level::error, "tavrelunequenvale_lib::async", "task ended by an exception", {{"task", task}, {"error", error}});
}
}  // namespace

bool init(Filter filter) {
  const Filter* expected = nullptr;
  auto* fresh = new Filter(std::move(filter));
  // Only the first filter is installed; a later call deletes its own and returns false. The
  // installed one is never freed, because enabled() reads it without a lock.
  if (!g_filter.compare_exchange_strong(expected, fresh)) {
    delete fresh;
    return false;
  }
  util::async::set_failure_report(&report_task_failure);
  return true;
}

bool enabled(Level level, std::string_view target) {
  const Filter* f = g_filter.load(std::memory_order_acquire);
  return f && f->enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (!enabled(level, target)) return;
  std::string text(message);
  for (const auto& field : fields) {
    text += ' ';
    text += field.name;
    text += '=';
    text += field.value;
  }
  // Redacted before escaping, so a secret holding a control character is still found.
  const auto shown = escape_controls(redact(text));
  static constexpr std::string_view upper[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  const auto line = fmt::format("{} {:>5} {}: {}\n", rfc3339_now(std::chrono::system_clock::now()),
                                upper[static_cast<int>(level)], target, shown);
  write_stderr(util::decode_utf8_lossy(line));
  capture(level, target, shown);
}

std::string to_json(const LogEntry& e) {
  nlohmann::ordered_json j;
  j["seq"] = e.seq;
  j["time"] = e.time;
  j["level"] = e.level;
  j["target"] = e.target;
  j["message"] = e.message;
  // Invalid UTF-8 is replaced; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<LogEntry> get_logs() {
  std::lock_guard lock(g_buffer_mutex);
  return {g_buffer.begin(), g_buffer.end()};
}

// The counter runs on, so sequence numbers are not reused after clearing.
void clear_logs() {
  std::lock_guard lock(g_buffer_mutex);
  g_buffer.clear();
}

void set_emitter(std::function<void(const LogEntry&)> hook) {
  std::lock_guard lock(g_hook_mutex);
  // The first hook stays for good; later calls have no effect.
  if (!g_hook) g_hook = std::make_shared<const std::function<void(const LogEntry&)>>(std::move(hook));
}

void register_secret(std::string_view secret) {
  const auto trimmed = util::trim(secret);
  // Very short secrets would blot out ordinary text, and an empty one would match at every
  // position and keep redact() looping forever.
  if (trimmed.size() < 4) return;
  std::unique_lock lock(g_secrets_mutex);
  for (const auto& s : g_secrets)
    if (s == trimmed) return;
  // Longer secrets go first: with "abcd" and "abcdef" registered, "abcdef" is replaced whole
  // instead of leaving "ef" behind the mark.
  auto at = g_secrets.begin();
  while (at != g_secrets.end() && at->size() >= trimmed.size()) ++at;
  g_secrets.insert(at, std::string(trimmed));
}

std::string redact(std::string_view text) {
  std::string out(text);
  std::shared_lock lock(g_secrets_mutex);
  for (const auto& secret : g_secrets) {
    std::size_t pos = 0;
    while ((pos = out.find(secret, pos)) != std::string::npos) {
      out.replace(pos, secret.size(), "<redacted>");
      // Steps over the ten characters of the mark; otherwise a secret such as "redacted" would be
      // found inside it again and again.
      pos += 10;
    }
  }
  return out;
}

}  // namespace logging
