// Running a verified installer on Linux.
#pragma once
#include <expected>
#include <string>

#include "updates/state.h"

namespace updates {

// Writes the verified installer into a private folder, runs the before-exit hook, then
// runs the installer with this program's file as its argument and waits for it. Blocks;
// call it on a blocking worker.
std::expected<void, std::string> run_installer(const PendingUpdate& update);

}  // namespace updates
