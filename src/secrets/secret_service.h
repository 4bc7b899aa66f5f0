// The operating system's credential store: one password per (service, account), kept by
// the Secret Service over D-Bus (libsecret).
#pragma once
#include <expected>
#include <optional>
#include <string>

namespace secrets::secret_service {

enum class Failure { no_entry, unreachable, other };

struct ReadError {
  Failure kind;
  std::string text;
};

[[nodiscard]] std::expected<std::string, ReadError> read(const std::string& service, const std::string& account);
[[nodiscard]] std::expected<void, std::string> write(const std::string& service, const std::string& account,
                                       const std::string& password);
[[nodiscard]] std::expected<void, std::string> remove(const std::string& service, const std::string& account);

}  // namespace secrets::secret_service
