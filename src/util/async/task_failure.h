// Where a task that ends by an exception is reported. util sits below the log, so the log
// puts itself here when it starts (logging::init); before that a report goes nowhere,
// like every other log line of a run whose log is not set up.
#pragma once
#include <exception>
#include <string_view>

namespace util::async {

using FailureReport = void (*)(std::string_view task, std::string_view error);

// Replaces the report; returns the one before (null at first).
FailureReport set_failure_report(FailureReport report);

// Reports how the task `name` ended when that was by an exception other than
// cancellation (operation_aborted is how an aborted task ends, not a fault). A race's
// "multiple exceptions" is judged by the first of them.
void report_end(std::string_view name, std::exception_ptr ended_by);

}  // namespace util::async
