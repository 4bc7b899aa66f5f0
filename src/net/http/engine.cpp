// The curl multi handle of one io_context, driven by asio: curl names the sockets it wants
// watched and the time it wants to be woken, asio waits, and every curl call runs on the
// engine's strand (a multi handle is not thread-safe).
#include "net/http/engine.h"

#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "util/fd.h"

namespace net::http::detail {

namespace {

std::once_flag global_once;
CURLcode global_status = CURLE_OK;

}  // namespace

asio::execution_context::id Engine::id;

bool Engine::global_init() {
  std::call_once(global_once, [] { global_status = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return global_status == CURLE_OK;
}

Engine::Engine(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

Engine::~Engine() { shutdown(); }

Engine& Engine::of(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  auto& engine = asio::use_service<Engine>(ctx);
  engine.start(ex);
  return engine;
}

void Engine::start(const asio::any_io_executor& ex) {
  std::lock_guard lock(start_mutex_);
  if (strand_) return;
  // Run on the plain context executor, not on whatever strand the first caller sits on.
  asio::any_io_executor base = ex;
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) base = s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) base = s->get_inner_executor();
  strand_.emplace(asio::make_strand(base));
  timer_ = std::make_unique<asio::steady_timer>(*strand_);
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // curl makes its wake-up socket pair without the close-on-exec flag.
  util::mark_close_on_exec_from(3);
}

void Engine::shutdown() {
  CURLM* multi;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;
  {
    std::lock_guard lock(start_mutex_);
    multi = std::exchange(multi_, nullptr);
    transfers.swap(transfers_);
  }
  if (!multi) return;
  // The context is going away: drop every transfer without calling its handler. Removing
  // a handle calls back into on_socket and on_timer, so the start lock is released first;
  // their sockets and timer stay until curl is done with them.
  for (auto& [easy, transfer] : transfers) {
    curl_multi_remove_handle(multi, easy);
    transfer->handler = nullptr;
  }
  transfers.clear();
  curl_multi_cleanup(multi);
  sockets_.clear();
  timer_.reset();
  std::lock_guard lock(start_mutex_);
  // The strand service may have been created after this one and so goes first.
  strand_.reset();
}

void Engine::add(std::shared_ptr<Transfer> transfer) {
  asio::dispatch(*strand_, [this, transfer = std::move(transfer)]() mutable {
    if (transfer->finished) return;  // cancelled before it reached the strand
    if (CURLMcode rc = curl_multi_add_handle(multi_, transfer->easy); rc != CURLM_OK) {
      transfer->fail_invalid(curl_multi_strerror(rc));
      return;
    }
    transfers_.emplace(transfer->easy, transfer);
    check_done();
  });
}

void Engine::cancel(std::weak_ptr<Transfer> weak) {
  asio::post(*strand_, [this, weak = std::move(weak)] {
    auto transfer = weak.lock();
    if (!transfer || transfer->finished) return;
    if (transfers_.erase(transfer->easy)) curl_multi_remove_handle(multi_, transfer->easy);
    transfer->finish_cancelled();
  });
}

int Engine::on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* self = static_cast<Engine*>(userp);
  if (what == CURL_POLL_REMOVE) {
    if (auto it = self->sockets_.find(fd); it != self->sockets_.end()) {
      it->second->closed = true;
      self->sockets_.erase(it);  // closing our duplicate cancels its waits
    }
    return 0;
  }
  auto& slot = self->sockets_[fd];
  if (!slot) {
    // Watch a duplicate: curl closes its own descriptor whenever it likes, and the
    // reactor must never be left holding a number that has been reused.
    int copy = util::duplicate(fd);
    if (copy < 0) return -1;
    slot = std::make_shared<Socket>(*self->strand_);
    boost::system::error_code ec;
    slot->descriptor.assign(copy, ec);
    if (ec) {
      ::close(copy);
      self->sockets_.erase(fd);
      return -1;
    }
  }
  slot->want = what;
  self->arm(fd, slot);
  return 0;
}

void Engine::arm(curl_socket_t fd, const std::shared_ptr<Socket>& socket) {
  auto watch = [&](bool wanted, bool& busy, asio::posix::descriptor_base::wait_type type, int event) {
    if (!wanted || busy) return;
    busy = true;
    socket->descriptor.async_wait(
        type, asio::bind_executor(*strand_, [this, fd, socket, &busy, event](boost::system::error_code ec) {
          busy = false;
          if (ec || socket->closed) return;
          action(fd, event);
          if (!socket->closed) arm(fd, socket);
        }));
  };
  watch(socket->want & CURL_POLL_IN, socket->reading, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
  watch(socket->want & CURL_POLL_OUT, socket->writing, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
}

int Engine::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<Engine*>(userp);
  if (timeout_ms < 0) {
    self->timer_->cancel();
    return 0;
  }
  self->timer_->expires_after(std::chrono::milliseconds(timeout_ms));
  self->timer_->async_wait(asio::bind_executor(*self->strand_, [self](boost::system::error_code ec) {
    if (!ec) self->action(CURL_SOCKET_TIMEOUT, 0);
  }));
  return 0;
}

void Engine::action(curl_socket_t fd, int event) {
  if (!multi_) return;
  int running = 0;
  curl_multi_socket_action(multi_, fd, event, &running);
  check_done();
}

void Engine::check_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode code = msg->data.result;
    auto it = transfers_.find(easy);
    if (it == transfers_.end()) continue;
    auto transfer = it->second;
    transfers_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    transfer->finish(code);
  }
}

}  // namespace net::http::detail
