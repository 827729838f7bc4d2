/*
 * Exercises the steering arbiter without a broker. The fixture swaps the process-wide hooks
 * part::publish and part::registerCallbacks for lambdas, so a forwarded message lands in
 * published_ instead of on a bus. Drive-mode messages decide which source gets through, and the
 * tests read the outcome from driveMode() and published_. The tests of Start either call it on the
 * test thread, when it must come back by itself, or on a second thread that Stop has to release.
 * Where log text matters, standard error is captured around the calls and released before the text
 * is compared.
 */
#include "part/steering_part.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/captured_fd.hpp"

// Counts the heap allocations of the calling thread, to show that steering messages make none.
namespace {
// One counter per thread, so allocations on other threads cannot disturb a measurement. Only the
// difference between two readings means anything, since the test framework allocates through the
// same operators.
thread_local long t_allocations = 0;
}  // namespace
// Replaces the global operator for the whole test program; the default array form ends up here
// too, while over-aligned allocations use another overload and go uncounted. A request for 0 bytes
// is turned into 1, because malloc(0) may return null and that would be taken for exhausted memory
// and throw.
[[gnu::noinline]] void* operator new(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Has to pair with the malloc above, so both delete forms hand the pointer to free. The sized form
// is replaced as well because the compiler may call it wherever it knows the size.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// One call of the publish hook. The strings are copies that stay valid after the call; data is
// kept only for comparing addresses and must not be read through.
struct Published {
  std::string topic;
  std::string payload;
  const char* data;  // where the handed-over bytes lived: the received buffer, if nothing copied them
};

// Replaces both hooks for one test and puts the originals back afterwards.
class SteeringPartTest : public ::testing::Test {
 protected:
  // The members below are built before this runs, so the first part_ is made while the original
  // hooks are still in place. The originals must be saved before the assignments that overwrite
  // them.
  void SetUp() override {
    saved_register_ = part::registerCallbacks;
    saved_publish_ = part::publish;
    // Captures this, so the hook must not outlive the fixture; TearDown sees to that.
    part::publish = [this](mqtt::Client&, const std::string& topic, std::string_view payload) {
      published_.push_back({topic, std::string(payload), payload.data()});
      return mqtt::Token();
    };
    // An empty rc::Error counts as success, which lets Start go past registration and wait for the
    // stop.
    part::registerCallbacks = [](part::SteeringPart&) { return rc::Error(); };
  }
  // Also runs after a fatal assertion in the test body, so a hook that captured a test's local
  // variable by reference is not left behind for the next test.
  void TearDown() override {
    part::registerCallbacks = saved_register_;
    part::publish = saved_publish_;
  }

  // The message refers to the caller's bytes instead of owning them, which is what makes the
  // address check on published data possible. The string passed in must therefore live as long as
  // the message is used.
  static mqtt::Message On(std::string_view topic, std::string_view payload) {
    mqtt::Message m;
    m.topic = topic;
    m.payload = payload;
    return m;
  }

  mqtt::Client client_{mqtt::Options{}};  // never connected: the hooks stand in for the bus
  // The output topic comes first, then drive mode, radio and autopilot. Declared after client_, so
  // it is destroyed before the client it was built on.
  std::unique_ptr<part::SteeringPart> part_ = part::NewPart(client_, "out", "mode", "rc", "tf");
  std::vector<Published> published_;

 private:
  decltype(part::registerCallbacks) saved_register_;
  decltype(part::publish) saved_publish_;
};

// Drive-mode payloads, as the wire carries them.
const std::string kUser("\x08\x01", 2);
const std::string kPilot("\x08\x02", 2);
const std::string kThree("\x08\x03", 2);
// Protobuf sign-extends a negative int32 to 64 bits, so the value takes ten varint bytes; with the
// tag that makes eleven.
const std::string kMinusOne("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11);
const std::string kTruncated("\x08", 1);  // a tag without its value: does not decode

// Sends one message from each source after the listed modes, so a row shows what is dropped as
// well as what passes. For {kPilot, kTruncated} the second payload fails to decode, the mode stays
// 2, and only tf_payload is published.
TEST_F(SteeringPartTest, DriveModeSelectsTheForwardedSource) {
  struct Case {
    const char* name;
    std::vector<std::string> modes;  // drive-mode payloads received first, in order
    std::int32_t want_mode;
    bool want_rc;
    bool want_tf;
  };
  // An empty payload is a valid protobuf record with its fields at their defaults, so it sets the
  // mode to 0. A truncated one is no record at all and leaves the mode as it was.
  const Case cases[] = {
      {"fresh part is USER", {}, 1, true, false},
      {"USER", {kUser}, 1, true, false},
      {"PILOT", {kPilot}, 2, false, true},
      {"empty payload is INVALID", {""}, 0, false, false},
      {"unnamed 3 is stored", {kThree}, 3, false, false},
      {"-1 is stored", {kMinusOne}, -1, false, false},
      {"USER after 3 restores", {kThree, kUser}, 1, true, false},
      {"PILOT after INVALID restores", {"", kPilot}, 2, false, true},
      {"undecodable payload keeps PILOT", {kPilot, kTruncated}, 2, false, true},
      {"undecodable payload keeps INVALID", {"", kTruncated}, 0, false, false},
  };
  // Steering bytes are opaque: an invalid record goes out as it came.
  const std::string rc_payload("\xff\x00rc", 4);
  // The explicit length matters: built from the bare literal, the string would end at the null
  // byte and hold 2 bytes instead of 4.
  const std::string tf_payload("tf\x00\x80", 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    published_.clear();
    // A new part for each row, otherwise the mode left by the previous row would decide this one.
    part_ = part::NewPart(client_, "out", "mode", "rc", "tf");
    {
      // Swallows the error line of the undecodable rows. The inner block restores standard error
      // before the assertions run.
      testsupport::CapturedFd err(2);
      for (const std::string& m : c.modes) part_->onDriveMode(client_, On("mode", m));
      part_->onRCSteering(client_, On("rc", rc_payload));
      part_->onTFSteering(client_, On("tf", tf_payload));
    }
    EXPECT_EQ(part_->driveMode(), c.want_mode);
    // Holds pointers to the payloads themselves, not copies, because the loop below compares
    // buffer addresses. The radio payload goes in first, matching the order of the handler calls
    // above.
    std::vector<const std::string*> want;
    if (c.want_rc) want.push_back(&rc_payload);
    if (c.want_tf) want.push_back(&tf_payload);
    ASSERT_EQ(published_.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(published_[i].topic, "out");
      EXPECT_EQ(published_[i].payload, *want[i]);
      EXPECT_EQ(published_[i].data, want[i]->data()) << "the payload was copied on its way to publish";
    }
  }
}

// A fresh part is in USER mode, so the radio message passes. Having no bytes is no reason to drop
// it: the mode alone decides.
TEST_F(SteeringPartTest, EmptySteeringPayloadIsForwardedEmpty) {
  part_->onRCSteering(client_, On("rc", ""));
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_EQ(published_[0].payload, "");
}

TEST_F(SteeringPartTest, SteeringMessagesAllocateNothing) {
  int calls = 0;
  // Takes the place of the fixture's hook, which copies topic and payload into a growing vector
  // and would add its own allocations to the count.
  part::publish = [&calls](mqtt::Client&, const std::string&, std::string_view) {
    ++calls;
    return mqtt::Token();
  };
  // Long enough that a copy into a std::string could not fit the string's internal buffer and
  // would show up as an allocation.
  const std::string payload(512, 'x');
  const mqtt::Message rc = On("rc", payload);
  const mqtt::Message tf = On("tf", payload);
  part_->onRCSteering(client_, rc);  // once before counting: the process-wide logger is made on first use
  const long before = t_allocations;
  part_->onRCSteering(client_, rc);  // forwarded
  part_->onTFSteering(client_, tf);  // dropped
  EXPECT_EQ(t_allocations - before, 0);
  // The warm-up call and the counted radio message each publish once; the autopilot message is
  // dropped in USER mode and adds nothing.
  EXPECT_EQ(calls, 2);
}

TEST_F(SteeringPartTest, UndecodableDriveModeWritesOneErrorLine) {
  testsupport::CapturedFd err(2);
  part_->onDriveMode(client_, On("mode", kTruncated));
  part_->onDriveMode(client_, On("mode", kUser));      // decodes: nothing logged
  part_->onRCSteering(client_, On("rc", "dropped?"));  // debug line only: below the threshold
  part_->onTFSteering(client_, On("tf", "dropped"));   // the same
  const std::string text = err.Release();
  // An empty needle is found in every line, so this counts all lines written, whatever their text.
  EXPECT_EQ(testsupport::CountLines(text, ""), 1) << text;
  EXPECT_THAT(text, HasSubstr("unable to unmarshal protobuf events.DriveModeMessage message: proto:"));
  EXPECT_THAT(text, HasSubstr("cannot parse invalid wire-format data"));
  EXPECT_THAT(text, HasSubstr("level=error"));
}

TEST_F(SteeringPartTest, FailedRegistrationLogsAndReturnsTheErrorWithoutReleaseSignal) {
  // Stands for a broker that refuses a subscription; the text is what Start must return unchanged
  // and also put into its log line.
  part::registerCallbacks = [](part::SteeringPart&) {
    return rc::Error("unable to register callback on topic rc: boom");
  };
  testsupport::CapturedFd err(2);
  rc::Error got = part_->Start();  // must not hold the thread
  const std::string text = err.Release();
  EXPECT_EQ(got, rc::Error("unable to register callback on topic rc: boom"));
  // Start gave up before it reached the wait, so there is nothing for a stop to release.
  EXPECT_FALSE(part_->hasReleaseSignal());
  EXPECT_EQ(testsupport::CountLines(
                text, "unable to rgeister callbacks: unable to register callback on topic rc: boom"),
            1)
      << text;
  EXPECT_THAT(text, HasSubstr("level=info"));
}

TEST_F(SteeringPartTest, StartReturnsOnceStopFires) {
  testsupport::CapturedFd err(2);  // the stop lines of an unconnected client
  // The explicit launch policy forces a real thread. A deferred call would not run until get(),
  // and the polling below would wait for a signal that nobody sets up.
  auto started = std::async(std::launch::async, [&] { return part_->Start(); });
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // The release signal appears once Start is past registration, so seeing it means that Stop will
  // meet a Start that is already on its way into the wait.
  while (!part_->hasReleaseSignal() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(part_->hasReleaseSignal());
  EXPECT_EQ(started.wait_for(0ms), std::future_status::timeout) << "Start did not wait";
  part_->Stop();
  ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
  // A stop on request is no failure, so the returned error is empty.
  EXPECT_FALSE(started.get());
}

TEST_F(SteeringPartTest, StopBeforeStartMakesStartReturnAtOnce) {
  testsupport::CapturedFd err(2);
  // The stop has to be remembered: nobody is waiting yet, and the Start that follows must still
  // notice it instead of waiting for another.
  part_->Stop();
  auto started = std::async(std::launch::async, [&] { return part_->Start(); });
  ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(started.get());
}

TEST_F(SteeringPartTest, RegistrationCutShortByStopIsNoFailure) {
  // The stop disconnects the session, so the subscriptions still to come fail; Start must not turn
  // that into a start failure, which would end the process with status 1 instead of 0.
  part::registerCallbacks = [](part::SteeringPart& p) {
    // Runs on the thread that is inside Start, so Stop has to work from within the registration
    // step.
    p.Stop();
    return rc::Error("unable to register callback on topic tf: not Connected");
  };
  testsupport::CapturedFd err(2);
  rc::Error got = part_->Start();
  const std::string text = err.Release();
  EXPECT_FALSE(got) << got.message();
  // Only the registration failure line is ruled out; the lines that the stop itself writes may be
  // there.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("rgeister")));
}

// An output topic covered by an input filter would bring the arbiter's own publications back to it
// as input, because an MQTT 3.1.1 broker delivers to the publisher's subscriptions too.
TEST(CheckOutputTopic, RefusesWhatCannotBePublishedOrWhatAnInputFilterCovers) {
  struct Case {
    const char* name;
    std::string topic;
    // Each row needs exactly three entries, since the loop reads indexes 0 to 2 without checking
    // the size.
    std::vector<std::string> inputs;  // drive mode, radio command, autopilot
    std::string want;                 // the error text; empty when the topic is accepted
  };
  const std::vector<std::string> plain = {"car/drive-mode", "car/rc/steering", "car/tf/steering"};
  const Case cases[] = {
      {"plain topic no filter covers", "car/steering", plain, ""},
      {"sibling of a single-level wildcard", "car/steering", {"car/+/steering", "a", "b"}, ""},
      {"leading $ is not covered by a leading wildcard", "$car/steering", {"#", "+/steering", "b"}, ""},
      {"printable non-ASCII", "car/\xc3\xa9/steering", plain, ""},
      {"empty", "", plain, "invalid output topic \"\": empty"},
      {"multi-level wildcard", "car/#", plain,
       "invalid output topic \"car/#\": wildcards cannot be published"},
      {"single-level wildcard", "car/+/steering", plain,
       "invalid output topic \"car/+/steering\": wildcards cannot be published"},
      {"wildcard inside a level", "car/a+b", plain,
       "invalid output topic \"car/a+b\": wildcards cannot be published"},
      {"too long", std::string(65536, 'a'), plain,
       "invalid output topic \"" + std::string(65536, 'a') + "\": longer than 65535 bytes"},
      {"invalid UTF-8", "car/\xff", plain, "invalid output topic \"car/\\xff\": not valid UTF-8"},
      {"surrogate", "car/\xed\xa0\x80", plain,
       "invalid output topic \"car/\\xed\\xa0\\x80\": not valid UTF-8"},
      {"null character", std::string("car/\0x", 6), plain,
       "invalid output topic \"car/\\x00x\": control characters and non-characters cannot be published"},
      {"C1 control", "car/\xc2\x85", plain,
       "invalid output topic \"car/\\u0085\": control characters and non-characters cannot be published"},
      {"non-character", "car/\xef\xbf\xbf", plain,
       "invalid output topic \"car/\xef\xbf\xbf\": control characters and non-characters cannot be "
       "published"},
      {"equal to the autopilot topic", "car/tf/steering", plain,
       "invalid output topic \"car/tf/steering\": the input filter \"car/tf/steering\" matches it"},
      {"the first covering filter is named",
       "car/steering",
       {"car/steering", "car/#", "b"},
       "invalid output topic \"car/steering\": the input filter \"car/steering\" matches it"},
      {"covered by a multi-level wildcard",
       "car/steering",
       {"a", "car/#", "b"},
       "invalid output topic \"car/steering\": the input filter \"car/#\" matches it"},
      {"covered by a single-level wildcard",
       "car/steering",
       {"a", "b", "+/steering"},
       "invalid output topic \"car/steering\": the input filter \"+/steering\" matches it"},
      {"covered through a shared subscription",
       "car/steering",
       {"$share/g/car/+", "a", "b"},
       "invalid output topic \"car/steering\": the input filter \"$share/g/car/+\" matches it"},
      {"filter quoted like the topic",
       "car/\"x\"",
       {"car/\"x\"", "a", "b"},
       "invalid output topic \"car/\\\"x\\\"\": the input filter \"car/\\\"x\\\"\" matches it"},
      // Invalid filters fail their own subscription; they are not judged here.
      {"empty input filter", "car/steering", {"", "a", "b"}, ""},
      {"input filter with # before the end", "car/steering", {"car/#/x", "a", "b"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const rc::Error got = part::CheckOutputTopic(c.topic, {c.inputs[0], c.inputs[1], c.inputs[2]});
    EXPECT_EQ(got.message(), c.want);
    // The failed flag and the text must agree: an accepted topic gives an empty message and no
    // failure.
    EXPECT_EQ(got.failed(), !c.want.empty());
  }
}

TEST_F(SteeringPartTest, RefusedOutputTopicEndsStartBeforeAnySubscriptionAndWithoutALogLine) {
  int registrations = 0;
  part::registerCallbacks = [&registrations](part::SteeringPart&) {
    ++registrations;
    return rc::Error();
  };
  // NewPart takes the wildcard topic without complaint; the refusal comes from Start.
  part_ = part::NewPart(client_, "car/#", "mode", "rc", "tf");
  testsupport::CapturedFd err(2);
  rc::Error got = part_->Start();  // must not hold the thread
  const std::string text = err.Release();
  EXPECT_EQ(got, rc::Error("invalid output topic \"car/#\": wildcards cannot be published"));
  EXPECT_EQ(registrations, 0);
  EXPECT_FALSE(part_->hasReleaseSignal());
  // The refusal travels only in the returned error, so standard error stays empty.
  EXPECT_EQ(text, "");
}

}  // namespace
