/*
 * Turns saved settings into running services and takes them down again. Changes are validated,
 * written to disk, swapped into memory and then applied; one apply at a time brings the
 * certificate task, the Syncplay server, Jellyfin and the router forwards into line, in that
 * order, because the later steps depend on the certificate. Small mutexes guard the state that
 * status readers see and are released before any wait. Shutdown does not take the apply lock: it
 * raises `stopping_`, which a running apply checks again before it starts anything.
 */
#include "orchestrator/app.h"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "certificates/pkcs12.h"
#include "log/log.h"
#include "secrets/secrets.h"
#include "syncplay/server.h"
#include "updates/state.h"
#include "util/async/blocking.h"
#include "util/async/task.h"
#include "util/atomic_write.h"
#include "util/random.h"
#include "util/text.h"

namespace orchestrator {
namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = "tavrelunequenvale_lib::orchestrator";

// What the blocking job in prepare_jellyfin_https hands back: the password that opens the bundle
// now on disk, and whether the cache must be updated to match.
struct PfxOnDisk {
  std::string password;
  bool written;  // false: the bundle already there holds the certificate
};

}  // namespace

App::App() = default;
App::~App() = default;

std::shared_ptr<App> App::load(asio::any_io_executor executor, paths::AppPaths folders, std::function<void()> on_change,
                               ShutdownTiming timing, certificates::ManagerOptions tls_options,
                               net::upnp::PortMapperOptions upnp_options, jellyfin::ManagerOptions jellyfin_options) {
  std::shared_ptr<App> app(new App());
  app->executor_ = std::move(executor);
  app->timing_ = timing;
  app->config_dir_ = std::move(folders.config_dir);
  app->data_dir_ = std::move(folders.data_dir);
  app->on_change_ = std::move(on_change);

  // A failure is only logged, and loading goes on with whatever can be read.
  if (auto made = paths::create_folders({app->config_dir_, app->data_dir_}); !made)
    logging::warn(kTarget, "could not create app folders", {{"error", made.error()}});

  auto& store = *app->settings_;
  store.file = app->config_dir_ / config::kSettingsFile;
  store.current = config::load_settings(app->config_dir_);
  // The device id is made once and written at once, so that it stays the same across starts;
  // update_settings later keeps callers from replacing it.
  if (store.current.jellyfin.device_id.empty()) {
    store.current.jellyfin.device_id = util::random_uuid_hex();
    // Written again by the next save when this fails.
    (void)config::write_settings(store.current, store.file);
  }

  app->secrets_path_ = app->config_dir_ / "secrets.json";
  app->duckdns_token_ = secrets::load(app->secrets_path_, secrets::kDuckdnsToken);
  if (app->duckdns_token_) secrets::register_secret(*app->duckdns_token_);
  app->jellyfin_token_ = secrets::load(app->secrets_path_, secrets::kJellyfinToken);
  if (app->jellyfin_token_) secrets::register_secret(*app->jellyfin_token_);

  const auto jellyfin_base = app->data_dir_ / "jellyfin";
  const auto pinned = jellyfin::installer::embedded_manifest().jellyfin;
  std::optional<std::string> installed_version;
  // Without a readable installation the manager starts with no installed version.
  if (auto installed = jellyfin::installer::read_installed(jellyfin_base, pinned))
    installed_version = installed->version;
  app->jellyfin_ = std::make_shared<jellyfin::JellyfinManager>(jellyfin_base, std::move(installed_version), pinned,
                                                               app->on_change_, std::move(jellyfin_options));
  jellyfin::start_manager(app->executor_, app->jellyfin_);
  app->tls_ =
      std::make_shared<certificates::TlsManager>(app->executor_, app->data_dir_ / "acme", std::move(tls_options));
  app->upnp_ = std::make_shared<net::upnp::PortMapper>(app->executor_, app->on_change_, std::move(upnp_options));
  app->updates_ = std::make_shared<updates::UpdateState>(app->on_change_);
  return app;
}

// Returns a copy, so a caller works on one consistent set of settings even if a save swaps in new
// ones meanwhile.
config::Settings App::settings() const {
  std::shared_lock lock(settings_->mutex);
  return settings_->current;
}

std::expected<void, std::string> App::SettingsStore::save(config::Settings next) {
  // Two saves never interleave their file write and their swap.
  std::lock_guard one_at_a_time(saving);
  // Disk comes first: if the write fails, `current` still matches the old file. `saving` covers
  // both steps, while `mutex` is held only for the swap, so readers do not wait for the disk.
  if (auto written = config::write_settings(next, file); !written) return written;
  std::unique_lock lock(mutex);
  current = std::move(next);
  return {};
}

std::expected<void, std::string> App::save_settings(config::Settings next) { return settings_->save(std::move(next)); }

asio::awaitable<std::expected<void, std::string>> App::save_settings_async(config::Settings next) {
  // The store, not the App: a job still running when the runtime stops must not be the
  // last owner of the App and destroy it on a pool thread.
  auto job = [store = settings_, next = std::move(next)]() mutable { return store->save(std::move(next)); };
  // The job's own expected arrives inside the one from run_blocking; flatten merges them, so a
  // failed write and a failed job reach the caller the same way.
  co_return util::async::flatten(co_await util::async::run_blocking(std::move(job)));
}

std::optional<std::string> App::duckdns_token() const {
  std::shared_lock lock(duckdns_token_mutex_);
  return duckdns_token_;
}
std::optional<std::string> App::jellyfin_token() const {
  std::shared_lock lock(jellyfin_token_mutex_);
  return jellyfin_token_;
}
void App::set_duckdns_token(std::optional<std::string> token) {
  std::unique_lock lock(duckdns_token_mutex_);
  duckdns_token_ = std::move(token);
}
void App::set_jellyfin_token(std::optional<std::string> token) {
  std::unique_lock lock(jellyfin_token_mutex_);
  jellyfin_token_ = std::move(token);
}

certificates::PublicAddressSource App::public_address_source() const {
  // A weak pointer, so the certificate side does not keep the port mapper alive; once the mapper
  // is gone the source answers with no address.
  std::weak_ptr<net::upnp::PortMapper> mapper = upnp_;
  return [mapper]() -> std::optional<asio::ip::address> {
    auto m = mapper.lock();
    return m ? m->external_address() : std::nullopt;
  };
}

// With TLS enabled, exactly one of `config` and `reason` is set: either the task can run or the
// user is told what is missing. With TLS disabled both stay empty. The token is dereferenced only
// after the check that it exists.
void App::apply_certificate_step(const config::Settings& s, const std::optional<std::string>& duckdns_token) {
  std::optional<certificates::TlsTaskConfig> config;
  std::optional<std::string> reason;
  if (s.tls.enabled) {
    if (s.tls.duckdns_domain.empty()) {
      reason = "Enter your DuckDNS domain";
    } else if (!duckdns_token) {
      reason = "Enter your DuckDNS token";
    } else if (auto dd = certificates::duckdns_config(s.tls.duckdns_domain, *duckdns_token); !dd) {
      reason = dd.error();
    } else {
      config = certificates::TlsTaskConfig{dd->domain, dd->token,
                                           s.tls.email.empty() ? std::nullopt : std::optional<std::string>(s.tls.email),
                                           s.tls.staging};
    }
  }
  tls_->apply(std::move(config), std::move(reason), public_address_source(), on_change_);
}

// Brings the server to one of three results: stopped, reconfigured in place, or freshly started.
// It must run under the apply lock, since it looks at the slot, releases the mutex and acts on
// what it saw.
void App::apply_syncplay_step(const config::Settings& s) {
  const auto wanted = s.syncplay.port;
  std::optional<std::uint16_t> running_port;
  {
    std::lock_guard lock(syncplay_mutex_);
    if (syncplay_server_) running_port = syncplay_server_->port();
  }
  // The port cannot change on a running server. With one on 8999 and 9000 wanted, the old server
  // is stopped here, `running_port` is cleared and the code falls through to a new start; with
  // 8999 still wanted, it keeps running.
  if (running_port && (!s.syncplay.enabled || *running_port != wanted)) {
    std::unique_ptr<syncplay::server::SyncplayServer> old;
    {
      std::lock_guard lock(syncplay_mutex_);
      old.swap(syncplay_server_);
    }
    // Stopping logs and wakes the server's tasks: outside the lock.
    if (old) std::move(*old).stop();
    running_port.reset();
  }
  if (!s.syncplay.enabled) {
    std::unique_lock lock(syncplay_error_mutex_);
    // A start error from earlier no longer applies once the service is switched off.
    syncplay_error_.reset();
    return;
  }
  const auto config = syncplay::room::RoomConfig::from_settings(s.syncplay);
  // Same port: the new configuration goes into the existing room state, so the server need not be
  // restarted. The shared pointer keeps that state alive after the mutex is released.
  if (running_port) {
    std::shared_ptr<syncplay::room::SharedRoomState> room;
    {
      std::lock_guard lock(syncplay_mutex_);
      if (syncplay_server_) room = syncplay_server_->state();
    }
    // Applies are serialised, so no older configuration can land after this one.
    if (room) room->with([&](auto& state) { state.configure(config); });
    return;
  }
  auto started = syncplay::server::SyncplayServer::start(executor_, wanted, config, tls_->slot(), on_change_);
  if (!started) {
    // The failure is kept for syncplay_status, and apply carries on with the other services.
    std::unique_lock lock(syncplay_error_mutex_);
    syncplay_error_ = started.error();
    return;
  }
  bool stopping;
  {
    std::lock_guard lock(syncplay_mutex_);
    // A shutdown that began meanwhile has already emptied the slot: keep it empty.
    stopping = stopping_;
    // `started` is moved from only when it goes into the slot, so the branch below can still stop
    // it.
    if (!stopping) syncplay_server_ = std::make_unique<syncplay::server::SyncplayServer>(std::move(*started));
  }
  if (stopping) {
    std::move(*started).stop();
    return;
  }
  std::unique_lock lock(syncplay_error_mutex_);
  syncplay_error_.reset();
}

// `cert` must not be null. Returns the path and password of a PKCS#12 bundle holding it, or
// nullopt after logging a failure, in which case Jellyfin is configured without HTTPS and no HTTPS
// forward is requested.
asio::awaitable<std::optional<jellyfin::JellyfinHttps>> App::prepare_jellyfin_https(
    const std::shared_ptr<const certificates::ActiveCertificate>& cert) {
  const auto path = jellyfin_->base_dir() / "https.pfx";
  std::optional<std::string> known;  // the password of the bundle on disk, if it holds this certificate
  {
    std::lock_guard lock(pfx_mutex_);
    if (pfx_cache_ && pfx_cache_->fingerprint == cert->fingerprint) known = pfx_cache_->password;
  }
  // Built and written on the blocking pool. The job holds values only: it may end after
  // the App and the runtime.
  auto job = [path, cert, known]() -> std::expected<PfxOnDisk, std::string> {
    std::error_code ec;
    // The bundle is reused only if the cached password belongs to this certificate and the file is
    // still there. A new certificate or a deleted file leads to a new password and a new bundle.
    if (known && std::filesystem::is_regular_file(path, ec)) return PfxOnDisk{*known, false};
    auto password = util::random_hex(24);
    auto bundle = certificates::pem_to_pkcs12(cert->chain_pem, cert->key_pem, password);
    if (!bundle) return std::unexpected(bundle.error());
    if (auto written = util::write_atomic(path, *bundle, util::kSecretFileMode); !written)
      return std::unexpected(written.error());
    return PfxOnDisk{std::move(password), true};
  };
  auto prepared = util::async::flatten(co_await util::async::run_blocking(std::move(job)));
  if (!prepared) {
    logging::warn(kTarget, "could not prepare the Jellyfin HTTPS certificate", {{"error", prepared.error()}});
    co_return std::nullopt;
  }
  // The cache changes only after a successful write, so a failed attempt never pairs a fingerprint
  // with a password that does not open the file.
  if (prepared->written) {
    std::lock_guard lock(pfx_mutex_);
    pfx_cache_ = PfxCache{cert->fingerprint, prepared->password};
  }
  co_return jellyfin::JellyfinHttps{util::decode_utf8_lossy(path.string()), prepared->password};
}

// The map is keyed by port, so two services on one port would overwrite each other;
// validate_settings rules that out. With Syncplay on 8999 and Jellyfin on 8096, both with UPnP on,
// and no certificate ready, it holds two entries.
void App::apply_forwards_step(const config::Settings& s, bool https_ready) {
  net::upnp::DesiredForwards next;
  if (s.syncplay.enabled && s.syncplay.upnp) next[s.syncplay.port] = "Syncplay";
  if (s.jellyfin.enabled && s.jellyfin.upnp) {
    next[s.jellyfin.http_port] = "Jellyfin HTTP";
    if (https_ready) next[s.jellyfin.https_port] = "Jellyfin HTTPS";
  }
  bool changed;
  {
    std::lock_guard lock(forwards_mutex_);
    changed = desired_forwards_ != next;
    desired_forwards_ = next;
  }
  // An unchanged set starts no router run, so saving unrelated settings causes no network traffic.
  // Restoring forwards the router has lost is left to the periodic re-check.
  if (!changed) return;
  // One router run, off the apply: it talks to the network.
  util::async::spawn(executor_, "upnp apply", [upnp = upnp_, next]() { return upnp->apply(next); });
}

asio::awaitable<void> App::apply() {
  auto guard = co_await apply_lock_.lock();
  // After shutdown began no service may be started again.
  if (stopping_) co_return;
  // Read only once the lock is held: of two queued applies, the later one sees the newest save and
  // cannot bring back older settings.
  const auto s = settings();
  const auto duckdns = duckdns_token();

  apply_certificate_step(s, duckdns);
  apply_syncplay_step(s);

  std::shared_ptr<const certificates::ActiveCertificate> cert;
  // The certificate may still be missing while TLS is enabled; everything below then runs without
  // HTTPS.
  if (s.tls.enabled) cert = tls_->current_certificate();
  {
    std::lock_guard lock(fingerprint_mutex_);
    applied_fingerprint_ = cert ? std::optional<std::string>(cert->fingerprint) : std::nullopt;
  }
  std::optional<jellyfin::JellyfinHttps> https;
  if (cert) https = co_await prepare_jellyfin_https(cert);

  // `stopping_` is tested again because preparing the bundle suspends this coroutine, and shutdown
  // may have begun in between.
  if (!s.jellyfin.enabled || stopping_) {
    jellyfin_->set_config(std::nullopt);
  } else {
    std::shared_ptr<const jellyfin::api::JellyfinClient> client;
    if (auto token = jellyfin_token())
      client = std::make_shared<jellyfin::api::JellyfinClient>(s.jellyfin.http_port, s.jellyfin.device_id, *token);
    // A null client is passed on purpose when there is no token, which replaces one made with an
    // older sign-in. The client is set before the configuration, so it already matches the new
    // port when that arrives.
    jellyfin_->set_client(std::move(client));
    jellyfin_->set_config(jellyfin::JellyfinConfig{https, s.jellyfin.http_port, s.jellyfin.https_port});
  }

  // The forward follows the prepared bundle, not the TLS switch, so the HTTPS port is not opened
  // for a service that has no certificate to offer.
  apply_forwards_step(s, https.has_value());
  notify_change();
}

// Returns the first problem found. Ports are checked even for services that are switched off. The
// upper limit of 65535 needs no test because the type is 16 bits wide.
std::expected<void, std::string> validate_settings(const config::Settings& s) {
  const std::pair<const char*, std::uint16_t> ports[] = {{"Syncplay", s.syncplay.port},
                                                         {"Jellyfin HTTP", s.jellyfin.http_port},
                                                         {"Jellyfin HTTPS", s.jellyfin.https_port}};
  for (const auto& [label, port] : ports)
    if (port < 1024) return std::unexpected(fmt::format("{} port must be between 1024 and 65535", label));
  if (s.syncplay.port == s.jellyfin.http_port || s.syncplay.port == s.jellyfin.https_port)
    return std::unexpected("Syncplay and Jellyfin need different ports");
  if (s.jellyfin.http_port == s.jellyfin.https_port)
    return std::unexpected("Jellyfin HTTP and HTTPS ports must differ");
  if (s.syncplay.max_chat_message_length == 0 || s.syncplay.max_username_length == 0)
    return std::unexpected("length limits must be at least 1");
  // An empty domain may be saved even with TLS enabled; apply_certificate_step then reports it as
  // the reason no certificate task runs.
  if (!s.tls.duckdns_domain.empty())
    if (auto name = config::normalize_duckdns_domain(s.tls.duckdns_domain); !name) return std::unexpected(name.error());
  return {};
}

asio::awaitable<std::expected<void, std::string>> App::update_settings(config::Settings next) {
  {
    // These four fields belong to the program, so whatever the caller sent is replaced by the
    // stored values.
    const auto current = settings();
    next.jellyfin.setup_complete = current.jellyfin.setup_complete;
    next.jellyfin.admin_user = current.jellyfin.admin_user;
    next.jellyfin.admin_user_id = current.jellyfin.admin_user_id;
    next.jellyfin.device_id = current.jellyfin.device_id;
  }
  // Trimming comes before validation, so the text that is checked is the text that is saved.
  next.tls.duckdns_domain = std::string(util::trim(next.tls.duckdns_domain));
  next.tls.email = std::string(util::trim(next.tls.email));
  if (auto valid = validate_settings(next); !valid) co_return valid;
  // The save must succeed before apply, which reads its settings back from the store; on failure
  // the running services are left as they are.
  if (auto saved = co_await save_settings_async(std::move(next)); !saved) co_return saved;
  co_await apply();
  co_return std::expected<void, std::string>{};
}

void App::start() {
  // The first apply runs inside the refresh task, ahead of the periodic re-checks. The captured
  // pointer keeps the App alive for the task, so the App must be owned by a shared_ptr when this
  // is called.
  util::async::spawn(executor_, "upnp refresh", [self = shared_from_this()]() {
    return self->upnp_->refresh_task([self]() { return self->apply(); });
  });
}

asio::awaitable<void> App::shutdown() {
  using namespace asio::experimental::awaitable_operators;
  // Only the first caller does the work. Later callers wait until it has ended, but no longer than
  // the overall limit.
  if (shutdown_begun_.exchange(true)) {
    auto ended = shutdown_ended_.subscribe();
    auto wait_for_end = [](util::async::WatchReceiver<bool> ended) -> asio::awaitable<void> {
      while (!ended.borrow_and_update()) co_await ended.changed();
    };
    co_await (wait_for_end(std::move(ended)) || util::async::sleep_for(timing_.whole));
    co_return;
  }
  logging::info(kTarget, "shutting down");
  // Every part counts as not stopped until its own stop has finished, so the flags still set at
  // the limit name what is left.
  syncplay_unstopped_ = jellyfin_unstopped_ = router_unstopped_ = true;
  std::unique_ptr<syncplay::server::SyncplayServer> syncplay;
  {
    std::lock_guard lock(syncplay_mutex_);
    // The flag and the emptied slot change in one critical section. A concurrent apply has either
    // stored its server already, and it is taken out here, or it sees the flag and stops the
    // server itself.
    stopping_ = true;
    syncplay.swap(syncplay_server_);
  }
  if (syncplay) std::move(*syncplay).stop();
  syncplay_unstopped_ = false;
  auto jellyfin = jellyfin_;
  auto upnp = upnp_;
  // The flag is cleared only if the awaited half runs to its end; when the time limit cancels it,
  // the flag stays set.
  auto marked = [](asio::awaitable<void> half, std::atomic<bool>& unstopped) -> asio::awaitable<void> {
    co_await std::move(half);
    unstopped = false;
  };
  auto jellyfin_half = marked(jellyfin->stop(timing_.jellyfin), jellyfin_unstopped_);
  auto router_half = marked(upnp->remove_all(), router_unstopped_);
  // Both halves run at the same time, and the timer races against the pair. Index 1 means that the
  // timer won and the unfinished halves were cancelled.
  auto ended = co_await ((std::move(jellyfin_half) && std::move(router_half)) || util::async::sleep_for(timing_.whole));
  if (ended.index() == 1) logging::warn(kTarget, "shutdown limit passed", {{"not_stopped", unstopped()}});
  // Sent after a timeout as well, so other shutdown callers are released either way.
  shutdown_ended_.send(true);
}

// Joins the names of the parts whose flags are still set: with only Syncplay stopped the result is
// "jellyfin, router forwards", and with all stopped it is empty.
std::string App::unstopped() const {
  std::string out;
  const std::pair<const std::atomic<bool>*, const char*> parts[] = {
      {&syncplay_unstopped_, "syncplay"}, {&jellyfin_unstopped_, "jellyfin"}, {&router_unstopped_, "router forwards"}};
  for (const auto& [flag, name] : parts)
    if (flag->load()) out += (out.empty() ? "" : ", ") + std::string(name);
  return out;
}

void App::forget_jellyfin_sign_in() {
  (void)secrets::remove(secrets_path_, secrets::kJellyfinToken);
  set_jellyfin_token(std::nullopt);
  notify_change();
}

asio::awaitable<void> App::forget_jellyfin_sign_in_async() {
  auto job = [self = shared_from_this()] {
    self->forget_jellyfin_sign_in();
    return true;
  };
  (void)co_await util::async::run_blocking(std::move(job));
}

syncplay::server::SyncplayStatus App::syncplay_status() const {
  std::lock_guard lock(syncplay_mutex_);
  std::optional<std::string> error;
  // The stored error is reported only while no server is in the slot. This is the one place that
  // holds both mutexes, the server's first; code that takes them the other way round could
  // deadlock.
  if (!syncplay_server_) {
    std::shared_lock e(syncplay_error_mutex_);
    error = syncplay_error_;
  }
  // The status is built while the mutex is held, because the raw pointer is valid only as long as
  // nobody can empty the slot.
  return syncplay::server::SyncplayStatus::of(syncplay_server_.get(), error);
}

std::optional<std::string> App::applied_fingerprint() const {
  std::lock_guard lock(fingerprint_mutex_);
  return applied_fingerprint_;
}

net::upnp::DesiredForwards App::desired_forwards() const {
  std::lock_guard lock(forwards_mutex_);
  return desired_forwards_;
}

}  // namespace orchestrator
