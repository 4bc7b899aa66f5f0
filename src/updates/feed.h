// The release feed: which version is offered and where its signed installer lies.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "updates/state.h"

namespace updates::feed {

// Semantic-version order: -1, 0 or 1; nothing when either text is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Reads the feed document for `target`. A release that is not newer than `current` is
// no update (nothing).
[[nodiscard]] std::expected<std::optional<Release>, std::string> read(std::string_view body, std::string_view target,
                                                         std::string_view current);

}  // namespace updates::feed
