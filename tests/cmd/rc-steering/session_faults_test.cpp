// Faults of the bus session, end to end through the rc-steering binary against the scripted fake broker,
// with the service's own timings (connect time-out 30 s, keep alive 30 s): a broker that withholds
// answers, refuses resubscriptions or drops each connection, and a standard output that nobody reads.
// Several cases wait out a 30 s time-out; each is a test of its own, so that ctest runs them side by side.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/cmd/rc-steering/harness.hpp"
#include "tests/support/fake_broker.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using mqtt::packet::Type;
using testing::HasSubstr;
using testing::Not;
using testsupport::FakeBroker;
using testsupport::On;
using testsupport::Reply;

const Topics kTopics = MakeTopics("faults");

// Past a 30 s time-out of the service, with room to spare.
constexpr std::chrono::milliseconds kPastTimeout = 50s;

// The PUBLISH packets the service sent on connection `conn`.
std::size_t PublishedOn(const FakeBroker& broker, std::size_t conn) {
  std::size_t n = 0;
  for (const auto& p : broker.packets(Type::kPublish)) n += p.connection == conn;
  return n;
}

// Waits until the service is past its three subscriptions: they went out, and a radio-command message
// comes back forwarded.
::testing::AssertionResult Ready(FakeBroker& broker, ChildProcess& child) {
  if (!broker.wait_for_packets(Type::kSubscribe, 3, kDeadline))
    return ::testing::AssertionFailure() << "no subscriptions; stderr:\n" << child.Stderr();
  const std::size_t before = broker.count(Type::kPublish);
  if (!broker.publish(kTopics.rc, "probe") || !broker.wait_for_packets(Type::kPublish, before + 1, kDeadline))
    return ::testing::AssertionFailure() << "nothing forwarded; stderr:\n" << child.Stderr();
  return ::testing::AssertionSuccess();
}

// Forwarding works on the newest connection.
::testing::AssertionResult Forwards(FakeBroker& broker, ChildProcess& child, std::size_t conn) {
  if (!broker.publish(kTopics.rc, "after") ||
      !broker.wait_for([&] { return PublishedOn(broker, conn) > 0; }, kDeadline))
    return ::testing::AssertionFailure() << "nothing forwarded on connection " << conn << "; stderr:\n"
                                         << child.Stderr();
  return ::testing::AssertionSuccess();
}

// SIGTERM, status 0, and the stop's UNSUBSCRIBE and DISCONNECT as the last packets on connection `conn`.
void ExpectCleanStop(FakeBroker& broker, ChildProcess& child, std::size_t conn) {
  ASSERT_TRUE(child.Signal(SIGTERM));
  auto status = child.Wait(kDeadline);
  ASSERT_TRUE(status.has_value()) << "no exit after SIGTERM; stderr:\n" << child.Stderr();
  EXPECT_EQ(*status, Exited(0)) << status->describe() << "\n" << child.Stderr();
  ASSERT_TRUE(broker.wait_for_packets(Type::kDisconnect, 1, kDeadline));
  const auto all = broker.packets();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2].type, Type::kUnsubscribe);
  EXPECT_EQ(all.back().type, Type::kDisconnect);
  EXPECT_EQ(all.back().connection, conn);
}

// Fault 1: the broker keeps answering PINGREQ but never the second SUBSCRIBE.
TEST(SessionFaults, AnUnansweredSubscribeFailsTheStartAfterTheConnectTimeout) {
  FakeBroker broker;
  broker.queue_replies(On::kSubscribe, {Reply::answer(), Reply::withhold()});
  ChildProcess child(kBinary, ServiceArgs(broker.uri(), kTopics), CleanEnv());
  ASSERT_TRUE(child.ok()) << child.spawn_error();
  auto status = child.Wait(kPastTimeout);
  ASSERT_TRUE(status.has_value()) << "the start still hangs; stderr:\n" << child.Stderr();
  EXPECT_EQ(*status, Exited(1)) << status->describe();
  const std::string err = child.Stderr();
  EXPECT_THAT(err, HasSubstr(" unable to start service: unable to register callback on topic " + kTopics.rc +
                             ": subscribe was broken by timeout\n"))
      << err;
  EXPECT_EQ(broker.count(Type::kSubscribe), 2u);
  EXPECT_EQ(broker.count(Type::kDisconnect), 0u);  // the fatal path cleans nothing up
}

// Fault 1: the stop's UNSUBSCRIBE is never answered.
TEST(SessionFaults, AnUnansweredUnsubscribeIsLoggedAndTheStopStillDisconnects) {
  FakeBroker broker;
  broker.set_default_reply(On::kUnsubscribe, Reply::withhold());
  ChildProcess child(kBinary, ServiceArgs(broker.uri(), kTopics), CleanEnv());
  ASSERT_TRUE(Ready(broker, child));
  ASSERT_TRUE(child.Signal(SIGTERM));
  auto status = child.Wait(kPastTimeout);
  ASSERT_TRUE(status.has_value()) << "the stop still hangs; stderr:\n" << child.Stderr();
  EXPECT_EQ(*status, Exited(0)) << status->describe();
  EXPECT_THAT(child.Stderr(),
              HasSubstr(" unable to unsubscribe service: unsubscribe was broken by timeout\n"));
  ASSERT_TRUE(broker.wait_for_packets(Type::kDisconnect, 1, kDeadline));
  EXPECT_EQ(broker.packets().back().type, Type::kDisconnect);
}

// Fault 2: while the resubscriptions of a new connection are unanswered, the session is connected.
TEST(SessionFaults, AfterAReconnectionMessagesAreForwardedAndAStopWorksBeforeTheSubacks) {
  FakeBroker broker;
  ChildProcess child(kBinary, ServiceArgs(broker.uri(), kTopics), CleanEnv());
  ASSERT_TRUE(Ready(broker, child));
  broker.set_default_reply(On::kSubscribe, Reply::withhold());
  ASSERT_TRUE(broker.drop_connection());
  ASSERT_TRUE(broker.wait_for_packets(Type::kSubscribe, 6, kDeadline)) << child.Stderr();
  ASSERT_TRUE(Forwards(broker, child, 1));
  ExpectCleanStop(broker, child, 1);
  const std::string err = child.Stderr();
  EXPECT_EQ(CountOf(err, "Stop steering service\n"), 1u) << err;
  EXPECT_THAT(err, Not(HasSubstr("unable to"))) << err;
}

// Fault 3: a refused resubscription ends that connection; the next one subscribes everything again.
TEST(SessionFaults, ARefusedResubscriptionEndsThatConnectionAndTheNextOneSubscribesAgain) {
  FakeBroker broker;
  ChildProcess child(kBinary, ServiceArgs(broker.uri(), kTopics), CleanEnv());
  ASSERT_TRUE(Ready(broker, child));
  broker.queue_replies(On::kSubscribe, {Reply::answer(0x80)});
  ASSERT_TRUE(broker.drop_connection());
  ASSERT_TRUE(broker.wait_for_packets(Type::kSubscribe, 9, kDeadline)) << child.Stderr();
  EXPECT_TRUE(broker.closed_by_client(1));
  ASSERT_TRUE(Forwards(broker, child, 2));
  const std::string err = child.Stderr();
  EXPECT_EQ(CountOf(err, "unable to register callback on topic " + kTopics.driveMode +
                             ": subscription refused by the broker\n"),
            1u)
      << err;
  ExpectCleanStop(broker, child, 2);
}

// Fault 3: the node that took the connection never answers the resubscriptions.
TEST(SessionFaults, UnansweredResubscriptionsEndThatConnectionAfterTheConnectTimeout) {
  FakeBroker broker;
  ChildProcess child(kBinary, ServiceArgs(broker.uri(), kTopics), CleanEnv());
  ASSERT_TRUE(Ready(broker, child));
  broker.queue_replies(On::kSubscribe, {Reply::withhold(), Reply::withhold(), Reply::withhold()});
  ASSERT_TRUE(broker.drop_connection());
  ASSERT_TRUE(broker.wait_for_connections(3, kPastTimeout)) << child.Stderr();
  ASSERT_TRUE(broker.wait_for_packets(Type::kSubscribe, 9, kDeadline)) << child.Stderr();
  EXPECT_TRUE(broker.closed_by_client(1));
  ASSERT_TRUE(Forwards(broker, child, 2));
  const std::string err = child.Stderr();
  for (const std::string& topic : {kTopics.driveMode, kTopics.rc, kTopics.tf}) {
    EXPECT_EQ(CountOf(err, "unable to register callback on topic " + topic +
                               ": no SUBACK within the connect time-out\n"),
              1u)
        << err;
  }
  ExpectCleanStop(broker, child, 2);
}

// Fault 4: every connection is dropped at its resubscriptions; the attempts keep pausing longer.
TEST(SessionFaults, ABrokerThatDropsEachConnectionAtItsSubscriptionsIsNotHammered) {
  FakeBroker broker;
  ChildProcess child(kBinary, ServiceArgs(broker.uri(), kTopics), CleanEnv());
  ASSERT_TRUE(Ready(broker, child));
  broker.set_default_reply(On::kSubscribe, Reply::close());
  ASSERT_TRUE(broker.drop_connection());
  ASSERT_TRUE(broker.wait_for_connections(3, kDeadline)) << child.Stderr();
  // Pauses of 1, 2, 4 s and so on: a handful of connections in 8 s, not thousands.
  std::this_thread::sleep_for(8s);
  EXPECT_LE(broker.accepted_connections(), 6u);
  ASSERT_TRUE(child.Signal(SIGTERM));
  auto status = child.Wait(kDeadline);
  ASSERT_TRUE(status.has_value()) << child.Stderr();
  EXPECT_EQ(*status, Exited(0)) << status->describe();
}

// Standard output as a pipe that nobody reads, without the capture of ChildProcess.
class UnreadStdout {
 public:
  UnreadStdout() {
    dir_ = (std::filesystem::temp_directory_path() / "rc-steering-stdout-XXXXXX").string();
    if (!::mkdtemp(dir_.data())) return;
    path_ = dir_ + "/stdout";
    if (::mkfifo(path_.c_str(), 0600) != 0) return;
    // Opened for reading first, so that the child's open for writing does not wait; never read.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~UnreadStdout() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

// Fault 5: standard output is a pipe that nobody reads, and messages that only the default handler
// takes fill it four times over: their lines are dropped once its queue is full, while steering is
// forwarded as ever and a stop is as prompt as usual.
TEST(SessionFaults, AStandardOutputNobodyReadsCostsStrayLinesNotTheRouting) {
  FakeBroker broker;
  UnreadStdout out;
  ASSERT_TRUE(out.ok());
  std::vector<std::string> argv = {"-c", "exec \"$0\" \"$@\" >\"$RC_TEST_STDOUT\""};
  for (auto& a : testsupport::TargetCommand(kBinary)) argv.push_back(a);
  for (auto& a : ServiceArgs(broker.uri(), kTopics)) argv.push_back(a);
  ChildProcess child("/bin/sh", argv, CleanEnv({"RC_TEST_STDOUT=" + out.path()}));
  ASSERT_TRUE(Ready(broker, child));
  const std::string payload(1024, 'x');
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(broker.publish("faults/elsewhere", payload)) << i;
  const std::size_t before = broker.count(Type::kPublish);
  ASSERT_TRUE(broker.publish(kTopics.rc, "after the flood"));
  ASSERT_TRUE(broker.wait_for_packets(Type::kPublish, before + 1, kDeadline)) << child.Stderr();
  EXPECT_EQ(broker.packets(Type::kPublish).back().payload, "after the flood");

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(child.Signal(SIGTERM));
  auto status = child.Wait(kDeadline);
  ASSERT_TRUE(status.has_value()) << "the stop hangs; stderr:\n" << child.Stderr();
  EXPECT_EQ(*status, Exited(0)) << status->describe();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, testsupport::Scaled(5s));
  EXPECT_THAT(child.Stderr(), Not(HasSubstr("unable to unsubscribe service")));
  EXPECT_EQ(broker.count(Type::kDisconnect), 1u);
}

#ifdef RC_STEERING_STUCK_BINARY
// Fault 6: a message handler that never returns holds the delivery thread, which also reads the
// connection, so the UNSUBACK of the stop is never read. The stop waits out the UNSUBACK's 30 s,
// sends DISCONNECT, and the process ends then with status 0, long before the watcher's last resort.
TEST(SessionFaults, AStopBehindAHandlerThatNeverReturnsEndsOnceItsNetworkStepsAreDone) {
  FakeBroker broker;
  ChildProcess child(RC_STEERING_STUCK_BINARY, ServiceArgs(broker.uri(), kTopics), CleanEnv({}));
  ASSERT_TRUE(Ready(broker, child));
  ASSERT_TRUE(broker.publish(kTopics.rc, "hang forever"));
  std::this_thread::sleep_for(500ms);  // the handler holds the delivery thread by now

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(child.Signal(SIGTERM));
  auto status = child.Wait(35s);
  ASSERT_TRUE(status.has_value()) << "no end within 35 s of the signal; stderr:\n" << child.Stderr();
  EXPECT_EQ(*status, Exited(0)) << status->describe();
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, 29s);  // the UNSUBACK's time-out ran out
  EXPECT_THAT(child.Stderr(),
              HasSubstr(" unable to unsubscribe service: unsubscribe was broken by timeout\n"));
  EXPECT_EQ(broker.count(Type::kDisconnect), 1u);
}
#endif

}  // namespace
}  // namespace e2e
