#include "notify/notifier.hpp"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "base/thread_scheduling.hpp"
#include "logging/line_queue.hpp"

namespace notify {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Without a watchdog the thread still looks at the counts of lost lines this often.
constexpr milliseconds kQuietTick{1000};

std::string PauseText(milliseconds pause) {
  if (pause.count() <= 0) return "at once";
  if (pause.count() % 1000 == 0) return "in " + std::to_string(pause.count() / 1000) + " s";
  return "in " + std::to_string(pause.count()) + " ms";
}

}  // namespace

Settings SettingsFromEnvironment() {
  Settings s;
  const char* socket = std::getenv("NOTIFY_SOCKET");
  s.notify = socket != nullptr && *socket != '\0';
  std::uint64_t usec = 0;
  if (s.notify && sd_watchdog_enabled(0, &usec) > 0 && usec > 0) s.watchdog = std::chrono::microseconds(usec);
  return s;
}

std::string ShownBroker(std::string_view uri) {
  const std::size_t scheme = uri.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t path = uri.find('/', start);
  const std::string_view authority =
      uri.substr(start, path == std::string_view::npos ? uri.npos : path - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  std::string shown(uri.substr(0, start));
  shown += uri.substr(start + at + 1);
  return shown;
}

std::string StatusText(std::string_view broker, const State& state) {
  std::string text;
  switch (state.link) {
    case State::Link::kConnecting:
      text = "connecting to ";
      text += broker;
      break;
    case State::Link::kConnected:
      text = "connected to ";
      text += broker;
      break;
    case State::Link::kReconnecting:
      text = "reconnecting to ";
      text += broker;
      text += ": next attempt " + PauseText(state.next_attempt);
      if (!state.last_error.empty()) text += " (" + state.last_error + ")";
      break;
  }
  if (state.ready) {
    switch (state.drive_mode) {
      case 0:
        text += "; drive mode INVALID: forwarding nothing";
        break;
      case 1:
        text += "; drive mode USER: forwarding radio-command steering";
        break;
      case 2:
        text += "; drive mode PILOT: forwarding autopilot steering";
        break;
      default:
        text += "; drive mode " + std::to_string(state.drive_mode) + ": forwarding nothing";
        break;
    }
  }
  if (state.steering_dropped > 0)
    text += "; " + std::to_string(state.steering_dropped) + " steering messages dropped";
  if (state.stderr_dropped > 0)
    text += "; " + std::to_string(state.stderr_dropped) + " lines of standard error dropped";
  if (state.stdout_dropped > 0)
    text += "; " + std::to_string(state.stdout_dropped) + " lines of standard output dropped";
  return text;
}

Notifier::Notifier(Settings settings, std::string_view broker)
    : settings_(settings), broker_(ShownBroker(broker)) {
  if (!settings_.notify) return;
  changed_ = true;  // the first STATUS: connecting
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread: no notifications. The service runs as it would without a manager that listens.
  }
}

Notifier::~Notifier() { shutdown(); }

void Notifier::shutdown() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    client_ = nullptr;
  }
  wake_.notify_all();
  sent_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Notifier::watch(const mqtt::Client* client) {
  std::lock_guard lock(mu_);
  client_ = client;
}

void Notifier::connected() {
  {
    std::lock_guard lock(mu_);
    state_.link = State::Link::kConnected;
    state_.last_error.clear();
    changed_ = true;
  }
  wake_.notify_all();
}

void Notifier::on_connection_event(const mqtt::ConnectionEvent& event) {
  using Kind = mqtt::ConnectionEvent::Kind;
  {
    std::lock_guard lock(mu_);
    switch (event.kind) {
      case Kind::kConnectionLost:
      case Kind::kReconnectFailed:
        state_.link = State::Link::kReconnecting;
        state_.next_attempt = event.pause;
        state_.last_error = event.error.message();
        break;
      case Kind::kReconnected:
        state_.link = State::Link::kConnected;
        state_.last_error.clear();
        break;
      case Kind::kResubscribeFailed:
        return;  // the connection is ended next, and that loss is reported
    }
    changed_ = true;
  }
  wake_.notify_all();
}

void Notifier::ready() {
  {
    std::lock_guard lock(mu_);
    state_.ready = true;
    ready_asked_ = true;
    changed_ = true;
  }
  wake_.notify_all();
}

void Notifier::drive_mode(std::int32_t mode) {
  {
    std::lock_guard lock(mu_);
    state_.drive_mode = mode;
    changed_ = true;
  }
  wake_.notify_all();
}

void Notifier::stopping(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  if (!thread_.joinable() || stop_) return;
  stopping_asked_ = true;
  const std::uint64_t after = sends_ + 1;
  wake_.notify_all();
  sent_.wait_for(lock, bound, [&] { return stop_ || (!stopping_asked_ && sends_ >= after); });
}

bool Notifier::delivery_well(Clock::time_point now) const {
  if (client_ == nullptr) return true;
  const std::optional<Clock::time_point> busy = client_->busy_since();
  return !busy || now - *busy <= settings_.watchdog / 2;
}

void Notifier::run() {
  rc::SetThreadScheduling(rc::ThreadRole::kNotify);
  const bool watchdog = settings_.watchdog.count() > 0;
  // Four pings per interval: at least one every half interval even when a tick comes late.
  const auto tick = watchdog ? std::chrono::duration_cast<Clock::duration>(settings_.watchdog / 4)
                             : std::chrono::duration_cast<Clock::duration>(kQuietTick);
  auto next_tick = Clock::now();
  std::unique_lock lock(mu_);
  while (!stop_) {
    const auto now = Clock::now();
    std::vector<std::string> messages;
    if (now >= next_tick) {
      next_tick = now + tick;
      const std::uint64_t err = logging::StandardError().dropped();
      const std::uint64_t out = logging::StandardOutput().dropped();
      const std::uint64_t steering = client_ ? client_->dropped_publications() : state_.steering_dropped;
      if (err != state_.stderr_dropped || out != state_.stdout_dropped ||
          steering != state_.steering_dropped) {
        state_.stderr_dropped = err;
        state_.stdout_dropped = out;
        state_.steering_dropped = steering;
        changed_ = true;
      }
      if (watchdog && delivery_well(now)) messages.emplace_back("WATCHDOG=1");
    }
    if (changed_ || ready_asked_) {
      std::string m = ready_asked_ ? "READY=1\n" : "";
      m += "STATUS=" + StatusText(broker_, state_);
      messages.push_back(std::move(m));
      changed_ = ready_asked_ = false;
    }
    const bool stopping = stopping_asked_;
    if (stopping) {
      messages.emplace_back("STOPPING=1");
      stopping_asked_ = false;
    }
    if (!messages.empty()) {
      lock.unlock();
      for (const std::string& m : messages) sd_notify(0, m.c_str());  // a failure is not ours to report
      lock.lock();
      ++sends_;
      sent_.notify_all();
    }
    wake_.wait_until(lock, next_tick, [&] { return stop_ || changed_ || ready_asked_ || stopping_asked_; });
  }
}

}  // namespace notify
