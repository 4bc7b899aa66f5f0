// The process entry: logging, the TLS backend, the runtime, then the application.
#pragma once
#include "updates/state.h"

namespace lib {

// Runs the program; returns the process exit code. `build`: the self-update's feed, key
// and installer kind, which only the build sets.
int run(int argc, char** argv, const updates::BuildOptions& build);

// True when an argument (the program path included) is exactly "--minimized".
bool launched_hidden(int argc, char** argv);

}  // namespace lib
