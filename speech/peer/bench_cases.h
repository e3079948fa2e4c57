// The cases of the engine benchmarks whose arguments are (weight type, threads).
#pragma once

#include <cstdint>

#include <benchmark/benchmark.h>

namespace speech::bench {

// Each weight type in turn on 1, 4 and 8 threads, for a benchmark's Apply. The weight type is
// outermost because loaded_once holds one set of models at a time (ArgsProduct varies the first
// argument fastest, so it would make each set again for every case).
template <int64_t... weight_types>
void weight_types_on_1_4_8_threads(benchmark::internal::Benchmark* b) {
  for (const int64_t type : {weight_types...}) {
    for (const int64_t threads : {1, 4, 8}) b->Args({type, threads});
  }
}

}  // namespace speech::bench
