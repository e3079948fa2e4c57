// Runs a function when the scope ends, however it ends: for the cleanup that must follow every
// return of a long function.
#pragma once

#include <utility>

namespace tovami::support {

template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace tovami::support
