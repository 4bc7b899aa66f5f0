// Test support: processes, their parents and what runs below a process, read from /proc.
#pragma once
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ProcessInfo {
  pid_t pid = 0;
  std::string name;  // the kernel's short name (comm), at most 15 characters
};

// Every living process with its parent (zombies left out).
inline std::vector<std::pair<pid_t, ProcessInfo>> living_processes() {
  std::vector<std::pair<pid_t, ProcessInfo>> found;  // parent, process
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string id = entry.path().filename().string();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    pid_t ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || state == 'Z') continue;
    found.emplace_back(ppid, ProcessInfo{static_cast<pid_t>(std::stol(id)), line.substr(open + 1, close - open - 1)});
  }
  return found;
}

// The parent of a living process, or 0 when it is not running.
inline pid_t parent_of(pid_t pid) {
  for (const auto& [ppid, p] : living_processes())
    if (p.pid == pid) return ppid;
  return 0;
}

// Every living process that runs the program file `exe`.
inline std::vector<pid_t> running_program(const std::filesystem::path& exe) {
  std::vector<pid_t> pids;
  for (const auto& [ppid, p] : living_processes()) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(p.pid) + "/exe", ec);
    if (!ec && target == exe) pids.push_back(p.pid);
  }
  return pids;
}

// Every living process below `root` (children, their children and so on).
inline std::vector<ProcessInfo> descendants(pid_t root) {
  std::multimap<pid_t, ProcessInfo> by_parent;
  for (auto& [ppid, p] : living_processes()) by_parent.emplace(ppid, std::move(p));
  std::vector<ProcessInfo> found;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    for (auto [it, end] = by_parent.equal_range(parent); it != end; ++it) {
      found.push_back(it->second);
      todo.push_back(it->second.pid);
    }
  }
  return found;
}

// The names of WebKit's helper processes below `root` ("WebKitWebProces", "WebKitNetworkP").
inline std::vector<std::string> webkit_processes(pid_t root) {
  std::vector<std::string> names;
  for (const auto& p : descendants(root))
    if (p.name.starts_with("WebKit")) names.push_back(p.name);
  return names;
}

}  // namespace testsupport
