// The engine's work counter, kept for its growth tests.
//
// Built with VOXLIN_COUNT_WORK defined (the copy of the engine that the
// growth tests link, voxlin_protocol_counted), every scan of received text
// adds the bytes it examined, and every step of a table probe or of a list
// walk adds one, to a counter of the calling thread. The tests feed a stream
// at two sizes and compare the counts: work, unlike time, does not depend on
// the machine, its load or its caches. Built without it (the engine that
// everything else links), counting compiles to nothing.
//
// Every scan of received text in the engine goes through the helpers of
// TVoxlinText.h or calls CountWork itself; a scan that did neither would
// escape the growth tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace voxlin_work {

#ifdef VOXLIN_COUNT_WORK
inline constexpr bool kCounting = true;
inline thread_local std::uint64_t gWork = 0;
inline void CountWork(std::size_t Units) { gWork += Units; }
// The work counted on this thread so far.
inline std::uint64_t WorkDone() { return gWork; }
#else
inline constexpr bool kCounting = false;
inline void CountWork(std::size_t) {}
inline std::uint64_t WorkDone() { return 0; }
#endif

} // namespace voxlin_work
