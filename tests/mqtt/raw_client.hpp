// tests/mqtt/raw_client.hpp: a bare TCP peer for the fixture self-tests: it writes the bytes it is given
// and reads whole MQTT packets with a deadline, so that the broker under test is seen exactly as sent.
// Thread-safety: one thread per RawClient.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mqtt/codec/packet.hpp"

namespace testsupport {

class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Adopts a socket that is already connected (a unix socket, say).
  explicit RawClient(int connected_fd) : fd_(connected_fd), connected_(connected_fd >= 0) {}
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(const mqtt::packet::Bytes& b) {
    return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }

  // The next whole packet; nullopt at the end of the stream or when nothing complete came in time.
  std::optional<mqtt::packet::Bytes> read_packet(
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      mqtt::packet::FixedHeader h;
      if (mqtt::packet::read_fixed_header(in_, &h) == mqtt::packet::HeaderStatus::kComplete &&
          in_.size() >= h.header_size + h.remaining_length) {
        mqtt::packet::Bytes packet(in_.begin(), in_.begin() + h.header_size + h.remaining_length);
        in_.erase(in_.begin(), in_.begin() + packet.size());
        return packet;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }
  // The bytes received up to and including `end` (or all received before the deadline) as text.
  std::string read_text_until(std::string_view end) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      const std::string_view got(reinterpret_cast<const char*>(in_.data()), in_.size());
      if (const auto at = got.find(end); at != std::string_view::npos) {
        std::string text(got.substr(0, at + end.size()));
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(text.size()));
        return text;
      }
      if (!fill(deadline)) return std::string(got);
    }
  }
  // True when the peer closes the connection before the deadline (pending packets are skipped).
  bool closed_by_peer() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (fill(deadline)) {
    }
    return eof_;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (eof_ || left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    std::uint8_t buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    in_.insert(in_.end(), buf, buf + n);
    return true;
  }

  int fd_;
  bool connected_ = false;
  bool eof_ = false;
  mqtt::packet::Bytes in_;
};

}  // namespace testsupport
