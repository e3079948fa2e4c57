// The ranker worker: loads the pick and scoring models, announces readiness, then answers
// one request line at a time until its input ends.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace tovami::ranker {

inline constexpr std::size_t kMaxRequestLine = 32768;

// `args` are the command-line arguments after the program name. Returns the exit status:
// 0 at the end of input, 1 after any failure (with the one failure line on `err`).
int run_worker(const std::vector<std::string>& args, std::FILE* in, std::FILE* out,
               std::FILE* err);

}  // namespace tovami::ranker
