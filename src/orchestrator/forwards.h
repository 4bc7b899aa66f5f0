// The router forwards that the settings ask for: TCP port to label, ascending by port.
#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace orchestrator {

using DesiredForwards = std::map<std::uint16_t, std::string>;

}  // namespace orchestrator
