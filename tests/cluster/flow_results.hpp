// tests/cluster/flow_results.hpp: the forwarded rate of a flow over time, binned, and its record in a
// results file (tests/support/results.hpp) for scripts/bench-report's plots of a fault: the cluster
// tests write it when RC_RESULTS_DIR names a folder (through Analyse), bench/fleet for its cars.
// Thread-safety: plain functions.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/cluster/flow.hpp"

namespace cluster {

// Radio-command payloads ("rc:<n>") forwarded per second in consecutive bins of `bin` from `from`,
// whole bins only, up to `to`: (start of the bin in seconds from `origin`, rate), empty bins included.
std::vector<std::pair<double, double>> ForwardedRate(const std::vector<Received>& output,
                                                     Clock::time_point origin, Clock::time_point from,
                                                     Clock::time_point to, Clock::duration bin);

// Appends to DIR/<program>-<pid>.csv (DIR made when missing) the forwarded rate of one car from 2 s before
// the first fault to the end of the last (100 ms bins, seconds from the first fault) and the faults' moments.
// The car is the prefix of its output topic, which in the cluster tests is the scenario's name. Nothing
// without faults; a file that cannot be written costs the record, not the test.
void RecordForwardedRate(const std::string& dir, const std::vector<Received>& output,
                         const std::vector<Fault>& faults);

}  // namespace cluster
