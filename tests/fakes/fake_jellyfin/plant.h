// Test helper: plants the stand-in server program as an installed Jellyfin under a base
// folder, with its behaviour file and a network.xml naming its port.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "jellyfin/installer/installer.h"
#include "paths/paths.h"
#include "support/ports.h"

namespace fake_jellyfin {

inline std::filesystem::path program() {
  const char* bin = std::getenv("TQ_BINARY_DIR");
  return std::filesystem::path(bin ? bin : ".") / "fakes" / "fake_jellyfin";
}

struct Planted {
  jellyfin::installer::Installed installed;
  paths::JellyfinDirs dirs;
  unsigned short port = 0;
};

// The program is copied to <base>/install/<version>/server/jellyfin/jellyfin beside a
// jellyfin-web folder; `behaviour` goes to <config>/fake-jellyfin.json.
inline Planted plant(const std::filesystem::path& base, const nlohmann::json& behaviour = nlohmann::json::object(),
                     bool with_ffmpeg = false, const std::string& version = "12.1") {
  namespace fs = std::filesystem;
  Planted p;
  const auto server = base / "install" / version / "server" / "jellyfin";
  fs::create_directories(server / "jellyfin-web");
  std::ofstream(server / "jellyfin-web" / "index.html") << "<html></html>\n";
  fs::copy_file(program(), server / jellyfin::installer::kServerExecutable, fs::copy_options::overwrite_existing);
  p.installed = {version, "8.1.3-1", server / jellyfin::installer::kServerExecutable, server / "jellyfin-web",
                 std::nullopt};
  if (with_ffmpeg) {
    const auto ffmpeg = base / "install" / version / "ffmpeg" / jellyfin::installer::kFfmpegExecutable;
    fs::create_directories(ffmpeg.parent_path());
    std::ofstream(ffmpeg) << "#!/bin/sh\n";
    p.installed.ffmpeg = ffmpeg;
  }
  p.dirs = paths::JellyfinDirs::make(base);
  for (const auto& d : {p.dirs.data, p.dirs.config, p.dirs.cache, p.dirs.log}) fs::create_directories(d);
  p.port = testsupport::reserve_port();
  std::ofstream(p.dirs.config / "network.xml")
      << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<NetworkConfiguration>\n  <InternalHttpPort>" << p.port
      << "</InternalHttpPort>\n</NetworkConfiguration>\n";
  std::ofstream(p.dirs.config / "fake-jellyfin.json") << behaviour.dump();
  return p;
}

// What the program recorded about its start in <data>/fake-jellyfin-run.json.
inline nlohmann::json run_record(const paths::JellyfinDirs& dirs) {
  std::ifstream in(dirs.data / "fake-jellyfin-run.json");
  return nlohmann::json::parse(in);
}

// The requests the program has answered so far, oldest first.
inline std::vector<nlohmann::json> requests(const paths::JellyfinDirs& dirs) {
  std::vector<nlohmann::json> out;
  std::ifstream in(dirs.data / "fake-jellyfin-requests.jsonl");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Plants the program and records it in <base>/installed.json, so a manager starts it
// without downloading anything.
inline Planted plant_installed(const std::filesystem::path& base,
                               const nlohmann::json& behaviour = nlohmann::json::object()) {
  auto p = plant(base, behaviour);
  auto written = jellyfin::installer::write_installed(base, p.installed);
  if (!written) throw std::runtime_error(written.error());
  return p;
}

}  // namespace fake_jellyfin
