// tests/e2e/harness.hpp: what the fault-injection tests share: libmosquitto peers (testsupport::Peer,
// an implementation independent of ours) that publish the inputs and collect the output, a raw
// subscriber that can stop reading its socket, the arbiter's routing rule applied to a known input
// sequence, the rc-steering binary as a child process, and resident-set sizes read from /proc.
// Thread-safety: stated on each class.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "tests/support/mosquitto.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/process.hpp"

namespace e2e {

// The topics every test uses.
struct Topics {
  std::string steering = "car/steering";
  std::string drive_mode = "car/drive-mode";
  std::string rc = "car/rc/steering";
  std::string tf = "car/tf/steering";
};

// The broker settings of these tests: mosquitto's defaults, except that QoS 0 messages for a client
// that lags behind are queued without limit rather than dropped after 1000. Under the sanitizers or on
// a loaded machine the service can lag behind a flood, and a message lost there is not its doing.
testsupport::MosquittoOptions BrokerOptions();

// A drive-mode payload: field 1 as a varint, the ten-byte form for negative numbers.
std::string DriveModePayload(std::int32_t mode);

// The libmosquitto peers and what they receive.
using testsupport::Peer;
using testsupport::Received;

// A subscriber on a raw TCP socket with a small receive buffer, so that it can stop reading and let
// the broker's queue for it fill up, then read again. Thread-safety: one thread drives it.
class RawSubscriber {
 public:
  RawSubscriber() = default;
  ~RawSubscriber();
  RawSubscriber(const RawSubscriber&) = delete;
  RawSubscriber& operator=(const RawSubscriber&) = delete;

  // Connects without keep-alive (the broker never times it out), subscribes `filter` at QoS 0 and
  // waits for the SUBACK; everything bounded by `timeout`.
  rc::Error Connect(std::uint16_t port, const std::string& filter, std::chrono::milliseconds timeout);
  // Reads PUBLISH packets until `until` says stop or `timeout` passes; returns the payloads read.
  // `until` sees every payload as it arrives.
  std::vector<std::string> ReadUntil(const std::function<bool(std::string_view payload)>& until,
                                     std::chrono::milliseconds timeout);
  // The socket's receive-buffer size as the kernel set it.
  int receive_buffer() const;

 private:
  bool ReadSome(std::chrono::milliseconds timeout);  // appends to buffer_
  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;
};

// One input the test publishes, in order, on one connection.
struct Input {
  enum class Kind { kDriveMode, kRc, kTf } kind;
  std::string payload;
  // For a drive-mode input: the mode it carries, or nothing when it must not decode.
  std::optional<std::int32_t> mode = std::nullopt;

  static Input Mode(std::int32_t m) { return {Kind::kDriveMode, DriveModePayload(m), m}; }
  static Input BadMode(std::string payload) { return {Kind::kDriveMode, std::move(payload)}; }
  static Input Rc(std::string payload) { return {Kind::kRc, std::move(payload)}; }
  static Input Tf(std::string payload) { return {Kind::kTf, std::move(payload)}; }
};

// The arbiter's rule applied to `inputs`, starting in USER: the payloads that must reach the output
// topic, in order.
std::vector<std::string> ExpectedOutput(const std::vector<Input>& inputs);

// Publishes `inputs` in order through `publisher` on the topics they belong to.
rc::Error PublishAll(Peer& publisher, const Topics& topics, const std::vector<Input>& inputs);

// Whether bounds on the resident set mean anything in this build. Under AddressSanitizer freed memory
// stays resident in its quarantine and ThreadSanitizer's shadow grows with the run; there the numbers
// are only recorded, and LeakSanitizer (a leak fails the service's exit status) covers leaks instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kRssBoundsHold = false;
#else
inline constexpr bool kRssBoundsHold = true;
#endif

// Resident set size of `pid` (0: this process) in KiB, from /proc/<pid>/status; nullopt if unreadable.
std::optional<long> RssKiB(pid_t pid = 0);

// The rc-steering binary started against a broker with the Topics, the rest of the options given.
// Thread-safety: one test thread drives it.
class Service {
 public:
  Service(std::uint16_t port, const Topics& topics, std::vector<std::string> extra_args = {},
          std::vector<std::string> env = {});
  testsupport::ChildProcess& process() { return *child_; }
  pid_t pid() const { return child_->pid(); }
  // SIGTERM and wait: true when it ended with status 0 within `timeout`.
  bool Stop(std::chrono::milliseconds timeout);

 private:
  std::unique_ptr<testsupport::ChildProcess> child_;
};

// The path of the built rc-steering.
const char* ServiceBinary();

// The set-up of an end-to-end test: a mosquitto with BrokerOptions(), a peer subscribed to the output
// topic, a publisher, and the service. ConnectPeers starts the broker and connects both peers;
// StartService then starts the rc-steering binary and waits until it forwards every source.
// Thread-safety: one test thread drives it. Members are destroyed service first, broker last.
//
//   if (!testsupport::Mosquitto::find_binary()) GTEST_SKIP() << "no mosquitto program";
//   e2e::Rig rig;
//   ASSERT_TRUE(rig.ConnectPeers());
//   ASSERT_TRUE(rig.StartService());
//   ... rig.publisher.Publish(rig.topics.rc, ...); rig.output.WaitUntil(...) ...
class Rig {
 public:
  Rig();
  // The broker is running, `output` subscribed to the output topic, `publisher` connected.
  ::testing::AssertionResult ConnectPeers();
  // The binary against the broker with `extra_args` after the topics, then WaitServiceReady.
  ::testing::AssertionResult StartService(std::vector<std::string> extra_args = {});

  testsupport::Mosquitto broker;
  const Topics topics;
  Peer output{"e2e-output"};
  Peer publisher{"e2e-publisher"};
  std::unique_ptr<Service> service;
};

// Waits until every input topic of a running service is subscribed: sends probes through `publisher`
// until one steering probe of each source came back on `output` (switching to PILOT for the autopilot
// one, then back to USER). Probes start with "probe:" and are removed from `output` afterwards.
::testing::AssertionResult WaitServiceReady(Peer& publisher, Peer& output, const Topics& topics,
                                            std::chrono::milliseconds timeout);

}  // namespace e2e
