// The one decision of a redirect's next hop that the desktop's HttpClient and `speech pull` both
// follow: a table of chains of Locations, each hop's refusal and whether the credential goes,
// and the origin a credential belongs to. The clients' own tests run the same rules over a
// loopback hub (platform/testing/redirect_cases.h).
#include "platform/redirect_hops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovami::platform {
namespace {

using Refusal = RedirectHops::Refusal;

TEST(RedirectHops, EachHopOfAChainIsDecidedByOneRule) {
  struct Step {
    std::string location;
    Refusal refusal;
    bool credential;
  };
  struct Case {
    std::string name, first;
    std::vector<Step> steps;
  };
  const std::string hub = "https://hub.example/o/m/resolve/r/config.json";
  const std::vector<Case> cases = {
      {"relative, on the origin", hub, {{"/api/resolve-cache/x", Refusal::kNone, true}}},
      {"the default port written", hub, {{"https://HUB.example:443/x", Refusal::kNone, true}}},
      {"to the CDN and back", hub,
       {{"https://cdn.example/x", Refusal::kNone, false}, {"https://hub.example/y", Refusal::kNone, false}}},
      {"another port is another origin", hub, {{"https://hub.example:8443/x", Refusal::kNone, false}}},
      {"a user part names another host", hub, {{"https://hub.example@evil.example/x", Refusal::kNone, false}}},
      {"plain HTTP up to HTTPS", "http://mirror.example/x",
       {{"https://mirror.example/x", Refusal::kNone, false}, {"http://mirror.example/y", Refusal::kLeavesTls, false}}},
      {"down from HTTPS", hub, {{"http://hub.example/x", Refusal::kLeavesTls, false}}},
      {"off the web", hub, {{"ftp://hub.example/x", Refusal::kScheme, false}}},
      {"a file address", hub, {{"file:///etc/passwd", Refusal::kScheme, false}}},
      {"back to the start", hub, {{"https://cdn.example/x", Refusal::kNone, false}, {hub, Refusal::kLoop, false}}},
      {"back to the start with its user part", hub,
       {{"https://cdn.example/x", Refusal::kNone, false}, {"https://u:p@hub.example/o/m/resolve/r/config.json", Refusal::kLoop, false}}},
      {"a loop in the middle", hub,
       {{"/a", Refusal::kNone, true}, {"/b", Refusal::kNone, true}, {"/a", Refusal::kLoop, false}}},
  };
  for (const Case& c : cases) {
    RedirectHops hops(c.first, 10);
    std::string current = c.first;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const RedirectHops::Hop hop = hops.Follow(current, c.steps[i].location);
      EXPECT_EQ(hop.refusal, c.steps[i].refusal) << c.name << " " << i;
      if (hop.refusal == Refusal::kNone) {
        EXPECT_EQ(hop.credential, c.steps[i].credential) << c.name << " " << i;
      }
      current = hop.url;
    }
  }
  // Ten redirects are followed, the eleventh refused.
  RedirectHops hops(hub, 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(hops.Follow(hub, "/hop/" + std::to_string(i)).refusal, Refusal::kNone) << i;
  EXPECT_EQ(hops.Follow(hub, "/hop/10").refusal, Refusal::kTooMany);
  // The address a relative Location names, absolute.
  RedirectHops relative(hub, 10);
  EXPECT_EQ(relative.Follow(hub, "../other?x=1").url, "https://hub.example/o/m/resolve/other?x=1");
  EXPECT_EQ(relative.Follow("not an address", "/x").refusal, Refusal::kUnreadable);
}

TEST(RedirectHops, AnOriginIsTheSchemeHostAndPort) {
  const std::string hub = CredentialOrigin("https://huggingface.co/Qwen/Qwen3-ASR-1.7B/resolve/x/config.json");
  EXPECT_EQ(hub, "https://huggingface.co:443");
  for (const char* same : {"HTTPS://HuggingFace.co:443/api/resolve-cache/x?etag=1", "https://huggingface.co",
                           "https://user:pass@huggingface.co/x", "https://huggingface.co#x", "https://huggingface.co?a=b"}) {
    EXPECT_EQ(CredentialOrigin(same), hub) << same;
  }
  for (const char* other : {"http://huggingface.co/x", "https://huggingface.co:8443/x", "https://cdn-lfs.huggingface.co/x",
                            "https://huggingface.co.evil.example/x", "https://evil.example/@huggingface.co",
                            "https://huggingface.co@evil.example/x"}) {
    EXPECT_NE(CredentialOrigin(other), hub) << other;
  }
  EXPECT_EQ(CredentialOrigin("http://[::1]:8080/x"), "http://[::1]:8080");
  EXPECT_EQ(CredentialOrigin("http://[::1]/x"), "http://[::1]:80");
  EXPECT_EQ(CredentialOrigin("http://127.0.0.1:41234/a"), "http://127.0.0.1:41234");
  EXPECT_EQ(CredentialOrigin("no address"), "");
}

}  // namespace
}  // namespace tovami::platform
