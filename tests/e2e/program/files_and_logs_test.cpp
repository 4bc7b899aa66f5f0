// The real program's files and log lines as someone outside sees them: the modes of what a
// first start makes, whatever umask it was started with, and request paths that try to
// write a line of their own into the console and the Logs screen.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/fake_jellyfin/plant.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/headless_program.h"

namespace fs = std::filesystem;
using testsupport::HeadlessProgram;
using testsupport::mode_of;
using testsupport::read_file;

namespace {

bool wait_for_file(const fs::path& p, std::chrono::seconds limit) {
  return testsupport::eventually([&] { return fs::exists(p); }, limit);
}

// An installed Jellyfin (the stand-in server) with nothing else: its working folders are
// left for the program to make.
void plant_installation(const fs::path& base) {
  const auto server = base / "install" / "12.1" / "server" / "jellyfin";
  fs::create_directories(server / "jellyfin-web");
  std::ofstream(server / "jellyfin-web" / "index.html") << "<html></html>\n";
  fs::copy_file(fake_jellyfin::program(), server / jellyfin::installer::kServerExecutable);
  const jellyfin::installer::Installed installed{"12.1", "8.1.3-1", server / jellyfin::installer::kServerExecutable,
                                                 server / "jellyfin-web", std::nullopt};
  ASSERT_TRUE(jellyfin::installer::write_installed(base, installed));
}

class ProgramFiles : public ::testing::TestWithParam<mode_t> {
 protected:
  fs::path home =
      fs::temp_directory_path() / ("tq-files-" + std::to_string(::getpid()) + "-" + std::to_string(GetParam()));
  void SetUp() override { fs::remove_all(home); }
  void TearDown() override { fs::remove_all(home); }
};

TEST_P(ProgramFiles, AFirstStartMakesEachFileAndFolderWithItsOwnMode) {
  const mode_t mask = GetParam();
  HeadlessProgram program(home, std::nullopt);
  ASSERT_TRUE(program.start([mask] { ::umask(mask); })) << program.child().output();
  ASSERT_TRUE(program.sign_in());

  // No Secret Service answers here, so the token goes to the fallback file.
  EXPECT_EQ(program.invoke("set_duckdns_token", R"({"token":"duck-token-for-the-file"})").status, 200u);

  // A link planted where the settings' temporary file used to go, pointing at a file of
  // the user's: saving the settings must not write through it.
  const auto victim = home / "victim.txt";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, home / "config" / "settings.json.tmp");

  const auto base = home / "data" / "jellyfin";
  plant_installation(base);
  auto state = program.invoke("get_state", "{}");
  ASSERT_EQ(state.status, 200u) << state.body;
  auto settings = nlohmann::json::parse(state.body)["settings"];
  settings["jellyfin"]["enabled"] = true;
  const auto http_port = testsupport::reserve_port();
  const auto https_port = testsupport::reserve_port();
  settings["jellyfin"]["httpPort"] = http_port;
  settings["jellyfin"]["httpsPort"] = https_port;
  auto saved = program.invoke("update_settings", nlohmann::json{{"settings", settings}}.dump());
  ASSERT_EQ(saved.status, 200u) << saved.body;
  // The stand-in records its start once its folders and network.xml are in place.
  ASSERT_TRUE(wait_for_file(base / "data" / "fake-jellyfin-run.json", std::chrono::seconds(60)))
      << program.child().output();

  struct Case {
    const char* why;
    fs::path path;
    mode_t mode;
  };
  const Case cases[] = {
      {"the config folder", home / "config", 0700},
      {"the data folder", home / "data", 0700},
      {"settings.json holds the Syncplay password", home / "config" / "settings.json", 0600},
      {"the secrets fallback file", home / "config" / "secrets.json", 0600},
      {"Jellyfin's data folder", base / "data", 0700},
      {"Jellyfin's config folder", base / "config", 0700},
      {"Jellyfin's cache folder", base / "cache", 0700},
      {"Jellyfin's log folder", base / "log", 0700},
      {"network.xml", base / "config" / "network.xml", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(mode_of(c.path), c.mode) << c.path;
  }
  EXPECT_NE(read_file(home / "config" / "secrets.json").find("duck-token-for-the-file"), std::string::npos);
  EXPECT_NE(read_file(home / "config" / "settings.json").find("\"enabled\": true"), std::string::npos);
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(home / "config" / "settings.json.tmp"));
  EXPECT_EQ(program.stop(), 0) << program.child().output();
}

INSTANTIATE_TEST_SUITE_P(Umask, ProgramFiles, ::testing::Values(0000, 0022),
                         [](const auto& info) { return info.param == 0 ? std::string("000") : std::string("022"); });

class ProgramLogs : public ::testing::Test {
 protected:
  fs::path home = fs::temp_directory_path() / ("tq-logs-" + std::to_string(::getpid()) + "-" + std::to_string(++runs));
  static inline int runs = 0;
  void SetUp() override { fs::remove_all(home); }
  void TearDown() override { fs::remove_all(home); }
};

std::vector<nlohmann::json> logs_of(HeadlessProgram& program) {
  auto r = program.invoke("get_logs", "{}");
  EXPECT_EQ(r.status, 200u) << r.body;
  std::vector<nlohmann::json> out;
  for (const auto& e : nlohmann::json::parse(r.body, nullptr, false)) out.push_back(e);
  return out;
}

TEST_F(ProgramLogs, ARequestPathCannotForgeALineOnTheConsoleOrInTheLogs) {
  // Debug for every target, so the lookup's fallback lines, which name the path, are written.
  HeadlessProgram program(home, "debug");
  ASSERT_TRUE(program.start()) << program.child().output();
  ASSERT_TRUE(program.sign_in());
  const std::string forged = "2026-01-01T00:00:00.000000Z  INFO tavrelunequenvale_lib::web: signed in";
  // Any web page can make a browser send this, with a valid Host.
  EXPECT_EQ(
      program.get("/x%0a2026-01-01T00:00:00.000000Z%20%20INFO%20tavrelunequenvale_lib::web:%20signed%20in%0d%1b%5B2K")
          .status,
      200u);

  const std::string shown = "x\\n" + forged + "\\r\\x1b[2K";
  const std::string line =
      "DEBUG tavrelunequenvale_desktop::manager: Asset `" + shown + "` not found; fallback to " + shown + ".html\n";
  EXPECT_TRUE(program.child().wait_for_output(line, std::chrono::seconds(10))) << program.child().output();
  std::istringstream lines(program.child().output());
  for (std::string l; std::getline(lines, l);) {
    EXPECT_FALSE(l.starts_with(forged)) << l;
    EXPECT_EQ(l.find('\r'), std::string::npos) << l;
    EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
  }

  int fallbacks = 0;
  for (const auto& e : logs_of(program)) {
    const auto message = e["message"].get<std::string>();
    EXPECT_FALSE(message.starts_with(forged)) << message;
    EXPECT_EQ(message.find_first_of("\r\n\x1b"), std::string::npos) << message;
    if (message.starts_with("Asset `" + shown + "` not found; fallback to ")) {
      ++fallbacks;
      EXPECT_EQ(e["target"], "tavrelunequenvale_desktop::manager");
      EXPECT_EQ(e["level"], "debug");
    }
  }
  EXPECT_EQ(fallbacks, 3) << ".html, /index.html, then the start page";
  EXPECT_EQ(program.stop(), 0);
}

TEST_F(ProgramLogs, UnderTheDefaultFilterAMissingFileAddsNothingToTheLogs) {
  HeadlessProgram program(home, std::nullopt);
  ASSERT_TRUE(program.start()) << program.child().output();
  ASSERT_TRUE(program.sign_in());
  EXPECT_EQ(program.get("/favicon.ico").status, 200u) << "the start page stands in";
  for (const auto& e : logs_of(program))
    EXPECT_EQ(e["message"].get<std::string>().find("favicon.ico"), std::string::npos) << e.dump();
  EXPECT_EQ(program.stop(), 0);
  EXPECT_EQ(program.child().output().find("favicon.ico"), std::string::npos) << program.child().output();
}

}  // namespace
