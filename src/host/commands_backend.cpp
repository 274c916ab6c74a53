// The service command: launch-or-reuse on a blocking worker, answered with the service address.
#include <exception>

#include <nlohmann/json.hpp>

#include "backend.hpp"
#include "commands.hpp"

namespace brushloom {

void register_backend_commands(CommandTable& table) {
  table.add({"ensure_backend_service", {}, RunOn::AsyncWorker, {},
             [](CommandContext& ctx, const nlohmann::json&, Completion done) {
               const CommandReply unavailable = CommandReply::error(BackendError::state_unavailable().text());
               if (!ctx.services) {
                 done(unavailable);
                 return;
               }
               BackendHost host{ctx.backend, ctx.paths};
               auto launch = [host = std::move(host), done, unavailable]() {
                 // The launch may wait for seconds; it must never hold up the window.
                 CommandReply reply = unavailable;
                 try {
                   auto address = start_backend_service(host);
                   reply = address ? CommandReply::value(BackendServiceInfo{*address, host.state->token()})
                                   : CommandReply::error(address.error().text());
                 } catch (...) {
                   // An internal failure (no state, or one left unusable) has no kind of its own.
                 }
                 done(std::move(reply));
               };
               try {
                 ctx.services->run_blocking(std::move(launch));
               } catch (...) {
                 done(unavailable);
               }
             }});
}

}  // namespace brushloom
