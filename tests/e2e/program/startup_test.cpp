#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "config/settings.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/line_client.h"

namespace fs = std::filesystem;
using testsupport::Child;

namespace {

class Program : public ::testing::Test {
 protected:
  fs::path home = fs::temp_directory_path() / ("tq-e2e-start-" + std::to_string(::getpid()));
  void SetUp() override { fs::remove_all(home); }
  void TearDown() override { fs::remove_all(home); }
  std::map<std::string, std::optional<std::string>> env(std::optional<std::string> filter = std::nullopt) {
    // A private runtime folder, so copies started by other tests are not taken for this one.
    fs::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    return {{"TAVRELUNEQUENVALE_HOME", home.string()},
            {"XDG_RUNTIME_DIR", (home / "run").string()},
            {"TAVRELUNEQUENVALE_LOG", filter},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tq-no-bus"},
            {"DISPLAY", std::nullopt},
            {"TAVRELUNEQUENVALE_DUCKDNS_TOKEN", std::nullopt}};
  }
  std::string settings() {
    std::ifstream in(home / "config" / "settings.json");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

std::string device_id(const std::string& settings) {
  std::smatch m;
  std::regex re("\"deviceId\": \"([0-9a-f]*)\"");
  return std::regex_search(settings, m, re) ? m[1].str() : "";
}

TEST_F(Program, FirstStartCreatesTheFoldersAndADeviceIdThenQuitsOnSigterm) {
  Child first({testsupport::program_path().string()}, env());
  ASSERT_TRUE(first.wait_for_output("tavrelunequenvale_lib: started")) << first.output();
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0) << first.output();

  const auto id = device_id(settings());
  EXPECT_EQ(id.size(), 32u) << settings();
  EXPECT_EQ(id[12], '4') << "a version-4 UUID";
  for (const char* folder : {"config", "data"}) {
    struct stat st {};
    ASSERT_EQ(::stat((home / folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }

  // A second start keeps the identifier and does not rewrite the file.
  const auto before = fs::last_write_time(home / "config" / "settings.json");
  Child second({testsupport::program_path().string()}, env());
  ASSERT_TRUE(second.wait_for_output("started")) << second.output();
  second.signal(SIGINT);
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_EQ(device_id(settings()), id);
  EXPECT_EQ(fs::last_write_time(home / "config" / "settings.json"), before);
}

TEST_F(Program, ServesSyncplayAsSettingsSayAndStopsInOrderOnSigterm) {
  config::Settings s;
  s.syncplay.enabled = true;
  s.syncplay.port = 0;  // the system picks one; the log names it
  s.syncplay.motd = "welcome";
  s.jellyfin.device_id = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(config::write_settings(s, home / "config" / "settings.json"));
  Child program({testsupport::program_path().string()}, env());
  ASSERT_TRUE(program.wait_for_output("Syncplay server listening port=")) << program.output();
  const auto at =
      program.output().find("Syncplay server listening port=") + std::string("Syncplay server listening port=").size();
  const auto port = static_cast<std::uint16_t>(std::stoi(program.output().substr(at)));
  testsupport::LineClient client(port);
  ASSERT_TRUE(client.connected());
  client.send(R"({"Hello":{"username":"e2e","room":{"name":"r"},"version":"1.7.0"}})");
  auto hello = client.line_with("\"Hello\"");
  ASSERT_TRUE(hello);
  EXPECT_NE(hello->find("welcome"), std::string::npos) << *hello;

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
  EXPECT_NE(program.output().find("tavrelunequenvale_lib::orchestrator: shutting down"), std::string::npos);
  EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(Program, AnEmptyLogFilterSilencesEverything) {
  Child quiet({testsupport::program_path().string()}, env(""));
  // Nothing is printed, so wait for the folders instead.
  testsupport::eventually([&] { return fs::exists(home / "config" / "settings.json"); });
  ::usleep(200000);  // a while running on, for a line that should not come
  quiet.signal(SIGTERM);
  EXPECT_EQ(quiet.wait_exit(), 0);
  // Only the sign-in link for the browser is printed; no log line reaches the console.
  auto out = quiet.output();
  if (out.starts_with("Open in a browser: ")) out.erase(0, out.find('\n') + 1);
  EXPECT_EQ(out, "");
}

TEST_F(Program, WithoutAnyHomeItStopsWith101) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without a passwd entry";
  auto e = env();
  e["TAVRELUNEQUENVALE_HOME"] = std::nullopt;
  e["HOME"] = std::nullopt;
  e["XDG_CONFIG_HOME"] = std::nullopt;
  e["XDG_DATA_HOME"] = std::nullopt;
  e["XDG_RUNTIME_DIR"] = std::nullopt;  // ours belongs to root
  Child homeless({testsupport::program_path().string()}, e, [] {
    if (::setgid(54321) != 0 || ::setuid(54321) != 0) ::_exit(99);
  });
  EXPECT_EQ(homeless.wait_exit(), 101);
  EXPECT_NE(homeless.output().find("no home directory\n"), std::string::npos) << homeless.output();
}

// The names of the process's threads but the main one: thread id and name.
std::vector<std::pair<std::string, std::string>> thread_names(pid_t pid) {
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task")) {
    if (task.path().filename() == std::to_string(pid)) continue;
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    names.emplace_back(task.path().filename().string(), name);
  }
  return names;
}

TEST_F(Program, EveryThreadItStartsIsNamedTavrelune) {
  // Syncplay on, so its tasks and a blocking job (the autostart file) have run too.
  config::Settings s;
  s.syncplay.enabled = true;
  s.syncplay.port = 0;
  s.jellyfin.device_id = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(config::write_settings(s, home / "config" / "settings.json"));
  Child program({testsupport::program_path().string()}, env());
  ASSERT_TRUE(program.wait_for_output("Syncplay server listening port=")) << program.output();
  ASSERT_TRUE(program.wait_for_output("tavrelunequenvale_lib: started")) << program.output();
  const auto names = thread_names(program.pid());
  // One worker per processor at least, plus the blocking pool and our own threads.
  std::size_t ours = 0;
  for (const auto& [tid, name] : names) {
    // GLib's own helpers (the Secret Service client) carry the names GLib gives them.
    if (name == "gmain" || name == "gdbus" || name.starts_with("pool")) continue;
    EXPECT_EQ(name, "tavrelune") << "thread " << tid;
    ++ours;
  }
  EXPECT_GE(ours, std::thread::hardware_concurrency() + 2) << names.size() << " threads";
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
}

}  // namespace
