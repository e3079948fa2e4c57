/*
 * Holds the deployment profile to its document form, its validation messages, the URL rule and its
 * fingerprint. ErrorOf reduces Parse to one string, empty on success, so that a table can list
 * exact messages. The other tests work on Parse, Encode, Fingerprint and ValidCenterURL directly,
 * with exact bytes where the encoding matters, because the fingerprint follows from each byte of
 * it.
 */
#include "desktop/internal/center/center.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

namespace tovami::center {
namespace {

std::string ErrorOf(std::string_view doc) {
  auto p = Parse(doc);
  if (p) return "";
  return support::MessageOf(p.error());
}

TEST(Center, EmbeddedProfileIsValidStandardAndStable) {
  auto p = Parse(ActiveDocument());
  ASSERT_TRUE(p) << support::MessageOf(p.error());
  EXPECT_EQ(p->ClientID, "tovami-desktop");
  EXPECT_EQ(p->Entitlement, "tovami.sync.hosted");
  ASSERT_TRUE(p->Scopes);
  EXPECT_EQ(p->Scopes->size(), 5u);
  // Ties the active document to the reference copy: editing only one of the two makes this fail.
  EXPECT_TRUE(Standard(*p));
  std::string fp = Fingerprint(*p);
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp, Fingerprint(*Parse(ActiveDocument())));
  // The encoding of the embedded profile is its own document, byte for byte.
  EXPECT_EQ(Encode(*p), ActiveDocument());
}

TEST(Center, FormOfTheDocumentDoesNotChangeTheFingerprint) {
  // The same seven values in another key order, with line breaks and an unknown key. Decoding
  // drops the extra key and Encode restores the order, so the profile still counts as standard.
  const std::string pretty =
      "{\n  \"entitlement\": \"tovami.sync.hosted\",\n  \"scopes\": [\"openid\", \"profile\", \"offline_access\", "
      "\"tovami.sync\", \"waitlist:join\"],\n  \"resource\": \"https://api.tovami.example\",\n  \"clientID\": "
      "\"tovami-desktop\",\n  \"issuer\": \"https://id.tovami.example\",\n  \"authMode\": \"oidc\",\n  \"url\": "
      "\"https://api.tovami.example\",\n  \"extra\": 1\n}\n";
  auto p = Parse(pretty);
  ASSERT_TRUE(p) << support::MessageOf(p.error());
  EXPECT_TRUE(Standard(*p));
  // The changes are made on copies, so each one alone has to break the match.
  Profile more = *p;
  more.Scopes->push_back("more");
  EXPECT_FALSE(Standard(more));
  Profile other = *p;
  other.ClientID = "other";
  EXPECT_FALSE(Standard(other));
}

TEST(Center, ValidationOrderAndMessages) {
  struct Case {
    const char* doc;
    const char* want;
  };
  // The last row has both a bad URL and an unknown mode and must report the URL, which pins the
  // order of the checks. The mode is compared with its case, so "OIDC" is unknown. A client ID of
  // two spaces counts as empty under OIDC, while an issuer of one space counts as set for a device
  // center.
  const Case cases[] = {
      {R"({"url":"https://a.example","authMode":"oidc","issuer":"https://i.example","clientID":"c","resource":"https://a.example","entitlement":"e","scopes":["openid"]})", ""},
      {R"({"url":"https://a.example","authMode":"oidc","issuer":"https://i.example","clientID":"c","resource":"https://a.example","entitlement":"e","scopes":["profile"]})", "OIDC scopes require openid"},
      {R"({"url":"https://a.example","authMode":"oidc","issuer":"https://i.example","clientID":"c","resource":"https://a.example","entitlement":"e","scopes":["openid"," profile"]})", "invalid OIDC scope"},
      {R"({"url":"https://a.example","authMode":"oidc","issuer":"https://i.example","clientID":"c","resource":"https://a.example","entitlement":"e","scopes":["open id"]})", "invalid OIDC scope"},
      {R"({"url":"https://a.example","authMode":"oidc","issuer":"https://i.example","clientID":"c","resource":"https://a.example","entitlement":"e","scopes":["openid",""]})", "invalid OIDC scope"},
      {R"({"url":"https://a.example","authMode":"oidc","issuer":"https://i.example","clientID":"c","resource":"https://a.example","entitlement":"e","scopes":[]})", "incomplete center OIDC profile"},
      {R"({"url":"https://a.example","authMode":"oidc","issuer":"https://i.example","clientID":"  ","resource":"https://a.example","entitlement":"e","scopes":["openid"]})", "incomplete center OIDC profile"},
      {R"({"url":"https://a.example","authMode":"oidc","issuer":"ftp://i.example","clientID":"c","resource":"https://a.example","entitlement":"e","scopes":["openid"]})", "incomplete center OIDC profile"},
      {R"({"url":"https://a.example","authMode":"OIDC"})", "invalid center authentication mode"},
      {R"({"url":"https://a.example","authMode":""})", "invalid center authentication mode"},
      {R"({"url":"https://a.example","authMode":"device"})", ""},
      {R"({"url":"https://a.example","authMode":"device","scopes":[]})", ""},
      {R"({"url":"https://a.example","authMode":"device","issuer":" "})", "device center cannot contain OIDC settings"},
      {R"({"url":"https://a.example","authMode":"device","scopes":["openid"]})", "device center cannot contain OIDC settings"},
      {R"({"url":"ftp://a.example","authMode":"nope"})", "invalid center URL"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.doc), c.want) << c.doc;
}

TEST(Center, DecodingFailuresLeaveNoProfile) {
  EXPECT_FALSE(Parse(R"({"url":1,"authMode":"device"})"));
  // The first object would be valid by itself; it is the second value after it that has to fail
  // the parse.
  EXPECT_FALSE(Parse(R"({"url":"https://a.example","authMode":"device"} {})"));
  EXPECT_FALSE(Parse(R"([])"));
}

TEST(Center, CenterURLRule) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://a.example/base/path", true},  {"https://a.example/base/path?", false},
      {"https://a.example#x", false},         {"https://user@a.example", false},
      {"http://localhost:8080", true},        {"http://127.0.0.2:9000", true},
      {"http://[::1]:9000", true},            {"http://a.example", false},
      {"http://10.0.0.1", false},             {"ftp://a.example", false},
      {"https://:443", false},                {"HTTPS://A.example", true},
      {"https:a.example", false},             {"a.example", false},
      {"https://a.example:x", false},         {"http://[::2]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidCenterURL(c.url), c.ok) << c.url;
}

TEST(Center, FingerprintEncodingIsByteExact) {
  // Validate would refuse this profile, but Encode and Fingerprint do not call it, so the fields
  // can hold whatever needs escaping.
  Profile p;
  p.URL = "<a>&\"\\\n\x01";
  // The lone 0xff is not valid UTF-8 and must become U+FFFD, the bytes EF BF BD; the two bytes
  // after "ok" are a valid character and must stay as they are.
  p.AuthMode = "\xff" "ok\xc3\xa9";
  EXPECT_EQ(Encode(p),
            "{\"url\":\"\\u003ca\\u003e\\u0026\\\"\\\\\\n\\u0001\",\"authMode\":\"\xEF\xBF\xBDok\xc3\xa9\",\"issuer\":\"\","
            "\"clientID\":\"\",\"resource\":\"\",\"scopes\":null,\"entitlement\":\"\"}");
  // The digest is worked out again here and printed by snprintf, so an error in Fingerprint's own
  // hex loop would show.
  std::string enc = Encode(p);
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(enc.data()), enc.size(), d);
  // 64 digits and a final null: each snprintf writes two digits and a null, which the next one
  // overwrites.
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  EXPECT_EQ(Fingerprint(p), std::string(hex, 64));
  // Only the scopes differ, absent against an empty list, so the encodings differ in null against
  // [].
  Profile empty = p;
  empty.Scopes = std::vector<std::string>{};
  EXPECT_NE(Fingerprint(p), Fingerprint(empty));
  // The same difference must survive decoding, and both forms are valid for a device center.
  auto absent = Parse(R"({"url":"https://a.example","authMode":"device"})");
  auto listed = Parse(R"({"url":"https://a.example","authMode":"device","scopes":[]})");
  ASSERT_TRUE(absent && listed);
  EXPECT_NE(Fingerprint(*absent), Fingerprint(*listed));
}

}  // namespace
}  // namespace tovami::center
