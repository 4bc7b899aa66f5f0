// Pieces shared by the module's own files; no other module includes this.
#pragma once
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "certificates/acme.h"
#include "net/http/http.h"

namespace certificates::acme {

namespace http = net::http;

// The pairs application/x-www-form-urlencoded, joined by "&".
std::string form_query(const QueryPairs& pairs);

// A client whose every request, body included, ends within `limit`; "HTTP client: {}".
[[nodiscard]] std::expected<http::Client, std::string> http_client(asio::any_io_executor ex,
                                                                   std::chrono::milliseconds limit,
                                                                   const Endpoints& endpoints);

}  // namespace certificates::acme
