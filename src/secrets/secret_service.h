// The operating system's credential store: one password per (service, account), kept by
// the Secret Service over D-Bus (libsecret).
//
// Every call is made on the store's own thread and answered there; the functions below
// either wait for the answer (start-up, threads that may block) or await it. A store may
// open an unlock prompt that stays up for as long as the user leaves it: awaited, it holds
// no thread meanwhile.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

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

// The same, for a runtime thread.
boost::asio::awaitable<std::expected<void, std::string>> write_async(std::string service, std::string account,
                                                                     std::string password);
boost::asio::awaitable<std::expected<void, std::string>> remove_async(std::string service, std::string account);

}  // namespace secrets::secret_service
