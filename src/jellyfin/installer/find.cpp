#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <set>
#include <utility>
#include <vector>

#include "jellyfin/installer/installer.h"

namespace jellyfin::installer {
namespace {

namespace fs = std::filesystem;

// Links are followed, so a link back up the tree would make the walk endless; each real
// folder is listed once.
class Seen {
 public:
  bool first_visit(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return true;
    return seen_.emplace(st.st_dev, st.st_ino).second;
  }

 private:
  std::set<std::pair<dev_t, ino_t>> seen_;
};

struct Listed {
  fs::path path;
  std::string name;
  bool file = false;
  bool folder = false;
};

// The folder's entries, or nothing when it cannot be listed; unreadable entries are left out.
std::optional<std::vector<Listed>> list(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<Listed> out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    const auto status = it->status(type_ec);  // links followed
    Listed l{it->path(), it->path().filename().string(), false, false};
    if (!type_ec) {
      l.file = fs::is_regular_file(status);
      l.folder = fs::is_directory(status);
    }
    out.push_back(std::move(l));
  }
  if (ec) return std::nullopt;
  return out;
}

// Breadth first from `root`, each folder's entries in name order; `match` looks at one
// folder's entries and names the path that ends the walk. Nothing when a folder cannot be
// listed.
template <class Match>
std::optional<fs::path> walk(const fs::path& root, const Match& match) {
  std::deque<fs::path> queue{root};
  Seen seen;
  while (!queue.empty()) {
    const fs::path folder = std::move(queue.front());
    queue.pop_front();
    if (!seen.first_visit(folder)) continue;
    auto entries = list(folder);
    if (!entries) return std::nullopt;
    std::stable_sort(entries->begin(), entries->end(),
                     [](const Listed& a, const Listed& b) { return a.name < b.name; });
    if (auto found = match(*entries)) return found;
    for (auto& e : *entries)
      if (e.folder) queue.push_back(std::move(e.path));
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_file(const fs::path& root, std::string_view name) {
  return walk(root, [&](const std::vector<Listed>& entries) -> std::optional<fs::path> {
    for (const auto& e : entries)
      if (e.file && e.name == name) return e.path;
    return std::nullopt;
  });
}

std::optional<fs::path> find_web_dir(const fs::path& root) {
  return walk(root, [](const std::vector<Listed>& entries) -> std::optional<fs::path> {
    for (const auto& e : entries) {
      std::error_code ec;
      if (e.folder && e.name == "jellyfin-web" && fs::is_regular_file(e.path / "index.html", ec)) return e.path;
    }
    return std::nullopt;
  });
}

}  // namespace jellyfin::installer
