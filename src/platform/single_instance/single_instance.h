// One running copy per user: a lock file and a Unix socket in a per-user folder. A second
// launch hands its arguments to the running copy and ends.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace platform::single_instance {

// The second launch's command-line arguments and working folder; returns the text the
// second launch prints on its standard output (empty: nothing).
using SecondLaunch = std::function<std::string(std::vector<std::string> args, std::string cwd)>;

// $XDG_RUNTIME_DIR/com.tavrelune.quenvale, or a per-user folder under /tmp without it.
std::filesystem::path default_folder();

// Where the socket of `folder` lives: in it, or, when that path is too long for a Unix
// socket, in /tmp/tavrelune-<uid>-<hash of folder>, so that copies with the same folder
// still meet.
std::filesystem::path socket_path(const std::filesystem::path& folder);

// Another copy ran and has been told; this launch prints `output` and ends with exit code 0.
struct HandedOver {
  std::string output;
};
class Instance;
using Acquired = std::variant<std::unique_ptr<Instance>, HandedOver>;

// Held by the running copy: the lock and the listening socket. Destroying it releases
// both, so a copy started afterwards (a restart) runs on its own.
class Instance {
 public:
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

 private:
  friend std::expected<Acquired, std::string> acquire(const std::filesystem::path&, const std::vector<std::string>&,
                                                      const std::string&, SecondLaunch);
  Instance() = default;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::thread listener_;
};

// Takes the lock in `folder` (created 0700; refused when another user owns it or others
// may enter it). When the lock is held elsewhere, sends `args` and `cwd` to that copy.
// `on_second_launch` runs on a thread of the instance for each later launch. When the
// socket's path in `folder` is too long for a Unix socket, the socket lives in a short
// private folder named after `folder` instead (see socket_path).
[[nodiscard]] std::expected<Acquired, std::string> acquire(const std::filesystem::path& folder,
                                                           const std::vector<std::string>& args, const std::string& cwd,
                                                           SecondLaunch on_second_launch);

}  // namespace platform::single_instance
