// cmd/rc-steering/run.hpp: the steering service's top level, as a function, so that a test build of
// the command can run it with other handlers (through part::registerCallbacks). Main thread, once per
// process.
#pragma once

namespace cmd {

// Reads the configuration from the environment and the command line, opens the bus session, tells the
// service manager (when NOTIFY_SOCKET is set) what it does, runs the arbiter until a termination signal
// stops it, and is the only place where an error ends the process. Returns the exit status when it
// returns at all.
int Run(int argc, char** argv);

}  // namespace cmd
