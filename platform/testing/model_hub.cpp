/*
 * Two HTTP servers share one Handle, which takes mu_, tries the planned redirects first and then
 * answers as the hub or the CDN from files_. The hub either sends the client on to a second
 * address or serves a small file from its cache address; the CDN recomputes the signature in the
 * address before it looks the digest up. Put, Cut, Refuse, Redirect and RequireToken change the
 * same state under the same mutex, so a test may call them between requests while the servers run.
 * Each request that Handle answers is logged once, and the reading methods work from that log.
 */
#include "platform/testing/model_hub.h"

#include <openssl/rand.h>

#include <regex>

#include "core/support/sha256.h"

namespace tovami::platform::testing {
namespace {

std::string Sha(const std::string& bytes) {
  support::Sha256 h;
  h.Update(bytes);
  return h.HexDigest();
}

std::string Key(const std::string& repository, const std::string& revision, const std::string& path) {
  return repository + "@" + revision + "/" + path;
}

// The ending decides before the size: a 5-byte a.bin counts as large, while a.json does so from
// exactly 10000000 bytes.
bool LfsByDefault(const std::string& path, std::size_t size) {
  for (const char* end : {".safetensors", ".bin", ".pt", ".pth", ".gguf", ".nemo", ".onnx"}) {
    const std::string e = end;
    // The length test must come first, since path.size() - e.size() would wrap round for a path
    // shorter than the ending.
    if (path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0) return true;
  }
  return size >= 10000000;
}

// Percent-encodes all but letters, digits and -_.~, so a whole path fits inside a query. '/' is
// 0x2F: its high four bits pick '2' and its low four 'F', giving %2F. The unsigned loop variable
// keeps bytes above 0x7F within kHex and valid for isalnum.
std::string Encoded(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string LastName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

ModelHub::ModelHub() {
  unsigned char secret[16];
  RAND_bytes(secret, sizeof secret);
  // Set before either server starts, because Handle reads it on the servers' threads. It is made
  // anew for each ModelHub, so an address signed by another one does not pass the CDN's check.
  signature_ = Sha(std::string(reinterpret_cast<const char*>(secret), sizeof secret));
  // Both servers send every GET path to Handle and differ only in the Host they pass.
  hub_.Server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { Handle(Host::kHub, req, res); });
  cdn_.Server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { Handle(Host::kCdn, req, res); });
  hub_.Start("127.0.0.1");
  cdn_.Start("127.0.0.2");
}

ModelHub::~ModelHub() {
  // The handlers hold `this`, so both servers stop while the mutex and the maps they use still
  // exist.
  hub_.Stop();
  cdn_.Stop();
}

std::string ModelHub::Base() const { return hub_.Base(); }
std::string ModelHub::CdnBase() const { return cdn_.Base(); }

void ModelHub::Put(const std::string& repository, const std::string& revision, const std::string& path, std::string bytes,
                   std::optional<bool> lfs) {
  Stored f;
  f.repository = repository;
  f.revision = revision;
  f.path = path;
  f.sha256 = Sha(bytes);
  f.etag = f.sha256.substr(0, 40);  // the hub gives a small file its git object id
  f.lfs = lfs.value_or(LfsByDefault(path, bytes.size()));
  // The move comes last because the digest and the size above still need the bytes. Sharing them
  // lets a response in progress keep its content when a later Put replaces the entry.
  f.bytes = std::make_shared<const std::string>(std::move(bytes));
  std::lock_guard lock(mu_);
  files_[Key(repository, revision, path)] = std::move(f);
}

// One cut is held at a time, and a new call replaces it. ServeBytes reads it when a request
// arrives, so a response already begun keeps the cut it started with.
void ModelHub::Cut(const std::string& path, std::size_t at) {
  std::lock_guard lock(mu_);
  cut_path_ = path;
  cut_at_ = at;
}

void ModelHub::Refuse(const std::string& path, int status) {
  std::lock_guard lock(mu_);
  if (status == 0) {
    refused_.erase(path);
  } else {
    refused_[path] = status;
  }
}

void ModelHub::Redirect(Host at, const std::string& path, int status, const std::string& location) {
  std::lock_guard lock(mu_);
  // Each host has its own map, so the same path can be redirected on one and served on the other.
  auto& redirects = redirects_[at == Host::kHub ? 0 : 1];
  if (status == 0) {
    redirects.erase(path);
  } else {
    redirects[path] = {status, location};
  }
}

void ModelHub::RequireToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

std::vector<ModelHub::Visit> ModelHub::Visits() const {
  std::lock_guard lock(mu_);
  return visits_;
}

int ModelHub::Requests() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(visits_.size());
}

std::vector<std::string> ModelHub::Authorizations(Host host) const {
  std::vector<std::string> out;
  // Visits() takes mu_ and returns a copy; locking here as well would deadlock, as the mutex is
  // not recursive.
  for (const Visit& v : Visits()) {
    if (v.host == host) out.push_back(v.authorization);
  }
  return out;
}

// Works out which address serves the bytes of each stored file with this path, then collects the
// Range of each visit there, an empty string when none was sent. The resolve requests that lead to
// that address are not counted.
std::vector<std::string> ModelHub::Ranges(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [key, f] : files_) {
    if (f.path != path) continue;
    const std::string cdn_path = "/repos/" + f.sha256.substr(0, 2) + "/" + f.sha256.substr(2, 2) + "/" + f.sha256;
    const std::string cache_prefix = "/api/resolve-cache/models/" + f.repository + "/";
    for (const Visit& v : visits_) {
      // A large file is matched by its digest on the CDN, so files with equal bytes share their
      // visits. A small one is matched by the cache prefix and by ending in "/" + path; the length
      // test before the compare keeps its start position from wrapping below zero.
      const bool bytes_here = f.lfs ? v.host == Host::kCdn && v.path == cdn_path
                                    : v.host == Host::kHub && v.path.rfind(cache_prefix, 0) == 0 &&
                                          v.path.size() > f.path.size() &&
                                          v.path.compare(v.path.size() - f.path.size() - 1, std::string::npos, "/" + f.path) == 0;
      if (bytes_here) out.push_back(v.range);
    }
  }
  return out;
}

void ModelHub::Log(Host at, const httplib::Request& req, int status) {
  // Called with mu_ held.
  visits_.push_back({at, req.method, req.path, req.get_header_value("Authorization"), req.get_header_value("Range"), status});
}

void ModelHub::Handle(Host at, const httplib::Request& req, httplib::Response& res) {
  static const std::regex kResolve(R"(^/([^/]+/[^/]+)/resolve/([^/]+)/(.+)$)");
  static const std::regex kCache(R"(^/api/resolve-cache/models/([^/]+/[^/]+)/([^/]+)/(.+)$)");
  static const std::regex kCdn(R"(^/repos/[0-9a-f]{2}/[0-9a-f]{2}/([0-9a-f]{64})$)");
  std::unique_lock lock(mu_);
  const auto& redirects = redirects_[at == Host::kHub ? 0 : 1];
  // Runs before the token, signature and file checks, so a planned redirect also works for a path
  // that names no stored file.
  if (const auto r = redirects.find(req.path); r != redirects.end()) {
    Log(at, req, r->second.first);
    res.status = r->second.first;
    res.set_header("Location", r->second.second);
    return;
  }
  auto answer = [&](int status, const std::string& text) {
    Log(at, req, status);
    res.status = status;
    res.set_content(text, "text/plain");
  };
  std::smatch m;
  if (at == Host::kHub) {
    // Only the hub asks for the token, on its resolve and cache addresses alike; the CDN relies on
    // the signature in the address.
    if (!token_.empty() && req.get_header_value("Authorization") != "Bearer " + token_) {
      return answer(401, "Invalid credentials in Authorization header\n");
    }
    const bool resolve = std::regex_match(req.path, m, kResolve);
    if (!resolve && !std::regex_match(req.path, m, kCache)) return answer(404, "Not Found\n");
    // The revision must equal the one given to Put, character for character; no branch name is
    // resolved to a commit. The last group of both patterns may hold slashes, so sub/b.json is
    // found as one path.
    const auto it = files_.find(Key(m[1], m[2], m[3]));
    if (it == files_.end()) return answer(404, "Entry not found\n");
    const Stored& f = it->second;
    if (!resolve) {
      // The cache address serves small files only and wants a non-empty etag in the query, so a
      // client that drops the query while following the 307 gets 404.
      if (f.lfs || req.get_param_value("etag").empty()) return answer(404, "Entry not found\n");
      const Stored copy = f;
      ServeBytes(copy, req, res, at);
      return;
    }
    // Looked up by the file's path alone, so it holds for that path in every repository. It
    // applies to the resolve address, not to the cache address.
    if (const auto refused = refused_.find(f.path); refused != refused_.end()) {
      return answer(refused->second, "refused\n");
    }
    res.set_header("X-Repo-Commit", f.revision);
    if (!f.lfs) {
      Log(at, req, 307);
      res.status = 307;
      res.set_header("ETag", "\"" + f.etag + "\"");
      // The query's first parameter is the encoded resolve path with an empty value, then comes
      // the etag in encoded quotes (%22). The Location has no host, so the client must resolve it
      // against the hub.
      res.set_header("Location", "/api/resolve-cache/models/" + f.repository + "/" + f.revision + "/" + f.path + "?" +
                                     Encoded("/" + f.repository + "/resolve/" + m[2].str() + "/" + f.path) +
                                     "=&etag=%22" + f.etag + "%22");
      res.set_content("Temporary Redirect. Redirecting to /api/resolve-cache/models/" + f.repository + "/…", "text/plain");
      return;
    }
    Log(at, req, 302);
    // Goes into the signature as text, so the CDN must get it back unchanged to reach the same
    // digest.
    const std::string expires = "4102444800";
    res.status = 302;
    res.set_header("X-Linked-Size", std::to_string(f.bytes->size()));
    res.set_header("X-Linked-Etag", "\"" + f.sha256 + "\"");
    res.set_header("ETag", "\"" + f.sha256 + "\"");
    res.set_header("Location", cdn_.Base() + "/repos/" + f.sha256.substr(0, 2) + "/" + f.sha256.substr(2, 2) + "/" +
                                   f.sha256 + "?response-content-disposition=" +
                                   Encoded("attachment; filename=\"" + LastName(f.path) + "\";") + "&Expires=" + expires +
                                   "&Signature=" + Sha(signature_ + f.sha256 + expires).substr(0, 43) +
                                   "&Key-Pair-Id=KTESTPAIR");
    res.set_content("Found. Redirecting to " + cdn_.Base() + "/repos/…", "text/plain");
    return;
  }
  if (!std::regex_match(req.path, m, kCdn)) return answer(404, "NoSuchKey\n");
  const std::string sha = m[1];
  // Must join the same three parts in the same order as the hub's Location and keep the same 43
  // characters; a changed digest, Expires or Signature ends in 403.
  if (req.get_param_value("Signature") != Sha(signature_ + sha + req.get_param_value("Expires")).substr(0, 43)) {
    return answer(403, "AccessDenied\n");
  }
  // The address carries only the digest, so the first large file with those bytes answers,
  // whatever its repository.
  for (const auto& [key, f] : files_) {
    if (f.lfs && f.sha256 == sha) {
      const Stored copy = f;
      ServeBytes(copy, req, res, at);
      return;
    }
  }
  answer(404, "NoSuchKey\n");
}

void ModelHub::ServeBytes(const Stored& file, const httplib::Request& req, httplib::Response& res, Host at) {
  // Called with mu_ held.
  Log(at, req, req.has_header("Range") ? 206 : 200);
  const std::size_t cut = file.path == cut_path_ ? cut_at_ : 0;
  // The provider runs after Handle has returned and released mu_, so it captures its own share of
  // the bytes and the cut by value instead of reading members.
  const auto bytes = file.bytes;
  res.set_header("ETag", "\"" + (file.lfs ? file.sha256 : file.etag) + "\"");
  res.set_header("Accept-Ranges", "bytes");
  res.set_content_provider(bytes->size(), "application/octet-stream",
                           [bytes, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             // With 10 bytes and a cut at 4, a full request sends bytes 0 to 3 and
                             // then fails, short of the announced length. A Range starting at 4
                             // sends nothing, and one ending at byte 3 is served whole. A cut of 0
                             // means none.
                             if (cut != 0 && offset + length > cut) {
                               if (offset < cut) sink.write(bytes->data() + offset, cut - offset);
                               return false;  // the connection ends part-way
                             }
                             return sink.write(bytes->data() + offset, length);
                           });
}

}  // namespace tovami::platform::testing
