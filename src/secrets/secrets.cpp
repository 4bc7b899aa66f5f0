#include "secrets/secrets.h"

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "secrets/secret_service.h"
#include "util/async/blocking.h"
#include "util/atomic_write.h"
#include "util/json.h"
#include "util/read_file.h"
#include "util/text.h"

namespace secrets {
namespace {

constexpr const char* kTarget = "tavrelunequenvale_lib::secrets";

// Read-change-write of secrets.json, so two changes of different names both survive.
std::mutex g_file_mutex;

std::expected<void, std::string> drop_from_file(const std::filesystem::path& path, std::string_view name) {
  auto entries = read_file(path);
  if (entries.erase(std::string(name)) == 0) return {};
  return write_file(path, entries);
}

// What follows the credential store's answer to a store: with the store holding the value,
// the file lets go of its copy; without, the file keeps it.
std::expected<void, std::string> settle_store(const std::filesystem::path& path, std::string_view name,
                                              std::string_view value, bool in_store) {
  if (in_store) {
    std::lock_guard lock(g_file_mutex);
    return drop_from_file(path, name);
  }
  // The log line runs the log hook: before the lock, not under it.
  logging::warn(kTarget, "OS credential store unavailable, storing secret in an owner-only file", {{"key", name}});
  std::lock_guard lock(g_file_mutex);
  auto entries = read_file(path);
  entries[std::string(name)] = std::string(value);
  return write_file(path, entries);
}

std::expected<void, std::string> settle_remove(const std::filesystem::path& path, std::string_view name) {
  std::lock_guard lock(g_file_mutex);
  return drop_from_file(path, name);
}

// The blocking pool's answer: the file's outcome, or the text of what ended the work.
std::expected<void, std::string> flatten(std::expected<std::expected<void, std::string>, std::string> outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return *outcome;
}

}  // namespace

void register_secret(std::string_view secret) { logging::register_secret(secret); }

std::map<std::string, std::string> read_file(const std::filesystem::path& path) {
  // Two tokens need a few hundred bytes; a file past this is no file of ours.
  constexpr std::size_t kLimit = 1 << 20;
  const auto text = util::read_file(path, kLimit);
  if (!text) return {};
  auto parsed = util::json::parse_tree(*text);
  if (!parsed || !parsed->is_object()) return {};
  const nlohmann::json& j = *parsed;
  std::map<std::string, std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) return {};
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            const std::map<std::string, std::string>& entries) {
  if (entries.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return {};
  }
  nlohmann::json j = nlohmann::json::object();  // std::map keeps the names in byte order
  for (const auto& [k, v] : entries) j[k] = v;
  return util::write_atomic(path, j.dump(), util::kSecretFileMode);
}

std::optional<std::string> load(const std::filesystem::path& path, std::string_view name) {
  if (name == kDuckdnsToken) {
    if (const char* env = std::getenv(kDuckdnsTokenVariable); env && util::is_valid_utf8(env) && !util::is_blank(env)) {
      register_secret(env);
      return std::string(env);
    }
  }
  // The file holds a name only when the newest store of it could not reach the keyring, so
  // its copy is newer than any the keyring has. Once the keyring takes it, the file lets go.
  {
    std::lock_guard lock(g_file_mutex);
    auto entries = read_file(path);
    if (auto it = entries.find(std::string(name)); it != entries.end()) {
      std::string value = it->second;
      if (secret_service::write(std::string(kServiceName), std::string(name), value)) {
        entries.erase(it);
        (void)write_file(path, entries);
      }
      return value;
    }
  }
  auto found = secret_service::read(std::string(kServiceName), std::string(name));
  if (found) return *found;
  if (found.error().kind == secret_service::Failure::other)
    logging::debug(kTarget, "credential store read failed", {{"error", found.error().text}, {"key", name}});
  return std::nullopt;
}

std::expected<void, std::string> store(const std::filesystem::path& path, std::string_view name,
                                       std::string_view value) {
  register_secret(value);
  const bool in_store =
      secret_service::write(std::string(kServiceName), std::string(name), std::string(value)).has_value();
  return settle_store(path, name, value, in_store);
}

std::expected<void, std::string> remove(const std::filesystem::path& path, std::string_view name) {
  (void)secret_service::remove(std::string(kServiceName), std::string(name));
  return settle_remove(path, name);
}

boost::asio::awaitable<std::expected<void, std::string>> store_async(std::filesystem::path path, std::string name,
                                                                     std::string value) {
  register_secret(value);
  auto written = co_await secret_service::write_async(std::string(kServiceName), name, value);
  auto job = [path = std::move(path), name = std::move(name), value = std::move(value),
              in_store = written.has_value()] { return settle_store(path, name, value, in_store); };
  auto settled = co_await util::async::run_blocking(std::move(job));
  co_return flatten(std::move(settled));
}

boost::asio::awaitable<std::expected<void, std::string>> remove_async(std::filesystem::path path, std::string name) {
  (void)co_await secret_service::remove_async(std::string(kServiceName), name);
  auto job = [path = std::move(path), name = std::move(name)] { return settle_remove(path, name); };
  auto settled = co_await util::async::run_blocking(std::move(job));
  co_return flatten(std::move(settled));
}

}  // namespace secrets
