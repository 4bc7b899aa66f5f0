#include "lib/run.h"

#include <pthread.h>
#include <spawn.h>
#include <unistd.h>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "lib/program.h"
#include "lib/runtime.h"
#include "lib/second_launch.h"
#include "log/log.h"
#include "orchestrator/app.h"
#include "orchestrator/status_loop.h"
#include "orchestrator/updates.h"
#include "paths/paths.h"
#include "platform/autostart/autostart.h"
#include "platform/descriptors/descriptors.h"
#include "platform/process/process.h"
#include "platform/single_instance/single_instance.h"
#include "shell/headless.h"
#include "shell/open.h"
#include "tray/menu.h"
#include "util/async/blocking.h"
#include "util/async/notify.h"
#include "util/async/task.h"
#include "util/product.h"
#include "web/web.h"

namespace lib {
namespace {

// The file is read on the blocking pool; the shell is touched back on the runtime, which
// stops before the shell goes away.
boost::asio::awaitable<void> mark_autostart_item(shell::Shell& shell) {
  auto on = co_await util::async::run_blocking([] { return shell::read_autostart_item(); });
  if (on && shell.has_tray()) shell.set_autostart_checked(*on);
}

constexpr const char* kTarget = "tavrelunequenvale_lib";

int fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 101;
}

// The program file, read once at start: a restart runs the same file again.
std::string own_executable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Without a display a second launch stands for "show the window": Browser access is turned
// on when it is off (and saved, as the Dashboard's switch does), then a fresh sign-in link
// goes to the new launch's terminal as well as to ours. Runs on the single-instance
// thread, which may wait for the runtime.
std::string hand_out_sign_in_link(const std::shared_ptr<commands::Context>& context, web::PanelServer& panel,
                                  shell::HeadlessShell& shell) {
  namespace asio = boost::asio;
  constexpr auto kWait = std::chrono::seconds(4);
  constexpr const char* kTrayTarget = "tavrelunequenvale_lib::tray";
  auto app = context->app;
  if (!app->settings().browser.enabled) {
    auto next = app->settings();
    next.browser.enabled = true;
    auto saved = asio::co_spawn(
        asio::make_strand(app->executor()), [app, next] { return app->update_settings(next); }, asio::use_future);
    if (saved.wait_for(kWait) != std::future_status::ready) return {};
    if (auto r = saved.get(); !r) {
      logging::warn(kTrayTarget, "could not turn browser access on", {{"error", r.error()}});
      return {};
    }
    if (context->set_browser_enabled) context->set_browser_enabled(true);
  }
  auto settled = asio::co_spawn(asio::make_strand(app->executor()), panel.settled(), asio::use_future);
  if (settled.wait_for(kWait) != std::future_status::ready) return {};
  std::expected<void, std::string> launched;
  std::string printed = shell.capture_opened([&] { launched = panel.launch_browser_panel(*context); });
  if (!launched)
    logging::warn(kTrayTarget, "could not open the control panel in a browser", {{"error", launched.error()}});
  return printed;
}

void start_again(const std::string& exe, int argc, char** argv) {
  std::vector<char*> args;
  args.push_back(const_cast<char*>(exe.c_str()));
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  std::vector<std::string> env_text = platform::process::current_environment();
  std::vector<char*> env;
  for (auto& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);
  // The new copy gets the three standard streams and nothing else of this run: a listener
  // it held would keep the panel's port from it.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid;
  if (exe.empty() || ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, args.data(), env.data()) != 0)
    logging::error(kTarget, "could not restart the program");
  ::posix_spawn_file_actions_destroy(&actions);
}

// Quit signals stay pending until the orderly path listens for them, so one sent during
// start-up is not fatal. Every thread started from here on inherits the block.
sigset_t block_quit_signals() {
  sigset_t quit_signals;
  ::sigemptyset(&quit_signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaddset(&quit_signals, s);
  ::pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);
  return quit_signals;
}

// From its construction on, quit signals take the orderly path.
class QuitSignals {
 public:
  QuitSignals(boost::asio::io_context& io, Program& program, const sigset_t& blocked)
      : signals_(io, SIGTERM, SIGINT, SIGHUP), program_(program) {
    wait();
    ::pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
  }
  void cancel() { signals_.cancel(); }

 private:
  void wait() {
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      program_.request_quit();
      wait();
    });
  }
  boost::asio::signal_set signals_;
  Program& program_;
};

// The answer to a second launch, on the single-instance thread. Without a display the answer
// is what the second launch prints: `show_headless` is set once, before `ready`. With a
// window, a launch during set-up is kept until it is done.
struct LaunchAnswer {
  SecondLaunches launches;
  std::function<std::string()> show_headless;
  std::atomic<bool> ready{false};

  std::string operator()() {
    if (ready.load(std::memory_order_acquire) && show_headless) return show_headless();
    launches.arrived();
    return {};
  }
};

// The shell's hooks lead to the program's exit rule, the commands and the tray menu.
std::unique_ptr<shell::Shell> open_program_shell(const std::shared_ptr<commands::Context>& context,
                                                 tray::MenuHooks& menu, Program*& program_ptr) {
  return shell::open_shell({[&program_ptr](int code) { return program_ptr->allow_exit(code); },
                            [context](std::string name, std::string payload, commands::WindowAnswer answer) {
                              return commands::invoke_handler(context, std::move(name), std::move(payload),
                                                              std::move(answer));
                            },
                            [&menu](std::string_view id) { tray::on_menu_event(menu, id); }});
}

// The context's hooks the shell, the tray and the commands call.
void hook_up_context(commands::Context& context, const std::shared_ptr<orchestrator::App>& app, shell::Shell& shell,
                     Program& program) {
  context.app = app;
  context.shell = &shell;
  context.request_quit = [&program] { program.request_quit(); };
  context.pick_folder = [&shell] { return shell::pick_folder(shell); };
  context.start_update_task = [app] { orchestrator::start_check_then_install(app); };
}

// The browser control panel as the settings have it and, headless, the one sign-in link the
// tray's "Open in Browser" would hand out.
void start_browser_panel(Runtime& runtime, const std::shared_ptr<commands::Context>& context,
                         const std::shared_ptr<orchestrator::App>& app, shell::Shell& shell,
                         const std::shared_ptr<web::PanelServer>& panel) {
  panel->set_enabled(context, app->settings().browser.enabled);
  if (!shell.has_tray()) {
    // Headless: hand the user one sign-in link, as the tray's "Open in Browser" would.
    util::async::spawn(runtime.executor(), "sign-in link", [context, panel]() -> boost::asio::awaitable<void> {
      co_await panel->settled();
      if (auto r = panel->launch_browser_panel(*context); !r)
        logging::warn("tavrelunequenvale_lib::tray", "could not open the control panel in a browser",
                      {{"error", r.error()}});
    });
  }
}

// The services and self-update: an installed update ends the run through the restart path.
void start_services(Runtime& runtime, const std::shared_ptr<orchestrator::App>& app, Program& program) {
  app->start();
  app->updates()->set_restart_path([&program] {
    program.set_restart();
    program.request_quit();
  });
  if (app->updates()->status().supported)
    util::async::spawn(runtime.executor(), "update loop", [app] { return orchestrator::background_loop(app); });
  logging::info(kTarget, "started", {{"version", util::kVersion}});
}

// The set-up step: the App, the log's way to the faces, the tray, the status loop, the
// panel and the services. An error is the text the process ends with.
std::expected<void, std::string> set_up(Runtime& runtime, Program& program, shell::Shell& shell,
                                        const std::shared_ptr<commands::Context>& context, LaunchAnswer& answer,
                                        const updates::BuildOptions& build, const std::string& exe) {
  auto changes = std::make_shared<util::async::Notify>();
  auto on_change = [changes] { changes->notify_one(); };
  auto folders = paths::AppPaths::resolve();
  if (!folders) return std::unexpected(folders.error());
  auto app = orchestrator::App::load(runtime.executor(), std::move(*folders), on_change);
  app->updates()->configure(build, exe);
  program.set_app(app);
  const auto& panel = program.panel();
  std::weak_ptr<web::PanelServer> weak_panel = panel;  // the emitter outlives the run
  logging::set_emitter([&shell, weak_panel](const logging::LogEntry& entry) {
    shell.emit("log", logging::to_json(entry));
    if (auto p = weak_panel.lock()) p->push_log(entry);
  });
  hook_up_context(*context, app, shell, program);
  web::attach(panel, context);
  if (auto tray = shell.install_tray(app->settings().browser.enabled); !tray)
    return std::unexpected("Failed to setup app: " + tray.error());
  auto* headless = dynamic_cast<shell::HeadlessShell*>(&shell);
  util::async::spawn(runtime.executor(), "start-with-system mark", [&shell] { return mark_autostart_item(shell); });
  util::async::spawn(runtime.executor(), "tray refresh", [&shell, app, changes, browsers = context->push_status]() {
    return orchestrator::status_loop(shell::status_sinks(&shell, browsers), app, changes);
  });
  start_browser_panel(runtime, context, app, shell, panel);
  // Every hook of the context is in place: later launches may be answered.
  if (headless)
    answer.show_headless = [context, weak_panel, headless]() -> std::string {
      auto p = weak_panel.lock();  // a launch may arrive while the run ends
      return p ? hand_out_sign_in_link(context, *p, *headless) : std::string();
    };
  answer.ready.store(true, std::memory_order_release);
  start_services(runtime, app, program);
  return {};
}

}  // namespace

bool launched_hidden(int argc, char** argv) {
  for (int i = 0; i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], "--minimized") == 0) return true;
  return false;
}

int run(int argc, char** argv, const updates::BuildOptions& build) {
  try {
    shell::prepare_desktop_environment();
    logging::init(logging::Filter::from_environment(std::getenv(logging::kFilterVariable)));
    platform::descriptors::raise_limit();
    OPENSSL_init_ssl(0, nullptr);
    const bool hidden = launched_hidden(argc, argv);
    const std::string exe = own_executable();
    const sigset_t quit_signals = block_quit_signals();

    Runtime runtime;
    Program* program_ptr = nullptr;

    // Single instance first: a second launch brings the running copy's window forward.
    LaunchAnswer answer;
    auto instance = platform::single_instance::acquire(
        platform::single_instance::default_folder(), std::vector<std::string>(argv + 1, argv + argc),
        std::filesystem::current_path().string(), [&answer](auto, auto) -> std::string { return answer(); });
    if (!instance) return fatal(instance.error());
    if (auto* handed = std::get_if<platform::single_instance::HandedOver>(&*instance)) {
      std::fwrite(handed->output.data(), 1, handed->output.size(), stdout);
      std::fflush(stdout);
      return 0;
    }

    auto context = std::make_shared<commands::Context>();
    tray::MenuHooks menu{context, {}, [context] {
                           boost::asio::post(util::async::blocking_pool(),
                                             [shell = context->shell] { shell::toggle_autostart(shell); });
                         }};
    auto shell_owner = open_program_shell(context, menu, program_ptr);
    shell::Shell& shell = *shell_owner;
    Program program(runtime, shell);
    program_ptr = &program;
    // Before quit can be asked, so the way out always finds the panel to stop.
    program.set_panel(std::make_shared<web::PanelServer>(
        web::Options{.headless = dynamic_cast<shell::HeadlessShell*>(&shell) != nullptr}));
    QuitSignals signals(runtime.io(), program, quit_signals);

    if (auto set = set_up(runtime, program, shell, context, answer, build, exe); !set) return fatal(set.error());
    answer.launches.ready(shell, hidden);

    const int code = shell.run();
    program.loop_ended();
    signals.cancel();
    runtime.stop();
    instance->emplace<platform::single_instance::HandedOver>();  // a restarted copy must not hand over to us
    program.finished();
    if (code == Program::kRestartCode || program.restart_requested()) start_again(exe, argc, argv);
    return 0;
  } catch (const std::exception& e) {
    return fatal(e.what());
  }
}

}  // namespace lib
