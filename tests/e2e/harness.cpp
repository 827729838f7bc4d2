/*
 * Plays the world around a steering service under test: it encodes mode inputs, publishes them
 * through a peer and watches what comes out on the output topic. A Rig connects its output peer
 * before its publisher, then launches the service binary and probes it until every source is
 * routed. RawSubscriber speaks MQTT directly on a socket instead, so its reading happens only
 * inside Connect and ReadUntil, which share one byte buffer. ExpectedOutput predicts the forwarded
 * payloads without a broker, for comparison with what was received.
 */
#include "tests/e2e/harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

#include "mqtt/codec/packet.hpp"

namespace e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

testsupport::MosquittoOptions BrokerOptions() {
  testsupport::MosquittoOptions options;
  // In mosquitto, 0 lifts the limit; it does not turn queueing off.
  options.extra_config = "max_queued_messages 0\n";
  return options;
}

// The first byte is the tag of field 1 with the varint wire type; the value follows in groups of
// seven bits, lowest first. Mode 2 gives 08 02 and mode 300 gives 08 AC 02. Mode -1 is
// sign-extended to 64 bits and gives nine FF bytes, then 01.
std::string DriveModePayload(std::int32_t mode) {
  std::string out = "\x08";
  auto v = static_cast<std::uint64_t>(static_cast<std::int64_t>(mode));  // negative: ten bytes
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>(0x80 | (v & 0x7F)));
  out.push_back(static_cast<char>(v));
  return out;
}

// ---- RawSubscriber

namespace pkt = mqtt::packet;

RawSubscriber::~RawSubscriber() {
  if (fd_ >= 0) ::close(fd_);
}

// Linux doubles the requested size for its own bookkeeping, so the value read back is normally
// larger than the one set in Connect. It stays 0 when getsockopt fails, as it does before Connect.
int RawSubscriber::receive_buffer() const {
  int size = 0;
  socklen_t len = sizeof size;
  ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &len);
  return size;
}

// False covers a time-out, a poll or read error and a connection closed by the broker alike;
// callers treat them all as the end of waiting. Callers pass a positive timeout, because poll
// would wait forever on a negative one.
bool RawSubscriber::ReadSome(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return false;
  std::uint8_t chunk[4096];
  const ssize_t n = ::read(fd_, chunk, sizeof chunk);
  if (n <= 0) return false;
  buffer_.insert(buffer_.end(), chunk, chunk + n);
  return true;
}

rc::Error RawSubscriber::Connect(std::uint16_t port, const std::string& filter,
                                 std::chrono::milliseconds timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return rc::Error(std::string("socket: ") + std::strerror(errno));
  // Small, so that the broker's writes to us block soon after we stop reading.
  const int small = 4096;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return rc::Error(std::string("connect: ") + std::strerror(errno));
  }
  pkt::Bytes out;
  // Both packets go out in one write, which MQTT 3.1.1 (level 4) allows before the CONNACK. With
  // keep-alive 0 and QoS 0 nothing has to be sent afterwards, so a consumer that stops reading
  // stays connected. The client id is fixed: a second subscriber on the same broker would displace
  // the first.
  pkt::encode_connect({.level = 4, .clean_session = true, .keep_alive = 0, .client_id = "raw-consumer"}, out);
  pkt::encode_subscribe({.packet_id = 1, .filters = {{filter, 0}}}, out);
  if (::write(fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
    return rc::Error("short write of CONNECT and SUBSCRIBE");
  }
  // CONNACK, then SUBACK.
  const auto deadline = Clock::now() + timeout;
  int acks = 0;
  while (acks < 2) {
    pkt::FixedHeader h;
    // A packet is taken only once its header and whole body are buffered: a CONNACK of header 2
    // and remaining length 2 needs 4 bytes. Otherwise more is read until the deadline. Bytes after
    // the SUBACK stay in buffer_ for ReadUntil.
    if (pkt::read_fixed_header(buffer_, &h) == pkt::HeaderStatus::kComplete &&
        buffer_.size() >= h.header_size + h.remaining_length) {
      const pkt::Type want = acks == 0 ? pkt::Type::kConnack : pkt::Type::kSuback;
      if (h.type() != want) return rc::Error("unexpected packet before the SUBACK");
      buffer_.erase(buffer_.begin(),
                    buffer_.begin() + static_cast<std::ptrdiff_t>(h.header_size + h.remaining_length));
      ++acks;
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms || !ReadSome(left)) return rc::Error("no CONNACK and SUBACK in time");
  }
  return {};
}

// The payload that satisfied `until` is the last one returned, and packets behind it wait in
// buffer_ for the next call. A time-out or a closed connection returns what was gathered so far,
// so callers check the last element to tell the cases apart.
std::vector<std::string> RawSubscriber::ReadUntil(const std::function<bool(std::string_view)>& until,
                                                  std::chrono::milliseconds timeout) {
  std::vector<std::string> got;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pkt::FixedHeader h;
    while (pkt::read_fixed_header(buffer_, &h) == pkt::HeaderStatus::kComplete &&
           buffer_.size() >= h.header_size + h.remaining_length) {
      // The body points into buffer_, so decoding, copying and the call to `until` must all come
      // before the erase. Packets that are not a PUBLISH are dropped.
      const pkt::View body(buffer_.data() + h.header_size, h.remaining_length);
      bool stop = false;
      if (auto p = pkt::decode_publish(h, body)) {
        got.emplace_back(p->payload);
        stop = until(p->payload);
      }
      buffer_.erase(buffer_.begin(),
                    buffer_.begin() + static_cast<std::ptrdiff_t>(h.header_size + h.remaining_length));
      if (stop) return got;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms || !ReadSome(left)) return got;
  }
}

// ---- Routing

std::vector<std::string> ExpectedOutput(const std::vector<Input>& inputs) {
  std::int32_t mode = 1;  // USER from construction
  std::vector<std::string> out;
  for (const Input& in : inputs) {
    switch (in.kind) {
      case Input::Kind::kDriveMode:
        // An undecodable mode leaves the current one in force. Any other value is taken, and
        // outside 1 and 2 it silences both sources: Rc a, Mode 2, Rc b, Tf c, Mode 0, Tf d yields
        // a, c.
        if (in.mode) mode = *in.mode;
        break;
      case Input::Kind::kRc:
        if (mode == 1) out.push_back(in.payload);
        break;
      case Input::Kind::kTf:
        if (mode == 2) out.push_back(in.payload);
        break;
    }
  }
  return out;
}

// Stops at the first failed publish; the inputs before it have already been handed over.
rc::Error PublishAll(Peer& publisher, const Topics& topics, const std::vector<Input>& inputs) {
  for (const Input& in : inputs) {
    const std::string& topic = in.kind == Input::Kind::kDriveMode ? topics.drive_mode
                               : in.kind == Input::Kind::kRc      ? topics.rc
                                                                  : topics.tf;
    if (rc::Error e = publisher.Publish(topic, in.payload)) return e;
  }
  return {};
}

// ---- Processes

std::optional<long> RssKiB(pid_t pid) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // From a line such as "VmRSS:   5120 kB", stol skips the blanks and stops at the unit, giving
    // 5120. A process that is gone, or has no such line, ends in nullopt.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

const char* ServiceBinary() { return RC_STEERING_BINARY; }

// Returns without waiting for the service to subscribe; Rig::StartService checks the spawn and
// then the readiness.
Service::Service(std::uint16_t port, const Topics& topics, std::vector<std::string> extra_args,
                 std::vector<std::string> env) {
  std::vector<std::string> args = {"-mqtt-broker",
                                   "tcp://127.0.0.1:" + std::to_string(port),
                                   "-mqtt-topic-steering",
                                   topics.steering,
                                   "-mqtt-topic-drive-mode",
                                   topics.drive_mode,
                                   "-mqtt-topic-rc-steering",
                                   topics.rc,
                                   "-mqtt-topic-tf-steering",
                                   topics.tf};
  // Later options win, so the test's own come last.
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  child_ = std::make_unique<testsupport::ChildProcess>(ServiceBinary(), args, testsupport::CleanEnv(env));
}

// A time-out, a non-zero status and death by a signal all give false. After a time-out the child
// is not killed here.
bool Service::Stop(std::chrono::milliseconds timeout) {
  child_->Signal(SIGTERM);
  const auto status = child_->Wait(timeout);
  return status && *status == testsupport::Exited(0);
}

::testing::AssertionResult WaitServiceReady(Peer& publisher, Peer& output, const Topics& topics,
                                            std::chrono::milliseconds timeout) {
  // One deadline covers all three stages. The first stage sends no mode, so the service must
  // already be in USER, as it is after construction or after an earlier successful call.
  const auto deadline = Clock::now() + timeout;
  int n = 0;
  // Sends `probe` on `topic` (after `before`, if any) until it comes back.
  auto until_back = [&](const std::string& topic, const std::string& stem, const std::string& before) {
    while (Clock::now() < deadline) {
      // The mode is repeated with each attempt, since one sent before the service subscribed to
      // that topic may have been missed.
      if (!before.empty()) publisher.Publish(topics.drive_mode, before);
      // The counter runs on across stages, so a late probe cannot pass for a newer one: if
      // probe:rc:1 is lost and probe:rc:2 comes back, the next is probe:tf:3.
      const std::string probe = "probe:" + stem + ":" + std::to_string(++n);
      publisher.Publish(topic, probe);
      if (output.WaitUntil(
              [&](const std::vector<Received>& got) {
                return std::any_of(got.begin(), got.end(),
                                   [&](const Received& r) { return r.payload == probe; });
              },
              300ms)) {
        return true;
      }
    }
    return false;
  };
  // In this order the subscriptions are made: once the autopilot probe is forwarded, all three are.
  if (!until_back(topics.rc, "rc", ""))
    return ::testing::AssertionFailure() << "radio command never forwarded";
  if (!until_back(topics.tf, "tf", DriveModePayload(2))) {
    return ::testing::AssertionFailure() << "autopilot never forwarded in PILOT";
  }
  if (!until_back(topics.rc, "end", DriveModePayload(1))) {
    return ::testing::AssertionFailure() << "radio command not forwarded back in USER";
  }
  // One publisher connection and one service connection keep the order: every earlier probe has come
  // or was dropped by now.
  output.clear();
  return ::testing::AssertionSuccess();
}

// ---- Rig

Rig::Rig() : broker(BrokerOptions()) {}

::testing::AssertionResult Rig::ConnectPeers() {
  if (!broker.ok()) return ::testing::AssertionFailure() << "broker: " << broker.error();
  if (rc::Error e = output.Connect("127.0.0.1", broker.port()))
    return ::testing::AssertionFailure() << "output: " << e.message();
  // The output peer subscribes before the publisher connects, so it is listening before the first
  // probe is sent.
  if (rc::Error e = output.Subscribe(topics.steering)) {
    return ::testing::AssertionFailure() << "output: " << e.message();
  }
  if (rc::Error e = publisher.Connect("127.0.0.1", broker.port())) {
    return ::testing::AssertionFailure() << "publisher: " << e.message();
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Rig::StartService(std::vector<std::string> extra_args) {
  service = std::make_unique<Service>(broker.port(), topics, std::move(extra_args));
  if (!service->process().ok()) return ::testing::AssertionFailure() << service->process().spawn_error();
  if (auto ready = WaitServiceReady(publisher, output, topics, 30s); !ready) {
    return ready << "\nstderr:\n" << service->process().Stderr();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace e2e
