// tests/support/fake_broker.hpp: a scripted MQTT broker for the client's protocol tests. It listens on an
// ephemeral 127.0.0.1 port, records every packet each connection sends, answers by a script the test
// sets up (CONNACK codes, SUBACK codes, withheld or delayed answers, a wrong first packet) and lets the
// test push PUBLISH packets or raw bytes, drop the connection and stop listening.
// Thread-safety: every public member is safe from any thread; the network work runs on the broker's own
// io thread. Predicates given to wait_for run on the calling thread and may call the accessors.
//
//   testsupport::FakeBroker broker;
//   broker.queue_replies(testsupport::On::kConnect, {testsupport::Reply::answer(4)});  // 3.1.1 refused
//   ... client connects to broker.uri() ...
//   ASSERT_TRUE(broker.wait_for_packets(mqtt::packet::Type::kConnect, 2, 5s));
//   EXPECT_EQ(broker.packets(mqtt::packet::Type::kConnect)[1].connect->protocol_name, "MQIsdp");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/codec/packet.hpp"

namespace testsupport {

// The decoded fields of a CONNECT, copied out of the packet.
struct ConnectFields {
  std::string protocol_name;  // "MQTT" or "MQIsdp"
  std::uint8_t level = 0;     // 4 or 3
  std::uint8_t flags = 0;     // the connect flags byte as sent
  std::uint16_t keep_alive = 0;
  std::string client_id;
  std::optional<std::string> will_topic, will_message, username, password;
  bool clean_session() const { return (flags & 0x02) != 0; }
};

// One packet as the broker received it.
struct ReceivedPacket {
  std::size_t connection = 0;     // index of the accepted connection, from 0
  mqtt::packet::Type type{};      // from the first byte, also for a malformed packet
  bool malformed = false;         // the broker could not decode it (and closed the connection)
  std::vector<std::uint8_t> raw;  // the whole packet, fixed header included
  std::chrono::steady_clock::time_point received_at;

  std::optional<ConnectFields> connect;     // CONNECT
  std::uint16_t packet_id = 0;              // SUBSCRIBE, UNSUBSCRIBE, PUBLISH QoS > 0, acks
  std::vector<std::string> filters;         // SUBSCRIBE, UNSUBSCRIBE, in order
  std::vector<std::uint8_t> requested_qos;  // SUBSCRIBE, one per filter
  std::string topic, payload;               // PUBLISH
  std::uint8_t qos = 0;                     // PUBLISH
  bool retain = false, dup = false;         // PUBLISH
};

// Which kind of client packet a reply answers.
enum class On { kConnect, kSubscribe, kUnsubscribe, kPing };

// How the broker answers one packet of a kind.
struct Reply {
  enum class Kind { kAnswer, kWithhold, kRaw, kClose };
  Kind kind = Kind::kAnswer;
  // kAnswer: CONNACK return code, or SUBACK code for every filter (nullopt: accept / grant the requested
  // QoS). Ignored for UNSUBACK and PINGRESP.
  std::optional<std::uint8_t> code;
  std::vector<std::uint8_t> raw;       // kRaw: these bytes instead of the answer
  std::chrono::milliseconds delay{0};  // the answer (of any kind) goes out this much later

  // The normal answer; for CONNECT, a non-zero code is sent and the connection then closed, as a
  // broker must.
  static Reply answer(std::optional<std::uint8_t> code = std::nullopt);
  static Reply withhold();                                 // no answer at all
  static Reply send_raw(std::vector<std::uint8_t> bytes);  // e.g. a PINGRESP in place of the CONNACK
  static Reply close();                                    // close the connection instead of answering
  Reply after(std::chrono::milliseconds d) const;          // the same reply, delayed
};

class FakeBroker {
 public:
  // Listens at once on 127.0.0.1 with an ephemeral port. Defaults: every CONNECT accepted, every
  // SUBSCRIBE granted its requested QoS, every UNSUBSCRIBE and PINGREQ answered; QoS 1/2 PUBLISH from
  // the client acknowledged (PUBACK, PUBREC; PUBREL gets PUBCOMP).
  FakeBroker();
  // Closes the listener and every connection and joins the io thread.
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  std::uint16_t port() const { return port_; }
  std::string uri() const;  // "tcp://127.0.0.1:<port>"

  // Script. Replies queued for a kind are used one per packet of that kind, across connections, in
  // order; when the queue is empty the kind's default reply applies.
  void queue_replies(On on, std::vector<Reply> replies);
  void set_default_reply(On on, Reply reply);

  // Pushes to the newest connection that is still open. Each returns once the bytes were written (true)
  // or when there is no open connection or the write failed (false); bounded by a 5 s deadline.
  bool publish(std::string_view topic, std::string_view payload, std::uint8_t qos = 0, bool retain = false,
               std::uint16_t packet_id = 0);
  bool send_raw(std::vector<std::uint8_t> bytes);
  // Closes the newest open connection; false when there was none.
  bool drop_connection();
  // Closes the listener: further connection attempts are refused. Open connections stay.
  void stop_accepting();
  // Listens again on the same port; false when the port cannot be bound.
  bool start_accepting();

  // Records.
  std::size_t accepted_connections() const;
  bool connection_open(std::size_t index) const;
  // True when the client closed connection `index` (end of stream or a reset), not the broker.
  bool closed_by_client(std::size_t index) const;
  std::vector<ReceivedPacket> packets() const;  // all connections, in arrival order
  std::vector<ReceivedPacket> packets(mqtt::packet::Type type) const;
  std::size_t count(mqtt::packet::Type type) const;

  // Waits until `pred` holds, re-checking on every change of the records and at least every 10 ms; true
  // when it held before `timeout`.
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;
  bool wait_for_packets(mqtt::packet::Type type, std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace testsupport
