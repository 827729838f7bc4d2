// logging/process_age.hpp: how long this process has been running, for the levelled logger's terminal
// lines. Counted from the start time that the kernel keeps for the process (/proc/self/stat), on the
// clock that start time is kept on (CLOCK_BOOTTIME): it includes the time before main and does not move
// when the wall clock is set.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace logging {

// Time since the process started, to the kernel's clock tick (10 ms). When /proc/self/stat cannot be
// read, counted from this library's static initialisation instead. Safe to call from any thread.
std::chrono::nanoseconds ProcessAge();

// The start time field (the 22nd) of a /proc/<pid>/stat line, in clock ticks since boot; nullopt when
// the line does not hold one. The command name (second field) may hold blanks and parentheses.
std::optional<unsigned long long> StartTicksFromStat(std::string_view stat);

}  // namespace logging
