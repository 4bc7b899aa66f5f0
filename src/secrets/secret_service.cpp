#include "secrets/secret_service.h"

#include <libsecret/secret.h>

namespace secrets::secret_service {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.tavrelune.quenvale.Secret",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

std::expected<std::string, ReadError> read(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  gchar* password = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                                account.c_str(), nullptr);
  if (error) {
    // No bus or no Secret Service: the entry cannot be addressed at all.
    const bool unreachable = error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR;
    return std::unexpected(ReadError{unreachable ? Failure::unreachable : Failure::other, take_error(error)});
  }
  if (!password) return std::unexpected(ReadError{Failure::no_entry, "no entry"});
  std::string value(password);
  secret_password_free(password);
  return value;
}

std::expected<void, std::string> write(const std::string& service, const std::string& account,
                                       const std::string& password) {
  GError* error = nullptr;
  const std::string label = service + " " + account;
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(),
                                                 nullptr, &error, "service", service.c_str(), "account",
                                                 account.c_str(), nullptr);
  if (!ok || error) return std::unexpected(take_error(error));
  return {};
}

std::expected<void, std::string> remove(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                             nullptr);
  if (error) return std::unexpected(take_error(error));
  return {};
}

}  // namespace secrets::secret_service
