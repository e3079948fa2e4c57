/*
 * Checks which texts, hosts, URLs, messages, pages and ledgers the rules accept, mostly by taking
 * a value that passes and spoiling one part of it. Good builds the passing message, and the
 * message, page and ledger tests all draw on it, so a change there reaches all three. The current
 * time is a constant handed to the validators, which keeps the time limits independent of the
 * machine's clock. Page and URL faults have to come back as ErrPayload, ledger faults as ErrStore.
 */
#include "desktop/infrastructure/productnotifications/messages.h"

#include <gtest/gtest.h>

namespace tovami::productnotifications {
namespace {

using namespace std::chrono_literals;

const support::WallTime kNow = std::chrono::system_clock::from_time_t(1'800'000'000);
const std::vector<std::string> kHosts = {"news.tovami.example"};

// Has to pass every message rule as it stands, because the tests below blame a refusal on their
// single edit. The body holds a line feed and a tab since bodies are multiline, and the second
// button has no URL since a dismiss button must not carry one.
Message Good() {
  Message m;
  m.ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  m.ProductSlug = "tovami";
  m.Title = "New release";
  m.Body = "Line one\n\tLine two";
  m.PublishedAt = storeformat::FromWall(kNow - 1h);
  m.Buttons = {{"read", "Read more", "open_url", "https://news.tovami.example/a"}, {"close", "Close", "dismiss", ""}};
  return m;
}

// The limit counts code points, not bytes: the last case is two characters in six bytes and passes
// with a maximum of 2. U+0085 is a control character and is refused, while U+200B is a format
// character and passes. 0x7f stays refused even in multiline text.
TEST(ProductMessages, TextRule) {
  struct Case {
    std::string text;
    std::size_t max;
    bool multiline, ok;
  } cases[] = {
      {std::string(120, 'a'), 120, false, true}, {std::string(121, 'a'), 120, false, false},
      {"a\nb", 120, false, false},                {"a\nb\tc\r", 2000, true, true},
      {"", 120, false, false},                    {"a\u0085b", 120, false, false},
      {"a\u200Bb", 120, false, true},             {"a\x7f", 120, true, false},
      {std::string("\xff"), 120, false, false},   {"\u4e2d\u6587", 2, false, true},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidText(c.text, c.max, c.multiline), c.ok) << c.text;
}

TEST(ProductMessages, Hosts) {
  for (const char* h : {"tovami.example", "a-b.c9.example", "x.y.z.org"}) EXPECT_TRUE(productnotifications::ValidHost(h)) << h;
  // A name needs at least two labels, lower case letters, no trailing dot and a last label that is
  // not a number. Names for local networks and IP literals are refused too, so a page cannot list
  // them as action hosts.
  for (const char* h : {"", "printer.local", "nas.lan", "box.home", "db.internal", "localhost", "a.localhost",
                        "127.0.0.1", "::1", "Tovami.example", "tovami.example.", "example", "-a.example",
                        "a-.example", "a..example", "a.123", "a_b.example"}) {
    EXPECT_FALSE(productnotifications::ValidHost(h)) << h;
  }
  // DNS allows a label at most 63 characters; this one has 64.
  EXPECT_FALSE(productnotifications::ValidHost(std::string(64, 'a') + ".example"));
}

TEST(ProductMessages, URLs) {
  // Scheme and host match without regard to case although listed hosts are lower case, and port
  // 443 may be spelled out because it is the https default.
  for (const char* u : {"https://news.tovami.example/a?b=c#d", "https://news.tovami.example:443/",
                        "https://NEWS.tovami.example/x", "HTTPS://news.tovami.example"}) {
    EXPECT_EQ(ValidateURL(u, kHosts), nullptr) << u;
  }
  // The host must be one of kHosts, yet a listed host is not enough: another port, plain http,
  // user information, a backslash or a line feed still fails the URL.
  for (const char* u : {"https://news.tovami.example:8443/", "http://news.tovami.example/",
                        "https://user@news.tovami.example/", "https://u:p@news.tovami.example/",
                        "https://other.example/", "https:news.tovami.example", "news.tovami.example/a",
                        "https://news.tovami.example/a\\b", "https://news.tovami.example/\n", "https:///x", ""}) {
    EXPECT_EQ(ValidateURL(u, kHosts), ErrPayload()) << u;
  }
  // The prefix is 28 characters, so the whole URL is 2076 long.
  EXPECT_EQ(ValidateURL("https://news.tovami.example/" + std::string(2048, 'a'), kHosts), ErrPayload());
  // Putting an IP literal in the host list does not make it acceptable; the host rule applies as
  // well as the list.
  EXPECT_EQ(ValidateURL("https://127.0.0.1/", {"127.0.0.1"}), ErrPayload());
}

// Publication may lie slightly ahead of the clock: 59 seconds passes, 61 does not. Expiry must be
// strictly later than publication, so an equal time fails. A receipt may name only action ids that
// belong to the message's own buttons.
TEST(ProductMessages, Messages) {
  EXPECT_EQ(ValidateMessage(kHosts, kNow, Good()), nullptr);
  struct Case {
    const char* name;
    std::function<void(Message&)> edit;
    bool ok;
  } cases[] = {
      {"published in 59 s", [](Message& m) { m.PublishedAt = storeformat::FromWall(kNow + 59s); }, true},
      {"published in 61 s", [](Message& m) { m.PublishedAt = storeformat::FromWall(kNow + 61s); }, false},
      {"no publishedAt", [](Message& m) { m.PublishedAt = {}; }, false},
      {"expiry equals published", [](Message& m) { m.ExpiresAt = m.PublishedAt; }, false},
      {"expiry later", [](Message& m) { m.ExpiresAt = storeformat::FromWall(kNow + 1h); }, true},
      {"bad id", [](Message& m) { m.ID = "not-a-uuid"; }, false},
      {"other product", [](Message& m) { m.ProductSlug = "other"; }, false},
      {"empty body", [](Message& m) { m.Body.clear(); }, false},
      {"duplicate button id", [](Message& m) { m.Buttons[1].ID = "read"; }, false},
      {"third button", [](Message& m) { m.Buttons.push_back({"x", "X", "dismiss", ""}); }, false},
      {"unknown action", [](Message& m) { m.Buttons[1].Action = "open"; }, false},
      {"dismiss with url", [](Message& m) { m.Buttons[1].URL = "https://news.tovami.example/"; }, false},
      {"open_url unlisted host", [](Message& m) { m.Buttons[0].URL = "https://evil.example/"; }, false},
      {"long label", [](Message& m) { m.Buttons[0].Label = std::string(41, 'l'); }, false},
      {"receipt names a button", [](Message& m) { m.Receipt.ActionIDs = {"read"}; }, true},
      {"receipt names no button", [](Message& m) { m.Receipt.ActionIDs = {"gone"}; }, false},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh message, so edits cannot add up.
    Message m = Good();
    c.edit(m);
    // Only success or failure is compared here; the page test below pins the error itself.
    EXPECT_EQ(ValidateMessage(kHosts, kNow, m) == nullptr, c.ok) << c.name;
  }
}

TEST(ProductMessages, Pages) {
  Page page;
  page.Items = {Good()};
  page.AllowedActionHosts = kHosts;
  page.Enabled = true;
  EXPECT_EQ(productnotifications::ValidatePage(page, kNow), nullptr);
  // The cursor is optional: the page passed without one and must pass with one made of letters,
  // digits, underscore and hyphen.
  page.NextCursor = "abc_-9";
  EXPECT_EQ(productnotifications::ValidatePage(page, kNow), nullptr);
  struct Case {
    const char* name;
    std::function<void(Page&)> edit;
  } bad[] = {
      {"257-character cursor", [](Page& p) { p.NextCursor = std::string(257, 'c'); }},
      {"cursor with slash", [](Page& p) { p.NextCursor = "a/b"; }},
      {"21 items", [](Page& p) { p.Items.assign(21, Good()); }},
      {"duplicate ids", [](Page& p) { p.Items.push_back(Good()); }},
      {"a lan host", [](Page& p) { p.AllowedActionHosts.push_back("nas.lan"); }},
      {"one bad message", [](Page& p) { p.Items[0].Title.clear(); }},
  };
  // One bad item, host or cursor refuses the entire page; nothing is dropped to rescue the rest.
  for (const Case& c : bad) {
    Page p = page;
    c.edit(p);
    EXPECT_EQ(productnotifications::ValidatePage(p, kNow), ErrPayload()) << c.name;
  }
}

TEST(ProductMessages, IdentifiersAndLedger) {
  Session s{"https://id.tovami.example", "user-1", "tok"};
  EXPECT_TRUE(s.Valid());
  std::string key = s.Key();
  EXPECT_EQ(key.size(), 64u);
  // Changing the token must leave the key alone, or a token refresh would orphan every record
  // stored under the account.
  s.Token = "other";
  EXPECT_EQ(s.Key(), key);
  EXPECT_FALSE((Session{"i", "s", "a b"}).Valid());
  EXPECT_FALSE((Session{"i", std::string(513, 's'), "t"}).Valid());

  std::string id = productnotifications::NativeID(key, Good().ID);
  ASSERT_EQ(id.size(), 15u + 64u);
  EXPECT_EQ(id.rfind("tovami.product.", 0), 0u);
  // The two message ids differ only in their last digit.
  EXPECT_NE(productnotifications::NativeID(key, "0f8fad5b-d9cb-469f-a165-70867728950f"), id);

  Record r;
  r.Account = key;
  r.MessageID = Good().ID;
  r.NativeID = id;
  r.Buttons = Good().Buttons;
  r.Hosts = kHosts;
  r.ReservedAt = storeformat::FromWall(kNow);
  Ledger ledger;
  ledger.Records[id] = r;
  EXPECT_EQ(productnotifications::ValidateLedger(ledger), nullptr);
  // The default ledger must be valid, as it is what the store returns when there is no file yet.
  EXPECT_EQ(productnotifications::ValidateLedger(Ledger{}), nullptr);

  // The record is unchanged but sits under a key that is not its NativeID.
  Ledger moved = ledger;
  moved.Records.clear();
  moved.Records["tovami.product." + std::string(64, '0')] = r;
  EXPECT_EQ(productnotifications::ValidateLedger(moved), ErrStore());
  // The record's open_url button points to a host its own list no longer has. Buttons are checked
  // against the hosts stored beside them.
  Ledger unlisted = ledger;
  unlisted.Records[id].Hosts = {"other.example"};
  EXPECT_EQ(productnotifications::ValidateLedger(unlisted), ErrStore());
  Ledger schema = ledger;
  schema.Schema = 2;
  EXPECT_EQ(productnotifications::ValidateLedger(schema), ErrStore());
}

}  // namespace
}  // namespace tovami::productnotifications
