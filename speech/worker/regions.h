// Seconds of a detected region turned into sample indices of the audio it came from.
#pragma once

#include <cstdint>
#include <utility>

namespace speech::worker {

// First and end sample of [start, end) seconds at the rate: rounded half away from zero,
// kept within 0 and the sample count.
std::pair<uint64_t, uint64_t> region_sample_span(double start, double end, double sample_rate, uint64_t sample_count);

}  // namespace speech::worker
