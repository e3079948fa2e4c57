#include "core/domain/clipboard.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/domain/utf8_chars.h"
#include "core/support/base64.h"
#include "core/support/json.h"
#include "core/support/text.h"

namespace tovami::domain {

namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

bool CleanText(std::string_view text) {
  return support::IsValidUtf8(text) && text.find('\0') == std::string_view::npos;
}

// A JSON string as Go's encoding/json writes it, since a clip's identity is the digest of
// these bytes: the library's escapes made HTML-safe (<, >, &, U+2028 and U+2029 escaped), and
// each invalid byte as the escape \ufffd, where the library would write one U+FFFD character
// for a whole broken sequence.
void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run = 0;  // where the valid text not yet written starts
  auto write_run = [&](std::size_t end) {
    if (end == run) return;
    const std::string quoted = support::SafeDump(std::string(text.substr(run, end - run)));
    out.append(quoted, 1, quoted.size() - 2);
  };
  for (const internal::Utf8Char& c : internal::Utf8Chars(text)) {
    if (c.valid) continue;
    write_run(c.pos);
    out += "\\ufffd";
    run = c.pos + c.size;
  }
  write_run(text.size());
  out.push_back('"');
}

std::string Base64(const ByteString& bytes) {
  return support::Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// CR and LF are skipped.
support::Result<ByteString> FromBase64(std::string_view text) {
  auto bytes = support::Base64Decode(text, true);
  if (!bytes) return support::Fail(support::NewError("json: illegal base64 data"));
  return ByteString(bytes->begin(), bytes->end());
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

std::string SearchText(const Clip& clip) {
  std::string text = clip.Payload.Text + "\n";
  for (std::size_t i = 0; i < clip.Payload.Files.size(); ++i) {
    if (i > 0) text += "\n";
    text += clip.Payload.Files[i];
  }
  return support::ToLowerSimple(text);
}

support::Result<int> ParseDigits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return support::Fail(support::NewError("bad time"));
  int v = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return support::Fail(support::NewError("bad time"));
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

const support::Err& ErrInvalidClipboardPayload() {
  static const support::Err err = support::NewError("invalid clipboard payload");
  return err;
}
const support::Err& ErrClipboardItemTooLarge() {
  static const support::Err err = support::NewError("clipboard item exceeds limit");
  return err;
}
const support::Err& ErrClipboardPinsExceed() {
  static const support::Err err = support::NewError("clipboard pins exceed capacity");
  return err;
}

support::Err ClipPayload::Validate() const {
  bool ok = false;
  if (Kind == ClipKind::kText || Kind == ClipKind::kLink) {
    ok = !Text.empty() && CleanText(Text) && PNG.empty() && Files.empty() && FileAccess.empty();
  } else if (Kind == ClipKind::kImage) {
    ok = PNG.size() > 7 && std::equal(std::begin(kPngSignature), std::end(kPngSignature),
                                      PNG.begin()) &&
         Text.empty() && Files.empty() && FileAccess.empty();
  } else if (Kind == ClipKind::kFiles) {
    ok = !Files.empty() && Text.empty() && PNG.empty() &&
         (FileAccess.empty() || FileAccess.size() == Files.size()) &&
         std::all_of(Files.begin(), Files.end(),
                     [](const std::string& p) { return !p.empty() && CleanText(p); });
  }
  return ok ? nullptr : ErrInvalidClipboardPayload();
}

std::int64_t ClipPayload::Bytes() const {
  auto size = static_cast<std::int64_t>(Text.size() + PNG.size());
  for (const std::string& f : Files) size += static_cast<std::int64_t>(f.size());
  for (const ByteString& a : FileAccess) size += static_cast<std::int64_t>(a.size());
  return size;
}

std::string ClipPayload::IdentityJson() const {
  std::string out = "{\"kind\":";
  AppendJsonString(out, Kind.Text());
  if (!Text.empty()) {
    out += ",\"text\":";
    AppendJsonString(out, Text);
  }
  if (!PNG.empty()) {
    out += ",\"png\":\"" + Base64(PNG) + "\"";
  }
  if (!Files.empty()) {
    out += ",\"files\":[";
    for (std::size_t i = 0; i < Files.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendJsonString(out, Files[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

std::string ClipPayload::ID() const { return Sha256Hex(IdentityJson()); }

bool ClipLimits::Valid() const {
  return Count >= 1 && Count <= 2000 && Bytes >= 1048576 && Bytes <= 524288000 &&
         ItemBytes >= 1024 && ItemBytes <= 52428800 && ItemBytes <= Bytes;
}

ClipPayload ClipTextPayload(std::string text) {
  ClipPayload p;
  p.Kind = ClipKind::kText;
  p.Text = std::move(text);
  return p;
}

void SortClips(std::vector<Clip>& clips) {
  std::stable_sort(clips.begin(), clips.end(), [](const Clip& a, const Clip& b) {
    if (a.Pinned != b.Pinned) return a.Pinned;
    if (a.Copied != b.Copied) return a.Copied > b.Copied;
    return a.ID < b.ID;
  });
}

support::Result<std::vector<Clip>> PruneClips(const std::vector<Clip>& clips,
                                              const ClipLimits& limits) {
  if (!limits.Valid()) return support::Fail(ErrInvalidClipboardPayload());
  std::vector<Clip> sorted = clips;
  SortClips(sorted);
  std::int64_t pinned = 0;
  for (const Clip& c : sorted) {
    if (c.Pinned) pinned += c.Payload.Bytes();
  }
  if (pinned > limits.Bytes) return support::Fail(ErrClipboardPinsExceed());
  std::vector<Clip> kept;
  std::int64_t total = 0;
  int unpinned = 0;
  for (Clip& c : sorted) {
    std::int64_t size = c.Payload.Bytes();
    bool keep = c.Pinned || (unpinned < limits.Count && total + size <= limits.Bytes);
    if (!keep) continue;
    total += size;
    if (!c.Pinned) ++unpinned;
    kept.push_back(std::move(c));
  }
  return kept;
}

support::Result<std::vector<Clip>> CaptureClip(const std::vector<Clip>& clips,
                                               const ClipLimits& limits,
                                               support::WallTime time, ClipPayload payload) {
  if (support::Err err = payload.Validate()) return support::Fail(err);
  std::string id = payload.ID();
  std::vector<Clip> next = clips;
  auto same = std::find_if(next.begin(), next.end(), [&](const Clip& c) { return c.ID == id; });
  if (same != next.end() && payload.FileAccess.empty()) {
    payload.FileAccess = same->Payload.FileAccess;
  }
  if (payload.Bytes() > limits.ItemBytes) return support::Fail(ErrClipboardItemTooLarge());
  if (same != next.end()) {
    same->Payload = std::move(payload);
    same->Copied = time;
  } else {
    next.push_back(Clip{id, std::move(payload), time, false});
  }
  auto pruned = PruneClips(next, limits);
  if (!pruned) return pruned;
  bool kept = std::any_of(pruned->begin(), pruned->end(),
                          [&](const Clip& c) { return c.ID == id; });
  if (!kept) return support::Fail(ErrClipboardPinsExceed());
  return pruned;
}

std::vector<Clip> FindClips(const std::vector<Clip>& clips, std::string_view query,
                            const ClipKind& kind) {
  std::string needle = support::ToLowerSimple(support::TrimSpace(query));
  std::vector<Clip> out;
  for (const Clip& c : clips) {
    const ClipKind& k = c.Payload.Kind;
    bool kind_ok = kind.empty() || kind == k || (kind == ClipKind::kText && k == ClipKind::kLink);
    if (!kind_ok) continue;
    if (needle.empty() || SearchText(c).find(needle) != std::string::npos) out.push_back(c);
  }
  return out;
}

std::string FormatRfc3339(support::WallTime time) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(time);
  auto day = floor<days>(ns);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> tod{ns - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  std::string out = buf;
  auto frac = tod.subseconds().count();
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += "Z";
  return out;
}

support::Result<support::WallTime> ParseRfc3339(std::string_view t) {
  using namespace std::chrono;
  auto bad = [&] {
    return support::Fail(support::NewError("invalid RFC 3339 time " + support::Quote(t)));
  };
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') ||
      t[13] != ':' || t[16] != ':') {
    return bad();
  }
  auto y = ParseDigits(t, 0, 4), mo = ParseDigits(t, 5, 2), d = ParseDigits(t, 8, 2),
       h = ParseDigits(t, 11, 2), mi = ParseDigits(t, 14, 2), s = ParseDigits(t, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return bad();
  year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)},
                     day{static_cast<unsigned>(*d)}};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 59) return bad();
  std::size_t i = 19;
  nanoseconds frac{0};
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::size_t start = i;
    long long v = 0;
    int digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      if (digits < 9) {
        v = v * 10 + (t[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (i == start) return bad();
    for (; digits < 9; ++digits) v *= 10;
    frac = nanoseconds{v};
  }
  if (i >= t.size()) return bad();
  minutes offset{0};
  if (t[i] == 'Z' || t[i] == 'z') {
    ++i;
  } else if (t[i] == '+' || t[i] == '-') {
    if (i + 6 != t.size() || t[i + 3] != ':') return bad();
    auto oh = ParseDigits(t, i + 1, 2), om = ParseDigits(t, i + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return bad();
    offset = hours{*oh} + minutes{*om};
    if (t[i] == '-') offset = -offset;
    i += 6;
  } else {
    return bad();
  }
  if (i != t.size()) return bad();
  auto local = sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*s} + frac;
  return time_point_cast<support::WallTime::duration>(local - offset);
}

nlohmann::json ToJson(const ClipPayload& p) {
  nlohmann::json j = nlohmann::json::object();
  j["kind"] = p.Kind.Text();
  if (!p.Text.empty()) j["text"] = p.Text;
  if (!p.PNG.empty()) j["png"] = Base64(p.PNG);
  if (!p.Files.empty()) j["files"] = p.Files;
  if (!p.FileAccess.empty()) {
    nlohmann::json a = nlohmann::json::array();
    for (const ByteString& entry : p.FileAccess) a.push_back(Base64(entry));
    j["fileAccess"] = std::move(a);
  }
  return j;
}

nlohmann::json ToJson(const Clip& c) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = c.ID;
  j["payload"] = ToJson(c.Payload);
  j["copied"] = FormatRfc3339(c.Copied);
  if (c.Pinned) j["pinned"] = true;
  return j;
}

nlohmann::json ToJson(const ClipLimits& l) {
  return nlohmann::json{{"count", l.Count}, {"bytes", l.Bytes}, {"itemBytes", l.ItemBytes}};
}

namespace {

// The payload's fields as stored; its bytes are decoded after the reader has finished.
struct StoredPayload {
  std::string kind, text, png;
  std::vector<std::string> files, access;

  void Read(support::ObjectReader& r) {
    r.Field("kind", kind);
    r.Field("text", text);
    r.Field("png", png);
    r.Field("files", files);
    r.Field("fileAccess", access);
  }

  support::Result<ClipPayload> Decode() {
    ClipPayload p;
    p.Kind = ClipKind(std::move(kind));
    p.Text = std::move(text);
    p.Files = std::move(files);
    auto bytes = FromBase64(png);
    if (!bytes) return support::Fail(bytes.error());
    p.PNG = std::move(*bytes);
    for (const std::string& entry : access) {
      auto b = FromBase64(entry);
      if (!b) return support::Fail(b.error());
      p.FileAccess.push_back(std::move(*b));
    }
    return p;
  }
};

}  // namespace

support::Result<Clip> ClipFromJson(const nlohmann::json& json) {
  Clip c;
  std::string copied;
  StoredPayload stored;
  support::ObjectReader r(json, support::Decoding::kLenient);
  r.Field("id", c.ID);
  r.Object("payload", [&](support::ObjectReader& p) { stored.Read(p); });
  r.Field("copied", copied);
  r.Field("pinned", c.Pinned);
  if (support::Err err = r.Finish()) return support::Fail(err);
  auto payload = stored.Decode();
  if (!payload) return support::Fail(payload.error());
  c.Payload = std::move(*payload);
  if (!copied.empty()) {
    auto t = ParseRfc3339(copied);
    if (!t) return support::Fail(t.error());
    c.Copied = *t;
  }
  return c;
}

support::Result<ClipLimits> ClipLimitsFromJson(const nlohmann::json& json) {
  ClipLimits l;
  support::ObjectReader r(json, support::Decoding::kLenient);
  r.Field("count", l.Count);
  r.Field("bytes", l.Bytes);
  r.Field("itemBytes", l.ItemBytes);
  if (support::Err err = r.Finish()) return support::Fail(err);
  return l;
}

}  // namespace tovami::domain
