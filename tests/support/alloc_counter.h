#pragma once
// Counts heap allocations (and, apart, frees) made by the calling thread
// between start() and stop(). The test binary replaces malloc and friends (alloc_counter.cpp);
// every allocation is attributed to the shared object that called the
// allocator, so tests can tell our code from a codec library's internals.

#include <string>
#include <vector>

namespace alloc_counter
{
void start();
/// Stops counting and returns, per allocation, the file name of the object
/// that called the allocator (for operator new: the C++ runtime).
std::vector<std::string> stop();
/// The frees of memory (null pointers aside) the calling thread made between
/// its last start() and stop(), each named like the allocations: an audio
/// thread that frees what another thread allocated can block in the allocator
/// as well.
std::vector<std::string> frees();
} // namespace alloc_counter
