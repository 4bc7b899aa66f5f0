// The front end while the program logs fast: a planted Jellyfin stand-in prints 1,000
// console lines a second (as a library scan does) and Debian's chromium holds the browser
// panel open on the Logs page, then on the Dashboard. A 100 ms timer in the page records
// when it fires; a page that keeps up shows no gap over 250 ms at the 95th percentile, and
// the Logs page shows lines at most a second old. This program plants the home; the run
// and the figures are log_storm.mjs's, beside this file.
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/settings.h"
#include "fakes/fake_jellyfin/plant.h"
#include "support/ports.h"
#include "proc.h"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto self_dir = bench::self_path().parent_path();
  const std::string program = argc > 1 ? argv[1] : (self_dir / "tavrelunequenvale").string();
  if (!bench::fs::exists(program)) {
    std::fprintf(stderr, "no program at %s (pass its path as the first argument)\n", program.c_str());
    return 1;
  }
  ::setenv("TQ_BINARY_DIR", self_dir.c_str(), 0);  // where the stand-in is built

  const auto home = bench::fs::temp_directory_path() / ("tq-log-storm-" + std::to_string(::getpid()));
  bench::fs::remove_all(home);
  const auto planted = fake_jellyfin::plant_installed(home / "data" / "jellyfin", {{"linesPerSecond", 1000}});
  config::Settings s;
  s.jellyfin.enabled = true;
  s.jellyfin.http_port = planted.port;
  s.jellyfin.https_port = testsupport::reserve_port();
  s.jellyfin.device_id = "0123456789abcdef0123456789abcdef";
  if (auto written = config::write_settings(s, home / "config" / "settings.json"); !written) {
    std::fprintf(stderr, "settings: %s\n", written.error().c_str());
    return 1;
  }
  const auto script = std::filesystem::path(__FILE__).parent_path() / "log_storm.mjs";
  const std::string command = "node '" + script.string() + "' '" + program + "' '" + home.string() + "'";
  const int status = std::system(command.c_str());
  bench::fs::remove_all(home);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
