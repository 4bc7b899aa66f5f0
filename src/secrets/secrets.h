// The two secrets (the DuckDNS token and the Jellyfin access token): the credential store
// first, an owner-only secrets.json when the store cannot be written.
#pragma once
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/product.h"

namespace secrets {

inline constexpr std::string_view kDuckdnsToken = "duckdns-token";
inline constexpr std::string_view kJellyfinToken = "jellyfin-token";
inline constexpr std::string_view kServiceName = util::kProductName;
inline constexpr const char* kDuckdnsTokenVariable = "TAVRELUNEQUENVALE_DUCKDNS_TOKEN";

// For duckdns-token the environment variable first (when not blank, used untrimmed and
// registered), then secrets.json (whose copy is the newest, and moves into the credential
// store when that takes it), then the credential store.
std::optional<std::string> load(const std::filesystem::path& secrets_path, std::string_view name);
[[nodiscard]] std::expected<void, std::string> store(const std::filesystem::path& secrets_path, std::string_view name,
                                                     std::string_view value);
[[nodiscard]] std::expected<void, std::string> remove(const std::filesystem::path& secrets_path, std::string_view name);

// The same for a runtime thread: the credential store's answer is awaited (an unlock
// prompt holds no thread), and secrets.json is written on the blocking pool.
boost::asio::awaitable<std::expected<void, std::string>> store_async(std::filesystem::path secrets_path,
                                                                     std::string name, std::string value);
boost::asio::awaitable<std::expected<void, std::string>> remove_async(std::filesystem::path secrets_path,
                                                                      std::string name);

// secrets.json: a compact object of name to text; anything unreadable (over 1 MiB
// included) reads as empty.
std::map<std::string, std::string> read_file(const std::filesystem::path& secrets_path);
// Writes the map (0600), or deletes the file when the map is empty.
[[nodiscard]] std::expected<void, std::string> write_file(const std::filesystem::path& secrets_path,
                                                          const std::map<std::string, std::string>& entries);

// Registers a secret with the log's redaction list.
void register_secret(std::string_view secret);

}  // namespace secrets
