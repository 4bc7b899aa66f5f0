// Test support: another account of this machine, for the tests that check the panel
// serves only the account that runs it. Needs root to become one; the tests skip without.
#pragma once
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child.h"

namespace testsupport {

// An account other than this one that a child can become: the unprivileged "nobody"
// (65534 where it is not listed). Nothing when this process cannot change its account.
inline std::optional<uid_t> another_account() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* nobody = ::getpwnam("nobody");
  const uid_t uid = nobody ? nobody->pw_uid : 65534;
  if (uid == ::geteuid()) return std::nullopt;
  return uid;
}

// In a child between fork and exec: becomes `uid` for good, groups dropped. System calls
// only, as in a forked child of a threaded test. False when the kernel refused.
inline bool become(uid_t uid) {
  const gid_t gid = static_cast<gid_t>(uid);
  return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// curl run as `uid` with `args` (after -s -S -i): its exit code and what it printed, the
// answer's head included. Code 52 ("empty reply") or 56 (reset) is a connection closed
// without an answer.
inline std::pair<int, std::string> curl_as(uid_t uid, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/curl", "-s", "-S", "-i", "--max-time", "30"});
  Child curl(args, {}, [uid] {
    if (!become(uid)) ::_exit(126);
  });
  const int code = curl.wait_exit();
  return {code, curl.output()};
}

}  // namespace testsupport
