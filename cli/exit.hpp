// cli/exit.hpp: the termination watcher.
#pragma once

#include "service/part.hpp"

namespace cli {

// From now on SIGINT and SIGTERM no longer end the process by their default action: the first one
// makes a watcher thread call p.Stop() once, flush standard output and error, and end the process with
// status 0. Later signals have no effect. Returns at once. Call once per process, from the main thread.
void HandleExit(service::Part& p);

}  // namespace cli
