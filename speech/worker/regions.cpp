/*
 * Turns region times into sample indices: 1.5 s at 16000 gives 24000, or the sample count if that
 * is smaller.
 */
#include "speech/worker/regions.h"

#include <cmath>

namespace speech::worker {
namespace {

uint64_t to_sample(double seconds, double rate, uint64_t count) {
  const double x = std::round(seconds * rate);  // std::round goes half away from zero
  if (!(x > 0)) return 0;  // NaN too
  // Compared before the cast, since converting a double too large for uint64_t is undefined.
  if (x >= static_cast<double>(count)) return count;
  return static_cast<uint64_t>(x);
}

}  // namespace

std::pair<uint64_t, uint64_t> region_sample_span(double start, double end, double sample_rate, uint64_t sample_count) {
  return {to_sample(start, sample_rate, sample_count), to_sample(end, sample_rate, sample_count)};
}

}  // namespace speech::worker
