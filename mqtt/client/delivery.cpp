#include "mqtt/client/delivery.hpp"

#include <malloc.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstring>

#include "base/thread_scheduling.hpp"
#include "mqtt/transport/error_text.hpp"

namespace mqtt::detail {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

// Room for many small packets per read; one larger packet grows the buffer for as long as it needs.
constexpr std::size_t kReadBufferSize = 16 * 1024;
// A buffer grown past this is given back once the large packet is through.
constexpr std::size_t kMaxKeptReadBuffer = 4 * kReadBufferSize;

}  // namespace

void DeliveryReader::ReadBuffer::resize(std::size_t n, std::size_t keep) {
  std::unique_ptr<std::uint8_t[]> next(new std::uint8_t[n]);
  if (keep) std::memcpy(next.get(), data.get(), keep);
  data = std::move(next);
  size = n;
}

void DeliveryReader::ReadBuffer::give_back() {
  data.reset(new std::uint8_t[kReadBufferSize]);
  size = kReadBufferSize;
#if defined(__GLIBC__)
  // glibc raises its threshold for mapping a block of its own to the size of a mapped block that is
  // freed, so after one large message the next ones come from the heap, and their pages stay with
  // the process when freed. Trimming hands every free page back.
  malloc_trim(0);
#endif
}

void DeliveryReader::start() {
  mailbox_.reset();
  thread_ = std::thread([this] { loop(); });
}

void DeliveryReader::join() {
  if (thread_.joinable()) thread_.join();
}

void DeliveryReader::loop() {
  rc::SetThreadScheduling(rc::ThreadRole::kDelivery);
  thread_role_.take();
  // The gathering wait of a read ends within a microsecond of its bound, not up to the default 50 µs
  // later. The thread's own setting; it needs no privileges.
  prctl(PR_SET_TIMERSLACK, 1000UL);
  for (;;) {
    read_called_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);  // idle
    Mailbox::Handover h;
    if (!mailbox_.take(h)) break;
    read_connection(h);
    more_ready_ = false;
    lane_.flush();  // nothing written may point into the read buffer when the next connection fills it
    if (rbuf_.size > kMaxKeptReadBuffer) rbuf_.give_back();  // lost inside a large packet
    engine_.on_released(h.conn);  // the io thread closes the stream once we are off it
  }
  thread_role_.give_back();
}

// Reads and delivers until the connection is lost or another one has taken its place. Packets are
// taken one at a time from the buffer; the socket is read again only when no complete packet is
// left, so a slow handler stops the reading of the connection. While packets arrive close together
// for a while, a read of a direct stream first lets a few of them gather (ReadGather, at most
// kBound): their relays then go out in one write, and the thread wakes once for them.
void DeliveryReader::read_connection(Mailbox::Handover& h) {
  const std::size_t base = std::max(kReadBufferSize, h.leftover.size());
  if (rbuf_.size < base) rbuf_.resize(base, 0);
  // memcpy from the null data() of an empty vector is undefined even for zero bytes.
  if (!h.leftover.empty()) std::memcpy(rbuf_.data.get(), h.leftover.data(), h.leftover.size());
  std::size_t beg = 0, end = h.leftover.size();
  std::size_t packets = 0;  // taken from the buffer since the last read
  gather_.reset();
  for (;;) {
    std::size_t need = 0;
    for (;;) {
      if (live_.load(std::memory_order_acquire) != h.conn) return;
      packet::View avail(rbuf_.data.get() + beg, end - beg);
      const Session::Frame f = Session::frame(avail);
      if (f.kind == Session::Frame::Kind::kMalformed) return engine_.on_malformed(h.conn);
      need = f.size;
      if (f.kind == Session::Frame::Kind::kNeedMore) break;
      more_ready_ = f.more;
      if (!engine_.on_packet(h.conn, f)) return;
      beg += f.size;
      ++packets;
    }
    more_ready_ = false;
    lane_.flush();  // before the buffer is moved or read into
    if (beg == end) {
      beg = end = 0;
      // A large packet grew the buffer to its size exactly, so it ends here.
      if (rbuf_.size > kMaxKeptReadBuffer) rbuf_.give_back();
    }
    if (rbuf_.size - beg < need) {
      std::memmove(rbuf_.data.get(), rbuf_.data.get() + beg, end - beg);
      end -= beg;
      beg = 0;
    }
    if (rbuf_.size < need) rbuf_.resize(need, end);  // at most the protocol's largest packet
    net::mutable_buffer space(rbuf_.data.get() + end, rbuf_.size - end);
    error_code ec;
    std::size_t n = 0;
    const std::size_t asked = h.direct ? gather_.bytes() : 1;
    const auto called = Clock::now();
    read_called_.store(called.time_since_epoch().count(), std::memory_order_relaxed);
    if (h.direct) {
      n = h.stream->read_gathered(space, asked, ReadGather::kBound, ec);
      if (ec) return engine_.on_read_failed(h.conn, error_text(ec));
    } else {
      engine_.read_through_io(h.conn, mailbox_.begin_read(), space);
      n = mailbox_.await_read(&ec);
      if (ec) return;  // the io thread has seen the failure and ended the connection
    }
    end += n;
    const auto now = Clock::now();
    arrived(now);
    gather_.on_read(called, now, n, packets, asked);
    packets = 0;
  }
}

bool DeliveryReader::in_read_buffer(std::string_view bytes) const {
  // As addresses: the bytes may belong to any object.
  auto p = reinterpret_cast<std::uintptr_t>(bytes.data());
  auto b = reinterpret_cast<std::uintptr_t>(rbuf_.data.get());
  return p >= b && p + bytes.size() <= b + rbuf_.size;
}

}  // namespace mqtt::detail
