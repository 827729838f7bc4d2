// cli/exit.hpp: the termination watcher.
#pragma once

#include <chrono>
#include <functional>

#include "service/part.hpp"

namespace cli {

// How long the watcher gives Stop before it ends the process without it. Longer than a stop of the bus
// session takes when every network step runs to its bound (30 s for the writer to take the
// UNSUBSCRIBE, 30 s for the UNSUBACK, twice the 50 ms quiesce for DISCONNECT). A handler that never
// returns no longer reaches it (the stop ends once its network steps are done); it is the last resort
// for a stop held up anywhere else.
inline constexpr std::chrono::milliseconds kStopBound{std::chrono::seconds(65)};

// From now on SIGINT and SIGTERM no longer end the process by their default action: the first one
// makes a watcher thread call `on_signal` (when set; it must return within a bounded time), then
// p.Stop() once, give the lines queued for standard output and error up to logging::kExitDrainBound to
// be written, flush stdio, and end the process with status 0. When Stop's network steps are done but it
// still waits for a message handler (given 0.1 s more), or when Stop has not returned within
// `stop_bound`, the process ends with status 0 all the same, without the stdio flush (the output nobody
// reads may be what holds the handler). Later signals have no effect. Returns at once. Call once per
// process, from the main thread.
void HandleExit(service::Part& p, std::chrono::milliseconds stop_bound = kStopBound,
                std::function<void()> on_signal = nullptr);

}  // namespace cli
