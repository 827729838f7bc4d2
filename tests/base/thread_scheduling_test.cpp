/*
 * Checks how a comma-separated list of THREAD=POLICY items becomes one policy for each thread
 * role, how a policy takes effect on a running thread, and what the start-up check reports. The
 * parsing tests are tables of inputs with the expected policies or error text. The tests that
 * touch the kernel read the scheduling back through Self() instead of relying on the returned
 * error alone. They accept both outcomes of a real-time request, granted or refused for lack of
 * rights, so they run with or without privileges.
 */
#include "base/thread_scheduling.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <thread>

namespace {

using Kind = rc::ThreadPolicy::Kind;

// What a role keeps when the input does not name it.
constexpr rc::ThreadPolicy kInherit{};

TEST(ThreadScheduling, ParsesRolesAndPolicies) {
  struct Case {
    const char* name;
    const char* input;
    // Filled by position in this order, whatever the order of the input: the last case names log
    // first, yet its rr:99 belongs in the second field, delivery.
    rc::ThreadPolicy io, delivery, notify, log;
  };
  const Case cases[] = {
      {"empty: every thread inherits", "", kInherit, kInherit, kInherit, kInherit},
      {"the drop-in's value",
       "io=fifo:10,delivery=fifo:10",
       {Kind::kFifo, 10},
       {Kind::kFifo, 10},
       kInherit,
       kInherit},
      {"every policy, any order",
       "log=other,delivery=rr:99,notify=other,io=fifo:1",
       {Kind::kFifo, 1},
       {Kind::kRoundRobin, 99},
       {Kind::kOther, 0},
       {Kind::kOther, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rc::ThreadScheduling got;
    const rc::Error err = rc::ParseThreadScheduling(c.input, got);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(got.of(rc::ThreadRole::kIo), c.io);
    EXPECT_EQ(got.of(rc::ThreadRole::kDelivery), c.delivery);
    EXPECT_EQ(got.of(rc::ThreadRole::kNotify), c.notify);
    EXPECT_EQ(got.of(rc::ThreadRole::kLog), c.log);
  }
}

TEST(ThreadScheduling, AValueThatDoesNotParseSaysWhichItemAndWhy) {
  struct Case {
    const char* name;
    const char* input;
    // Looked up with find, so a case may give only the telling fragment, as the priority cases do
    // with the range text.
    const char* want;  // a part of the error's text
  };
  const Case cases[] = {
      {"unknown thread", "io=fifo:10,main=fifo:10",
       "\"main=fifo:10\": no thread \"main\" (io, delivery, notify or log)"},
      {"a role twice", "io=fifo:10,io=other", "\"io=other\": thread io given twice"},
      {"no policy", "io", "\"io\": not THREAD=POLICY"},
      {"unknown policy", "io=deadline",
       "\"io=deadline\": unknown policy (fifo:PRIORITY, rr:PRIORITY or other)"},
      {"other takes no priority", "io=other:5", "\"io=other:5\": unknown policy"},
      {"real time without a priority", "io=fifo",
       "\"io=fifo\": a real-time policy needs a priority from 1 to 99"},
      {"priority 0", "io=fifo:0", "needs a priority from 1 to 99"},
      {"priority 100", "io=rr:100", "needs a priority from 1 to 99"},
      {"priority not decimal", "io=fifo:0x10", "needs a priority from 1 to 99"},
      {"priority with a blank", "io=fifo: 10", "needs a priority from 1 to 99"},
      {"blanks around an item", "io=fifo:10, delivery=fifo:10", "no thread \" delivery\""},
      {"an empty item", "io=fifo:10,,log=other", "\"\": not THREAD=POLICY"},
      {"a trailing comma", "io=fifo:10,", "a comma ends the list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rc::ThreadScheduling got;
    // A marker that must survive the failure. For "io=fifo:10,main=fifo:10" the first item is
    // valid, so a parser that stored items as it went would leave fifo:10 here.
    got.roles[0] = {Kind::kOther, 0};
    const rc::Error err = rc::ParseThreadScheduling(c.input, got);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
    EXPECT_EQ(got.of(rc::ThreadRole::kIo), (rc::ThreadPolicy{Kind::kOther, 0})) << "left alone on an error";
  }
}

struct Observed {
  int policy = -1;  // with SCHED_RESET_ON_FORK when set
  // Stays -1 when the query fails, since 0 is a real priority, that of SCHED_OTHER.
  int priority = -1;
};

// The 0 passed to the sched calls means the calling thread, so this must run on the thread being
// observed.
Observed Self() {
  Observed o;
  o.policy = sched_getscheduler(0);
  sched_param p{};
  if (sched_getparam(0, &p) == 0) o.priority = p.sched_priority;
  return o;
}

// A real-time policy applies to the calling thread alone, and the threads it starts begin normal;
// "other" takes a thread back. Needs the right to real-time scheduling (root or an RLIMIT_RTPRIO of
// 1); without it the refusal is the error.
TEST(ThreadScheduling, ARealTimePolicyIsTheCallingThreadsAndNotItsChildrens) {
  Observed main_before = Self(), applied, child, back;
  rc::Error err;
  // A separate thread keeps the test runner's own scheduling out of play; join makes its results
  // safe to read below.
  std::thread([&] {
    err = rc::ApplyThreadPolicy({Kind::kFifo, 1});
    if (err) return;
    applied = Self();
    // Started while the FIFO policy is in force; a new thread would inherit it without the
    // reset-on-fork flag.
    std::thread([&] { child = Self(); }).join();
    if (rc::Error e = rc::ApplyThreadPolicy({Kind::kOther, 0})) ADD_FAILURE() << e.message();
    back = Self();
  }).join();
  const Observed main_after = Self();
  // Checked before the skip, so it holds whether or not the policy was granted.
  EXPECT_EQ(main_after.policy, main_before.policy);
  if (err) {
    EXPECT_EQ(err.message(), "Operation not permitted");
    GTEST_SKIP() << "no right to real-time scheduling here: " << err.message();
  }
  // Linux reports the reset-on-fork flag as a bit within the policy value.
  EXPECT_EQ(applied.policy, SCHED_FIFO | SCHED_RESET_ON_FORK);
  EXPECT_EQ(applied.priority, 1);
  EXPECT_EQ(child.policy, SCHED_OTHER);
  EXPECT_EQ(child.priority, 0);
  EXPECT_EQ(back.policy, SCHED_OTHER);
}

TEST(ThreadScheduling, TheStartUpCheckNamesTheVariableAndWhatItCannotApply) {
  const rc::Error malformed = rc::CheckThreadScheduling("io=fast");
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed.message(),
            "RC_STEERING_SCHEDULING=\"io=fast\": \"io=fast\": unknown policy (fifo:PRIORITY, rr:PRIORITY or "
            "other); "
            "ignored, every thread runs as the process was started");
  EXPECT_FALSE(rc::CheckThreadScheduling("notify=other,log=other"));
  // Whatever the check says of a real-time policy, it leaves the calling thread as it was.
  const Observed before = Self();
  const rc::Error fifo = rc::CheckThreadScheduling("io=fifo:1,delivery=rr:1");
  EXPECT_EQ(Self().policy, before.policy);
  // With the right to real-time scheduling there is no error to compare; without it, both refusals
  // must be listed, not just the first.
  if (fifo) {
    EXPECT_EQ(
        fifo.message(),
        "RC_STEERING_SCHEDULING=\"io=fifo:1,delivery=rr:1\": io=fifo:1 refused: Operation not permitted; "
        "delivery=rr:1 refused: Operation not permitted; those threads run as the process was started");
  }
}

}  // namespace
