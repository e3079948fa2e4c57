// Helpers of the model families that draw tokens at random instead of taking the greedy pick.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "speech/core/error.h"

namespace speech {

// The next output of the generator times 2^-64: a value in [0, 1].
double uniform_unit(std::mt19937_64& generator);
// The first index whose running share of the weights' sum exceeds u; the last when none does.
int32_t draw_index(const std::vector<double>& weights, double u);
// Built, not thrown: the families raise it when the largest logit over the temperature is not finite.
Error temperature_range_error(float temperature);
// The shortest text that reads back as the same float; "null" when not finite.
std::string shortest_float_text(float value);

}  // namespace speech
