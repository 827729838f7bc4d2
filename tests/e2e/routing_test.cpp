// Drive-mode changes at a high rate interleaved with steering from both sources, through mosquitto and
// the rc-steering binary. One publisher connection sends everything, and mosquitto keeps the order of
// one publisher's QoS 0 messages, so the mode that held when each steering message was sent is known:
// every output payload is checked against it, and nothing selected may be missing.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e/harness.hpp"
#include "tests/support/mosquitto.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Input;

// A random but reproducible mix: one drive-mode message in eight, the selecting modes most of the time,
// also the modes that select nothing and payloads that do not decode (which keep the mode).
std::vector<Input> Mix(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Input> inputs;
  int rc = 0, tf = 0;
  for (int i = 0; i < n; ++i) {
    const unsigned r = rng() % 16;
    if (r < 2) {
      const unsigned m = rng() % 10;
      if (m < 4) {
        inputs.push_back(Input::Mode(1));
      } else if (m < 8) {
        inputs.push_back(Input::Mode(2));
      } else if (m == 8) {
        const std::int32_t others[] = {0, 3, -1, 7};
        inputs.push_back(Input::Mode(others[rng() % 4]));
      } else {
        inputs.push_back(Input::BadMode(std::string("\x08\x80", 2)));  // truncated varint
      }
    } else if (r < 9) {
      inputs.push_back(Input::Rc("rc:" + std::to_string(rc++)));
    } else {
      inputs.push_back(Input::Tf("tf:" + std::to_string(tf++)));
    }
  }
  return inputs;
}

TEST(Routing, EveryForwardedPayloadMatchesTheModeItWasSentUnder) {
  if (!testsupport::Mosquitto::find_binary()) GTEST_SKIP() << "no mosquitto program";
  e2e::Rig rig;
  ASSERT_TRUE(rig.ConnectPeers());
  ASSERT_TRUE(rig.StartService());

  std::vector<Input> inputs = Mix(40000, 20240611);
  // A last USER and a marker: once it is out, everything before it has been handled.
  inputs.push_back(Input::Mode(1));
  inputs.push_back(Input::Rc("end"));
  const std::vector<std::string> want = e2e::ExpectedOutput(inputs);
  ASSERT_FALSE(e2e::PublishAll(rig.publisher, rig.topics, inputs));
  ASSERT_TRUE(
      rig.output.WaitUntil([](const auto& got) { return !got.empty() && got.back().payload == "end"; }, 120s))
      << rig.output.count() << " of " << want.size() << " forwarded";

  // Which payloads the modes selected, to tell a misrouted payload from a lost or reordered one.
  std::map<std::string, bool> selected;
  for (const Input& in : inputs) {
    if (in.kind != Input::Kind::kDriveMode) selected[in.payload] = false;
  }
  for (const std::string& p : want) selected[p] = true;

  const std::vector<e2e::Received> got = rig.output.received();
  int misrouted = 0;
  for (const auto& r : got) {
    if (!selected[r.payload]) {
      if (++misrouted <= 5) ADD_FAILURE() << "forwarded under a mode that does not select it: " << r.payload;
    }
  }
  EXPECT_EQ(misrouted, 0);
  std::vector<std::string> payloads;
  for (const auto& r : got) payloads.push_back(r.payload);
  EXPECT_EQ(payloads.size(), want.size()) << "lost or duplicated messages";
  if (payloads != want) {
    std::size_t i = 0;
    while (i < payloads.size() && i < want.size() && payloads[i] == want[i]) ++i;
    ADD_FAILURE() << "output differs from the expected sequence at index " << i;
  }
  RecordProperty("inputs", std::to_string(inputs.size()));
  RecordProperty("forwarded", std::to_string(got.size()));
  EXPECT_TRUE(rig.service->Stop(20s)) << rig.service->process().Stderr();
}

}  // namespace
