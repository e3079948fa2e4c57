/*
 * Checks the key table, the building of matchers, hold events and shortcut recording with Windows
 * key codes. Drive builds a matcher from a key list, feeds scripted messages through
 * Windows::InterpretKey and collects the reported outcomes as strings such as "right_alt:0". The
 * number is the Event value: 0 press, 1 release, 2 other key, 3 recorded, 4 invalid, 5 cancelled,
 * 6 deferred press. The tests for keys held at the start use Snapshot and InterpretKey directly.
 */
#include "desktop/infrastructure/holdkey/holdkey.h"

#include <gtest/gtest.h>

#include <set>

namespace tovami::holdkey {
namespace {

constexpr std::uint32_t kRAlt = 0xA5, kRCtrl = 0xA3, kLCtrl = 0xA2, kLShift = 0xA0, kSpace = 0x20,
                        kA = 0x41, kV = 0x56, kF5 = 0x74, kMenu = 0x5D, kEsc = 0x1B, kLWin = 0x5B;

struct Step {
  std::uint32_t message;
  std::uint32_t vk;
  std::uint32_t scan = 0;
};
Step Down(std::uint32_t vk, std::uint32_t scan = 0) { return {kKeyDown, vk, scan}; }
Step Up(std::uint32_t vk, std::uint32_t scan = 0) { return {kKeyUp, vk, scan}; }

// Runs the steps and gives "key:event" for every reported outcome.
std::vector<std::string> Drive(std::vector<HoldKey> keys, std::vector<Step> steps) {
  auto m = Matcher::New("windows", keys);
  // A refused key list turns into a readable mismatch in the comparison instead of reading an
  // empty optional.
  if (!m) return {"no matcher"};
  Windows w(std::move(*m));
  std::vector<std::string> out;
  for (const auto& s : steps) {
    auto o = w.InterpretKey(s.message, s.vk, s.scan);
    if (o.reported) out.push_back(o.key + ":" + std::to_string(int(o.event)));
  }
  return out;
}

using V = std::vector<std::string>;

TEST(KeyTable, NinetySixDistinctNames) {
  // The set drops duplicates, so equal sizes prove the names distinct. The 96 are 36 fixed names,
  // 26 letters, 10 digits and 24 function keys.
  std::set<std::string> names;
  for (const auto& [n, spec] : KeyTable()) names.insert(n);
  EXPECT_EQ(KeyTable().size(), 96u);
  EXPECT_EQ(names.size(), 96u);
  EXPECT_EQ(FindKey("f24")->win, 0x87u);
  EXPECT_EQ(FindKey("f24")->mac, -1);
  EXPECT_EQ(FindKey("z")->mac, 6);
  EXPECT_EQ(FindKey("9")->win, 0x39u);
}

TEST(Matcher, Building) {
  // "off" yields no target, hence two targets from three entries.
  auto defaults = Matcher::New("windows", {"right_alt", "right_ctrl", "off"});
  ASSERT_TRUE(defaults);
  ASSERT_EQ(defaults->Targets().size(), 2u);
  EXPECT_FALSE(defaults->Targets()[0].deferred);
  EXPECT_FALSE(defaults->Targets()[1].deferred);
  auto dup = Matcher::New("windows", {"right_alt", "off", "", "right_alt"});
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->Targets().size(), 1u);
  EXPECT_FALSE(Matcher::New("windows", {"fn"}));
  EXPECT_FALSE(Matcher::New("windows", {"right_alt", "shift+ctrl+v"}));  // not canonical
  EXPECT_FALSE(Matcher::New("windows", {"off", ""}));
  // Right Ctrl supplies the Ctrl that ctrl+space needs, so it is deferred. In the last case right
  // Alt does not, and it stays an ordinary target.
  auto deferred = Matcher::New("windows", {"right_ctrl", "ctrl+space"});
  ASSERT_TRUE(deferred);
  EXPECT_TRUE(deferred->Targets()[0].deferred);
  EXPECT_EQ(deferred->Targets()[1].mods, application::kModCtrl);
  auto alt = Matcher::New("windows", {"right_alt", "ctrl+space"});
  EXPECT_FALSE(alt->Targets()[0].deferred);
}

TEST(Matcher, Transitions) {
  struct Case {
    const char* name;
    std::vector<HoldKey> keys;
    std::vector<Step> steps;
    V want;
  };
  // Repeats and the releases of other keys leave no entry in the expected lists. When the chord
  // takes over, right_ctrl gets 6 but no 1; when another key is pressed instead, right_ctrl stays
  // the active hold and gets 2, then 1.
  const std::vector<Case> cases = {
      {"solo hold", {"right_alt"}, {Down(kRAlt), Up(kRAlt)}, {"right_alt:0", "right_alt:1"}},
      {"extra modifier prevents", {"right_alt"}, {Down(kLShift), Down(kRAlt), Up(kRAlt), Up(kLShift)}, {}},
      {"auto-repeat", {"right_alt"}, {Down(kRAlt), Down(kRAlt), Down(kRAlt), Up(kRAlt)}, {"right_alt:0", "right_alt:1"}},
      {"deferred gives way to chord", {"right_ctrl", "ctrl+space"},
       {Down(kRCtrl), Down(kSpace), Up(kSpace), Up(kRCtrl)}, {"right_ctrl:6", "ctrl+space:0", "ctrl+space:1"}},
      {"deferred then other key", {"right_ctrl", "ctrl+space"},
       {Down(kRCtrl), Down(kA), Up(kA), Up(kRCtrl)}, {"right_ctrl:6", "right_ctrl:2", "right_ctrl:1"}},
      {"chord ends on modifier release", {"ctrl+space"},
       {Down(kLCtrl), Down(kSpace), Up(kLCtrl), Up(kSpace)}, {"ctrl+space:0", "ctrl+space:1"}},
      {"altgr", {"right_alt"},
       {Down(kLCtrl, kAltGrCtrlScan), Down(kRAlt), Up(kLCtrl, kAltGrCtrlScan), Up(kRAlt)},
       {"right_alt:0", "right_alt:1"}},
      {"other message ignored", {"right_alt"}, {{0x0200, kRAlt}}, {}},
      {"system key messages", {"right_alt"}, {{kSysKeyDown, kRAlt}, {kSysKeyUp, kRAlt}}, {"right_alt:0", "right_alt:1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Drive(c.keys, c.steps), c.want) << c.name;
}

TEST(Matcher, KeyHeldAtStartReportsNothing) {
  Windows w(*Matcher::New("windows", {"right_alt"}));
  // The key counts as down before the first message, so its release is a state change with no hold
  // to end. The press after it starts a hold normally.
  w.Snapshot(kRAlt, true);
  EXPECT_FALSE(w.InterpretKey(kKeyUp, kRAlt, 0).reported);
  EXPECT_TRUE(w.InterpretKey(kKeyDown, kRAlt, 0).reported);
}

TEST(Recording, Outcomes) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    V want;
  };
  // Invalid and cancelled outcomes carry no name, hence ":4" and ":5". Recording continues after
  // 4, which is why the bare letter can be followed by ctrl+a, but ignores later keys after 3 or
  // 5.
  const std::vector<Case> cases = {
      {"solo right ctrl", {Down(kRCtrl), Up(kRCtrl)}, {"right_ctrl:3"}},
      {"ctrl+v", {Down(kLCtrl), Down(kV), Up(kV), Up(kLCtrl)}, {"ctrl+v:3"}},
      {"ctrl released first", {Down(kLCtrl), Down(kV), Up(kLCtrl), Up(kV)}, {"ctrl+v:3"}},
      {"fixed order", {Down(kLShift), Down(kLCtrl), Down(kV), Up(kV), Up(kLCtrl), Up(kLShift)}, {"ctrl+shift+v:3"}},
      {"f5", {Down(kF5), Up(kF5)}, {"f5:3"}},
      {"menu", {Down(kMenu), Up(kMenu)}, {"menu:3"}},
      {"bare letter then chord", {Down(kA), Up(kA), Down(kLCtrl), Down(kA), Up(kA), Up(kLCtrl)}, {":4", "ctrl+a:3"}},
      {"two modifiers give nothing", {Down(kLCtrl), Down(kLShift), Up(kLShift), Up(kLCtrl), Down(kF5), Up(kF5)}, {"f5:3"}},
      {"windows key alone", {Down(kLWin), Up(kLWin)}, {":4"}},
      {"altgr", {Down(kLCtrl, kAltGrCtrlScan), Down(kRAlt), Up(kLCtrl, kAltGrCtrlScan), Up(kRAlt)}, {"right_alt:3"}},
      {"escape with keys held", {Down(kLCtrl), Down(kEsc), Up(kEsc), Up(kLCtrl), Down(kF5), Up(kF5)}, {":5"}},
      {"done ignores later keys", {Down(kF5), Up(kF5), Down(kMenu), Up(kMenu)}, {"f5:3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Drive({"record_shortcut"}, c.steps), c.want) << c.name;
}

TEST(Recording, ArmingWaitsForRelease) {
  Windows w(*Matcher::New("windows", {"record_shortcut"}));
  // A held Ctrl puts the recorder into arming, so V is ignored and the release of Ctrl ends arming
  // without an outcome.
  w.Snapshot(kLCtrl, true);
  EXPECT_FALSE(w.InterpretKey(kKeyDown, kV, 0).reported);
  EXPECT_FALSE(w.InterpretKey(kKeyUp, kV, 0).reported);
  EXPECT_FALSE(w.InterpretKey(kKeyUp, kLCtrl, 0).reported);
  // The first press after arming, recorded when F5 is released.
  w.InterpretKey(kKeyDown, kF5, 0);
  auto o = w.InterpretKey(kKeyUp, kF5, 0);
  EXPECT_TRUE(o.reported);
  EXPECT_EQ(o.key, "f5");
}

}  // namespace
}  // namespace tovami::holdkey
