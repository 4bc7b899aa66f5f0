#include "util/async/answer.h"

namespace util::async {
namespace detail {
namespace {

namespace asio = boost::asio;

// One gate per context, closed by the context's own shutdown: services shut down before
// the context frees anything, while its scheduler still takes posts.
class AnswerService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit AnswerService(asio::execution_context& owner) : service(owner) {}
  void shutdown() override { gate->close(); }
  const std::shared_ptr<AnswerGate> gate = std::make_shared<AnswerGate>();
};

asio::execution_context::id AnswerService::id;

}  // namespace

std::optional<AnswerGate::Ticket> AnswerGate::park(std::unique_ptr<Parked> wait) {
  std::unique_ptr<Parked> refused;  // ends after the lock: ending a handler posts
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      const Ticket ticket = next_++;
      waiting_.emplace(ticket, std::move(wait));
      return ticket;
    }
    refused = std::move(wait);
  }
  return std::nullopt;
}

std::unique_ptr<Parked> AnswerGate::take(Ticket ticket) {
  std::lock_guard lock(mutex_);
  if (closed_) return nullptr;
  auto found = waiting_.find(ticket);
  if (found == waiting_.end()) return nullptr;
  auto wait = std::move(found->second);
  waiting_.erase(found);
  ++in_flight_;
  return wait;
}

void AnswerGate::handed_over() {
  std::lock_guard lock(mutex_);
  if (--in_flight_ == 0) idle_.notify_all();
}

void AnswerGate::close() {
  std::unordered_map<Ticket, std::unique_ptr<Parked>> dropped;  // ends after the lock
  std::unique_lock lock(mutex_);
  closed_ = true;
  // Asio wakes a sleeping thread after it lets go of its own lock, so a post that has
  // queued its handler may still be reaching into the context.
  idle_.wait(lock, [&] { return in_flight_ == 0; });
  dropped.swap(waiting_);
  lock.unlock();
}

std::shared_ptr<AnswerGate> gate_of(asio::execution_context& context) {
  return asio::use_service<AnswerService>(context).gate;
}

}  // namespace detail

void close_answers(boost::asio::execution_context& context) { detail::gate_of(context)->close(); }

}  // namespace util::async
