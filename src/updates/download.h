// Fetching a release: asking the feed, and streaming the installer with its signature
// checked.
#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "updates/state.h"

namespace updates {

// The feed's answer: no update, a newer release, or the reason it could not be read.
boost::asio::awaitable<std::expected<std::optional<Release>, std::string>> ask_feed(const UpdaterConfig& config);

// Streams the installer, counting progress into the status, then checks its signature.
boost::asio::awaitable<std::expected<std::shared_ptr<const std::string>, std::string>> download_verified(
    const UpdaterConfig& config, const Release& release, std::shared_ptr<UpdateState> state);

}  // namespace updates
