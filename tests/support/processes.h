// Test support: the processes below a process, read from /proc.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessInfo {
  pid_t pid = 0;
  std::string name;  // the kernel's short name (comm), at most 15 characters
};

// Every living process below `root` (children, their children and so on).
inline std::vector<ProcessInfo> descendants(pid_t root) {
  std::multimap<pid_t, ProcessInfo> by_parent;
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
    by_parent.emplace(ppid, ProcessInfo{static_cast<pid_t>(std::stol(id)), line.substr(open + 1, close - open - 1)});
  }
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
