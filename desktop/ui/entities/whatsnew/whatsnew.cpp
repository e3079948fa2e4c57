/*
 * Orders version strings, decodes and checks a release catalogue, and picks the slides to show
 * from it. Parse accepts releases only in strictly falling version order, and Latest relies on
 * that order to stop at its first match. Releases parses the embedded catalogue once and keeps it
 * for the life of the program; Prepare makes that happen early.
 */
#include "desktop/ui/entities/whatsnew/whatsnew.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "core/support/json.h"
#include "core/support/text.h"

namespace tovami::ui::whatsnew {
namespace {

// Views into the text handed to ParseVersion, so a Parsed must not outlive that text. `pre` stays
// empty when there is no "-".
struct Parsed {
  std::string_view major, minor, patch;
  std::vector<std::string_view> pre;
};

// "0" passes; "" and "01" do not.
bool Canonical(std::string_view n) {
  if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return n.size() == 1 || n[0] != '0';
}

// Leading zeros are allowed here, unlike in Canonical, so "01" is a numeric pre-release
// identifier.
bool Numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Empty pieces are kept: "1..2" gives "1", "", "2", which lets ParseVersion refuse them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    // On the last piece `at` is npos; the huge count is clipped by substr to the end of the text.
    out.push_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// `out` is filled along the way, so after a false result it may hold part of a refused version.
bool ParseVersion(std::string_view v, Parsed& out) {
  if (v.find('+') != std::string_view::npos) return false;
  std::string_view core = v;
  // Only the first "-" separates: "1.0.0-a-b" has the single identifier "a-b".
  std::size_t dash = v.find('-');
  if (dash != std::string_view::npos) {
    core = v.substr(0, dash);
    out.pre = Split(v.substr(dash + 1), '.');
    for (auto id : out.pre) {
      if (id.empty()) return false;
    }
  }
  auto numbers = Split(core, '.');
  if (numbers.size() != 3) return false;
  for (auto n : numbers) {
    if (!Canonical(n)) return false;
  }
  out.major = numbers[0];
  out.minor = numbers[1];
  out.patch = numbers[2];
  return true;
}

// Numeric texts by value, whatever their length.
int CompareNumbers(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    return s;
  };
  a = strip(a);
  b = strip(b);
  // Without leading zeros the longer number is larger, so "10" beats "9"; at equal length text
  // order is numeric order. Nothing is converted, so nothing overflows.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

support::Err CatalogError(std::string message) { return support::NewError("what's new catalog: " + message); }

}  // namespace

bool IsVersion(std::string_view v) {
  Parsed p;
  return ParseVersion(v, p);
}

int Compare(std::string_view a, std::string_view b) {
  Parsed pa, pb;
  bool va = ParseVersion(a, pa), vb = ParseVersion(b, pb);
  if (!va) return vb ? -1 : 0;
  if (!vb) return 1;
  for (auto [x, y] : {std::pair{pa.major, pb.major}, std::pair{pa.minor, pb.minor}, std::pair{pa.patch, pb.patch}}) {
    if (int c = CompareNumbers(x, y)) return c;
  }
  // A release ranks above its own pre-releases: "1.0.0" is above "1.0.0-rc.1".
  if (pa.pre.empty() || pb.pre.empty()) {
    if (pa.pre.empty() && pb.pre.empty()) return 0;
    return pa.pre.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < pa.pre.size() && i < pb.pre.size(); ++i) {
    std::string_view x = pa.pre[i], y = pb.pre[i];
    bool nx = Numeric(x), ny = Numeric(y);
    int c = 0;
    if (nx && ny) {
      c = CompareNumbers(x, y);
    } else if (nx != ny) {
      // A numeric identifier ranks below a textual one: "alpha.1" is below "alpha.beta".
      c = nx ? -1 : 1;
    } else {
      int t = x.compare(y);
      c = t < 0 ? -1 : t > 0 ? 1 : 0;
    }
    if (c) return c;
  }
  // All shared identifiers are equal, so the longer list wins: "alpha" is below "alpha.1".
  if (pa.pre.size() == pb.pre.size()) return 0;
  return pa.pre.size() < pb.pre.size() ? -1 : 1;
}

support::Result<std::vector<Release>> Parse(std::string_view json) {
  auto doc = support::ParseJson(json);
  if (!doc) return support::Fail(support::Wrap("what's new catalog", doc.error()));
  std::vector<Release> releases;
  support::ObjectReader reader(*doc, support::Decoding::kStrict);
  reader.Objects("releases", [&](support::ObjectReader& r) {
    Release release;
    r.Field("version", release.Version);
    r.Field("slides", release.Slides);
    r.Field("skip", release.Skip);
    releases.push_back(std::move(release));
  });
  // Decoding errors surface here, before the collected releases are looked at.
  if (auto err = reader.Finish()) return support::Fail(support::Wrap("what's new catalog", err));

  std::set<std::string> ids;
  for (std::size_t i = 0; i < releases.size(); ++i) {
    const Release& r = releases[i];
    if (!IsVersion(r.Version)) return support::Fail(CatalogError("invalid version " + support::Quote(r.Version)));
    // Equal versions are refused too. The previous entry has already passed IsVersion, so Compare
    // ranks two real versions.
    if (i > 0 && Compare(r.Version, releases[i - 1].Version) >= 0) {
      return support::Fail(CatalogError(r.Version + " must be listed before older releases"));
    }
    bool has_skip = !support::TrimSpace(r.Skip).empty();
    // True when both are present or both are missing; a blank skip reason counts as missing.
    if (r.Slides.empty() == !has_skip) {
      return support::Fail(CatalogError(r.Version + " needs slides or a skip reason, not both"));
    }
    for (const auto& id : r.Slides) {
      // The set spans all releases, so an id may not return in an older one.
      if (id.empty() || !ids.insert(id).second) {
        return support::Fail(CatalogError(r.Version + " repeats or omits a slide id " + support::Quote(id)));
      }
    }
  }
  return releases;
}

const std::vector<Release>& Releases() {
  // Built on the first call and once only, even with several threads; the returned reference stays
  // valid afterwards.
  static const std::vector<Release> releases = [] {
    auto parsed = Parse(EmbeddedCatalog());
    if (!parsed) {
      std::fprintf(stderr, "%s\n", parsed.error()->Message().c_str());
      std::abort();
    }
    return *parsed;
  }();
  return releases;
}

void Prepare() { (void)Releases(); }

std::vector<runtime::WhatsNewSlide> Latest(std::string_view running) { return Latest(Releases(), running); }

std::vector<runtime::WhatsNewSlide> Latest(const std::vector<Release>& releases, std::string_view running) {
  std::vector<runtime::WhatsNewSlide> out;
  if (!IsVersion(running)) return out;
  for (const auto& r : releases) {
    // Releases with only a skip reason are passed over, so an older one can supply the slides.
    if (r.Slides.empty() || Compare(r.Version, running) > 0) continue;
    for (const auto& id : r.Slides) out.push_back({id, r.Version});
    break;
  }
  return out;
}

std::vector<runtime::WhatsNewSlide> Between(const std::vector<Release>& releases, std::string_view seen,
                                            std::string_view running) {
  std::vector<runtime::WhatsNewSlide> out;
  if (!IsVersion(running)) return out;
  // Without a valid `seen` there is no lower bound, and all releases up to `running` count.
  const bool seen_valid = IsVersion(seen);
  for (const auto& r : releases) {
    if (Compare(r.Version, running) > 0 || (seen_valid && Compare(r.Version, seen) <= 0)) continue;
    for (const auto& id : r.Slides) {
      // The limit can fall inside a release: with 4 and 3 slides, the second gives only 2.
      if (out.size() == 6) return out;
      out.push_back({id, r.Version});
    }
  }
  return out;
}

}  // namespace tovami::ui::whatsnew
