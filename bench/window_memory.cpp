// Memory of the program with its window open and idle, beside a bare WebKitGTK window with
// the same WebKit settings, measured in the same run: the summed PSS (smaps_rollup) of the
// process and every process below it (WebKitWebProcess, WebKitNetworkProcess).
//
//   bench_window_memory [PROGRAM]   (PROGRAM defaults to tavrelunequenvale beside this file)
//
// It runs itself inside a private session bus (dbus-run-session) and starts its own Xvfb,
// so both windows meet the same desktop. The bare window is this binary again in
// --bare-window mode. Rounds alternate between the two, so a change in what else runs on
// the machine (PSS counts shared pages by how many processes map them) hits both alike.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <spawn.h>

#include <cmath>

#include "proc.h"

extern char** environ;

using namespace std::chrono;

namespace {

constexpr int kRounds = 3;
constexpr auto kSettle = 5s;     // after the page is up, before the first reading
constexpr auto kStableFor = 1s;  // two readings this far apart within 1% count as idle

// The program's window at creation: its size, its background, and the WebKit settings of
// the shell (a web context of its own, no hardware acceleration, no developer extras).
int bare_window() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  WebKitWebContext* context = webkit_web_context_new();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                            "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  const GdkRGBA bg{14 / 255.0, 17 / 255.0, 22 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &bg);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) {
                       std::printf("loaded\n");
                       std::fflush(stdout);
                     }
                   }),
                   nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1080, 740);
  GdkGeometry hints{};
  hints.min_width = 820;
  hints.min_height = 560;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, "<!doctype html><html><body style=\"background:#0e1116\"></body></html>", "about:blank");
  gtk_main();
  return 0;
}

struct Reading {
  long total_kib = 0;
  std::vector<std::pair<std::string, long>> parts;  // process name, PSS KiB
};

Reading read_tree(pid_t root) {
  Reading r;
  for (pid_t pid : bench::process_tree(root)) {
    const long pss = bench::pss_kib(pid);
    if (pss < 0) continue;  // gone between the listing and the reading
    r.total_kib += pss;
    r.parts.emplace_back(bench::process_name(pid), pss);
  }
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

void print_parts(const char* who, const Reading& r) {
  std::printf("  %s:", who);
  for (const auto& p : r.parts) std::printf(" %s %.1f", p.first.c_str(), mib(p.second));
  std::printf(" (MiB)\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 1 && std::string_view(argv[1]) == "--bare-window") return bare_window();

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
  bench::watchdog(600s);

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
    auto b = measure({bench::self_path().string(), "--bare-window"}, true, display, failure);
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
  xvfb.stop();
  std::error_code ec;
  bench::fs::remove_all(xlog, ec);

  std::printf("summed PSS, window open and idle, median of %d rounds (last round by process below)\n", kRounds);
  print_parts("program", last_ours);
  print_parts("bare window", last_bare);
  const double ratio = bench::median(ours) / bench::median(bare);
  std::printf("program %.1f MiB, bare WebKitGTK window %.1f MiB, ratio %.3f\n", bench::median(ours), bench::median(bare),
              ratio);
  std::printf("target: within 1.1x of the bare window: %.3fx %s\n", ratio, ratio <= 1.1 ? "PASS" : "MISS");
  return 0;
}
