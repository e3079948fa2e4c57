/*
 * Runs a table of addresses through `ParseOrigin` and compares each result with the exact origin
 * expected, or with none where the address must be refused.
 */
#include "desktop/infrastructure/accounthttp/accounthttp.h"

#include <gtest/gtest.h>

namespace tovami::accounthttp {
namespace {

// The second row shows what is normalised: "HTTPS" becomes lower case and the three slashes go,
// while the host keeps its capitals and the port stays.
TEST(ParseOrigin, KeepsSchemeAndAuthorityOfAnAccountServer) {
  struct Case {
    const char* address;
    bool loopback_http;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"https://id.example.org", false, "https://id.example.org"},
      {"HTTPS://Id.Example.org:8443///", false, "https://Id.Example.org:8443"},
      {"https://[::1]:9/", false, "https://[::1]:9"},
      {"http://127.0.0.1:4000/", true, "http://127.0.0.1:4000"},
      {"http://localhost", true, "http://localhost"},
      {"http://127.0.0.1:4000", false, std::nullopt},
      {"http://example.org", true, std::nullopt},
      {"https://id.example.org/api", false, std::nullopt},
      {"https://id.example.org/?", false, std::nullopt},
      {"https://id.example.org#f", false, std::nullopt},
      {"https://id.example .org", false, std::nullopt},
      {"https:\\\\id.example.org", false, std::nullopt},
      {"id.example.org", false, std::nullopt},
      {"https://", false, std::nullopt},
      {"https://:443", false, std::nullopt},
      {"https://user@id.example.org", false, std::nullopt},
      {"https://id.example.org:x", false, std::nullopt},
      {"ftp://id.example.org", false, std::nullopt},
      {"https://user:pw@id.example.org", false, std::nullopt},
      // The parser the requests use decides: a port beyond 16 bits is no port, and an empty one
      // is none, where a reading by hand kept both in the origin.
      {"https://id.example.org:99999", false, std::nullopt},
      {"https://id.example.org:", false, "https://id.example.org"},
  };
  // A failed row does not stop the ones after it, and the address printed tells which it was.
  for (const Case& c : cases) EXPECT_EQ(ParseOrigin(c.address, c.loopback_http), c.origin) << c.address;
}

}  // namespace
}  // namespace tovami::accounthttp
