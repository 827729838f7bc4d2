/*
 * Sorts arrivals into fixed time bins and writes the rates, with the faults' moments, as rows of
 * one CSV file. RecordForwardedRate takes its rates from ForwardedRate and measures both kinds of
 * row from the first fault, so they share one time axis.
 */
#include "tests/cluster/flow_results.hpp"

#include <errno.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/results.hpp"

namespace cluster {

using namespace std::chrono_literals;

std::vector<std::pair<double, double>> ForwardedRate(const std::vector<Received>& output,
                                                     Clock::time_point origin, Clock::time_point from,
                                                     Clock::time_point to, Clock::duration bin) {
  std::vector<std::pair<double, double>> rate;
  if (to <= from || bin <= Clock::duration::zero()) return rate;
  // Integer division drops a partial last bin: 350 ms in 100 ms bins makes 3 counters, and an
  // arrival at 300 ms gets index 3, which the bound check below rejects.
  std::vector<int> count(static_cast<std::size_t>((to - from) / bin), 0);
  for (const Received& a : output) {
    // Division truncates towards zero, so without the first test an arrival 50 ms before `from`
    // would count in bin 0.
    if (a.at < from || a.payload.rfind("rc:", 0) != 0) continue;
    const auto i = static_cast<std::size_t>((a.at - from) / bin);
    if (i < count.size()) ++count[i];
  }
  const double seconds = std::chrono::duration<double>(bin).count();
  for (std::size_t i = 0; i < count.size(); ++i)
    rate.emplace_back(Ms(from + i * bin - origin) / 1000, count[i] / seconds);
  return rate;
}

void RecordForwardedRate(const std::string& dir, const std::vector<Received>& output,
                         const std::vector<Fault>& faults) {
  if (faults.empty()) return;
  std::string car;
  // The last radio-command arrival decides: "kill-holder/steering" gives "kill-holder". Without
  // one, `car` stays empty.
  for (const Received& a : output)
    if (a.payload.rfind("rc:", 0) == 0) car = a.topic.substr(0, a.topic.rfind('/'));
  std::string scenario = car + ":";
  for (std::size_t i = 0; i < faults.size(); ++i) scenario += (i ? ", " : " ") + faults[i].name;
  std::error_code ignored;  // a folder that cannot be made fails the open below
  std::filesystem::create_directories(dir, ignored);
  testsupport::ResultsFile out(
      dir + "/" + program_invocation_short_name + "-" + std::to_string(getpid()) + ".csv", true);
  const Clock::time_point origin = faults.front().at;
  // Faults are numbered from 1 in the value column; their moment goes in the time column.
  for (std::size_t i = 0; i < faults.size(); ++i)
    out.Add(scenario, "", std::nullopt, "fault_at", static_cast<double>(i + 1), "count",
            Ms(faults[i].at - origin) / 1000);
  for (const auto& [t, rate] : ForwardedRate(output, origin, origin - 2s, faults.back().until, 100ms))
    out.Add(scenario, car, std::nullopt, "forwarded_rate", rate, "msg/s", t);
  out.Close();
}

}  // namespace cluster
