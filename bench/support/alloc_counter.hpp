// bench/support/alloc_counter.hpp: counts heap allocations, so a benchmark can report how many its
// operation makes ("allocs" per iteration). Linking bench/support/alloc_counter.cpp replaces the global
// operator new of the benchmark binary.
#pragma once

namespace benchsupport {

// Heap allocations made by the process so far (any thread).
long allocations();

}  // namespace benchsupport
