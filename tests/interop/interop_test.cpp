// The rc-steering binary against four independent brokers (mosquitto, ejabberd's mod_mqtt, aedes and
// RabbitMQ's MQTT plugin), each started here on loopback with a login and, where the broker can refuse
// a subscription, a topic prefix it refuses. One table of cases runs against each broker; what differs
// between brokers is in the broker table: their transports (with each one's websocket path), the
// refusal a bad password gets, and what a refused subscription looks like. The peers are libmosquitto
// clients (testsupport::Peer), independent of our client.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/cluster/rabbitmq_cluster.hpp"
#include "tests/e2e/harness.hpp"
#include "tests/support/aedes.hpp"
#include "tests/support/ejabberd.hpp"
#include "tests/support/mosquitto.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/test_certs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Input;
using testsupport::ChildProcess;
using testsupport::CountOf;
using testsupport::Exited;

constexpr const char* kUser = "car";
constexpr const char* kPassword = "car-secret";
// Bounds every wait; far above what a loaded CI machine needs.
constexpr auto kDeadline = 30s;

// A temporary directory, removed with everything in it.
struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "rc-interop-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  fs::path path;
};

// What every broker of the table is given: a login, certificates for its TLS listeners, and the one
// prefix whose subscriptions it refuses.
struct Setup {
  TempDir tmp;  // the test's own files
  fs::path dir = tmp.path;
  testsupport::Pki pki = dir.empty() ? testsupport::Pki{} : testsupport::make_pki(dir);
  std::string refused_prefix = "denied/";
};

// One broker of the table, running. Thread-safety: the test thread drives it.
class Broker {
 public:
  virtual ~Broker() = default;
  virtual std::string error() const = 0;   // empty when it runs
  virtual std::uint16_t port() const = 0;  // MQTT over TCP on 127.0.0.1, for the peers
  // The broker URIs the service can use: every transport of this broker.
  virtual std::vector<std::string> uris() const = 0;
  // Killed (SIGKILL) and started again on the same ports, with what it stored.
  virtual bool Restart() = 0;
  // From now on the autopilot's topic is refused to subscribers, and connections made before are
  // ended, so that the service subscribes again (and is refused).
  virtual bool RefuseAutopilot(const e2e::Topics& topics) = 0;
  virtual std::string Log() const = 0;
};

std::string Tcp(std::uint16_t port) { return "tcp://127.0.0.1:" + std::to_string(port); }
// TLS by the name the certificate carries.
std::string Tls(const char* scheme, std::uint16_t port, const std::string& path = "") {
  return std::string(scheme) + "://localhost:" + std::to_string(port) + path;
}

bool Write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// ---- mosquitto: a password file

class MosquittoBroker : public Broker {
 public:
  explicit MosquittoBroker(const Setup& s) {
    const fs::path passwords = s.dir / "mosquitto.passwd";
    ChildProcess passwd("/usr/bin/mosquitto_passwd", {"-b", "-c", passwords.string(), kUser, kPassword});
    if (const auto st = passwd.Wait(kDeadline); !st || *st != Exited(0)) {
      error_ = "mosquitto_passwd: " + passwd.Stderr();
      return;
    }
    tls_ = testsupport::FreePort();
    ws_ = testsupport::FreePort();
    wss_ = testsupport::FreePort();
    const std::string tls =
        "certfile " + s.pki.server_cert.string() + "\nkeyfile " + s.pki.server_key.string();
    testsupport::MosquittoOptions o = e2e::BrokerOptions();
    o.extra_config += "allow_anonymous false\npassword_file " + passwords.string() + "\nlistener " +
                      std::to_string(tls_) + " 127.0.0.1\n" + tls + "\nlistener " + std::to_string(ws_) +
                      " 127.0.0.1\nprotocol websockets\n" + "listener " + std::to_string(wss_) +
                      " 127.0.0.1\nprotocol websockets\n" + tls + "\nlistener 0 {dir}/mqtt.sock\n";
    o.ready_ports = {tls_, ws_, wss_};
    o.ready_unix_sockets = {"{dir}/mqtt.sock"};
    broker_ = std::make_unique<testsupport::Mosquitto>(o);
    if (!broker_->ok()) error_ = broker_->error();
  }
  std::string error() const override { return error_; }
  std::uint16_t port() const override { return broker_->port(); }
  std::vector<std::string> uris() const override {
    return {Tcp(port()), Tls("ssl", tls_), "ws://127.0.0.1:" + std::to_string(ws_) + "/mqtt",
            Tls("wss", wss_, "/mqtt"), "unix://" + broker_->dir() + "/mqtt.sock"};
  }
  bool Restart() override { return broker_->kill() && broker_->restart(); }
  bool RefuseAutopilot(const e2e::Topics&) override { return false; }  // it cannot: see the table
  std::string Log() const override { return broker_ ? broker_->log() : ""; }

 private:
  std::uint16_t tls_ = 0, ws_ = 0, wss_ = 0;
  std::unique_ptr<testsupport::Mosquitto> broker_;
  std::string error_;
};

// ---- ejabberd: registered users and mod_mqtt's access_subscribe

class EjabberdBroker : public Broker {
 public:
  explicit EjabberdBroker(const Setup& s) {
    // ejabberd wants the certificate and its key in one file.
    const fs::path pem = s.dir / "ejabberd.pem";
    Write(pem, testsupport::ReadFile(s.pki.server_cert) + testsupport::ReadFile(s.pki.server_key));
    broker_ = std::make_unique<testsupport::Ejabberd>(testsupport::EjabberdOptions{
        .users = {{kUser, kPassword}},
        .subscribe_filters = {"car/#"},
        .tls = true,
        .websocket = true,
        .websocket_tls = true,
        .certificate = pem.string(),
    });
  }
  std::string error() const override { return broker_->ok() ? "" : broker_->error(); }
  std::uint16_t port() const override { return broker_->port(); }
  std::vector<std::string> uris() const override {
    return {Tcp(port()), Tls("ssl", broker_->tls_port()),
            "ws://127.0.0.1:" + std::to_string(broker_->ws_port()) + "/mqtt",
            Tls("wss", broker_->wss_port(), "/mqtt")};
  }
  bool Restart() override { return broker_->kill() && broker_->restart(); }
  bool RefuseAutopilot(const e2e::Topics& t) override {
    return broker_->set_subscribe_filters({t.drive_mode, t.rc, t.steering}) && broker_->restart();
  }
  std::string Log() const override { return broker_->log(); }

 private:
  std::unique_ptr<testsupport::Ejabberd> broker_;
};

// ---- aedes: our server script's login and refused prefixes

class AedesBroker : public Broker {
 public:
  explicit AedesBroker(const Setup& s)
      : broker_(testsupport::AedesOptions{.script_dir = RC_AEDES_DIR,
                                          .user = kUser,
                                          .password = kPassword,
                                          .deny = {s.refused_prefix},
                                          .tls = true,
                                          .websocket = true,
                                          .websocket_tls = true,
                                          .unix_socket = true,
                                          .cert = s.pki.server_cert.string(),
                                          .key = s.pki.server_key.string()}),
        refused_prefix_(s.refused_prefix) {}
  std::string error() const override { return broker_.ok() ? "" : broker_.error(); }
  std::uint16_t port() const override { return broker_.port(); }
  std::vector<std::string> uris() const override {
    return {Tcp(port()), Tls("ssl", broker_.tls_port()),
            "ws://127.0.0.1:" + std::to_string(broker_.ws_port()) + "/mqtt",
            Tls("wss", broker_.wss_port(), "/mqtt"), "unix://" + broker_.unix_path()};
  }
  bool Restart() override { return broker_.kill() && broker_.restart(); }
  bool RefuseAutopilot(const e2e::Topics& t) override {
    broker_.set_deny({refused_prefix_, t.tf});
    return broker_.restart();
  }
  std::string Log() const override { return broker_.log(); }

 private:
  testsupport::Aedes broker_;
  std::string refused_prefix_;
};

// ---- RabbitMQ: one node of the cluster fixture, a user with topic permissions

class RabbitBroker : public Broker {
 public:
  explicit RabbitBroker(const Setup& s) {
    tls_ = testsupport::FreePort();
    ws_ = testsupport::FreePort();
    wss_ = testsupport::FreePort();
    const std::string ca = s.pki.ca.string(), cert = s.pki.server_cert.string(),
                      key = s.pki.server_key.string();
    std::string conf = "mqtt.listeners.ssl.default = 127.0.0.1:" + std::to_string(tls_) + "\n" +
                       "ssl_options.cacertfile = " + ca + "\nssl_options.certfile = " + cert +
                       "\nssl_options.keyfile = " + key + "\n" + "web_mqtt.tcp.ip = 127.0.0.1\n" +
                       "web_mqtt.tcp.port = " + std::to_string(ws_) + "\n" + "web_mqtt.ssl.ip = 127.0.0.1\n" +
                       "web_mqtt.ssl.port = " + std::to_string(wss_) + "\n" +
                       "web_mqtt.ssl.cacertfile = " + ca + "\nweb_mqtt.ssl.certfile = " + cert +
                       "\nweb_mqtt.ssl.keyfile = " + key + "\n";
    cluster::ClusterOptions o;
    o.nodes = 1;
    o.extra_config = conf;
    o.plugins = {"rabbitmq_mqtt", "rabbitmq_web_mqtt"};
    node_ = std::make_unique<cluster::RabbitCluster>(o);
    if (!node_->ok()) return;
    // The node maps "/" in topics to "."; a topic permission matches what it maps them to.
    for (const std::vector<std::string>& step : {
             std::vector<std::string>{"add_user", kUser, kPassword},
             {"set_permissions", "-p", "/", kUser, ".*", ".*", ".*"},
             {"set_topic_permissions", "-p", "/", kUser, "amq.topic", "^car\\.", "^car\\."},
         }) {
      if (auto r = node_->Ctl(0, step); !r.ok) {
        error_ = "rabbitmqctl " + step[0] + ": " + r.error;
        return;
      }
    }
  }
  std::string error() const override { return !node_->ok() ? node_->error() : error_; }
  std::uint16_t port() const override { return node_->mqtt_port(0); }
  std::vector<std::string> uris() const override {
    return {Tcp(port()), Tls("ssl", tls_), "ws://127.0.0.1:" + std::to_string(ws_) + "/ws",
            Tls("wss", wss_, "/ws")};
  }
  bool Restart() override { return node_->Kill(0) && node_->Start(0); }
  bool RefuseAutopilot(const e2e::Topics&) override {
    // car/tf/steering is car.tf.steering to the node; the others still read, every one still writes.
    const auto r = node_->Ctl(0, {"set_topic_permissions", "-p", "/", kUser, "amq.topic", "^car\\.",
                                  "^car\\.(drive-mode|rc\\.steering|steering)$"});
    // Permissions are looked at when a queue is bound: the node must see the service anew.
    if (!r.ok) return false;
    const auto c = node_->Ctl(0, {"close_all_connections", "permissions changed"});
    if (!c.ok) error_ = c.error;
    return c.ok;
  }
  std::string Log() const override { return node_->Logs(0); }

 private:
  std::uint16_t tls_ = 0, ws_ = 0, wss_ = 0;
  std::unique_ptr<cluster::RabbitCluster> node_;
  std::string error_;
};

// ---- the broker table

struct BrokerRow {
  const char* name;
  std::function<std::optional<std::string>()> missing;  // why this machine cannot run it
  std::function<std::unique_ptr<Broker>(const Setup&)> start;
  // The reason the start reports for a bad password (the broker's CONNACK code).
  const char* bad_password;
  // The reason a subscription the broker refuses fails with: its SUBACK's refusal, or RabbitMQ's
  // closing of the connection. None: the broker cannot refuse one (mosquitto's acl_file grants the
  // SUBSCRIBE and withholds what the topic carries).
  const char* refused_subscription;
};

// gtest names a row by this, in ctest's names too.
void PrintTo(const BrokerRow& row, std::ostream* os) { *os << row.name; }

template <class B>
std::unique_ptr<Broker> Make(const Setup& s) {
  return std::make_unique<B>(s);
}

constexpr const char* kRefusedBySuback = "subscription refused by the broker";

const BrokerRow kBrokers[] = {
    {"mosquitto",
     [] {
       return testsupport::Mosquitto::find_binary() ? std::nullopt
                                                    : std::optional<std::string>("no mosquitto program");
     },
     Make<MosquittoBroker>, "not Authorized", nullptr},
    // Refuses 3.1.1 with code 5 and does not speak 3.1 (code 1 to the retry).
    {"ejabberd", [] { return testsupport::Ejabberd::Missing(); }, Make<EjabberdBroker>, "not Authorized",
     kRefusedBySuback},
    {"aedes", [] { return testsupport::Aedes::Missing(RC_AEDES_DIR); }, Make<AedesBroker>,
     "bad user name or password", kRefusedBySuback},
    {"rabbitmq", [] { return cluster::RabbitCluster::Missing(false); }, Make<RabbitBroker>,
     "bad user name or password", "connection lost before Subscribe completed"},
};

// ---- what every case has: the broker, the peers and the service binary

// Destroyed peers first, then the broker, then the files.
struct Rig {
  Setup setup;
  std::unique_ptr<Broker> broker;
  e2e::Topics topics;
  e2e::Peer output{"interop-output"};
  e2e::Peer publisher{"interop-publisher"};

  // Our CA in place of the machine's trusted roots.
  std::vector<std::string> Env() const {
    std::vector<std::string> env = testsupport::CleanEnv();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("SSL_CERT_"); });
    env.push_back("SSL_CERT_FILE=" + setup.pki.ca.string());
    env.push_back("SSL_CERT_DIR=" + setup.pki.empty_dir.string());
    return env;
  }
  // The binary on `uri` with the rig's login, the topics of `t`, and `extra` last.
  std::unique_ptr<ChildProcess> Start(const std::string& uri, const e2e::Topics& t,
                                      std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"-mqtt-broker",
                                     uri,
                                     "-mqtt-username",
                                     kUser,
                                     "-mqtt-password",
                                     kPassword,
                                     "-mqtt-client-id",
                                     "interop-steering",
                                     "-mqtt-topic-steering",
                                     t.steering,
                                     "-mqtt-topic-drive-mode",
                                     t.drive_mode,
                                     "-mqtt-topic-rc-steering",
                                     t.rc,
                                     "-mqtt-topic-tf-steering",
                                     t.tf};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(e2e::ServiceBinary(), args, Env());
  }
  // The service on the broker's TCP listener, forwarding every source.
  ::testing::AssertionResult StartReady(std::unique_ptr<ChildProcess>& service, std::string uri = "") {
    if (uri.empty()) uri = Tcp(broker->port());
    service = Start(uri, topics);
    if (!service->ok()) return ::testing::AssertionFailure() << service->spawn_error();
    if (auto ready = e2e::WaitServiceReady(publisher, output, topics, kDeadline); !ready) {
      return ready << " on " << uri << "\nstderr:\n"
                   << service->Stderr() << "\nbroker:\n"
                   << testsupport::Tail(broker->Log());
    }
    return ::testing::AssertionSuccess();
  }
  // SIGTERM, then exit status 0 within the deadline.
  static ::testing::AssertionResult Stop(ChildProcess& service) {
    service.Signal(SIGTERM);
    const auto status = service.Wait(kDeadline);
    if (status && *status == Exited(0)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "stop: " << (status ? status->describe() : "still running") << "\nstderr:\n"
           << service.Stderr();
  }
  // Exit status 1 within the deadline, with `line` on standard error.
  static void ExpectFails(ChildProcess& service, const std::string& line) {
    const auto status = service.Wait(kDeadline);
    ASSERT_TRUE(status.has_value()) << service.Stderr();
    EXPECT_EQ(*status, Exited(1)) << status->describe();
    EXPECT_EQ(CountOf(service.Stderr(), line + "\n"), 1u) << service.Stderr();
  }
};

std::string Bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// ---- the cases

void RoutesEachModesSourceByteForByte(Rig& r, const BrokerRow&) {
  std::unique_ptr<ChildProcess> service;
  ASSERT_TRUE(r.StartReady(service));
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  // Every payload differs from every other, so a misrouted or repeated one shows.
  const std::vector<Input> inputs = {
      Input::Rc("u1"),
      Input::Tf("t1"),
      Input::Rc(""),
      Input::Rc("x"),
      Input::Rc(every_byte),
      Input::Rc(Bytes(64 * 1024, 1)),
      Input::Mode(2),
      Input::Rc("u2"),
      Input::Tf("t2"),
      Input::Tf(Bytes(256 * 1024, 2)),
      Input::Mode(0),
      Input::Rc("u3"),
      Input::Tf("t3"),
      Input::Mode(7),
      Input::Tf("t4"),
      Input::BadMode(std::string("\x08\x80", 2)),  // does not decode: the mode stays
      Input::Rc("u5"),
      Input::Mode(1),
      Input::Rc(Bytes(256 * 1024, 3)),
      Input::Tf("t6"),
      Input::Rc("end"),
  };
  const std::vector<std::string> want = e2e::ExpectedOutput(inputs);
  ASSERT_FALSE(e2e::PublishAll(r.publisher, r.topics, inputs));
  ASSERT_TRUE(r.output.WaitFor([](std::string_view p) { return p == "end"; }, kDeadline))
      << service->Stderr();
  std::vector<std::string> got;
  for (const auto& m : r.output.received()) got.push_back(m.payload);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(got[i] == want[i]) << "payload " << i << ": " << got[i].size() << " bytes, want "
                                   << want[i].size();
  }
  EXPECT_TRUE(Rig::Stop(*service));
  EXPECT_EQ(service->Stdout(), "");
}

void ForwardsOverEveryTransport(Rig& r, const BrokerRow&) {
  for (const std::string& uri : r.broker->uris()) {
    SCOPED_TRACE(uri);
    std::unique_ptr<ChildProcess> service;
    EXPECT_TRUE(r.StartReady(service, uri));
    EXPECT_TRUE(Rig::Stop(*service));
  }
}

void ABadPasswordIsReportedAsTheBrokersRefusal(Rig& r, const BrokerRow& row) {
  auto service = r.Start(Tcp(r.broker->port()), r.topics, {"-mqtt-password", "not-the-password"});
  Rig::ExpectFails(*service, std::string("unable to connect to mqtt bus: unable to connect to mqtt bus: ") +
                                 row.bad_password);
}

void ARefusedSubscriptionFailsTheStart(Rig& r, const BrokerRow& row) {
  if (!row.refused_subscription) return;
  e2e::Topics t = r.topics;
  t.rc = r.setup.refused_prefix + "rc/steering";
  auto service = r.Start(Tcp(r.broker->port()), t);
  Rig::ExpectFails(*service, "unable to start service: unable to register callback on topic " + t.rc + ": " +
                                 row.refused_subscription);
}

void StopsCleanlyOnSigterm(Rig& r, const BrokerRow&) {
  std::unique_ptr<ChildProcess> service;
  ASSERT_TRUE(r.StartReady(service));
  const auto at = Clock::now();
  ASSERT_TRUE(Rig::Stop(*service));
  std::printf("[interop] SIGTERM to exit 0 in %.0f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - at).count());
  EXPECT_EQ(CountOf(service->Stderr(), "Stop steering service\n"), 1u) << service->Stderr();
  EXPECT_EQ(CountOf(service->Stderr(), "unable to unsubscribe service"), 0u) << service->Stderr();
  EXPECT_EQ(service->Stdout(), "");
  // Nothing is forwarded any more: only the marker published straight onto the output arrives.
  ASSERT_FALSE(r.publisher.Publish(r.topics.rc, "after the stop"));
  ASSERT_FALSE(r.publisher.Publish(r.topics.steering, "direct"));
  ASSERT_TRUE(r.output.WaitFor([](std::string_view p) { return p == "direct"; }, kDeadline));
  ASSERT_EQ(r.output.count(), 1u) << r.output.received().front().payload;
  r.output.clear();
}

void ForwardsAgainAfterABrokerRestart(Rig& r, const BrokerRow&) {
  std::unique_ptr<ChildProcess> service;
  ASSERT_TRUE(r.StartReady(service));
  const auto at = Clock::now();
  ASSERT_TRUE(r.broker->Restart()) << r.broker->error();
  const auto back = Clock::now();
  ASSERT_TRUE(e2e::WaitServiceReady(r.publisher, r.output, r.topics, 60s)) << service->Stderr();
  std::printf("[interop] broker down and up in %.2f s, forwarding again %.2f s after it was back\n",
              std::chrono::duration<double>(back - at).count(),
              std::chrono::duration<double>(Clock::now() - back).count());
  EXPECT_EQ(CountOf(service->Stderr(), "unable to register callback"), 0u) << service->Stderr();
  EXPECT_TRUE(Rig::Stop(*service));
}

// Last, since the broker refuses the autopilot's topic from then on.
void ARefusedResubscriptionIsRetriedAfterGrowingPauses(Rig& r, const BrokerRow& row) {
  if (!row.refused_subscription) return;
  std::unique_ptr<ChildProcess> service;
  ASSERT_TRUE(r.StartReady(service));
  ASSERT_TRUE(r.broker->RefuseAutopilot(r.topics)) << r.broker->error();
  const std::string line =
      "unable to register callback on topic " + r.topics.tf + ": " + row.refused_subscription + "\n";
  ASSERT_TRUE(service->WaitForStderr(line, 60s)) << service->Stderr();
  // Each refusal ends that connection, and the next attempt waits for the next pause (1 s, 2 s, 4 s,
  // ...): a few refusals in the seconds after the first, where a storm would make hundreds.
  std::vector<Clock::time_point> seen = {Clock::now()};
  const auto window = seen.front() + 4500ms, last = seen.front() + 40s;
  while (Clock::now() < window || (seen.size() < 2 && Clock::now() < last)) {
    if (CountOf(service->Stderr(), line) > seen.size()) seen.push_back(Clock::now());
    std::this_thread::sleep_for(20ms);
  }
  std::printf("[interop] refused resubscriptions %.2f s apart\n",
              seen.size() < 2 ? 0.0 : std::chrono::duration<double>(seen[1] - seen[0]).count());
  EXPECT_GE(seen.size(), 2u) << "no attempt after the first refusal\n" << service->Stderr();
  EXPECT_LE(CountOf(service->Stderr(), line), 4u) << service->Stderr();
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i] - seen[i - 1], 900ms) << "refusal " << i;
  EXPECT_TRUE(Rig::Stop(*service));
}

struct Case {
  const char* name;
  void (*run)(Rig&, const BrokerRow&);
};

// In this order on one broker start: the last two change the broker.
const Case kCases[] = {
    {"routes the source each mode selects, payloads byte for byte", RoutesEachModesSourceByteForByte},
    {"forwards over every transport", ForwardsOverEveryTransport},
    {"a bad password", ABadPasswordIsReportedAsTheBrokersRefusal},
    {"a refused subscription", ARefusedSubscriptionFailsTheStart},
    {"a clean stop", StopsCleanlyOnSigterm},
    {"a broker restart", ForwardsAgainAfterABrokerRestart},
    {"a resubscription refused", ARefusedResubscriptionIsRetriedAfterGrowingPauses},
};

class Interop : public ::testing::TestWithParam<BrokerRow> {};

TEST_P(Interop, EveryCase) {
  const BrokerRow& row = GetParam();
  if (auto missing = row.missing()) GTEST_SKIP() << row.name << ": " << *missing;
  Rig r;
  ASSERT_FALSE(r.setup.dir.empty()) << "no temporary directory";

  const auto started = Clock::now();
  r.broker = row.start(r.setup);
  ASSERT_EQ(r.broker->error(), "");
  std::printf("[interop] %s started in %.2f s\n", row.name,
              std::chrono::duration<double>(Clock::now() - started).count());
  for (e2e::Peer* p : {&r.output, &r.publisher}) {
    ASSERT_FALSE(p->SetCredentials(kUser, kPassword));
    ASSERT_FALSE(p->Connect("127.0.0.1", r.broker->port()));
  }
  ASSERT_FALSE(r.output.Subscribe(r.topics.steering));

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto at = Clock::now();
    c.run(r, row);
    std::printf("[interop] %s: %s in %.2f s\n", row.name, c.name,
                std::chrono::duration<double>(Clock::now() - at).count());
    r.output.clear();
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Brokers, Interop, ::testing::ValuesIn(kBrokers),
                         [](const ::testing::TestParamInfo<BrokerRow>& info) { return info.param.name; });

}  // namespace
