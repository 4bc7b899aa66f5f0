/*
 * Builds the table rows for the autostart and update commands, each a name, two flags and a
 * coroutine that ends in an Outcome. The autostart handlers give their system calls to
 * run_blocking so that the awaiting coroutine does not block, while the update handlers await the
 * orchestrator and pass on plain success or its error.
 */
#include "commands/updates.h"

#include "commands/commands.h"
#include "orchestrator/app.h"
#include "orchestrator/updates.h"
#include "platform/autostart/autostart.h"
#include "shell/shell.h"
#include "util/async/blocking.h"

namespace commands {
namespace {

namespace asio = boost::asio;

Outcome answered(const orchestrator::UpdateOutcome& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return Answer::none();
}

}  // namespace

std::vector<Command> update_commands() {
  std::vector<Command> t;
  t.push_back({"get_autostart", false, true, [](Context&, const Args&) -> asio::awaitable<Outcome> {
                 auto read = co_await util::async::run_blocking(&autostart::is_enabled);
                 // A failed read answers false, so this command reports a plain boolean and not an
                 // error.
                 co_return Answer::of(nlohmann::ordered_json(read ? *read : false));
               }});
  t.push_back({"set_autostart", false, true, [](Context& ctx, const Args& a) -> asio::awaitable<Outcome> {
                 auto enabled = a.boolean("enabled");
                 if (!enabled) co_return std::unexpected(enabled.error());
                 auto shell = ctx.shell;
                 const bool wanted = *enabled;
                 // The job holds its own copies of shell and wanted, and it syncs the shell's item
                 // even when the change failed.
                 auto job = [shell, wanted] {
                   auto changed = autostart::set_enabled(wanted);
                   shell::sync_autostart_item(shell);
                   return changed;
                 };
                 auto worker = co_await util::async::run_blocking(std::move(job));
                 // Two layers can fail: the outer error is run_blocking's own, the inner one comes
                 // from set_enabled.
                 if (!worker) co_return std::unexpected(worker.error());
                 if (!*worker) co_return std::unexpected(worker->error());
                 co_return Answer::of(nlohmann::ordered_json(**worker));
               }});
  t.push_back({"check_for_update", false, true, [](Context& ctx, const Args&) -> asio::awaitable<Outcome> {
                 co_return answered(co_await orchestrator::check_for_update(ctx.app));
               }});
  t.push_back({"install_update", false, true, [](Context& ctx, const Args&) -> asio::awaitable<Outcome> {
                 co_return answered(co_await orchestrator::install_update(ctx.app));
               }});
  return t;
}

}  // namespace commands
