#include "lib/run.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <spawn.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "lib/program.h"
#include "lib/runtime.h"
#include "log/log.h"
#include "orchestrator/app.h"
#include "orchestrator/status_loop.h"
#include "paths/paths.h"
#include "platform/shell/headless.h"
#include "updates/updates.h"
#include "util/async/notify.h"
#include "util/async/task.h"

extern char** environ;

namespace lib {
namespace {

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

void start_again(const std::string& exe, int argc, char** argv) {
  std::vector<char*> args;
  args.push_back(const_cast<char*>(exe.c_str()));
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  pid_t pid;
  if (exe.empty() || ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, args.data(), environ) != 0)
    logging::error(kTarget, "could not restart the program");
}

}  // namespace

bool launched_hidden(int argc, char** argv) {
  for (int i = 0; i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], "--minimized") == 0) return true;
  return false;
}

int run(int argc, char** argv) {
  try {
    logging::init(logging::Filter::from_environment(std::getenv(logging::kFilterVariable)));
    OPENSSL_init_ssl(0, nullptr);
    const bool hidden = launched_hidden(argc, argv);
    const std::string exe = own_executable();

    Runtime runtime;
    Program* program_ptr = nullptr;
    platform::shell::HeadlessShell shell([&](int code) { return program_ptr->allow_exit(code); });
    Program program(runtime, shell);
    program_ptr = &program;

    // Quit signals take the orderly path from the first moment on.
    boost::asio::signal_set signals(runtime.io(), SIGTERM, SIGINT, SIGHUP);
    std::function<void(const boost::system::error_code&, int)> on_signal = [&](const boost::system::error_code& ec, int) {
      if (ec) return;
      program.request_quit();
      signals.async_wait(on_signal);
    };
    signals.async_wait(on_signal);

    // The set-up step.
    auto changes = std::make_shared<util::async::Notify>();
    auto on_change = [changes] { changes->notify_one(); };
    auto folders = paths::AppPaths::resolve();
    if (!folders) return fatal(folders.error());
    auto app = orchestrator::App::load(runtime.executor(), std::move(*folders), on_change);
    program.set_app(app);
    logging::set_emitter([&shell](const logging::LogEntry& entry) { shell.emit("log", logging::to_json(entry)); });
    util::async::spawn(runtime.executor(), [&shell, app, changes]() {
      return orchestrator::status_loop(orchestrator::StatusSinks{&shell, {}}, app, changes);
    });
    app->start();
    // Self-update: an installed update ends the run through the restart path.
    app->updates()->set_restart_path([&program] { program.set_restart(); program.request_quit(); });
    if (app->updates()->status().supported)
      util::async::spawn(runtime.executor(), [app] { return updates::background_loop(app); });
    logging::info(kTarget, "started", {{"version", TQ_VERSION}});
    if (!hidden) shell.show_main_window();

    const int code = shell.run();
    signals.cancel();
    runtime.stop();
    if (code == Program::kRestartCode || program.restart_requested()) start_again(exe, argc, argv);
    return 0;
  } catch (const std::exception& e) {
    return fatal(e.what());
  }
}

}  // namespace lib
