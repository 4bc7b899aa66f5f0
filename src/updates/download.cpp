/*
 * Asks the release feed for an offer and fetches the installer over HTTP. Both coroutines build a
 * client on the caller's executor and turn transport errors and statuses outside 200 to 299 into
 * error texts. The download collects the body in memory while publishing progress, and hands the
 * bytes out only after their signature has been checked.
 */
#include "updates/download.h"

#include <charconv>

#include <fmt/format.h>

#include "net/http/http.h"
#include "updates/feed.h"
#include "updates/minisign.h"

namespace updates {
namespace {

namespace asio = boost::asio;
using Fail = std::unexpected<std::string>;

std::optional<std::uint64_t> content_length(const net::http::Response& head) {
  auto v = head.headers.get("Content-Length");
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  auto r = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole value must be one number that fits 64 bits: "1024" gives 1024, while "1024 bytes" or
  // an overflow gives no total.
  if (r.ec != std::errc() || r.ptr != v->data() + v->size()) return std::nullopt;
  return n;
}

bool success(int status) { return status >= 200 && status <= 299; }

}  // namespace

// `config` is held by reference across suspensions, so the caller must keep it alive until this
// completes.
asio::awaitable<std::expected<std::optional<Release>, std::string>> ask_feed(const UpdaterConfig& config) {
  net::http::Options options;
  options.timeout = config.feed_timeout;
  options.follow_redirects = true;
  // The feed is one release's JSON; the download below keeps its own size guard.
  options.reply_limit = 1 << 20;
  auto client = net::http::Client::create(co_await asio::this_coro::executor, options);
  if (!client) co_return Fail(client.error());
  net::http::Request request;
  request.url = config.endpoint;
  request.headers.add("Accept", "application/json");
  auto reply = co_await client->send(std::move(request));
  if (!reply) co_return Fail(reply.error().text());
  // Status 204 means no update. It is tested before the success check, which it would pass,
  // sending an empty body to the JSON reader.
  if (reply->status == 204) co_return std::optional<Release>();
  if (!success(reply->status)) co_return Fail("Could not fetch a valid release JSON from the remote");
  co_return feed::read(reply->body, config.target, config.current_version);
}

asio::awaitable<std::expected<std::shared_ptr<const std::string>, std::string>> download_verified(
    const UpdaterConfig& config, const Release& release, std::shared_ptr<UpdateState> state) {
  net::http::Options options;
  options.timeout = config.download_timeout;
  options.follow_redirects = true;
  auto client = net::http::Client::create(co_await asio::this_coro::executor, options);
  if (!client) co_return Fail(client.error());
  // Shared between this coroutine and the chunk handler, which appends to it as data arrives.
  auto bytes = std::make_shared<std::string>();
  net::http::ChunkHandler on_chunk = [bytes, state](const net::http::Response& head, std::string_view chunk) {
    if (!success(head.status)) return true;  // an error page is not progress
    bytes->append(chunk);
    const auto total = content_length(head);
    const auto n = chunk.size();
    // Adds to the count already in the status; nothing here resets it.
    state->update([n, total](UpdateStatus& s) {
      s.downloaded += n;
      s.total = total;
    });
    return true;
  };
  net::http::Request request;
  request.url = release.url;
  auto reply = co_await client->download(std::move(request), std::move(on_chunk));
  if (!reply) co_return Fail(reply.error().text());
  if (!success(reply->status))
    co_return Fail(fmt::format("Download request failed with status: {}", net::http::status_text(reply->status)));
  // Runs on the complete body, so bytes with a bad signature never reach the caller.
  if (auto ok = minisign::verify(config.pubkey, release.signature, *bytes); !ok) co_return Fail(ok.error());
  co_return std::shared_ptr<const std::string>(std::move(bytes));
}

}  // namespace updates
