/*
 * Checks that one copy runs per folder and that a later launch hands it its arguments and working
 * directory, then prints its answer. si::acquire ends in one of three ways: an Instance that owns
 * the folder, a HandedOver with the text to print, or an error. Second launches are forked
 * children, so the hand-over crosses a real process boundary. While an Instance lives, its
 * callback can be called, so what the callback captures must outlive it; destroying the Instance
 * frees the folder for the next launch. Other tests cover folders that are too long, too open,
 * linked or owned by someone else.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <future>

#include "lib/second_launch.h"
#include "platform/single_instance/single_instance.h"
#include "support/recording_shell.h"

namespace fs = std::filesystem;
namespace si = platform::single_instance;

namespace {

// What a launch in another process got: 0 handed over, 1 runs on its own, 2 failed.
// `printed` gets the text the running copy asked it to print.
int launch_elsewhere(const fs::path& folder, std::vector<std::string> args, std::string cwd,
                     std::string* printed = nullptr) {
  int out[2];
  // 100 lies outside the 0 to 2 a child reports, so a failed pipe or a child killed by a signal is
  // not taken for an outcome.
  if (::pipe(out) != 0) return 100;
  const pid_t pid = ::fork();
  // The child leaves through _exit, which skips exit handlers and does not flush output buffers
  // copied from the parent, so nothing of the test run happens twice.
  if (pid == 0) {
    ::close(out[0]);
    auto r = si::acquire(folder, args, cwd, {});
    if (r && std::holds_alternative<si::HandedOver>(*r)) {
      const auto& text = std::get<si::HandedOver>(*r).output;
      (void)!::write(out[1], text.data(), text.size());
    }
    ::_exit(!r ? 2 : std::holds_alternative<si::HandedOver>(*r) ? 0 : 1);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // Reads to the end before waiting for the child: one with more text than the pipe holds would
  // block in its write, and the wait would never return. The end is seen only because the parent
  // has closed its own writing side.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (printed) *printed = text;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

class SingleInstance : public ::testing::Test {
 protected:
  fs::path root = fs::temp_directory_path() / ("tq-single-" + std::to_string(::getpid()));
  // Not created by SetUp, so a test that does not make it itself sees acquire create it.
  fs::path folder = root / "com.tavrelune.quenvale";
  void SetUp() override {
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
};

TEST_F(SingleInstance, ASecondLaunchHandsItsArgumentsToTheFirstAndEnds) {
  // A promise can be set only once. That is enough here, because the second launch below comes
  // after the instance is gone and does not reach the callback.
  std::promise<std::pair<std::vector<std::string>, std::string>> received;
  auto first = si::acquire(folder, {}, "/", [&](std::vector<std::string> args, std::string cwd) {
    received.set_value({std::move(args), std::move(cwd)});
    return std::string();
  });
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<si::Instance>>(*first));

  // An argument with a space and an empty one show that the boundaries survive: three go in and
  // three come out. This thread is blocked until the child ends, so the callback has to run on
  // another one.
  EXPECT_EQ(launch_elsewhere(folder, {"--minimized", "two words", ""}, "/srv/somewhere"), 0);
  auto got = received.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the first copy was not told";
  const auto message = got.get();
  EXPECT_EQ(message.first, (std::vector<std::string>{"--minimized", "two words", ""}));
  EXPECT_EQ(message.second, "/srv/somewhere");

  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Released with the instance: the next launch (a restart) runs on its own, even with
  // the old socket file still lying there.
  std::get<std::unique_ptr<si::Instance>>(*first).reset();
  ::close(::open((folder / "instance.sock").c_str(), O_CREAT | O_WRONLY, 0600));
  // 1 means the child became the running copy: a leftover file at the socket's path does not pass
  // for a live one.
  EXPECT_EQ(launch_elsewhere(folder, {}, "/"), 1);
}

TEST_F(SingleInstance, TheRunningCopysAnswerIsPrintedByTheSecondLaunch) {
  struct Case { const char* why; std::string answer; };
  const Case cases[] = {
      {"nothing to print: the plain answer", ""},
      {"a sign-in link", "Open in a browser: http://127.0.0.1:8097/api/auth?token=ab\n"},
      {"several lines, an empty one among them", "one\n\ntwo\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // `first` ends with each round and releases the folder; otherwise the next round's acquire
    // would hand over to it.
    auto first = si::acquire(folder, {}, "/", [&](auto, auto) { return c.answer; });
    ASSERT_TRUE(first) << first.error();
    // A starting value that no case answers with, so an empty answer is told apart from a string
    // nobody filled.
    std::string printed = "unset";
    EXPECT_EQ(launch_elsewhere(folder, {}, "/", &printed), 0);
    EXPECT_EQ(printed, c.answer);
  }
}

TEST_F(SingleInstance, AFolderTooLongForASocketStillKeepsOneCopy) {
  // A runtime folder whose socket path passes the 108 bytes of a Unix socket address.
  const fs::path deep = root / std::string(60, 'r') / std::string(60, 'u') / "com.tavrelune.quenvale";
  fs::create_directories(deep.parent_path());
  // The two parts of 60 characters already make 120, so the path is too long wherever the
  // temporary folder lies.
  ASSERT_GT((deep / "instance.sock").string().size(), 108u);
  std::promise<void> told;
  auto first = si::acquire(deep, {}, "/", [&](auto, auto) {
    told.set_value();
    return std::string("link\n");
  });
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<si::Instance>>(*first));

  const fs::path socket = si::socket_path(deep);
  // Strictly below 108, which leaves room for the closing zero byte.
  EXPECT_LT(socket.string().size(), 108u) << socket;
  struct stat st {};
  // lstat does not follow links, so a link in the folder's place would fail the check below.
  ASSERT_EQ(::lstat(socket.parent_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  std::string printed;
  EXPECT_EQ(launch_elsewhere(deep, {}, "/", &printed), 0);
  EXPECT_EQ(told.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(printed, "link\n");

  // Another long folder gets a fallback of its own: its copy runs beside ours.
  const fs::path other = root / std::string(60, 'r') / std::string(60, 'v') / "com.tavrelune.quenvale";
  fs::create_directories(other.parent_path());
  // The two folders are equally long and differ only in their second part, so a name made by
  // cutting the path short could have been the same for both.
  EXPECT_NE(si::socket_path(other), socket);
  EXPECT_EQ(launch_elsewhere(other, {}, "/"), 1);
  // The instance lets go before its folder is deleted. The fallback folders are removed by name,
  // since socket_path decides where they lie.
  std::get<std::unique_ptr<si::Instance>>(*first).reset();
  fs::remove_all(socket.parent_path());
  fs::remove_all(si::socket_path(other).parent_path());
}

TEST_F(SingleInstance, AFallbackFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  const fs::path deep = root / std::string(60, 'r') / std::string(60, 'w') / "com.tavrelune.quenvale";
  fs::create_directories(deep.parent_path());
  // socket_path gives the fallback's place before any acquire, so the folder can be put there
  // first under another user's id. acquire must then fail and not take it over.
  const fs::path planted = si::socket_path(deep).parent_path();
  fs::remove_all(planted);
  fs::create_directories(planted);
  ASSERT_EQ(::chown(planted.c_str(), 54321, 54321), 0);
  auto r = si::acquire(deep, {}, "/", {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("belongs to another user"), std::string::npos) << r.error();
  fs::remove_all(planted);
}


using testsupport::RecordingShell;

TEST_F(SingleInstance, ALaunchDuringSetUpIsKeptUntilTheWindowCanBeShown) {
  struct Case {
    const char* why;
    int during_setup;  // second launches before the set-up is done
    bool hidden;       // the first copy started with --minimized
    int after_setup;
    // Both are running totals: in the last case the count is 0 when the set-up is done and 1 after
    // the later launch.
    int shown_at_ready, shown_in_the_end;
  };
  const Case cases[] = {
      {"a launch during a hidden start's set-up shows the window when it is ready", 1, true, 0, 1, 1},
      {"two launches meanwhile show it once", 2, true, 0, 1, 1},
      {"a hidden start that nobody asks for stays hidden", 0, true, 0, 0, 0},
      {"a normal start shows it once, with or without a launch meanwhile", 1, false, 0, 1, 1},
      {"a launch after the set-up shows it at once", 0, true, 1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    lib::SecondLaunches launches;
    RecordingShell shell;
    auto first = si::acquire(folder, {}, "/", [&launches](auto, auto) {
      launches.arrived();
      return std::string();
    });
    ASSERT_TRUE(first) << first.error();
    // The running copy answers a launch only after its callback has run.
    for (int i = 0; i < c.during_setup; ++i) EXPECT_EQ(launch_elsewhere(folder, {}, "/"), 0);
    EXPECT_EQ(shell.shown, 0) << "shown before the set-up was done";
    // Settles what came before: launches during the set-up count as one request however many there
    // were, and a normal start adds no second showing. From here on, an arriving launch shows the
    // window at once.
    launches.ready(shell, c.hidden);
    EXPECT_EQ(shell.shown, c.shown_at_ready);
    for (int i = 0; i < c.after_setup; ++i) EXPECT_EQ(launch_elsewhere(folder, {}, "/"), 0);
    EXPECT_EQ(shell.shown, c.shown_in_the_end);
    // Putting another alternative in the variant destroys the Instance it held.
    first->emplace<si::HandedOver>();  // the listener ends before the shell goes
  }
}

TEST_F(SingleInstance, RefusesAFolderThatIsNotPrivatelyOurs) {
  // Too open: made private again.
  fs::create_directories(folder);
  // These bits make 0775; acquire narrows them to 0700 and does not refuse the folder.
  fs::permissions(folder,
                  fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec);
  {
    auto r = si::acquire(folder, {}, "/", {});
    ASSERT_TRUE(r) << r.error();
    struct stat st {};
    ::stat(folder.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // A link to somewhere else, and a file in its place.
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path link = root / "linked";
  fs::create_directory_symlink(elsewhere, link);
  // The link's target is a real folder of our own, so a check that followed the link would accept
  // it; the link itself must be refused.
  auto linked = si::acquire(link, {}, "/", {});
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().find("is not a folder"), std::string::npos) << linked.error();

  if (::geteuid() == 0) {
    const fs::path foreign = root / "foreign";
    fs::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 54321, 54321), 0);
    ::chmod(foreign.c_str(), 0700);
    // The mode is already 0700, which leaves the owner as the one thing to object to.
    auto r = si::acquire(foreign, {}, "/", {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("belongs to another user"), std::string::npos) << r.error();
  }
}

TEST(SingleInstanceFolder, LivesInTheRuntimeFolder) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // Copied, because changing the environment may invalidate the pointer getenv gave.
  const std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  EXPECT_EQ(si::default_folder(), fs::path("/run/user/4242/com.tavrelune.quenvale"));
  ::unsetenv("XDG_RUNTIME_DIR");
  // /tmp is shared by all users, so the name carries the user id to keep their folders apart.
  EXPECT_EQ(si::default_folder(), fs::path("/tmp/com.tavrelune.quenvale-" + std::to_string(::geteuid())));
  if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

}  // namespace
