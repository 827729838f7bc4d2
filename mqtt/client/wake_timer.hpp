// mqtt/client/wake_timer.hpp: the io thread's one timer, armed for the session's next wake-up. Arming it
// again for the time it is already armed for changes nothing; arming it for another time (or for none)
// drops the earlier expiry, so that only the latest one fires. The io thread's own; start and stop while
// the io thread does not run. Internal to the client.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "mqtt/session/session.hpp"

namespace mqtt::detail {

class WakeTimer {
 public:
  void start(boost::asio::io_context& io) {
    timer_.emplace(io);
    armed_at_.reset();
  }
  void stop() { timer_.reset(); }

  // `fire` runs on the io thread at `at`, unless the timer is armed again before.
  template <class Fire>
  void arm(std::optional<SessionTime> at, Fire fire) {
    if (at == armed_at_) return;
    armed_at_ = at;
    const std::uint64_t gen = ++gen_;
    if (!at) {
      timer_->cancel();
      return;
    }
    timer_->expires_at(*at);
    timer_->async_wait([this, gen, fire = std::move(fire)](const boost::system::error_code& ec) mutable {
      if (ec || gen != gen_) return;  // re-armed or cancelled meanwhile
      armed_at_.reset();
      fire();
    });
  }

 private:
  std::optional<boost::asio::steady_timer> timer_;
  std::optional<SessionTime> armed_at_;
  std::uint64_t gen_ = 0;
};

}  // namespace mqtt::detail
