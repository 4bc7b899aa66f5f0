// A minisign key pair made by Debian's minisign tool, and signatures made by it: the
// updater's tests verify exactly what a release signs.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "fakes/update_feed.h"  // b64

namespace fakes {

class MinisignTool {
 public:
  // Makes a password-less key pair in `dir` (created).
  explicit MinisignTool(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    run("minisign -G -W -f -p '" + pub().string() + "' -s '" + secret().string() + "' >/dev/null");
  }
  // Uses the pair in `dir` (minisign.key and minisign.pub) that the build made.
  static MinisignTool existing(std::filesystem::path dir) { return MinisignTool(std::move(dir), 0); }

  std::filesystem::path pub() const { return dir_ / "minisign.pub"; }
  std::filesystem::path secret() const { return dir_ / "minisign.key"; }

  // Base64 of the public key file, the form the updater is configured with.
  std::string public_key_b64() const { return b64(read(pub())); }

  // Base64 of the .minisig file for `data`; `legacy` signs the data itself ("Ed") instead
  // of its hash.
  std::string sign(const std::string& data, bool legacy = false) const {
    static int counter = 0;
    const auto file = std::filesystem::temp_directory_path() /
                      ("tq-artifact-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::ofstream(file, std::ios::binary) << data;
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + secret().string() + "' -m '" + file.string() +
        "' -x '" + file.string() + ".minisig' -t 'file:artifact' >/dev/null");
    std::string signature = read(file.string() + ".minisig");
    std::filesystem::remove(file);
    std::filesystem::remove(file.string() + ".minisig");
    return b64(signature);
  }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  MinisignTool(std::filesystem::path dir, int) : dir_(std::move(dir)) {}
  static void run(const std::string& command) {
    const int rc = std::system(command.c_str());
    if (rc != 0) throw std::runtime_error("failed (is minisign installed? scripts/setup-deps): " + command);
  }
  std::filesystem::path dir_;
};

}  // namespace fakes
