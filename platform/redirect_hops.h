// Redirects followed by hand, hop by hop, by the clients that carry a credential (the desktop's
// HttpClient and `speech pull`): where the next hop goes, whether it may be taken, and whether
// the first address's credential still goes with it.
#pragma once

#include <set>
#include <string>

namespace tovami::platform {

// Scheme, host and port (the scheme's own when none is written), lowercase and without any user
// part: where a credential may go, equal for two addresses of one origin. Empty when libcurl
// does not read the text as an address.
std::string CredentialOrigin(const std::string& url);

class RedirectHops {
 public:
  enum class Refusal { kNone, kUnreadable, kNotAnAddress, kScheme, kLeavesTls, kLoop, kTooMany };
  struct Hop {
    Refusal refusal = Refusal::kNone;
    // The address the redirect names, absolute, as libcurl writes it (its user part kept).
    std::string url;
    // Its scheme, lowercase.
    std::string scheme;
    // Whether the first address's credential still goes to it: only while every hop so far
    // stayed on the first address's origin, never again after a hop away and back.
    bool credential = false;
  };

  // From the request's first address, with at most `max_redirects` redirects followed.
  RedirectHops(const std::string& first, int max_redirects);
  // The hop of a redirect from `current` to `location` (absolute, or relative to `current`):
  // refused when either is no address, when it leaves HTTP(S), when it goes from HTTPS to HTTP,
  // at its first return to an address already visited, and past the most redirects.
  Hop Follow(const std::string& current, const std::string& location);

 private:
  std::string first_origin_;
  bool on_origin_ = true;
  std::set<std::string> visited_;
  int followed_ = 0;
  int max_;
};

}  // namespace tovami::platform
