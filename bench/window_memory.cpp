// Memory of the program with its window open and idle, beside a bare WebKitGTK window with
// the same WebKit settings, measured in the same run: the summed PSS (smaps_rollup) of the
// process and every process below it (WebKitWebProcess, WebKitNetworkProcess). Then the
// program without a page: started with --minimized (after 10 s) and 60 s after its window
// was closed; and how long a reopen takes from the show request (a second launch) to the
// Dashboard drawn with its first status, beside the first open of a fresh start.
//
//   bench_window_memory [PROGRAM]   (PROGRAM defaults to tavrelunequenvale beside this file)
//
// It runs itself inside a private session bus (dbus-run-session) with a stand-in tray on
// it, and starts its own Xvfb, so both windows meet the same desktop and closing the
// program's window hides it, as on a desktop with a tray. The bare window is
// bench_bare_window, beside this file; this process maps no WebKit library itself, or pages
// the program hands back would stay resident for its sake. Rounds alternate between the
// two, so a change in what else runs on the machine (PSS counts shared pages by how many
// processes map them) hits both alike.
#include <spawn.h>

#include <cmath>

#include <fmt/format.h>

#include "../tests/e2e/window/xdisplay.h"
#include "../tests/support/tray_host.h"
#include "proc.h"

extern char** environ;

using namespace std::chrono;

namespace {

constexpr int kRounds = 3;
constexpr auto kSettle = 5s;     // after the page is up, before the first reading
constexpr auto kStableFor = 1s;  // two readings this far apart within 1% count as idle

struct Reading {
  long total_kib = 0;
  std::vector<std::pair<std::string, long>> parts;  // process name, PSS KiB
  std::vector<bench::MappingUse> root_mappings;      // the first process's, by mapped file
};

Reading read_tree(pid_t root) {
  Reading r;
  for (pid_t pid : bench::process_tree(root)) {
    const long pss = bench::pss_kib(pid);
    if (pss < 0) continue;  // gone between the listing and the reading
    r.total_kib += pss;
    r.parts.emplace_back(bench::process_name(pid), pss);
  }
  r.root_mappings = bench::memory_by_mapping(root);
  return r;
}

bool has_web_process(pid_t root) {
  for (pid_t pid : bench::process_tree(root))
    if (bench::process_name(pid).starts_with("WebKitWebProces")) return true;
  return false;
}

// Waits for the page, lets it settle, then reads until two readings agree within 1%.
std::optional<Reading> idle_reading(bench::Child& child, bool wait_loaded, std::string& failure) {
  if (wait_loaded && !child.line_with("loaded", 60s)) {
    failure = "the bare window did not load its page within 60 s";
    return std::nullopt;
  }
  for (const auto deadline = bench::Clock::now() + 60s; !has_web_process(child.pid());) {
    if (bench::Clock::now() > deadline) {
      failure = "no WebKitWebProcess below the window's process within 60 s";
      return std::nullopt;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(kSettle);
  Reading last = read_tree(child.pid());
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(kStableFor);
    Reading now = read_tree(child.pid());
    const bool stable = std::abs(now.total_kib - last.total_kib) * 100 <= last.total_kib;
    last = std::move(now);
    if (stable) return last;
  }
  failure = "PSS did not settle within 30 s";
  return std::nullopt;
}

std::string log_text(const bench::fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<Reading> measure(const std::vector<std::string>& argv, bool bare, const std::string& display,
                               std::string& failure) {
  const bench::ScratchHome home("tq-bench-window");
  const auto& root = home.root;
  auto env = home.env();
  env.insert_or_assign("DISPLAY", std::optional<std::string>(display));
  env["WAYLAND_DISPLAY"] = std::nullopt;
  env["TAVRELUNEQUENVALE_DUCKDNS_TOKEN"] = std::nullopt;
  const auto log = root / "stderr.log";
  bench::Child child(argv, env, log);
  auto reading = idle_reading(child, bare, failure);
  if (!reading) failure.append("\n").append(log_text(log));
  child.stop();
  return reading;
}

double mib(long kib) { return static_cast<double>(kib) / 1024; }

// ---- the program without a page, and reopening it ----------------------------------

constexpr const char* kTitle = "TavreluneQuenvale";
constexpr double kPagelessTargetMib = 60;
constexpr double kReopenTargetS = 1.0;
constexpr int kOpenRounds = 5;

bool log_has(const bench::fs::path& log, const std::string& needle, std::chrono::milliseconds limit) {
  for (const auto deadline = bench::Clock::now() + limit; bench::Clock::now() < deadline;
       std::this_thread::sleep_for(20ms))
    if (log_text(log).find(needle) != std::string::npos) return true;
  return false;
}

// Seconds from `since` until the window of `pid` shows the Dashboard with its status.
std::optional<double> until_dashboard(Display* d, pid_t pid, bench::Clock::time_point since) {
  for (const auto deadline = since + 60s; bench::Clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
    auto w = testsupport::find_window(d, pid, kTitle);
    if (w && w->viewable && testsupport::dashboard_card_share(d, *w) > 0.10)
      return duration<double>(bench::Clock::now() - since).count();
  }
  return std::nullopt;
}

using Env = std::map<std::string, std::optional<std::string>>;

// A second launch with the first copy's environment: it asks the first to show its window.
// The moment it was started.
bench::Clock::time_point ask_to_show(const std::string& program, const Env& env, const bench::fs::path& root) {
  bench::Child second({program}, env, root / "second.log");
  const auto asked = second.started();
  second.line_with("\n", 10s);  // until it has handed over and ended (its output closes)
  second.stop(10s);
  return asked;
}

Env program_env(const bench::ScratchHome& home, const std::string& display) {
  auto env = home.env();
  env.insert_or_assign("DISPLAY", std::optional<std::string>(display));
  env["WAYLAND_DISPLAY"] = std::nullopt;
  env["TAVRELUNEQUENVALE_DUCKDNS_TOKEN"] = std::nullopt;
  return env;
}

// (b): started hidden, read 10 s after the start.
std::optional<Reading> minimized_reading(const std::string& program, const std::string& display, std::string& failure) {
  const bench::ScratchHome home("tq-bench-minimized");
  const auto log = home.root / "stderr.log";
  bench::Child child({program, "--minimized"}, program_env(home, display), log);
  if (!log_has(log, "tavrelunequenvale_lib: started", 60s)) {
    failure = "the program did not start within 60 s\n" + log_text(log);
    return std::nullopt;
  }
  std::this_thread::sleep_until(child.started() + 10s);
  Reading r = read_tree(child.pid());
  if (has_web_process(child.pid())) failure = "a web process runs for a window nobody opened";
  child.stop();
  return failure.empty() ? std::optional<Reading>(std::move(r)) : std::nullopt;
}

bool wait_no_web_process(pid_t pid, std::chrono::seconds limit) {
  for (const auto deadline = bench::Clock::now() + limit; bench::Clock::now() < deadline;
       std::this_thread::sleep_for(100ms))
    if (!has_web_process(pid)) return true;
  return false;
}

// (c) and the reopens: the window opened, closed, read 60 s later, then shown again by a
// second launch `kOpenRounds` times (closed and left until its page is gone in between).
std::optional<Reading> closed_reading(const std::string& program, const std::string& display, Display* x,
                                      std::vector<double>& reopen_s, std::string& failure) {
  const bench::ScratchHome home("tq-bench-closed");
  const auto log = home.root / "stderr.log";
  const Env env = program_env(home, display);
  bench::Child child({program}, env, log);
  if (!idle_reading(child, false, failure)) return std::nullopt;
  auto close_window = [&] {
    if (auto w = testsupport::find_window(x, child.pid(), kTitle)) testsupport::request_close(x, w->id);
  };
  close_window();
  std::this_thread::sleep_for(60s);
  Reading closed = read_tree(child.pid());
  if (has_web_process(child.pid())) {
    failure = "the web process still runs 60 s after the window was closed";
    return std::nullopt;
  }
  for (int round = 0; round < kOpenRounds; ++round) {
    if (round > 0) {
      std::this_thread::sleep_for(1s);  // the page settles before the user closes it again
      close_window();
      if (!wait_no_web_process(child.pid(), 90s)) {
        failure = "the page was not released within 90 s of closing";
        return std::nullopt;
      }
    }
    const auto asked = ask_to_show(program, env, home.root);
    auto took = until_dashboard(x, child.pid(), asked);
    if (!took) {
      failure = "the reopened window showed no Dashboard within 60 s\n" + log_text(log);
      return std::nullopt;
    }
    reopen_s.push_back(*took);
  }
  child.stop();
  return closed;
}

// The baseline: the first open of a fresh start (hidden, then shown by a second launch).
std::optional<double> fresh_first_open(const std::string& program, const std::string& display, Display* x,
                                       std::string& failure) {
  const bench::ScratchHome home("tq-bench-first-open");
  const auto log = home.root / "stderr.log";
  const Env env = program_env(home, display);
  bench::Child child({program, "--minimized"}, env, log);
  if (!log_has(log, "tavrelunequenvale_lib: started", 60s)) {
    failure = "the program did not start within 60 s\n" + log_text(log);
    return std::nullopt;
  }
  std::this_thread::sleep_for(1s);  // past the start's own work, as a user would be
  auto took = until_dashboard(x, child.pid(), ask_to_show(program, env, home.root));
  if (!took) failure = "the first open showed no Dashboard within 60 s\n" + log_text(log);
  child.stop();
  return took;
}

void print_parts(const char* who, const Reading& r) {
  std::printf("  %s:", who);
  for (const auto& p : r.parts) std::printf(" %s %.1f", p.first.c_str(), mib(p.second));
  std::printf(" (MiB)\n");
}

// Where the program's own process holds its memory: PSS, RSS and the anonymous (private,
// written) part per mapped file. PSS of a library shrinks with every other process on the
// machine that maps it; RSS does not.
void print_mappings(const Reading& r, std::size_t count = 12) {
  long pss = 0, rss = 0, anon = 0;
  for (const auto& m : r.root_mappings) {
    pss += m.pss_kib;
    rss += m.rss_kib;
    anon += m.anon_kib;
  }
  std::printf("    all mappings: PSS %.1f RSS %.1f anonymous %.1f (MiB); largest:\n", mib(pss), mib(rss), mib(anon));
  for (std::size_t i = 0; i < count && i < r.root_mappings.size(); ++i) {
    const auto& m = r.root_mappings[i];
    std::printf("    %7.1f %7.1f %7.1f  %s\n", mib(m.pss_kib), mib(m.rss_kib), mib(m.anon_kib), m.name.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // A session bus of our own, so the tray, WebKit and the keyring lookup find one and no
  // other desktop's services take part. The services it starts (a keyring, the
  // accessibility bus) get a private home, so the user's own keyring is never opened.
  if (!std::getenv("TQ_BENCH_SESSION")) {
    const auto home = bench::scratch_folder("tq-bench-session");
    ::setenv("TQ_BENCH_SESSION", home.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) ::unsetenv(v);
    std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
    const std::string self = bench::self_path().string();
    args.push_back(const_cast<char*>(self.c_str()));
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    pid_t pid = -1;
    int status = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (spawned == 0) ::waitpid(pid, &status, 0);
    std::error_code ec;
    bench::fs::remove_all(home, ec);
    if (spawned != 0) {
      std::fprintf(stderr, "cannot run dbus-run-session: %s\n", std::strerror(spawned));
      return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }

  const std::string program = argc > 1 ? argv[1] : (bench::self_path().parent_path() / "tavrelunequenvale").string();
  if (!bench::fs::exists(program)) {
    std::fprintf(stderr, "no program at %s (pass its path as the first argument)\n", program.c_str());
    return 1;
  }
  bench::watchdog(1200s);

  // Without a tray closing only minimizes, and the page would never be released.
  auto tray = testsupport::TrayHost::start();
  if (!tray) {
    std::fprintf(stderr, "cannot own the tray's name on the private session bus\n");
    return 1;
  }

  // Xvfb names the display it took on its standard output.
  const auto xlog = bench::scratch_folder("tq-bench-xvfb");
  bench::Child xvfb({"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, {}, xlog / "log");
  auto number = xvfb.line_with("", 30s);
  if (!number || number->empty()) {
    std::fprintf(stderr, "Xvfb did not start:\n%s\n", log_text(xlog / "log").c_str());
    return 1;
  }
  const std::string display = ":" + *number;

  std::vector<double> ours, bare;
  Reading last_ours, last_bare;
  for (int round = 0; round < kRounds; ++round) {
    std::string failure;
    auto a = measure({program}, false, display, failure);
    if (!a) {
      std::fprintf(stderr, "program: %s\n", failure.c_str());
      return 1;
    }
    auto b = measure({(bench::self_path().parent_path() / "bench_bare_window").string()}, true, display, failure);
    if (!b) {
      std::fprintf(stderr, "bare window: %s\n", failure.c_str());
      return 1;
    }
    std::printf("round %d: program %.1f MiB, bare window %.1f MiB\n", round + 1, mib(a->total_kib), mib(b->total_kib));
    ours.push_back(mib(a->total_kib));
    bare.push_back(mib(b->total_kib));
    last_ours = std::move(*a);
    last_bare = std::move(*b);
  }

  Display* x = testsupport::open_display(display);
  if (!x) {
    std::fprintf(stderr, "cannot open display %s\n", display.c_str());
    return 1;
  }
  std::string failure;
  auto minimized = minimized_reading(program, display, failure);
  if (!minimized) {
    std::fprintf(stderr, "--minimized: %s\n", failure.c_str());
    return 1;
  }
  std::vector<double> reopen_s;
  auto closed = closed_reading(program, display, x, reopen_s, failure);
  if (!closed) {
    std::fprintf(stderr, "closed window: %s\n", failure.c_str());
    return 1;
  }
  std::vector<double> first_open_s;
  for (int round = 0; round < kOpenRounds; ++round) {
    auto took = fresh_first_open(program, display, x, failure);
    if (!took) {
      std::fprintf(stderr, "first open: %s\n", failure.c_str());
      return 1;
    }
    first_open_s.push_back(*took);
  }
  XCloseDisplay(x);
  xvfb.stop();
  std::error_code ec;
  bench::fs::remove_all(xlog, ec);

  std::printf("summed PSS, window open and idle, median of %d rounds (last round by process below)\n", kRounds);
  print_parts("program", last_ours);
  print_parts("bare window", last_bare);
  const double ratio = bench::median(ours) / bench::median(bare);
  std::printf("program %.1f MiB, bare WebKitGTK window %.1f MiB, ratio %.3f\n", bench::median(ours),
              bench::median(bare), ratio);
  std::printf("target: within 1.1x of the bare window: %.3fx %s\n", ratio, ratio <= 1.1 ? "PASS" : "MISS");

  const double b = mib(minimized->total_kib), c = mib(closed->total_kib);
  std::printf("summed PSS without a page, beside %.1f MiB with the window open:\n", bench::median(ours));
  print_parts("(b) --minimized, after 10 s", *minimized);
  print_mappings(*minimized);
  print_parts("(c) 60 s after closing", *closed);
  print_mappings(*closed);
  std::printf("target: (b) <= %.0f MiB: %.1f MiB %s\n", kPagelessTargetMib, b,
              b <= kPagelessTargetMib ? "PASS" : "MISS");
  std::printf("target: (c) <= %.0f MiB: %.1f MiB %s\n", kPagelessTargetMib, c,
              c <= kPagelessTargetMib ? "PASS" : "MISS");

  auto list = [](const std::vector<double>& v) {
    std::string out;
    for (double s : v) out += fmt::format("{}{:.3f}", out.empty() ? "" : " ", s);
    return out;
  };
  const double reopen = bench::median(reopen_s), first = bench::median(first_open_s);
  std::printf("show request to first status drawn, median of %d: reopen after (c) %.3f s [%s], first open of a fresh "
              "start %.3f s [%s]\n",
              kOpenRounds, reopen, list(reopen_s).c_str(), first, list(first_open_s).c_str());
  std::printf("target: reopen <= %.1f s: %.3f s %s\n", kReopenTargetS, reopen,
              reopen <= kReopenTargetS ? "PASS" : "MISS");
  return 0;
}
