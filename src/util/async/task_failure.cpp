#include "util/async/task_failure.h"

#include <atomic>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

namespace util::async {
namespace {

std::atomic<FailureReport> g_report{nullptr};

}  // namespace

FailureReport set_failure_report(FailureReport report) { return g_report.exchange(report); }

void report_end(std::string_view name, std::exception_ptr ended_by) {
  if (!ended_by) return;
  std::string error;
  try {
    std::rethrow_exception(ended_by);
  } catch (const boost::asio::multiple_exceptions& e) {
    // A race (||, &&) whose branches both ended by an exception throws this around the
    // first: an aborted race is an aborted task, not a failure named "multiple exceptions".
    return report_end(name, e.first_exception());
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) return;
    error = e.what();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "an exception of unknown type";
  }
  if (auto report = g_report.load()) report(name, error);
}

}  // namespace util::async
