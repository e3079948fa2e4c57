/*
 * Turns one line of JSON into a checked WireMessage and writes the outgoing lines of the same
 * protocol. Parsing fills a local message and hands it over after the last check, so a refused
 * line leaves the caller's message as it was. The writers join literal text, quoted() strings and
 * decimal numbers, which fixes the key order. The hashing functions open a file, then describe and
 * read it through that one handle, and give an empty string when a step fails.
 */
#include "textservice/service/wire.h"

#include <openssl/evp.h>

#include <memory>

#include "platform/tsf/file_security.h"
#include "platform/tsf/tsf_system.h"

namespace tovami::textservice {

namespace tsf = platform::tsf;

namespace {

// An absent key is a success that leaves out at its default; only a present value of another kind
// refuses the line.
bool optionalString(const Json& root, const char16_t* key, std::u16string& out) {
  const Json* v = root.get(key);
  if (!v) return true;
  if (v->kind != Json::Kind::string) return false;
  out = v->string;
  return true;
}

// An absent number leaves the field at 0, and parseWire then reads 0 as missing wherever an op
// needs the number.
bool optionalNumber(const Json& root, const char16_t* key, std::uint64_t& out) {
  const Json* v = root.get(key);
  if (!v) return true;
  if (v->kind != Json::Kind::number) return false;
  out = v->number;
  return true;
}

// Unlike the optional helpers, a missing value fails here. The limit counts UTF-8 bytes after
// conversion, so one Chinese character usually takes three of them. An empty result fails as well,
// whether the value was empty or could not be converted.
bool boundedUtf8(const Json* v, std::size_t most, std::string& out) {
  if (!v || v->kind != Json::Kind::string) return false;
  out = utf8(v->string);
  return !out.empty() && out.size() <= most && out.find('\0') == std::string::npos;
}

std::u16string hashOf(const tsf::File& file) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  auto info = tsf::Describe(file);
  if (!info || info->directory || info->reparsePoint) return {};
  std::string all;
  if (!tsf::ReadExactly(file, info->size, all)) return {};
  // Feeds the digest in slices: 40000 bytes go in as 16384, 16384 and 7232. An empty file skips
  // the loop and still gets the digest of no bytes.
  for (std::size_t at = 0; at < all.size(); at += 16384) {
    std::size_t n = std::min<std::size_t>(16384, all.size() - at);
    if (EVP_DigestUpdate(ctx.get(), all.data() + at, n) != 1) return {};
  }
  unsigned char digest[32];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 32) return {};
  static const char16_t* hex = u"0123456789abcdef";
  std::u16string out;
  // High half first, so the byte 0xba becomes "ba" and 32 bytes become 64 digits.
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace

bool parseWire(const std::string& line, WireMessage& message) {
  if (line.size() > kMaxLine) return false;
  JsonReader reader(line);
  Json root;
  if (!reader.value(root, 0)) return false;
  // Space after the object is allowed, such as a carriage return left before the newline; other
  // trailing text refuses the line.
  reader.space();
  if (!reader.atEnd() || root.kind != Json::Kind::object) return false;
  WireMessage m;
  const Json* op = root.get(u"op");
  if (!op || op->kind != Json::Kind::string || op->string.empty()) return false;
  m.op = op->string;
  // These are read whatever the op is, so a wrong kind refuses the line even when the op has no
  // use for the field. An unknown op passes with just these checks.
  if (!optionalString(root, u"activation", m.activation) || !optionalString(root, u"session", m.session) ||
      !optionalString(root, u"text", m.text) || !optionalNumber(root, u"revision", m.revision) ||
      !optionalNumber(root, u"request", m.request) ||
      !optionalNumber(root, u"vocabularyRevision", m.vocabularyRevision))
    return false;
  if (m.op == u"vocabulary_query" || m.op == u"vocabulary_publish") {
    if (m.request == 0 || m.activation.empty()) return false;
  }
  if (m.op == u"vocabulary_publish") {
    if (m.vocabularyRevision == 0) return false;
    const Json* terms = root.get(u"terms");
    // An empty array is accepted; one bad term in the loop below refuses the whole line.
    if (!terms || terms->kind != Json::Kind::array || terms->items.size() > 2000) return false;
    for (const Json& t : terms->items) {
      if (t.kind != Json::Kind::object) return false;
      WireTerm term;
      if (!boundedUtf8(t.get(u"id"), 128, term.id) || !boundedUtf8(t.get(u"text"), 256, term.text) ||
          !boundedUtf8(t.get(u"reading"), 448, term.reading))
        return false;
      m.terms.push_back(std::move(term));
    }
  }
  if (m.op == u"keyboard_ranked") {
    if (m.revision == 0 || m.activation.empty()) return false;
    const Json* status = root.get(u"status");
    if (!status || status->kind != Json::Kind::string) return false;
    // Another status is still a valid message: rankOk stays false, rankIds stays empty and
    // rankResult is not looked at.
    m.rankOk = status->string == u"ok";
    if (m.rankOk) {
      const Json* result = root.get(u"rankResult");
      if (!result || result->kind != Json::Kind::object) return false;
      const Json* sid = result->get(u"session_id");
      const Json* gen = result->get(u"generation");
      const Json* rev = result->get(u"revision");
      const Json* cands = result->get(u"candidates");
      // The result must repeat what rankLine sent: the activation as session_id, generation 1 and
      // the same revision. An answer to an earlier revision is refused here.
      if (!sid || sid->kind != Json::Kind::string || sid->string != m.activation) return false;
      if (!gen || gen->kind != Json::Kind::number || gen->number != 1) return false;
      if (!rev || rev->kind != Json::Kind::number || rev->number != m.revision) return false;
      if (!cands || cands->kind != Json::Kind::array || cands->items.size() < 2 || cands->items.size() > 27)
        return false;
      for (const Json& c : cands->items) {
        const Json* id = c.get(u"id");
        // This limit counts UTF-16 units, not bytes as for the terms.
        if (!id || id->kind != Json::Kind::string || id->string.empty() || id->string.size() > 64) return false;
        std::string u = utf8(id->string);
        if (u.empty()) return false;
        m.rankIds.push_back(std::move(u));
      }
    }
  }
  message = std::move(m);
  return true;
}

std::string quoted(const std::u16string& text) {
  std::string bytes = utf8(text);
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char b : bytes) {
    if (b < 0x20) {
      out += "\\u00";
      out += hex[b >> 4];
      out += hex[b & 15];
    } else if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else {
      out += static_cast<char>(b);
    }
  }
  out += '"';
  return out;
}

// withCapabilities matters for "hello" alone; other ops ignore it.
std::string envelopeLine(const std::u16string& op, const std::u16string& activation, const std::u16string& session,
                         const std::u16string& build, bool withCapabilities) {
  std::string line = "{";
  if (op == u"hello") {
    line += "\"protocol\":2,";
    if (withCapabilities) line += "\"capabilities\":[\"keyboard-vocabulary-v1\",\"keyboard-ranking-v2\"],";
  }
  line += "\"op\":" + quoted(op) + ",\"activation\":" + quoted(activation) + ",\"session\":" + quoted(session) +
          ",\"build\":" + quoted(build) + ",\"client\":\"Windows editor\",\"text\":\"\"}\n";
  return line;
}

// members goes in unescaped, so it must already be valid JSON. Its comma is added only when there
// is something to follow; with none the request ends after the revision.
std::string rankLine(const std::u16string& activation, std::uint64_t revision, const std::string& members) {
  std::string r = std::to_string(revision);
  return "{\"op\":\"keyboard_rank\",\"activation\":" + quoted(activation) + ",\"revision\":" + r +
         ",\"rankRequest\":{\"session_id\":" + quoted(activation) + ",\"generation\":1,\"revision\":" + r +
         (members.empty() ? "" : "," + members) + "}}\n";
}

std::string freezeLine(const std::u16string& activation, std::uint64_t revision) {
  return "{\"op\":\"keyboard_freeze\",\"activation\":" + quoted(activation) + ",\"revision\":" +
         std::to_string(revision) + "}\n";
}

std::string skippedLine(const std::u16string& activation, std::uint64_t revision, std::uint64_t eligible,
                        const std::string& reason) {
  return "{\"op\":\"keyboard_rank_skipped\",\"activation\":" + quoted(activation) + ",\"revision\":" +
         std::to_string(revision) + ",\"eligibleCount\":" + std::to_string(eligible) +
         ",\"rankingReason\":" + quoted(wide(reason)) + "}\n";
}

// op and status are placed between quotes without escaping, so they must be plain literals.
std::string vocabularyLine(const char* op, const std::u16string& activation, std::uint64_t request,
                           std::uint64_t revision, const char* status) {
  return std::string("{\"op\":\"") + op + "\",\"activation\":" + quoted(activation) +
         ",\"request\":" + std::to_string(request) + ",\"vocabularyRevision\":" + std::to_string(revision) +
         ",\"status\":\"" + status + "\"}\n";
}

std::u16string buildIdentity() {
  // Its address lies inside the module this code is linked into, which lets ModulePathOf find that
  // module's file.
  static const int anchor = 0;
  std::string path = tsf::ModulePathOf(&anchor);
  if (path.empty() || path.size() >= 32768) return {};
  tsf::File file = tsf::OpenNoFollow(path);
  if (!file.valid()) return {};
  return hashOf(file);
}

std::u16string fileHash(const std::string& path) {
  tsf::File file = tsf::OpenNoFollow(path);
  if (!file.valid()) return {};
  return hashOf(file);
}

}  // namespace tovami::textservice
