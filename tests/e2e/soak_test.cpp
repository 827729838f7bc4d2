// A bounded soak of the rc-steering binary through mosquitto: radio-command and autopilot steering at
// 100 Hz each, the drive mode switched between USER and PILOT every second. Nothing may be lost or
// misrouted, and the service's resident set must stay flat.
// SOAK_SECONDS sets the length (default 60). ctest stops a test after 300 s, so run a longer one, an
// hour say, by hand: SOAK_SECONDS=3600 <build>/tests/e2e/e2e_soak_test
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.hpp"
#include "tests/support/mosquitto.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Input;

int SoakSeconds() {
  const char* v = std::getenv("SOAK_SECONDS");
  const int s = v && *v ? std::atoi(v) : 60;
  return s > 0 ? s : 60;
}

TEST(Soak, SteeringAt100HzWithAModeSwitchEverySecond) {
  if (!testsupport::Mosquitto::find_binary()) GTEST_SKIP() << "no mosquitto program";
  e2e::Rig rig;
  ASSERT_TRUE(rig.ConnectPeers());
  ASSERT_TRUE(rig.StartService());

  const int seconds = SoakSeconds();
  std::vector<Input> inputs;
  std::vector<long> rss;  // one sample a second, in KiB
  rss.push_back(e2e::RssKiB(rig.service->pid()).value_or(0));
  // Ticks of 10 ms: one message of each source per tick, a mode switch every hundredth tick. The pace
  // is best effort; the check below does not depend on it.
  auto send = [&](Input in) {
    ASSERT_FALSE(e2e::PublishAll(rig.publisher, rig.topics, {in}));
    inputs.push_back(std::move(in));
  };
  const auto start = Clock::now();
  for (int tick = 0; tick < seconds * 100; ++tick) {
    if (tick % 100 == 0) {
      send(Input::Mode((tick / 100) % 2 == 0 ? 2 : 1));
      if (tick > 0) rss.push_back(e2e::RssKiB(rig.service->pid()).value_or(0));
    }
    send(Input::Rc("rc:" + std::to_string(tick)));
    send(Input::Tf("tf:" + std::to_string(tick)));
    std::this_thread::sleep_until(start + (tick + 1) * 10ms);
  }
  send(Input::Mode(1));
  send(Input::Rc("end"));
  const std::vector<std::string> want = e2e::ExpectedOutput(inputs);
  ASSERT_TRUE(
      rig.output.WaitUntil([](const auto& got) { return !got.empty() && got.back().payload == "end"; }, 120s))
      << rig.output.count() << " of " << want.size() << " forwarded";
  rss.push_back(e2e::RssKiB(rig.service->pid()).value_or(0));

  const std::set<std::string> selected(want.begin(), want.end());
  std::set<std::string> seen;
  int misrouted = 0, duplicated = 0;
  for (const auto& r : rig.output.received()) {
    if (!selected.count(r.payload)) ++misrouted;
    if (!seen.insert(r.payload).second) ++duplicated;
  }
  const std::size_t lost = want.size() - (seen.size() - static_cast<std::size_t>(misrouted));
  EXPECT_EQ(misrouted, 0);
  EXPECT_EQ(duplicated, 0);
  EXPECT_EQ(lost, 0u) << "of " << want.size();

  // Flat: the last sample against the one after the first second (start-up allocations are done).
  const long warm = rss.size() > 2 ? rss[1] : rss.front();
  if (e2e::kRssBoundsHold) {
    EXPECT_LT(rss.back() - warm, 20 * 1024) << "RSS " << warm << " -> " << rss.back() << " KiB";
  }
  RecordProperty("seconds", std::to_string(seconds));
  RecordProperty("inputs", std::to_string(inputs.size()));
  RecordProperty("forwarded", std::to_string(seen.size()));
  RecordProperty("rss_start_kib", std::to_string(rss.front()));
  RecordProperty("rss_warm_kib", std::to_string(warm));
  RecordProperty("rss_end_kib", std::to_string(rss.back()));
  std::printf(
      "soak: %d s, %zu inputs, %zu forwarded, lost %zu, misrouted %d, RSS %ld / %ld / %ld KiB "
      "(start / after 1 s / end)\n",
      seconds, inputs.size(), seen.size(), lost, misrouted, rss.front(), warm, rss.back());
  EXPECT_TRUE(rig.service->Stop(20s)) << rig.service->process().Stderr();
}

}  // namespace
