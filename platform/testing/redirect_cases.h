// One table of redirect chains that both clients of the model hub are held to: the desktop's
// HttpClient and `speech pull`. Each chain starts at a small file's address on the hub; the hops
// after it are served by the test hub's Redirect, on the hub or on its CDN (another host).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/testing/model_hub.h"

namespace tovami::platform::testing {

struct RedirectHop {
  int status = 302;
  ModelHub::Host to = ModelHub::Host::kHub;  // the host the Location names
  bool relative = false;                     // a Location without scheme and host (to the same host)
};

struct RedirectCase {
  // Where the last hop sends the request: the file's bytes at the hub's cache, back to the
  // address of an earlier hop (0 is the file's own), or off the web.
  enum class End { kFile, kLoop, kFtp };
  enum class Refusal { kNone, kLoop, kScheme, kTooMany };

  std::string name;
  std::vector<RedirectHop> hops;
  End end = End::kFile;
  std::size_t loop_to = 0;
  bool range = false;  // asked with a Range from kRangeFrom

  Refusal refusal = Refusal::kNone;
  int final_status = 200;           // the answer the caller sees when nothing is refused
  std::string token_at;             // one letter a request reaching the hub or its CDN: 'T' carried the token, '-' not
  std::vector<std::string> says{};  // words the refusal's message holds
};

inline constexpr std::size_t kRangeFrom = 16;

inline std::vector<RedirectCase> RedirectCases() {
  using H = ModelHub::Host;
  using E = RedirectCase::End;
  using R = RedirectCase::Refusal;
  std::vector<RedirectCase> cases = {
      {"moved_permanently_relative", {{301, H::kHub, true}}, E::kFile, 0, false, R::kNone, 200, "TT"},
      {"found_absolute", {{302, H::kHub, false}}, E::kFile, 0, false, R::kNone, 200, "TT"},
      {"see_other_relative", {{303, H::kHub, true}}, E::kFile, 0, false, R::kNone, 200, "TT"},
      {"temporary_absolute", {{307, H::kHub, false}}, E::kFile, 0, false, R::kNone, 200, "TT"},
      {"permanent_relative", {{308, H::kHub, true}}, E::kFile, 0, false, R::kNone, 200, "TT"},
      // The token goes to the hub alone, and not again once a hop has left it.
      {"hub_cdn_hub", {{302, H::kCdn, false}, {307, H::kHub, false}}, E::kFile, 0, false, R::kNone, 200, "T--"},
      {"cdn_relative_then_back",
       {{302, H::kCdn, false}, {301, H::kCdn, true}, {308, H::kHub, false}},
       E::kFile, 0, false, R::kNone, 200, "T---"},
      {"range_on_every_hop",
       {{302, H::kHub, true}, {302, H::kCdn, false}, {307, H::kHub, false}},
       E::kFile, 0, true, R::kNone, 206, "TT--"},
      {"ten_hops_are_followed", std::vector<RedirectHop>(10, {302, H::kHub, true}), E::kFile, 0, false, R::kNone, 200,
       std::string(11, 'T')},
      {"loop_back_to_the_start",
       {{302, H::kCdn, false}, {302, H::kHub, false}},
       E::kLoop, 0, false, R::kLoop, 0, "T-", {"go round in a loop (back to "}},
      {"loop_in_the_middle",
       {{302, H::kCdn, false}, {307, H::kCdn, true}, {302, H::kCdn, true}},
       E::kLoop, 1, false, R::kLoop, 0, "T--", {"go round in a loop (back to "}},
      {"ftp", {{302, H::kHub, false}}, E::kFtp, 0, false, R::kScheme, 0, "T", {"ftp: address", "only HTTP and HTTPS are"}},
      {"twelve_hops", std::vector<RedirectHop>(12, {302, H::kHub, true}), E::kFile, 0, false, R::kTooMany, 0,
       std::string(11, 'T'), {"more than 10 redirects from "}},
  };
  return cases;
}

// A case laid out on a hub for one file (small, so that the hub's cache serves its bytes).
class RedirectChain {
 public:
  RedirectChain(ModelHub& hub, const RedirectCase& c, const std::string& repository, const std::string& revision,
                const std::string& file)
      : hub_(hub), case_(c) {
    paths_.push_back("/" + repository + "/resolve/" + revision + "/" + file);
    hosts_.push_back(ModelHub::Host::kHub);
    for (std::size_t i = 1; i < c.hops.size(); ++i) {
      paths_.push_back("/hop/" + c.name + "/" + std::to_string(i));
      hosts_.push_back(c.hops[i - 1].to);
    }
    cache_ = "/api/resolve-cache/models/" + repository + "/" + revision + "/" + file;
  }

  // Sets the hub's answers for the chain's hops.
  void Install() const {
    for (std::size_t i = 0; i < case_.hops.size(); ++i) {
      const RedirectHop& hop = case_.hops[i];
      std::string location;
      if (i + 1 < case_.hops.size()) {
        location = paths_[i + 1];
      } else if (case_.end == RedirectCase::End::kFile) {
        location = cache_ + "?etag=%22chain%22";
      } else if (case_.end == RedirectCase::End::kLoop) {
        location = paths_[case_.loop_to];
      } else {
        location = "ftp://127.0.0.1" + paths_[0];
      }
      const bool off_the_web = i + 1 == case_.hops.size() && case_.end == RedirectCase::End::kFtp;
      if (!hop.relative && !off_the_web) location = Base(hop.to) + location;
      hub_.Redirect(hosts_[i], paths_[i], hop.status, location);
    }
  }

  // The file's address on the hub, where the chain starts.
  std::string Start() const { return paths_[0]; }
  // The words a refusal's message holds, with the address a loop went back to.
  std::vector<std::string> Says() const {
    std::vector<std::string> words = case_.says;
    if (case_.end == RedirectCase::End::kLoop) words.push_back(Base(hosts_[case_.loop_to]) + paths_[case_.loop_to] + ")");
    return words;
  }
  // The requests of `visits` that belong to the chain, in order.
  std::vector<ModelHub::Visit> Of(const std::vector<ModelHub::Visit>& visits) const {
    std::vector<ModelHub::Visit> out;
    for (const ModelHub::Visit& v : visits) {
      bool ours = v.path == cache_ && v.host == ModelHub::Host::kHub;
      for (std::size_t i = 0; i < paths_.size(); ++i) ours = ours || (v.path == paths_[i] && v.host == hosts_[i]);
      if (ours) out.push_back(v);
    }
    return out;
  }
  // 'T' or '-' for each of those requests, as RedirectCase::token_at spells them.
  static std::string Tokens(const std::vector<ModelHub::Visit>& visits) {
    std::string out;
    for (const ModelHub::Visit& v : visits) out += v.authorization.empty() ? '-' : 'T';
    return out;
  }

 private:
  std::string Base(ModelHub::Host host) const { return host == ModelHub::Host::kHub ? hub_.Base() : hub_.CdnBase(); }

  ModelHub& hub_;
  RedirectCase case_;
  std::vector<std::string> paths_;
  std::vector<ModelHub::Host> hosts_;
  std::string cache_;
};

}  // namespace tovami::platform::testing
