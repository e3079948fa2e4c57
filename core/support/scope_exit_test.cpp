/*
 * Checks that ScopeExit runs its function once per scope: the count is 1 after a plain return and
 * 2 after a throw.
 */
#include "core/support/scope_exit.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tovami::support {
namespace {

TEST(ScopeExit, RunsOnceOnReturnAndOnThrow) {
  int runs = 0;
  auto leave = [&](bool fail) {
    ScopeExit done([&] { ++runs; });
    if (fail) throw std::runtime_error("x");
    return 1;
  };
  EXPECT_EQ(leave(false), 1);
  EXPECT_EQ(runs, 1);
  EXPECT_THROW(leave(true), std::runtime_error);
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace tovami::support
