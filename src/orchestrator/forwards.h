// The router forwards the program wants: port (external = internal, TCP) -> label.
#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace orchestrator {

using DesiredForwards = std::map<std::uint16_t, std::string>;

}  // namespace orchestrator
