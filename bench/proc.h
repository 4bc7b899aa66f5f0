// What the start-up and memory benchmarks share: starting a program as a child with a
// changed environment, reading its output with a deadline, asking a loopback HTTP server
// for a page, and reading memory figures from /proc.
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// Process groups of the children alive now, for the watchdog.
inline std::mutex& groups_mutex() {
  static std::mutex m;
  return m;
}
inline std::vector<pid_t>& live_groups() {
  static std::vector<pid_t> groups;
  return groups;
}

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

inline fs::path self_path() { return fs::read_symlink("/proc/self/exe"); }

// A child in its own process group, stdout on a pipe, stderr into `log_file`; it dies with
// the benchmark, so an interrupted run leaves nothing behind.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
        const fs::path& log_file) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    const pid_t parent = ::getpid();
    started_ = Clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(126);
      ::dup2(out[1], STDOUT_FILENO);
      const int err = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (err >= 0) ::dup2(err, STDERR_FILENO);
      for (const auto& [k, v] : env) {
        if (v) ::setenv(k.c_str(), v->c_str(), 1);
        else ::unsetenv(k.c_str());
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    std::lock_guard lock(groups_mutex());
    live_groups().push_back(pid_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) kill_group();
    if (out_ >= 0) ::close(out_);
  }

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }

  // The first stdout line holding `needle`, or nothing when the time is up or the output ends.
  std::optional<std::string> line_with(const std::string& needle, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      for (auto lf = buffer_.find('\n'); lf != std::string::npos; lf = buffer_.find('\n')) {
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        if (line.find(needle) != std::string::npos) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // SIGTERM (the orderly quit), then SIGKILL for the group after `limit`; the exit status.
  int stop(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (reaped_) return status_;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        reaped_ = true;
        kill_group();  // anything it left in its group
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill_group();
    return status_;
  }

 private:
  void kill_group() {
    {
      std::lock_guard lock(groups_mutex());
      std::erase(live_groups(), pid_);
    }
    ::kill(-pid_, SIGKILL);
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  std::string buffer_;
  Clock::time_point started_;
};

// "http://127.0.0.1:PORT/..." anywhere in `line`; 0 when there is none.
inline std::uint16_t loopback_port(const std::string& line) {
  const std::string prefix = "http://127.0.0.1:";
  const auto at = line.find(prefix);
  if (at == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::strtoul(line.c_str() + at + prefix.size(), nullptr, 10));
}

// The status code of GET `path` on 127.0.0.1:`port` (the whole answer is read), or -1 when
// nothing answers.
inline int http_get(std::uint16_t port, const std::string& path = "/") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n";
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      std::string answer;
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
      if (answer.starts_with("HTTP/1.1 ") && answer.size() >= 12) status = std::atoi(answer.c_str() + 9);
    }
  }
  ::close(fd);
  return status;
}

// A "Key:   N kB" figure of a /proc file, in KiB; -1 when the file or key is missing.
inline long proc_kib(pid_t pid, const char* file, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  const std::string prefix = std::string(key) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return -1;
}
inline long pss_kib(pid_t pid) { return proc_kib(pid, "smaps_rollup", "Pss"); }
inline long rss_kib(pid_t pid) { return proc_kib(pid, "status", "VmRSS"); }

// PSS and RSS of one process summed per mapped file (anonymous memory as "[anon]", the
// heap as "[heap]"), largest PSS first: where a process's memory sits.
struct MappingUse {
  std::string name;
  long pss_kib = 0, rss_kib = 0, anon_kib = 0;
};
inline std::vector<MappingUse> memory_by_mapping(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, MappingUse> by_name;
  MappingUse* current = nullptr;
  for (std::string line; std::getline(in, line);) {
    // A mapping's header starts with its address range; its figures follow as "Key: N kB".
    const auto colon = line.find(':');
    const auto dash = line.find('-');
    if (dash != std::string::npos && (colon == std::string::npos || dash < colon)) {
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, path;
      fields >> range >> perms >> offset >> device >> inode;
      std::getline(fields >> std::ws, path);
      std::string name = path.empty() ? "[anon]" : path.substr(path.rfind('/') + 1);
      if (const auto so = name.find(".so"); so != std::string::npos) name.resize(so + 3);
      current = &by_name[name];
      current->name = name;
      continue;
    }
    if (!current || colon == std::string::npos) continue;
    const long kib = std::strtol(line.c_str() + colon + 1, nullptr, 10);
    const std::string key = line.substr(0, colon);
    if (key == "Pss") current->pss_kib += kib;
    else if (key == "Rss") current->rss_kib += kib;
    else if (key == "Anonymous") current->anon_kib += kib;
  }
  std::vector<MappingUse> out;
  for (auto& [name, use] : by_name) out.push_back(std::move(use));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pss_kib > b.pss_kib; });
  return out;
}

inline std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// `root` and every process below it, `root` first.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
      if (pid <= 0) continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string stat;
      std::getline(in, stat);
      // The name sits in parentheses and may hold spaces; the parent follows the state.
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      char state;
      pid_t ppid;
      if (rest >> state >> ppid) children.emplace(ppid, pid);
    }
    ::closedir(d);
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto range = children.equal_range(tree[i]);
    for (auto it = range.first; it != range.second; ++it) tree.push_back(it->second);
  }
  return tree;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A fresh private folder under the system's temporary folder.
inline fs::path scratch_folder(const std::string& stem) {
  std::string pattern = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// A private home, runtime and XDG folders for one start of the program, removed afterwards.
struct ScratchHome {
  explicit ScratchHome(const std::string& stem) : root(scratch_folder(stem)) {
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
  }
  ~ScratchHome() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  // The program's environment pointing into this folder; callers add the rest.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"TAVRELUNEQUENVALE_HOME", (root / "home").string()},
            {"XDG_RUNTIME_DIR", (root / "run").string()},
            {"XDG_CONFIG_HOME", (root / "xdg-config").string()},
            {"XDG_DATA_HOME", (root / "xdg-data").string()},
            {"XDG_CACHE_HOME", (root / "xdg-cache").string()}};
  }

  fs::path root;
};

// Ends the whole benchmark when it hangs.
inline void watchdog(std::chrono::seconds limit) {
  std::thread([limit] {
    std::this_thread::sleep_for(limit);
    std::fprintf(stderr, "benchmark did not finish within %lld s\n", static_cast<long long>(limit.count()));
    {
      std::lock_guard lock(groups_mutex());
      for (pid_t g : live_groups()) ::kill(-g, SIGKILL);
    }
    std::_Exit(2);
  }).detach();
}

}  // namespace bench
