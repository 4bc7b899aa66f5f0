#include "secrets/secret_service.h"

#include <libsecret/secret.h>

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "util/async/answer.h"
#include "util/thread_name.h"

namespace secrets::secret_service {
namespace {

using Written = std::expected<void, std::string>;
using Found = std::expected<std::string, ReadError>;
template <class Result>
using Deliver = std::function<void(Result)>;

const SecretSchema* schema() {
  static const SecretSchema s = {"com.tavrelune.quenvale.Secret",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

std::string text_of(const GError* error) { return error && error->message ? error->message : "unknown error"; }

// libsecret answers an asynchronous call on the main context of the thread that made it.
// No runtime thread iterates one, and the GTK loop runs only on a display, so the calls are
// made on a thread of our own that does nothing but iterate its own context. It lives as
// long as the process.
class StoreThread {
 public:
  static StoreThread& get() {
    static StoreThread* one = new StoreThread();
    return *one;
  }

  // Queues `fn` on the thread; what it starts answers there. Always queued: invoking on
  // the context could run it on the caller's thread while the loop has not taken it yet.
  // The work itself passes through our own lock, so the hand-over is one every tool sees.
  void run(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(fn));
    }
    g_autoptr(GSource) source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        +[](gpointer self) -> gboolean {
          static_cast<StoreThread*>(self)->run_pending();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(source, context_);
  }

 private:
  StoreThread() : context_(g_main_context_new()) {
    util::ThreadNameScope named;
    std::thread([context = context_] {
      g_main_context_push_thread_default(context);
      GMainLoop* loop = g_main_loop_new(context, FALSE);  // never quits
      g_main_loop_run(loop);
    }).detach();
  }

  void run_pending() {
    std::deque<std::function<void()>> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(pending_);
    }
    for (auto& fn : taken) fn();
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> pending_;
  GMainContext* context_;
};

// Each call hands its answer to `deliver` on the store's thread.
void start_read(std::string service, std::string account, Deliver<Found> deliver) {
  StoreThread::get().run([service = std::move(service), account = std::move(account), deliver]() {
    secret_password_lookup(
        schema(), nullptr,
        +[](GObject*, GAsyncResult* result, gpointer data) {
          const std::unique_ptr<Deliver<Found>> deliver(static_cast<Deliver<Found>*>(data));
          g_autoptr(GError) error = nullptr;
          g_autofree gchar* password = secret_password_lookup_finish(result, &error);
          if (error) {
            // No bus or no Secret Service: the entry cannot be addressed at all.
            const bool unreachable = error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR;
            return (*deliver)(
                std::unexpected(ReadError{unreachable ? Failure::unreachable : Failure::other, text_of(error)}));
          }
          if (!password) return (*deliver)(std::unexpected(ReadError{Failure::no_entry, "no entry"}));
          std::string value(password);
          secret_password_wipe(password);  // the text copy above is all that stays
          (*deliver)(std::move(value));
        },
        new Deliver<Found>(deliver), "service", service.c_str(), "account", account.c_str(), nullptr);
  });
}

void start_write(std::string service, std::string account, std::string password, Deliver<Written> deliver) {
  StoreThread::get().run(
      [service = std::move(service), account = std::move(account), password = std::move(password), deliver]() {
        const std::string label = service + " " + account;
        secret_password_store(
            schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), nullptr,
            +[](GObject*, GAsyncResult* result, gpointer data) {
              const std::unique_ptr<Deliver<Written>> deliver(static_cast<Deliver<Written>*>(data));
              g_autoptr(GError) error = nullptr;
              const gboolean ok = secret_password_store_finish(result, &error);
              if (!ok || error) return (*deliver)(std::unexpected(text_of(error)));
              (*deliver)({});
            },
            new Deliver<Written>(deliver), "service", service.c_str(), "account", account.c_str(), nullptr);
      });
}

void start_remove(std::string service, std::string account, Deliver<Written> deliver) {
  StoreThread::get().run([service = std::move(service), account = std::move(account), deliver]() {
    secret_password_clear(
        schema(), nullptr,
        +[](GObject*, GAsyncResult* result, gpointer data) {
          const std::unique_ptr<Deliver<Written>> deliver(static_cast<Deliver<Written>*>(data));
          g_autoptr(GError) error = nullptr;
          // False with no error: there was nothing to remove.
          (void)secret_password_clear_finish(result, &error);
          if (error) return (*deliver)(std::unexpected(text_of(error)));
          (*deliver)({});
        },
        new Deliver<Written>(deliver), "service", service.c_str(), "account", account.c_str(), nullptr);
  });
}

// Blocks the calling thread until the store's thread answers.
template <class Result, class Start>
Result wait_for(Start start) {
  auto answer = std::make_shared<std::promise<Result>>();
  auto arrived = answer->get_future();
  start([answer](Result r) { answer->set_value(std::move(r)); });
  return arrived.get();
}

}  // namespace

std::expected<std::string, ReadError> read(const std::string& service, const std::string& account) {
  return wait_for<Found>([&](Deliver<Found> deliver) { start_read(service, account, std::move(deliver)); });
}

std::expected<void, std::string> write(const std::string& service, const std::string& account,
                                       const std::string& password) {
  return wait_for<Written>(
      [&](Deliver<Written> deliver) { start_write(service, account, password, std::move(deliver)); });
}

std::expected<void, std::string> remove(const std::string& service, const std::string& account) {
  return wait_for<Written>([&](Deliver<Written> deliver) { start_remove(service, account, std::move(deliver)); });
}

boost::asio::awaitable<std::expected<void, std::string>> write_async(std::string service, std::string account,
                                                                     std::string password) {
  auto start = [&](auto deliver) {
    start_write(std::move(service), std::move(account), std::move(password), std::move(deliver));
  };
  co_return co_await util::async::await_answer<Written>(std::move(start));
}

boost::asio::awaitable<std::expected<void, std::string>> remove_async(std::string service, std::string account) {
  auto start = [&](auto deliver) { start_remove(std::move(service), std::move(account), std::move(deliver)); };
  co_return co_await util::async::await_answer<Written>(std::move(start));
}

}  // namespace secrets::secret_service
