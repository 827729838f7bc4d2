#include "cmd/rc-steering/run.hpp"

#include <malloc.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_scheduling.hpp"
#include "cli/connect.hpp"
#include "cli/env.hpp"
#include "cli/exit.hpp"
#include "cmd/rc-steering/options.hpp"
#include "logging/journal.hpp"
#include "logging/line_queue.hpp"
#include "logging/plain_logger.hpp"
#include "notify/notifier.hpp"
#include "part/steering_part.hpp"

namespace cmd {

namespace {

// How long the watcher waits for STOPPING=1 to reach the service manager before it stops the part.
constexpr std::chrono::milliseconds kStoppingSendBound{200};

}  // namespace

int Run(int argc, char** argv) {
  // A log reader that went away (a closed pipe on standard output or error) must cost the lines, not
  // the process: with SIGPIPE ignored those writes fail with EPIPE and the queues drop the line.
  std::signal(SIGPIPE, SIG_IGN);
  // One malloc arena for every thread: after start-up nothing on the message path allocates, so the
  // arenas of the client's and the watcher's threads would only hold pages they hardly use.
  mallopt(M_ARENA_MAX, 1);
  // Whether standard error is the journal (and so each line gets its priority) is decided once, here.
  logging::StandardErrorIsJournal();
  cli::InitCommandLine(argc, argv);
  flags::FlagSet& flags = cli::CommandLine();
  Options o;
  DeclareOptions(flags, o);  // a malformed MQTT_QOS ends the process here

  // Rejected arguments and help end the process inside Parse, so only success comes back.
  flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));

  // Even a complete configuration from the environment needs one argument: without any, show the
  // options (no heading) and refuse to start.
  if (argc <= 1) {
    flags.PrintDefaults();
    return 1;
  }

  // Only the unit's real-time drop-in sets the threads' scheduling; what it asks for and cannot have
  // costs a warning, not the start: the steering is forwarded either way.
  if (const char* scheduling = std::getenv(rc::kSchedulingVariable); scheduling && *scheduling) {
    if (rc::Error error = rc::CheckThreadScheduling(scheduling))
      logging::plain().print(error.message(), logging::Priority::kWarning);
  }

  // Built before the client and shut down before it goes: the client's events and the watchdog's
  // looks at its delivery thread need it alive.
  notify::Notifier notifier(notify::SettingsFromEnvironment(), o.mqttBroker);
  mqtt::Options session = cli::SessionSettings();
  session.on_connection_event = [&notifier](const mqtt::ConnectionEvent& e) {
    notifier.on_connection_event(e);
  };
  cli::Connection connection =
      cli::ConnectWithOptions(std::move(session), o.mqttBroker, o.username, o.password, o.clientId);
  if (connection.error) {
    // The error carries the same prefix already; the line shows it twice. Both fatal texts of this
    // file are part of the output: keep them exactly as they are.
    logging::plain().fatal("unable to connect to mqtt bus: " + connection.error.message());
  }
  mqtt::Client& client = *connection.client;
  notifier.watch(&client);
  notifier.connected();

  std::unique_ptr<part::SteeringPart> steering =
      part::NewPart(client, o.steeringTopic, o.driveModeTopic, o.rcSteeringTopic, o.tfSteeringTopic);
  steering->setObserver({.ready = [&notifier] { notifier.ready(); },
                         .mode_changed = [&notifier](std::int32_t mode) { notifier.drive_mode(mode); }});
  // Until here SIGINT and SIGTERM keep their default action; from now on the watcher stops the part.
  cli::HandleExit(*steering, cli::kStopBound, [&notifier] { notifier.stopping(kStoppingSendBound); });

  if (rc::Error error = steering->Start()) {
    // No clean-up: the subscriptions made so far end with the process.
    logging::plain().fatal("unable to start service: " + error.message());
  }

  // Start returned because the watcher's Stop released it. This Stop only waits for that one to
  // finish, and the disconnect finds the session closed already.
  steering->Stop();
  client.disconnect(std::chrono::milliseconds(50));
  notifier.shutdown();
  logging::DrainStandardStreams(logging::kExitDrainBound);
  return 0;
}

}  // namespace cmd
