// The forwarded rate of a flow around a fault, as the results file of the cluster tests and the fleet
// benchmark records it.
#include "tests/cluster/flow_results.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using cluster::Clock;

TEST(ForwardedRate, CountsRadioCommandPayloadsPerWholeBin) {
  const Clock::time_point t0 = Clock::now();
  std::vector<testsupport::Received> out;
  // Bin 0: two payloads and a probe; bin 1: nothing (the pause); bin 2: one, and one just past `to`.
  for (auto [payload, at] : {std::pair{"rc:0", 10ms},
                             {"probe:1", 20ms},
                             {"rc:1", 90ms},
                             {"rc:2", 250ms},
                             {"rc:3", 300ms},
                             {"rc:4", 1000ms}})
    out.push_back({"car/steering", payload, t0 + at});
  const auto rate =
      cluster::ForwardedRate(out, t0 + 100ms, t0, t0 + 350ms, 100ms);  // the last 50 ms: no whole bin
  ASSERT_EQ(rate.size(), 3u);
  const double want[][2] = {{-0.1, 20}, {0.0, 0}, {0.1, 10}};
  for (std::size_t i = 0; i < rate.size(); ++i) {
    EXPECT_NEAR(rate[i].first, want[i][0], 1e-9) << "bin " << i;
    EXPECT_DOUBLE_EQ(rate[i].second, want[i][1]) << "bin " << i;
  }
}

TEST(ForwardedRate, RecordedPerCarAroundTheFaults) {
  const std::string dir = testing::TempDir() + "/flow-results-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const Clock::time_point at = Clock::now();
  std::vector<testsupport::Received> out = {{"kill-holder/steering", "rc:0", at - 1s},
                                            {"kill-holder/steering", "rc:1", at + 150ms}};
  cluster::RecordForwardedRate(dir, out, {});  // no fault: nothing to record
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  cluster::RecordForwardedRate(dir, out, {{"holder killed", at, at + 1s}});
  std::ostringstream text;
  for (const auto& f : std::filesystem::directory_iterator(dir)) text << std::ifstream(f.path()).rdbuf();
  const std::string csv = text.str();
  EXPECT_EQ(csv.rfind("scenario,path,round,figure,value,unit,time\n", 0), 0u) << csv;
  EXPECT_NE(csv.find("kill-holder: holder killed,,,fault_at,1,count,0\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("kill-holder: holder killed,kill-holder,,forwarded_rate,10,msg/s,-1\n"),
            std::string::npos)
      << csv;
  EXPECT_NE(csv.find("kill-holder: holder killed,kill-holder,,forwarded_rate,10,msg/s,0.1\n"),
            std::string::npos)
      << csv;
  std::filesystem::remove_all(dir);
}

}  // namespace
