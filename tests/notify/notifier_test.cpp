// What the service manager is shown: the broker without its user information, and the status text
// for each connection state (the binary's tests cover the sending).
#include "notify/notifier.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(ShownBroker, DropsUserInformationOnly) {
  struct Case {
    const char* uri;
    const char* shown;
  };
  const Case cases[] = {
      {"tcp://127.0.0.1:1883", "tcp://127.0.0.1:1883"},
      {"tcp://car:secret@broker:1883", "tcp://broker:1883"},
      {"wss://car:p@ss@broker:443/mqtt", "wss://broker:443/mqtt"},  // the last @ ends the user information
      {"ws://broker:80/path@not-user-info", "ws://broker:80/path@not-user-info"},
      {"car:secret@broker:1883", "broker:1883"},
      {"unix:///run/mosquitto.sock", "unix:///run/mosquitto.sock"},
      {":1883", ":1883"},
  };
  for (const auto& c : cases) EXPECT_EQ(notify::ShownBroker(c.uri), c.shown) << c.uri;
}

TEST(StatusText, ShowsTheConnectionThenTheModeOnceReadyThenLostMessagesAndLines) {
  using Link = notify::State::Link;
  notify::State s;
  EXPECT_EQ(notify::StatusText("tcp://b:1883", s), "connecting to tcp://b:1883");
  s.link = Link::kReconnecting;
  s.next_attempt = 0ms;
  s.last_error = "EOF";
  s.ready = true;
  EXPECT_EQ(
      notify::StatusText("tcp://b:1883", s),
      "reconnecting to tcp://b:1883: next attempt at once (EOF); drive mode USER: forwarding radio-command "
      "steering");
  s.next_attempt = 1500ms;
  s.drive_mode = -3;
  s.steering_dropped = 40;
  s.stderr_dropped = 12;
  s.stdout_dropped = 1;
  EXPECT_EQ(
      notify::StatusText("tcp://b:1883", s),
      "reconnecting to tcp://b:1883: next attempt in 1500 ms (EOF); drive mode -3: forwarding nothing; 40 "
      "steering messages dropped; 12 lines of standard error dropped; 1 lines of standard output dropped");
}

}  // namespace
