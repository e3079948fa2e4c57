/*
 * Checks that a wrapped error still gives up its causes by type and by equality, and that a result
 * holds either a value or an error. The chains are built from a small tagged error type.
 */
#include "core/support/error.h"

#include <gtest/gtest.h>

namespace tovami::support {
namespace {

// Is compares tags, not addresses, so a temporary such as Tagged(1) matches a separate object in
// the chain.
struct Tagged : ErrorBase {
  explicit Tagged(int tag, Err cause = nullptr) : tag(tag), cause(std::move(cause)) {}
  std::string Message() const override { return "tagged " + std::to_string(tag); }
  Err Cause() const override { return cause; }
  bool Is(const ErrorBase& target) const override {
    auto* t = dynamic_cast<const Tagged*>(&target);
    return t != nullptr && t->tag == tag;
  }
  int tag;
  Err cause;
};

TEST(Error, WrapKeepsTheChainWalkableOutermostFirst) {
  Err inner = Make<Tagged>(1);
  Err middle = Make<Tagged>(2, inner);
  Err outer = Wrap("loading model", middle);
  EXPECT_EQ(MessageOf(outer), "loading model: tagged 2");
  const Tagged* first = FindIn<Tagged>(outer);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->tag, 2);
  EXPECT_TRUE(IsIn(outer, Tagged(1)));
  EXPECT_FALSE(IsIn(outer, Tagged(3)));
  EXPECT_EQ(FindIn<Tagged>(NewError("plain")), nullptr);
  // Wrapping null stays null, so a success cannot turn into an error by being given context.
  EXPECT_EQ(Wrap("nothing", nullptr), nullptr);
  EXPECT_EQ(MessageOf(nullptr), "");
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int n) -> Result<int> {
    if (n % 2 != 0) return Fail(NewError("odd"));
    return n / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(MessageOf(half(3).error()), "odd");
}

}  // namespace
}  // namespace tovami::support
