// Installing a verified update on Linux.
#pragma once
#include <expected>
#include <string>

#include "updates/state.h"

namespace updates {

// Prepares the verified installer, runs the before-exit hook, then installs it: a program
// file replaces the running file atomically in its own folder; a .deb is handed to the
// package tool through pkexec. Blocks; call it on a blocking worker.
[[nodiscard]] std::expected<void, std::string> install(const PendingUpdate& update, const Installation& where);

}  // namespace updates
