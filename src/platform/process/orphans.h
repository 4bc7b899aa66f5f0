// Inside the process module only: what this process does when a keeper dies without
// reporting its child's end (someone killed it). This process is a child subreaper, so the
// keeper's tree came to it: its children became ours, the rest are their descendants.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "platform/process/process.h"

namespace platform::process::detail {

// How a child ended, from waitid's si_code and si_status.
ExitStatus exit_status(int code, int status);

// The pids of every living Child's keeper and child. A hunt for one tree's orphans spares
// them: another keeper is legitimate, another Child's child is reaped by its own hunt.
void spare(pid_t pid);
void forget(pid_t pid);

// When the process started, in clock ticks since boot; 0 when it cannot be read.
std::uint64_t start_time(pid_t pid);

// Blocks: reaps `keeper` (when it is not -1), then SIGKILLs in rounds every process that
// came to this process from the keeper's tree, until none is left, reaping those that
// became our children. Our other children are left alone: those in our own process group
// (WebKit's processes), those started before the keeper, and spared ones. Returns how
// `child` ended when it came to us to be reaped.
std::optional<ExitStatus> end_orphaned_tree(pid_t keeper, pid_t child, std::uint64_t keeper_start);

}  // namespace platform::process::detail
