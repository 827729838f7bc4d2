// demo/scene.cpp: a short scripted drive for a running rc-steering. Publishes radio-command and
// autopilot steering at a steady rate while the drive mode goes USER, PILOT, INVALID, USER, and shows
// as it happens which source reaches the output topic, then a summary per phase. Exit status 0 when
// every phase routed as the mode demands, 1 when not, 2 when the service could not be reached.
// Used by scripts/demo; it talks to the broker through libmosquitto, independently of our client.
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "events/events.pb.h"
#include "flags/flag_set.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace events = velmora::events;

struct Settings {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string prefix = "demo";
  double phase_seconds = 4.0;
  int rate_hz = 20;
};

struct Phase {
  events::DriveMode mode;
  const char* name;
  // What the service must forward in this mode.
  bool want_rc;
  bool want_tf;
};

constexpr Phase kPhases[] = {
    {events::USER, "USER", true, false},
    {events::PILOT, "PILOT", false, true},
    {events::INVALID, "INVALID", false, false},
    {events::USER, "USER", true, false},
};
constexpr int kPhaseCount = sizeof kPhases / sizeof kPhases[0];

// Output lines come from the mosquitto thread and from the scene's own; one lock keeps them whole.
std::mutex print_mu;
void Say(const char* format, ...) {
  std::lock_guard lock(print_mu);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

std::string Hex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%s%02x", out.empty() ? "" : " ", c);
    out += buf;
  }
  return out.empty() ? "(empty)" : out;
}

// What the scene has sent and what came back, per phase. Sequence numbers are the tick number + 1;
// the tick says in which phase a message was published.
class Tally {
 public:
  explicit Tally(int ticks_per_phase) : ticks_per_phase_(ticks_per_phase) {}

  int PhaseOfSeq(long seq) const {
    if (seq < 1) return -1;
    int phase = static_cast<int>((seq - 1) / ticks_per_phase_);
    return phase < kPhaseCount ? phase : -1;
  }

  std::atomic<int> sent_rc[kPhaseCount] = {};
  std::atomic<int> sent_tf[kPhaseCount] = {};
  std::atomic<int> out_rc[kPhaseCount] = {};
  std::atomic<int> out_tf[kPhaseCount] = {};
  std::atomic<int> out_other{0};

 private:
  int ticks_per_phase_;
};

struct Scene {
  Settings settings;
  std::string drive_mode_topic, rc_topic, tf_topic, output_topic;

  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
  int connect_rc = -1;
  bool subscribed = false;
  bool probe_seen = false;

  std::unique_ptr<Tally> tally;
  std::atomic<bool> running{false};
  Clock::time_point start;
};

void OnConnect(mosquitto*, void* obj, int rc) {
  auto* scene = static_cast<Scene*>(obj);
  std::lock_guard lock(scene->mu);
  scene->connect_rc = rc;
  scene->connected = rc == 0;
  scene->cv.notify_all();
}

void OnSubscribe(mosquitto*, void* obj, int, int, const int*) {
  auto* scene = static_cast<Scene*>(obj);
  std::lock_guard lock(scene->mu);
  scene->subscribed = true;
  scene->cv.notify_all();
}

// Every message on the output topic: decode it and say where it came from.
void OnMessage(mosquitto*, void* obj, const mosquitto_message* message) {
  auto* scene = static_cast<Scene*>(obj);
  events::SteeringMessage steering;
  if (!steering.ParseFromArray(message->payload, message->payloadlen)) {
    Say("          output <- ??  undecodable payload: %s\n",
        Hex({static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen)})
            .c_str());
    if (scene->running) ++scene->tally->out_other;
    return;
  }
  const std::string& source = steering.frame_ref().name();
  const std::string& id = steering.frame_ref().id();
  if (id.starts_with("probe")) {
    std::lock_guard lock(scene->mu);
    scene->probe_seen = true;
    scene->cv.notify_all();
    return;
  }
  if (!scene->running) return;

  long seq = std::strtol(id.c_str() + id.find('-') + 1, nullptr, 10);
  int phase = scene->tally->PhaseOfSeq(seq);
  double t = std::chrono::duration<double>(Clock::now() - scene->start).count();
  if (phase < 0 || (source != "rc" && source != "tf")) {
    ++scene->tally->out_other;
    Say("t=%5.2fs output <- %s (unexpected id %s)\n", t, source.c_str(), id.c_str());
    return;
  }
  (source == "rc" ? scene->tally->out_rc : scene->tally->out_tf)[phase]++;
  bool wanted = source == "rc" ? kPhases[phase].want_rc : kPhases[phase].want_tf;
  Say("t=%5.2fs mode=%-7s output <- %s  seq=%-3ld steering=%+.2f confidence=%.2f%s\n", t, kPhases[phase].name,
      source.c_str(), seq, steering.steering(), steering.confidence(), wanted ? "" : "   <-- WRONG SOURCE");
}

// Set when the broker went away (the demo script stopping it on Ctrl-C, say): the scene ends early.
std::atomic<bool> broker_lost{false};

bool Publish(mosquitto* m, const std::string& topic, const std::string& payload) {
  int rc = mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                             false);
  if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) {
    broker_lost = true;
    return false;
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    Say("publish on %s failed: %s\n", topic.c_str(), mosquitto_strerror(rc));
    return false;
  }
  return true;
}

std::string DriveModePayload(events::DriveMode mode) {
  events::DriveModeMessage message;
  message.set_drive_mode(mode);
  return message.SerializeAsString();
}

std::string SteeringPayload(const char* source, long seq, float steering, float confidence) {
  events::SteeringMessage message;
  message.set_steering(steering);
  message.set_confidence(confidence);
  message.mutable_frame_ref()->set_name(source);
  message.mutable_frame_ref()->set_id(std::string(source) + "-" + std::to_string(seq));
  return message.SerializeAsString();
}

// The scene's options, on our own option parser: a malformed one ends the process with status 2 and the
// usage listing.
bool ParseArgs(int argc, char** argv, Settings& s) {
  std::int64_t port = s.port, rate = s.rate_hz;
  std::string phase = "4";
  flags::FlagSet set("rc-steering-demo", flags::ErrorHandling::kExitOnError);
  set.StringVar(&s.host, "host", "the broker's host");
  set.Int64Var(&port, "port", "the broker's port");
  set.StringVar(&s.prefix, "prefix",
                "the topics' prefix: <prefix>/drive-mode, <prefix>/rc/steering, <prefix>/tf/steering,\n"
                "<prefix>/steering (output)");
  set.StringVar(&phase, "phase-seconds", "how long each drive mode lasts, in seconds (a fraction too)");
  set.Int64Var(&rate, "rate", "steering messages per second from each source");
  set.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));  // or the process ends
  char* end = nullptr;
  s.phase_seconds = std::strtod(phase.c_str(), &end);
  const bool phase_ok = !phase.empty() && *end == '\0' && s.phase_seconds > 0;
  if (!set.Args().empty() || !phase_ok || port <= 0 || port > 65535 || rate <= 0 || rate > 100000) {
    std::fprintf(stderr, "%s: bad arguments\n%s", argv[0], set.Usage().c_str());
    return false;
  }
  s.port = static_cast<int>(port);
  s.rate_hz = static_cast<int>(rate);
  return true;
}

struct LibMosquitto {
  LibMosquitto() { mosquitto_lib_init(); }
  ~LibMosquitto() { mosquitto_lib_cleanup(); }
};
struct MosquittoDeleter {
  void operator()(mosquitto* m) const { mosquitto_destroy(m); }
};

// Waits on the scene's condition for at most `timeout`.
template <typename Pred>
bool WaitFor(Scene& scene, std::chrono::milliseconds timeout, Pred pred) {
  std::unique_lock lock(scene.mu);
  return scene.cv.wait_for(lock, timeout, pred);
}

}  // namespace

int main(int argc, char** argv) {
  Scene scene;
  if (!ParseArgs(argc, argv, scene.settings)) return 2;
  const Settings& s = scene.settings;
  scene.drive_mode_topic = s.prefix + "/drive-mode";
  scene.rc_topic = s.prefix + "/rc/steering";
  scene.tf_topic = s.prefix + "/tf/steering";
  scene.output_topic = s.prefix + "/steering";

  LibMosquitto lib;
  std::unique_ptr<mosquitto, MosquittoDeleter> m(mosquitto_new("rc-steering-demo", true, &scene));
  if (!m) {
    std::fprintf(stderr, "demo: cannot create a mosquitto client\n");
    return 2;
  }
  mosquitto_connect_callback_set(m.get(), OnConnect);
  mosquitto_subscribe_callback_set(m.get(), OnSubscribe);
  mosquitto_message_callback_set(m.get(), OnMessage);
  if (int rc = mosquitto_connect(m.get(), s.host.c_str(), s.port, 30); rc != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "demo: cannot connect to %s:%d: %s\n", s.host.c_str(), s.port,
                 mosquitto_strerror(rc));
    return 2;
  }
  mosquitto_loop_start(m.get());
  // Stops the network thread on every way out of main, before the handle goes.
  struct LoopStop {
    mosquitto* m;
    ~LoopStop() {
      mosquitto_disconnect(m);
      mosquitto_loop_stop(m, false);
    }
  } loop_stop{m.get()};

  if (!WaitFor(scene, std::chrono::seconds(10), [&] { return scene.connect_rc >= 0; }) || !scene.connected) {
    std::fprintf(stderr, "demo: the broker did not accept the connection\n");
    return 2;
  }
  mosquitto_subscribe(m.get(), nullptr, scene.output_topic.c_str(), 0);
  if (!WaitFor(scene, std::chrono::seconds(10), [&] { return scene.subscribed; })) {
    std::fprintf(stderr, "demo: no SUBACK for %s\n", scene.output_topic.c_str());
    return 2;
  }

  // rc-steering subscribes its inputs one after the other; once an autopilot message comes back in
  // PILOT, all three are in place and the scene can start.
  Say("waiting for rc-steering to forward a probe ...\n");
  bool ready = false;
  for (int i = 0; i < 75 && !ready; ++i) {
    // Sent again each time: a mode published before the service subscribed is lost.
    Publish(m.get(), scene.drive_mode_topic, DriveModePayload(events::PILOT));
    events::SteeringMessage probe;
    probe.mutable_frame_ref()->set_name("tf");
    probe.mutable_frame_ref()->set_id("probe-" + std::to_string(i));
    Publish(m.get(), scene.tf_topic, probe.SerializeAsString());
    ready = WaitFor(scene, std::chrono::milliseconds(200), [&] { return scene.probe_seen; });
  }
  if (!ready) {
    std::fprintf(stderr, "demo: nothing came back on %s; is rc-steering running?\n",
                 scene.output_topic.c_str());
    return 2;
  }

  const int ticks_per_phase = std::max(1, static_cast<int>(std::lround(s.phase_seconds * s.rate_hz)));
  const auto tick =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / s.rate_hz));
  scene.tally = std::make_unique<Tally>(ticks_per_phase);
  Say("ready: %d phases of %.1f s, radio command and autopilot each at %d Hz\n", kPhaseCount, s.phase_seconds,
      s.rate_hz);
  Say("  in:  %s (DriveModeMessage), %s and %s (SteeringMessage)\n  out: %s\n\n",
      scene.drive_mode_topic.c_str(), scene.rc_topic.c_str(), scene.tf_topic.c_str(),
      scene.output_topic.c_str());

  scene.start = Clock::now();
  scene.running = true;
  const double pi = std::acos(-1.0);
  for (int k = 0; k < kPhaseCount * ticks_per_phase; ++k) {
    if (broker_lost) {
      std::fprintf(stderr, "demo: lost the connection to the broker; the scene ends here\n");
      return 2;
    }
    std::this_thread::sleep_until(scene.start + k * tick);
    const int phase = k / ticks_per_phase;
    const double t = static_cast<double>(k) / s.rate_hz;
    if (k % ticks_per_phase == 0) {
      std::string payload = DriveModePayload(kPhases[phase].mode);
      Say("t=%5.2fs ---- drive mode -> %s (DriveModeMessage %s) ----\n", t, kPhases[phase].name,
          Hex(payload).c_str());
      Publish(m.get(), scene.drive_mode_topic, payload);
    }
    const long seq = k + 1;
    // A phase that forwards nothing would be silent: say once a second what goes in.
    if (!kPhases[phase].want_rc && !kPhases[phase].want_tf && k % s.rate_hz == 0) {
      Say("t=%5.2fs mode=%-7s sending rc and tf seq=%ld; nothing reaches the output\n", t,
          kPhases[phase].name, seq);
    }
    // The driver steers a slow wide sine; the autopilot a quicker, narrower one, so the two are easy
    // to tell apart in the output.
    float rc = static_cast<float>(0.6 * std::sin(2 * pi * t / 4.0));
    float tf = static_cast<float>(0.4 * std::sin(2 * pi * t / 2.5 + 1.0));
    float tf_confidence = static_cast<float>(0.85 + 0.1 * std::cos(2 * pi * t / 3.0));
    if (Publish(m.get(), scene.rc_topic, SteeringPayload("rc", seq, rc, 1.0f))) scene.tally->sent_rc[phase]++;
    if (Publish(m.get(), scene.tf_topic, SteeringPayload("tf", seq, tf, tf_confidence)))
      scene.tally->sent_tf[phase]++;
  }
  // Let the last forwarded messages arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  scene.running = false;

  bool all_ok = true;
  Say("\nsummary (a message counts in the phase in which it was published)\n");
  Say("  phase  mode      time          rc sent  tf sent  output<-rc  output<-tf  verdict\n");
  for (int p = 0; p < kPhaseCount; ++p) {
    const Tally& tl = *scene.tally;
    int rc = tl.out_rc[p], tf = tl.out_tf[p];
    bool ok = (kPhases[p].want_rc ? rc > 0 : rc == 0) && (kPhases[p].want_tf ? tf > 0 : tf == 0);
    all_ok = all_ok && ok;
    Say("  %d      %-8s  %5.1f-%5.1fs  %7d  %7d  %10d  %10d  %s\n", p + 1, kPhases[p].name,
        p * s.phase_seconds, (p + 1) * s.phase_seconds, tl.sent_rc[p].load(), tl.sent_tf[p].load(), rc, tf,
        ok ? (kPhases[p].want_rc   ? "ok: radio command only"
              : kPhases[p].want_tf ? "ok: autopilot only"
                                   : "ok: nothing forwarded")
           : "WRONG");
  }
  if (scene.tally->out_other > 0) {
    all_ok = false;
    Say("  %d unexpected messages on the output topic\n", scene.tally->out_other.load());
  }
  Say("%s\n", all_ok ? "routing as expected in every phase" : "routing NOT as expected");
  return all_ok ? 0 : 1;
}
