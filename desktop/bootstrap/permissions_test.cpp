/*
 * Checks the refresh functions against hand-built states, with hooks and callbacks that count
 * their calls. Table tests run each row on a fresh state and compare both the stored values and
 * the side effects. FixedPlatform supplies the consents and devices where a platform is needed,
 * and a vector of closures stands in for the UI thread's queue, so everything runs on the test's
 * own thread.
 */
#include "desktop/bootstrap/permissions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/domain/errors.h"
#include "desktop/infrastructure/tsf/registration.h"

namespace tovami::bootstrap {
namespace {

using ui::runtime::Permissions;

Permissions All(const std::string& word) { return {word, word, word, word}; }

// Counts and keeps what the hooks report during one or more refreshes.
struct Seen {
  int resets = 0;
  int listings = 0;
  std::map<std::string, std::string> changes;  // capability → outcome
  int records = 0;
  std::vector<Consent> holdConsent;
  // The hooks capture this object by pointer, so it must stay alive and in place while they are
  // used.
  PermissionHooks Hooks() {
    return {[this] { ++resets; }, [this] { ++listings; },
            [this](const std::string& capability, const std::string& outcome) {
              ++records;
              // The map keeps the last outcome per capability, while the counter above also shows
              // repeated records that the map would hide.
              changes[capability] = outcome;
            },
            [this](const Consent& previous) { holdConsent.push_back(previous); }};
  }
};

// Each row gives the consents before and after, the expected return value and the expected number
// of hook calls.
TEST(PermissionRefresh, Table) {
  struct Case {
    const char* name;
    Permissions before, now;
    bool changed;
    int resets, listings, records;
  };
  Permissions micDenied = All(kGranted);
  micDenied.Microphone = "denied";
  Permissions accessibilityOff = All(kGranted);
  accessibilityOff.Accessibility = "undetermined";
  // The other three consents stay empty like the initial state, so the microphone alone differs in
  // the last row, yet four records are expected.
  Permissions micUndecided = All("");
  micUndecided.Microphone = "undetermined";
  const Case cases[] = {
      // The state starts empty: four changes and one device listing.
      {"first refresh", Permissions{}, All(kGranted), true, 0, 1, 4},
      {"nothing changed", All(kGranted), All(kGranted), false, 0, 0, 0},
      {"microphone withdrawn", All(kGranted), micDenied, true, 1, 0, 4},
      {"microphone given back", micDenied, All(kGranted), true, 0, 1, 4},
      {"another consent changed", All(kGranted), accessibilityOff, true, 0, 0, 4},
      {"first refresh without the microphone", Permissions{}, micUndecided, true, 0, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Permissions state = c.before;
    // A fresh recorder per row keeps the counts from adding up across rows.
    Seen seen;
    EXPECT_EQ(RefreshPermissions(c.now, state, seen.Hooks()), c.changed);
    EXPECT_EQ(seen.resets, c.resets);
    EXPECT_EQ(seen.listings, c.listings);
    EXPECT_EQ(seen.records, c.records);
    // Rows without records skip the map, which stays empty for them.
    if (c.records > 0) {
      const std::map<std::string, std::string> want = {{"microphone", c.now.Microphone},
                                                       {"accessibility", c.now.Accessibility},
                                                       {"input_monitoring", c.now.InputMonitoring},
                                                       {"screen_recording", c.now.ScreenRecording}};
      EXPECT_EQ(seen.changes, want);
    }
    EXPECT_EQ(state.Microphone, c.now.Microphone);
    EXPECT_EQ(state.Accessibility, c.now.Accessibility);
    EXPECT_EQ(state.InputMonitoring, c.now.InputMonitoring);
    EXPECT_EQ(state.ScreenRecording, c.now.ScreenRecording);
    // Exactly one call is expected in every row, even the unchanged one, carrying the consent from
    // before the refresh.
    EXPECT_EQ(seen.holdConsent, std::vector<Consent>{c.before.InputMonitoring});
  }
}

TEST(PermissionRefresh, AsksThePlatformsFourConsents) {
  FixedPlatform platform;
  platform.screenRecording = "denied";
  Permissions state;
  Seen seen;
  EXPECT_TRUE(RefreshPermissions(platform, state, seen.Hooks()));
  EXPECT_EQ(state.ScreenRecording, "denied");
  EXPECT_EQ(seen.changes.at("screen_recording"), "denied");
  // The second refresh finds the state equal to the platform's answers, so it returns false and
  // the count stays at the first refresh's four.
  EXPECT_FALSE(RefreshPermissions(platform, state, seen.Hooks()));
  EXPECT_EQ(seen.records, 4);
}

TEST(PermissionRefresh, ChangeEntriesAreValid) {
  for (const char* capability : {"microphone", "accessibility", "input_monitoring", "screen_recording"}) {
    auto e = PermissionChange(capability, "granted");
    // PermissionChange leaves the time unset, so the test fills it in before validating.
    e.At = storeformat::FromWall(std::chrono::system_clock::now());
    EXPECT_TRUE(diagnostics::Valid(e, nullptr)) << capability;
  }
}

// The flags are switched on one after another and stay on, which shows that the later flag wins:
// with all three set the word is "selected".
TEST(InputMethodRefresh, StateWords) {
  tsf::State s;
  EXPECT_EQ(InputMethodStateWord(s), "absent");
  s.Registered = true;
  EXPECT_EQ(InputMethodStateWord(s), "pending");
  s.Enabled = true;
  EXPECT_EQ(InputMethodStateWord(s), "installed");
  s.Selected = true;
  EXPECT_EQ(InputMethodStateWord(s), "selected");
}

// Each row sets the state before the refresh and what the observation answers, then lists the
// resulting state word, error key and callback counts.
TEST(InputMethodRefresh, Table) {
  struct Case {
    const char* name;
    bool installing, removing;
    std::string before, word;
    std::string errorBefore;
    bool observationFails;
    std::string wantState, wantError;
    int wantRecords, wantUpdates;
  };
  // The installing and removing rows offer a new word and a failing observation together, so an
  // unchanged state with no error and no update proves that both were ignored.
  const Case cases[] = {
      {"state taken", false, false, "unsupported", "selected", "", false, "selected", "", 1, 1},
      {"same word records nothing", false, false, "selected", "selected", "", false, "selected", "", 0, 1},
      {"installing", true, false, "absent", "selected", "", true, "absent", "", 0, 0},
      {"removing", false, true, "absent", "selected", "", true, "absent", "", 0, 0},
      {"observation fails", false, false, "installed", "installed", "", true, "installed", "IMEObservationFailed", 0, 1},
      {"observation back", false, false, "installed", "installed", "IMEObservationFailed", false, "installed", "", 0, 1},
      {"other key stays", false, false, "installed", "installed", "IMEEnableFailed", false, "installed",
       "IMEEnableFailed", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui::runtime::State state;
    state.InputMethodInstalling = c.installing;
    state.InputMethodRemoving = c.removing;
    state.InputMethod = c.before;
    state.InputMethodError = c.errorBefore;
    // The callbacks refer to the current row and are used only within this iteration.
    InputMethodObservation im{[&] { return c.word; },
                              [&]() -> support::Err { return c.observationFails ? support::NewError("gone") : nullptr; }};
    int records = 0, updates = 0;
    auto record = [&](const std::string& event, const std::string& outcome) {
      ++records;
      EXPECT_EQ(event, "ime_source_state");
      EXPECT_EQ(outcome, c.word);
    };
    RefreshInputMethod(&im, state, record, [&] { ++updates; });
    EXPECT_EQ(state.InputMethod, c.wantState);
    EXPECT_EQ(state.InputMethodError, c.wantError);
    EXPECT_EQ(records, c.wantRecords);
    EXPECT_EQ(updates, c.wantUpdates);
  }
  // Without an observation nothing is updated and the input method keeps its initial word. The
  // empty record callback is never reached.
  ui::runtime::State state;
  int updates = 0;
  RefreshInputMethod(nullptr, state, nullptr, [&] { ++updates; });
  EXPECT_EQ(updates, 0);
  EXPECT_EQ(state.InputMethod, "unsupported");
}

TEST(DeviceListing, PostsTheListInOrderOrRecordsTheFailure) {
  FixedPlatform platform;
  // The ids are not in alphabetical order, so a sorted list would fail the checks below.
  platform.devices = std::vector<ui::runtime::Device>{{"b1", "USB", false}, {"a0", "Built-in", true}};
  ui::runtime::State state;
  state.Devices = {{"old", "Old", true}};
  std::vector<std::function<void()>> posted;
  std::vector<std::pair<std::string, std::string>> records;
  auto record = [&](const std::string& event, const support::Err& failure) {
    records.push_back({event, failure ? support::MessageOf(failure) : ""});
  };
  // Posted closures are held back, which lets the test look at the state before and after running
  // one.
  auto post = [&](std::function<void()> fn) { posted.push_back(std::move(fn)); };

  RefreshDevicesAsync(platform, state, record, post);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(state.Devices.size(), 1u);  // only the UI thread's closure writes
  // Running the closure replaces the old single entry with the two listed devices.
  posted[0]();
  ASSERT_EQ(state.Devices.size(), 2u);
  EXPECT_EQ(state.Devices[0].ID, "b1");
  EXPECT_TRUE(state.Devices[1].Default);
  EXPECT_EQ(records, (std::vector<std::pair<std::string, std::string>>{{"devices_list", ""}}));

  // From here the listing fails: a record with a message is added, nothing more is posted and the
  // two devices from the first listing remain.
  platform.devices = support::Fail(domain::Fail(domain::ErrorCode::kDeviceUnavailable, "device enumeration"));
  RefreshDevicesAsync(platform, state, record, post);
  EXPECT_EQ(posted.size(), 1u);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].first, "devices_list");
  EXPECT_NE(records[1].second, "");
  EXPECT_EQ(state.Devices.size(), 2u);
}

}  // namespace
}  // namespace tovami::bootstrap
