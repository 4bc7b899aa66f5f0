// Test support: runs a program as a child with its standard error (and output) captured.
#pragma once
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace testsupport {

inline std::filesystem::path binary_dir() { return std::getenv("TQ_BINARY_DIR") ? std::getenv("TQ_BINARY_DIR") : "."; }
inline std::filesystem::path program_path() { return binary_dir() / "tavrelunequenvale"; }

class Child {
 public:
  // `env` entries replace or (with a null value) remove variables of this process's environment.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
        std::function<void()> in_child = {}) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipefd[1], STDOUT_FILENO);
      ::dup2(pipefd[1], STDERR_FILENO);
      for (const auto& [k, v] : env) {
        if (v) ::setenv(k.c_str(), v->c_str(), 1);
        else ::unsetenv(k.c_str());
      }
      if (in_child) in_child();
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(pipefd[1]);
    out_ = pipefd[0];
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Reads output until `needle` appears or the time is up; true when it appeared. The
  // default limit allows for a slow start (WebKit under sanitizers on a loaded machine).
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return wait_for([&](const std::string& out) { return out.find(needle) != std::string::npos; }, limit);
  }
  // Reads output until `done(output)` holds or the time is up; true when it held.
  bool wait_for(const std::function<bool(const std::string&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(output_)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return done(output_);
    }
    return true;
  }

  // Reads output until `pattern` matches it or the time is up; the first match's text.
  std::optional<std::string> wait_for_match(const std::regex& pattern,
                                            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::smatch m;
    if (!wait_for([&](const std::string& out) { return std::regex_search(out, m, pattern); }, limit))
      return std::nullopt;
    return m.str();
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // Waits for the exit and returns the exit code (128+N for a signal), reading all output.
  int wait_exit() {
    while (read_some(20000)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }

 private:
  bool read_some(int timeout_ms) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string output_;
};

}  // namespace testsupport
