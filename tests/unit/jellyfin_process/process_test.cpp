/*
 * Runs a planted fake Jellyfin as a real process and checks how it is started, how its end is
 * described, how its console reaches the log, and that no process of its tree is left over. A test
 * typically plants the server, starts it on the fixture's Loop, waits for a log line or an open
 * port, and then stops, kills or drops it. Coroutines run on the Loop's own thread while the test
 * thread blocks for their results. The tree is put under watch while it still runs, and afterwards
 * asked who remains. The log is shared by the whole program, so the fixture clears it before each
 * test.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

#include "fakes/fake_jellyfin/plant.h"
#include "jellyfin/process/process.h"
#include "log/log.h"
#include "platform/process/process.h"
#include "support/eventually.h"
#include "support/processes.h"
#include "support/watched.h"

// POSIX leaves the declaration of this variable to the program; Sibling hands it to posix_spawn.
extern char** environ;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// An io_context with a single thread of its own. The work guard keeps run() from returning while
// nothing is pending; without it the thread could end before the first coroutine arrives.
class Loop {
 public:
  // Members are initialised in the order of their declaration, so the thread starts last, when the
  // context and its guard exist. Keep thread_ at the end.
  Loop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Loop() {
    work_.reset();
    // Dropping the guard alone would let run() go on until the last pending task is done, and the
    // join below could wait forever on a task that never finishes.
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor ex() { return io_.get_executor(); }
  template <class T>
  T run(asio::awaitable<T> a) {
    // Blocks until the coroutine is done and passes on its exception. It must not be called on the
    // loop's own thread, as get() would then block the one thread that can finish the work.
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

class ProcessTest : public ::testing::Test {
 protected:
  // The trace level lets the debug lines through, among them the one that tells the tests the
  // server is listening.
  static void SetUpTestSuite() { logging::init(*logging::Filter::parse("trace")); }
  void SetUp() override {
    // The spaces are deliberate: paths that are not kept as single arguments would break the
    // server's command line.
    base_ = fs::temp_directory_path() / ("jellyfin process " + std::to_string(::getpid()) + " " +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    logging::clear_logs();
  }
  void TearDown() override { fs::remove_all(base_); }

  // Feeds `console` through a pipe in writes of `piece` bytes, so lines are split across
  // reads, and forwards it to the log.
  void forward_console(const std::string& console, std::size_t piece) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Writing needs its own thread, because a pipe holds only a limited amount. The longest text
    // here has 220,007 bytes, and the write would block before anyone reads.
    std::thread writer([&] {
      for (std::size_t i = 0; i < console.size(); i += piece)
        ASSERT_GT(::write(fds[1], console.data() + i, std::min(piece, console.size() - i)), 0);
      ::close(fds[1]);
    });
    asio::posix::stream_descriptor pipe(loop_.ex(), fds[0]);
    // Returns once the writer has closed its end and the rest has been read, so the callers can
    // look at the log without waiting.
    loop_.run(jellyfin::process::forward_output(std::move(pipe)));
    writer.join();
  }

  fs::path base_;
  // The fixture outlives the test's body, so a process record held there is destroyed while its
  // loop still runs.
  Loop loop_;
};

// Returns copies in the order of get_logs. Tests rely on that order when they take the first or
// last entry or compare the whole list.
std::vector<logging::LogEntry> entries_of(std::string_view target) {
  std::vector<logging::LogEntry> out;
  for (auto& e : logging::get_logs())
    if (e.target == target) out.push_back(e);
  return out;
}

// Console lines arrive through reader tasks of their own; wait (bounded) until one shows.
bool wait_for_log(std::string_view target, std::string_view message) {
  return testsupport::eventually(
      [&] { return std::ranges::any_of(entries_of(target), [&](const auto& e) { return e.message == message; }); });
}

// Connects to the server's port once it listens (bounded wait).
bool connect_when_listening(asio::ip::tcp::socket& s, unsigned short port) {
  return testsupport::eventually([&] {
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    // After a failed connect the socket is still open; closing it lets the next attempt begin with
    // a new one.
    if (ec) s.close();
    return !ec;
  });
}

// Every process of the planted server's tree, as the server recorded them.
std::vector<pid_t> tree_of(const paths::JellyfinDirs& dirs) {
  // Reads four process ids from the server's record, so the server must have written it by now.
  // The callers plant their server with descendants switched on.
  const auto run = fake_jellyfin::run_record(dirs);
  std::vector<pid_t> pids;
  // The server's own id must stay first: callers take it as pids[0] or remove it from the front.
  for (const char* key : {"pid", "grandchild", "daemon", "sessionLeader"}) pids.push_back(run[key].get<pid_t>());
  return pids;
}

// How long the tree may take to die after its owner let go or died.
constexpr auto kTreeLimit = 2000ms;

// A plain child of the test process, started as GLib starts WebKit's processes.
class Sibling {
 public:
  // Group 0 in the attributes means a new group numbered after the child itself. Without the flag
  // the child stays in the group of the test process.
  explicit Sibling(bool group_of_its_own) {
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    if (group_of_its_own) {
      ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      ::posix_spawnattr_setpgroup(&attr, 0);
    }
    // The argument list takes pointers to writable characters, hence arrays and not literals. Ten
    // minutes is far longer than a test needs, and the destructor ends the child early.
    char name[] = "sleep", seconds[] = "600";
    char* argv[] = {name, seconds, nullptr};
    if (::posix_spawn(&pid_, "/bin/sleep", nullptr, &attr, argv, environ) != 0) pid_ = -1;
    ::posix_spawnattr_destroy(&attr);
  }
  ~Sibling() {
    // After a failed spawn the id is -1, and kill with -1 would signal every process this user may
    // signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and reap the same id a second time, when the system may have given the
  // number to another process.
  Sibling(const Sibling&) = delete;
  Sibling& operator=(const Sibling&) = delete;

  // Still running, and still ours to reap.
  bool untouched() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Waits until the clock has passed the tick the sibling started in, so whatever starts
  // next is plainly younger.
  void let_a_tick_pass() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(stat, line);
    unsigned long long started = 0;
    // The second field is the program's name in parentheses and may itself hold spaces or a
    // closing one, so the search is for the last.
    const auto close = line.rfind(')');
    ASSERT_NE(close, std::string::npos);
    // Skips the parenthesis and the space after it, so the first word read is field 3. Field 22 is
    // the start time in clock ticks since boot.
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i)
      if (i == 22) started = std::stoull(field);
    const auto ticks_per_second = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
    const bool moved = testsupport::eventually([&] {
      timespec now{};
      ::clock_gettime(CLOCK_BOOTTIME, &now);
      // Turns the time since boot into ticks. At 100 ticks a second, 12.345 seconds give 1200 plus
      // 345,000,000 / 10,000,000, which is 1234.
      const auto ticks = static_cast<unsigned long long>(now.tv_sec) * ticks_per_second +
                         static_cast<unsigned long long>(now.tv_nsec) / (1'000'000'000ULL / ticks_per_second);
      // Strictly more than one tick later: a child started at 1234 is waited out until 1236, so
      // rounding cannot make both start times equal.
      return ticks > started + 1;
    });
    if (!moved) FAIL() << "the clock did not move";
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace

TEST_F(ProcessTest, StartsWithTheServerCommandLineAndASealedEnvironment) {
  ::setenv(jellyfin::process::kWithheldVariable, "duckdns-secret-token", 1);
  ::setenv("DOTNET_CLI_TELEMETRY_OPTOUT", "0", 1);
  ::setenv("TQ_PROCESS_TEST_MARK", "kept", 1);
  // Set for this process only (as GDK_GL is for the window), and one the user had set already.
  platform::process::set_for_this_process("TQ_PROCESS_TEST_OWN", "this-process");
  ::setenv("TQ_PROCESS_TEST_USERS", "mine", 1);
  // The user's value was there first and must win, both in this process and in the server.
  platform::process::set_for_this_process("TQ_PROCESS_TEST_USERS", "ours");
  ASSERT_STREQ(std::getenv("TQ_PROCESS_TEST_OWN"), "this-process");
  ASSERT_STREQ(std::getenv("TQ_PROCESS_TEST_USERS"), "mine");
  // A descriptor opened without O_CLOEXEC, as a library might.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are the standard streams. A higher one would show up in the server's list if it
  // were inherited.
  ASSERT_GE(leaked, 3);

  for (bool with_ffmpeg : {false, true}) {
    SCOPED_TRACE(with_ffmpeg ? "with ffmpeg" : "without ffmpeg");
    fs::remove_all(base_);
    auto planted = fake_jellyfin::plant(base_ / "base with spaces", {{"mode", "exit-at-once"}}, with_ffmpeg);
    auto process = jellyfin::process::start(loop_.ex(), planted.installed, planted.dirs);
    ASSERT_TRUE(process) << process.error();
    const auto pid = process->pid();
    // No exit code is asked of the server here, and it ends with 1. Waiting for the end also makes
    // sure its record is complete before it is read.
    EXPECT_EQ(loop_.run(jellyfin::process::wait_exit(*process)), "exit code: 1");

    const auto run = fake_jellyfin::run_record(planted.dirs);
    // The program's path and five options with their values make 11 entries; --ffmpeg and its path
    // make 13.
    std::vector<std::string> expected = {
        planted.installed.exe.string(), "--datadir",  planted.dirs.data.string(),    "--configdir",
        planted.dirs.config.string(),   "--cachedir", planted.dirs.cache.string(),   "--logdir",
        planted.dirs.log.string(),      "--webdir",   planted.installed.web.string()};
    if (with_ffmpeg) {
      expected.push_back("--ffmpeg");
      expected.push_back(planted.installed.ffmpeg->string());
    }
    EXPECT_EQ(run["args"].get<std::vector<std::string>>(), expected);
    EXPECT_EQ(run["args"].size(), with_ffmpeg ? 13u : 11u);
    EXPECT_EQ(run["cwd"], planted.installed.exe.parent_path().string());
    EXPECT_EQ(run["pid"], pid);
    EXPECT_EQ(run["pgid"], pid) << "the server leads its own process group";
    // The kernel sends this signal to the server when its parent dies, even if the parent had no
    // chance to clean up.
    EXPECT_EQ(run["pdeathsig"], SIGKILL);
    EXPECT_EQ(run["fds"], json::array({0, 1, 2})) << "only the standard streams are inherited";
    EXPECT_EQ(run["stdin"], "/dev/null");

    const auto env = run["env"].get<std::vector<std::string>>();
    // The prefixes include the equals sign, so a longer variable name is not counted. Counting
    // also exposes a variable that is passed twice.
    auto count = [&](std::string_view prefix) {
      return std::count_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(prefix); });
    };
    EXPECT_EQ(count("TAVRELUNEQUENVALE_DUCKDNS_TOKEN="), 0);
    EXPECT_EQ(count("DOTNET_CLI_TELEMETRY_OPTOUT="), 1);
    // Together with the line above, this shows that the 0 set earlier was replaced, not merely
    // joined by a second entry.
    EXPECT_EQ(count("DOTNET_CLI_TELEMETRY_OPTOUT=1"), 1);
    EXPECT_EQ(count("TQ_PROCESS_TEST_MARK=kept"), 1);
    EXPECT_EQ(count("TQ_PROCESS_TEST_OWN="), 0) << "set for this process only";
    EXPECT_EQ(count("TQ_PROCESS_TEST_USERS=mine"), 1) << "the user's own value is passed on";
    // Looks for the value itself, so the token is not passed under another name either.
    for (const auto& line : env) EXPECT_EQ(line.find("duckdns-secret-token"), std::string::npos);
  }
  ::close(leaked);
  ::unsetenv(jellyfin::process::kWithheldVariable);
  ::unsetenv("DOTNET_CLI_TELEMETRY_OPTOUT");

  auto started = entries_of("jellyfin::process");
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started.front().level, "info");
  EXPECT_TRUE(started.front().message.starts_with("Jellyfin started")) << started.front().message;
  EXPECT_NE(started.front().message.find("pid"), std::string::npos);
}

TEST_F(ProcessTest, StartFailuresAreTheSystemsErrorText) {
  auto planted = fake_jellyfin::plant(base_);
  struct Case {
    const char* why;
    fs::path exe;
    std::string error;
  };
  // A real file without the execute bit, so the system refuses it for its permissions and not
  // because it is missing.
  const auto not_executable = planted.installed.web / "index.html";
  const Case cases[] = {
      {"missing program", base_ / "install" / "nothing" / "jellyfin", "No such file or directory (os error 2)"},
      {"not executable", not_executable, "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto installed = planted.installed;
    installed.exe = c.exe;
    auto process = jellyfin::process::start(loop_.ex(), installed, planted.dirs);
    // The failure is known when start returns, so a caller need not wait for an exit to learn that
    // the program could not run.
    ASSERT_FALSE(process);
    EXPECT_EQ(process.error(), c.error);
  }
  EXPECT_TRUE(entries_of("jellyfin::process").empty()) << "no \"Jellyfin started\" for a failed start";
}

TEST_F(ProcessTest, DescribesHowTheServerEnded) {
  struct Case {
    const char* why;
    json behaviour;
    std::string text;
  };
  // An exit code of 255 must stay an exit code and not be taken for a signal. The signal cases
  // give both number and name.
  const Case cases[] = {
      {"clean exit", {{"mode", "exit-at-once"}, {"exitCode", 0}}, "exit code: 0"},
      {"exit code", {{"mode", "exit-at-once"}, {"exitCode", 3}}, "exit code: 3"},
      {"high exit code", {{"mode", "exit-at-once"}, {"exitCode", 255}}, "exit code: 255"},
      {"crash", {{"mode", "crash-after"}, {"crashAfterMs", 0}, {"crashSignal", SIGSEGV}}, "signal: 11 (SIGSEGV)"},
      {"killed", {{"mode", "exit-at-once"}, {"crashSignal", SIGKILL}}, "signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(base_);
    auto planted = fake_jellyfin::plant(base_, c.behaviour);
    auto process = jellyfin::process::start(loop_.ex(), planted.installed, planted.dirs);
    ASSERT_TRUE(process) << process.error();
    EXPECT_EQ(loop_.run(jellyfin::process::wait_exit(*process)), c.text);
    // The system hands out a child's exit status only once, so the second answer has to come from
    // what the record kept.
    EXPECT_EQ(loop_.run(jellyfin::process::wait_exit(*process)), c.text) << "asked again";
  }
}

TEST_F(ProcessTest, AWaitThatLosesARaceCanBeRepeated) {
  using namespace asio::experimental::awaitable_operators;
  auto planted = fake_jellyfin::plant(base_);
  auto process = jellyfin::process::start(loop_.ex(), planted.installed, planted.dirs);
  ASSERT_TRUE(process) << process.error();
  // The lambda is a temporary that lives to the end of this statement. As run blocks until the
  // coroutine is done, its captured references stay valid throughout.
  auto first = loop_.run([&]() -> asio::awaitable<std::variant<std::string, std::monostate>> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
    // Whichever finishes first cancels the other. The timer wins after a millisecond, so the wait
    // for the exit is broken off halfway.
    co_return co_await (jellyfin::process::wait_exit(*process) || t.async_wait(asio::use_awaitable));
  }());
  EXPECT_EQ(first.index(), 1u) << "the server is still running";
  ASSERT_EQ(::kill(static_cast<pid_t>(process->pid()), SIGKILL), 0);
  // The cancelled wait must not have used up or lost the exit status.
  EXPECT_EQ(loop_.run(jellyfin::process::wait_exit(*process)), "signal: 9 (SIGKILL)");
}

TEST_F(ProcessTest, StopWaitsOutTheGraceThenEndsTheWholeTree) {
  struct Case {
    const char* why;
    std::string mode;
    bool shutdown_request;
    std::chrono::milliseconds grace;
    bool shuts_down_cleanly;
  };
  // The server takes 300 ms to shut down. A grace of 15 seconds leaves ample room for that, while
  // the 200 ms case ignores the request and has to be killed.
  const Case cases[] = {
      {"grace zero on a running server", "normal", false, 0ms, false},
      {"shutdown requested, exits within the grace", "normal", true, 15000ms, true},
      {"shutdown ignored: killed after the grace", "ignore-shutdown", true, 200ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(base_);
    logging::clear_logs();
    auto planted = fake_jellyfin::plant(base_, {{"mode", c.mode}, {"descendants", true}, {"shutdownDelayMs", 300}});
    auto process = jellyfin::process::start(loop_.ex(), planted.installed, planted.dirs);
    ASSERT_TRUE(process) << process.error();
    ASSERT_TRUE(wait_for_log("jellyfin::server", "[12:00:00] [DBG] [1] Fake.Jellyfin: Listening on 127.0.0.1:" +
                                                     std::to_string(planted.port)));
    // The watch has to begin while the tree is alive; started after the stop, it could prove
    // nothing about these processes.
    const testsupport::Watched tree(tree_of(planted.dirs));
    ASSERT_TRUE(tree.all_running());

    if (c.shutdown_request) {
      namespace http = boost::beast::http;
      // A separate context for plain blocking calls on the test thread; the fixture's loop stays
      // free to serve the process.
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      ASSERT_TRUE(connect_when_listening(s, planted.port));
      http::request<http::empty_body> req(http::verb::post, "/System/Shutdown", 11);
      req.set(http::field::host, "127.0.0.1");
      http::write(s, req);
      boost::beast::flat_buffer buf;
      http::response<http::string_body> res;
      http::read(s, buf, res);
      // The answer arrives before the server has gone, so the stop below starts while the shutdown
      // is still under way.
      EXPECT_EQ(res.result_int(), 204u);
    }

    // The record is moved into stop, so the process must not be used after this line.
    loop_.run(jellyfin::process::stop(std::move(*process), c.grace));
    // This marker tells a server that finished its shutdown from one that was killed.
    EXPECT_EQ(fs::exists(planted.dirs.data / "shutdown-complete"), c.shuts_down_cleanly);
    auto stopped = entries_of("jellyfin::process");
    ASSERT_FALSE(stopped.empty());
    EXPECT_EQ(stopped.back().message, "Jellyfin stopped");
    EXPECT_EQ(tree.running_after(kTreeLimit), std::vector<pid_t>{}) << "outlived the stop";
  }
}

TEST_F(ProcessTest, WhatAServerLeftBehindEndsWithItsRecord) {
  auto planted = fake_jellyfin::plant(base_, {{"mode", "exit-at-once"}, {"descendants", true}});
  auto process = jellyfin::process::start(loop_.ex(), planted.installed, planted.dirs);
  ASSERT_TRUE(process) << process.error();
  EXPECT_EQ(loop_.run(jellyfin::process::wait_exit(*process)), "exit code: 1");
  auto pids = tree_of(planted.dirs);
  // The server was first in the list, and its end has just been reported.
  pids.erase(pids.begin());  // the server itself is gone
  const testsupport::Watched left(pids);
  // Learning that the server ended does not end what it started; that happens only when the record
  // goes.
  EXPECT_TRUE(left.all_running()) << "the record still holds them";
  { auto dropped = std::move(*process); }
  EXPECT_EQ(left.running_after(kTreeLimit), std::vector<pid_t>{});
}

TEST_F(ProcessTest, BothConsoleStreamsReachTheLog) {
  auto planted = fake_jellyfin::plant(base_, {{"mode", "never-ready"}});
  auto process = jellyfin::process::start(loop_.ex(), planted.installed, planted.dirs);
  ASSERT_TRUE(process) << process.error();
  // Waits for the text, as start returns before the server has written anything that can be relied
  // on.
  EXPECT_TRUE(wait_for_log("jellyfin::server", "[12:00:00] [INF] [1] Fake.Jellyfin: Jellyfin version: 12.1"));
  EXPECT_TRUE(
      wait_for_log("jellyfin::server", "[12:00:00] [WRN] [1] Fake.Jellyfin: Running as a stand-in; no media library"));
  for (const auto& e : entries_of("jellyfin::server")) {
    // The level follows the marker in the line, so both kinds are checked whatever else the server
    // printed.
    if (e.message.find("[WRN]") != std::string::npos) {
      EXPECT_EQ(e.level, "warn");
    } else if (e.message.find("[INF]") != std::string::npos) {
      EXPECT_EQ(e.level, "info");
    }
  }
  loop_.run(jellyfin::process::stop(std::move(*process), 0ms));
}

TEST_F(ProcessTest, ConsoleLinesBecomeLogEventsWithJellyfinsLevels) {
  const std::string console =
      "[12:00:01] [WRN] [7] Main: disk space low\r\n"
      "[12:00:02] [ERR] [8] Main: failed, after [WRN] earlier\n"
      "\n"
      "   \t \r\n"
      "[12:00:03] [FTL] fatal\n"
      "[DBG] debug line   \n"
      "[VRB] verbose\n"
      "[wrn] markers are case-sensitive\n"
      "bad byte \xFF here [INF]\n"
      "after the bad byte\n"
      "last line without a line feed";
  // The first marker in a line decides, so [ERR] wins over the later [WRN]. Lines of only white
  // space are dropped, white space at the end is cut off, and a line without a known marker is
  // info. The bad byte becomes U+FFFD, written here as EF BF BD, and spoils nothing after it.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"warn", "[12:00:01] [WRN] [7] Main: disk space low"},
      {"error", "[12:00:02] [ERR] [8] Main: failed, after [WRN] earlier"},
      {"error", "[12:00:03] [FTL] fatal"},
      {"debug", "[DBG] debug line"},
      {"debug", "[VRB] verbose"},
      {"info", "[wrn] markers are case-sensitive"},
      {"info", "bad byte \xEF\xBF\xBD here [INF]"},
      {"info", "after the bad byte"},
      {"info", "last line without a line feed"},
  };
  // Writes of 5 bytes cut through markers as well: the first [WRN] occupies bytes 11 to 15, and a
  // write ends after byte 14.
  forward_console(console, 5);

  std::vector<std::pair<std::string, std::string>> got;
  for (auto& e : entries_of("jellyfin::server")) got.emplace_back(e.level, e.message);
  EXPECT_EQ(got, expected);
}

// A line past 64 KiB is logged in pieces of 64 KiB, each cut before a character the cut
// would split, however the pipe hands the bytes over.
TEST_F(ProcessTest, OverlongConsoleLinesAreCutEvenlyAtCharacterBoundaries) {
  std::string euros;
  for (int i = 0; i < 50000; ++i) euros += "\u20ac";  // 65536 falls inside the 21846th
  const std::string plain(70000, 'x');
  const std::string console = euros + "\n" + plain + "\nshort";
  // The euro sign takes 3 bytes, so 21,845 of them fill 65,535 and the next would cross the limit.
  // The 150,000 bytes thus split into 65,535, 65,535 and 18,930. The plain line can use the full
  // limit and splits into 65,536 and 4,464.
  const std::vector<std::string> expected = {
      euros.substr(0, 65535), euros.substr(65535, 65535), euros.substr(131070),
      plain.substr(0, 65536), plain.substr(65536),        "short",
  };
  // 8191 is not a multiple of 3, so writes end inside a character too.
  forward_console(console, 8191);

  std::vector<std::string> got;
  for (auto& e : entries_of("jellyfin::server")) got.push_back(e.message);
  // The loop below indexes both lists, so their lengths must agree first.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(got[i] == expected[i]) << "piece " << i << ": " << got[i].size() << " bytes, not "
                                       << expected[i].size();
}

TEST_F(ProcessTest, NoProcessOfTheServersTreeOutlivesItsParent) {
  struct Case {
    const char* why;
    int signal;
  };
  // Neither signal gives the parent a chance to clean up, so the tree has to end without its help.
  const Case cases[] = {
      {"killed outright: nothing runs in the parent any more", SIGKILL},
      {"ended by a signal it does not handle", SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(base_);
    auto planted = fake_jellyfin::plant(base_, {{"descendants", true}});
    // The server needs a parent that can be killed without ending the test, so this helper program
    // starts it.
    const auto helper_program = fake_jellyfin::program().parent_path() / "jellyfin_parent";
    platform::process::SpawnOptions options;
    options.program = helper_program;
    options.args = {planted.installed.exe.string(), planted.installed.web.string(), base_.string()};
    // The helper gets exactly the environment listed in its options, here the current one.
    options.environment = platform::process::current_environment();
    auto helper = platform::process::spawn(loop_.ex(), options);
    ASSERT_TRUE(helper) << helper.error().message();

    auto out = helper->take_stdout();
    std::string line;
    char ch;
    boost::system::error_code ec;
    while (!ec && asio::read(out, asio::buffer(&ch, 1), ec) == 1 && ch != '\n') line += ch;
    // The helper's first line is the word child and the server's process id. It was read byte by
    // byte, so nothing after the line feed was consumed.
    ASSERT_TRUE(line.starts_with("child ")) << line;
    {
      // Up and idle: from here on it writes nothing, so only the parent's death can end it.
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      ASSERT_TRUE(connect_when_listening(s, planted.port));
    }
    const auto pids = tree_of(planted.dirs);
    // Six characters, the word and its space, come before the number.
    EXPECT_EQ(pids[0], std::stoi(line.substr(6)));
    const testsupport::Watched tree(pids);
    ASSERT_TRUE(tree.all_running());

    // A positive id addresses the helper alone, so whatever else ends does so because its parent
    // died.
    ASSERT_EQ(::kill(helper->pid(), c.signal), 0);
    const auto ended = loop_.run(helper->wait());
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->signaled, true);
    EXPECT_EQ(ended->value, c.signal);
    EXPECT_EQ(tree.running_after(kTreeLimit), std::vector<pid_t>{}) << "outlived their parent";
  }
}

TEST_F(ProcessTest, WhatAKilledKeeperLeftEndsHereAndNothingElseOfOurs) {
  // A child in a group of its own that was running before the keeper started (a program
  // the desktop's opener started, say).
  const Sibling older(true);
  // Start times are counted in whole ticks. Without this wait the older child and the keeper could
  // share one, and nothing would show which came first.
  older.let_a_tick_pass();
  auto planted = fake_jellyfin::plant(base_, {{"descendants", true}});
  auto process = jellyfin::process::start(loop_.ex(), planted.installed, planted.dirs);
  ASSERT_TRUE(process) << process.error();
  // Younger than the keeper: another Child, and a child in our own group as WebKit's are.
  platform::process::SpawnOptions options{.program = "/bin/sleep", .args = {"600"}, .environment = {}};
  auto other = platform::process::spawn(loop_.ex(), options);
  ASSERT_TRUE(other) << other.error().message();
  // Shares the group of the test process, so ending that group or every younger child would hit
  // it.
  const Sibling in_our_group(false);
  ASSERT_TRUE(wait_for_log("jellyfin::server", "[12:00:00] [DBG] [1] Fake.Jellyfin: Listening on 127.0.0.1:" +
                                                   std::to_string(planted.port)));
  const auto pids = tree_of(planted.dirs);
  const testsupport::Watched tree(pids);
  ASSERT_TRUE(tree.all_running());
  // The server's direct parent is a keeper process and not the test itself, as the next checks
  // confirm.
  const pid_t keeper = testsupport::parent_of(pids[0]);
  ASSERT_GT(keeper, 0);
  ASSERT_NE(keeper, ::getpid());
  // The other child has a keeper too, and neither may be touched when the server's tree is
  // cleared.
  const testsupport::Watched others({testsupport::parent_of(other->pid()), other->pid()});
  ASSERT_TRUE(others.all_running());

  ASSERT_EQ(::kill(keeper, SIGKILL), 0);
  // The keeper's death takes the server along through the parent-death signal, and the record
  // still reports the server's own end.
  EXPECT_EQ(loop_.run(jellyfin::process::wait_exit(*process)), "signal: 9 (SIGKILL)") << "the server's own end";
  EXPECT_EQ(tree.running_after(kTreeLimit), std::vector<pid_t>{}) << "outlived their keeper";
  EXPECT_EQ(loop_.run(jellyfin::process::wait_exit(*process)), "signal: 9 (SIGKILL)") << "asked again";

  // Untouched means running and not yet reaped, so a wait for just any child would be noticed here
  // as well.
  EXPECT_TRUE(older.untouched());
  EXPECT_TRUE(in_our_group.untouched());
  EXPECT_TRUE(others.all_running()) << "another Child's keeper and child";
  // The record of the other child must still work after the first keeper's death, up to its own
  // kill and exit status.
  ASSERT_TRUE(other->kill_tree());
  const auto ended = loop_.run(other->wait());
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, (platform::process::ExitStatus{.signaled = true, .value = SIGKILL}));
}

TEST_F(ProcessTest, WhatAKilledKeeperLeftEndsAlsoWhenTheRecordIsDroppedUnread) {
  auto planted = fake_jellyfin::plant(base_, {{"descendants", true}});
  auto process = jellyfin::process::start(loop_.ex(), planted.installed, planted.dirs);
  ASSERT_TRUE(process) << process.error();
  ASSERT_TRUE(wait_for_log("jellyfin::server", "[12:00:00] [DBG] [1] Fake.Jellyfin: Listening on 127.0.0.1:" +
                                                   std::to_string(planted.port)));
  const auto pids = tree_of(planted.dirs);
  const testsupport::Watched tree(pids);
  const pid_t keeper = testsupport::parent_of(pids[0]);
  ASSERT_GT(keeper, 0);
  // Watched apart from the tree, because the keeper has to be gone before the record is dropped,
  // while the tree is judged only afterwards.
  const testsupport::Watched keeper_watch({keeper});
  ASSERT_EQ(::kill(keeper, SIGKILL), 0);
  // Without this wait the record might go while the keeper is still alive, which is the ordinary
  // case and not the one meant here.
  ASSERT_EQ(keeper_watch.running_after(kTreeLimit), std::vector<pid_t>{});
  // Nobody asked how the server ended: the record learns of the keeper's death only as it goes.
  { auto dropped = std::move(*process); }
  EXPECT_EQ(tree.running_after(kTreeLimit), std::vector<pid_t>{}) << "outlived their keeper";
}
