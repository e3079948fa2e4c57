#include "platform/ip_address.h"

#include <gtest/gtest.h>

namespace tovami::platform {
namespace {

TEST(IpAddress, TellsNumericAddressesFromNames) {
  for (const char* yes : {"127.0.0.1", "::1", "2001:db8::7"}) EXPECT_TRUE(IsIpAddress(yes)) << yes;
  for (const char* no : {"example.com", "[::1]", "1.2.3", "", "localhost"}) EXPECT_FALSE(IsIpAddress(no)) << no;
}

}  // namespace
}  // namespace tovami::platform
