// The one record that describes everything a window may show. The shell owns it and changes
// it on the UI thread only; windows read it by reference every frame and never write it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/application/hold_keys.h"
#include "core/application/preferences.h"
#include "core/application/selection_policy.h"
#include "core/contracts/contracts.h"
#include "core/domain/clipboard.h"
#include "core/domain/errors.h"
#include "core/domain/scene.h"
#include "core/domain/session.h"
#include "core/domain/usage.h"
#include "core/support/clock.h"

namespace tovami::ui::runtime {

// A message key of the catalogue; empty means none.
using Key = std::string;
using Time = support::WallTime;

// String-valued types; the values the shell puts into them are listed beside each.
using AccountPhase = std::string;          // "signed_out", "signing_in", "signed_in", "refreshing", "signing_out"
using AccountWaitlistPhase = std::string;  // "", "joining", "joined_pending", "already_entitled", "closed", "error"
using UsageSharing = std::string;          // "", "undecided", "shared", "not_shared"
using AccountCredential = std::string;     // "", "checking", "stored", "absent", "unreadable"
using CloudPhase = std::string;            // "disconnected", "signing_in", "verifying", "connected"
using ModelState = std::string;  // "unselected", "awaiting_download", "provisioning", "loading", "ready", "failed"
using ProvisionPhase = std::string;  // "", "downloading", "verifying", "extracting", "preparing"
using PolishState = std::string;     // "unsupported", "off", "provisioning", "loading", "ready", "failed"
using Consent = std::string;         // "granted", "denied", "restricted", "undetermined"
using GuidePane = std::string;  // "microphone", "accessibility", "input-monitoring", "screen-recording", "keyboard"
using InputMethodState = std::string;  // "unsupported", "absent", "pending", "installed", "selected"
using UpdateNotificationPermission = std::string;  // "", "unknown", "allowed", "denied", "unsupported", "failed"
using DiagnosticsPhase = std::string;              // "", "exporting", "saved", "failed"
// "unsupported", "idle", "checking", "current", "no-release", "available", "downloading", "staged",
// "ready", "applying", "check-failed", "prepare-failed", "restart-failed", "recovery-failed"
using UpdatePhase = std::string;

// A decoded picture as the windows draw it: straight (not premultiplied) RGBA, row by row.
struct Bitmap {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> RGBA;
};

// The toolkit's rectangle.
struct Rect {
  float X = 0, Y = 0, W = 0, H = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct ClipboardFile {
  std::string Name;
  std::string Path;
  bool Directory = false;
  bool Available = false;
};

struct ClipboardMeta {
  std::vector<ClipboardFile> Files;
  std::shared_ptr<const Bitmap> Thumbnail;  // null for no thumbnail
  // SHA-256 that changes whenever the thumbnail's source changes.
  std::array<std::uint8_t, 32> ThumbnailRevision{};
};

struct Clipboard {
  std::vector<domain::Clip> Items;
  std::map<std::string, ClipboardMeta> Meta;
  bool Busy = false;
  bool CopyOnly = false;
  bool Using = false;
  Key Error;
  bool ShortcutFailed = false;
  bool FileConfirmation = false;
  // The history found sealed with a key this computer lacks, kept at this path; a new one started.
  std::string Aside;
};

struct Diagnostics {
  DiagnosticsPhase Phase;
  // Why the last export failed (support::WriteCauseWord: "full", "read_only", "refused",
  // "other"); empty otherwise.
  std::string Failure;
};

struct Dictation {
  std::string SessionID;
  domain::SessionState State;
  std::string Draft;
  std::string Final;
  std::vector<float> Levels;  // the newest 48 at most
  domain::ErrorCode Failure;
  std::string FailureDetail;
  std::string Original;
  bool Rewriting = false;
  bool Translating = false;
  std::string PolishNote;
  bool Pasted = false;
  contracts::CommitOutcome Outcome;
  Time Changed{};
};

struct Bundle {
  std::string ID;
  std::string Streaming;
  std::string Finalizer;
  std::int64_t SizeBytes = 0;
  std::map<std::string, double> ErrorRates;  // "zh", "en", "mixed"
  double ReviewP95Ms = 0;
  double RTF = 0;
  bool Evaluated = false;
  bool Recommended = false;
  // A file of it has no digest this build can check (no pin either): nothing of it downloads.
  bool Unpinned = false;
};

// What a failed provisioning asks of the user: the disk figures, the file whose digest did not
// match, the hub's status, or the import's own words; the host the file came from.
struct ModelTrouble {
  std::int64_t NeedBytes = 0;
  std::int64_t FreeBytes = 0;
  std::string Folder;
  std::string File;
  int HTTPStatus = 0;
  std::string Text;
  std::int64_t KeptBytes = 0;  // of the download, on disk for the next try
  std::string Redirect;        // why a redirect was not followed
  std::string Cause;           // the diagnostics log's word for it
  std::string Source;          // the host (and ":port") the file came from; "" for a local file
  std::int64_t PinnedBytes = 0;  // the pinned size of a file that came larger
};

struct Model {
  ModelState State;
  Bundle Active;
  ProvisionPhase Phase;
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  domain::ErrorCode Failure;
  ModelTrouble Trouble = {};
  // The room before a download: what the active bundle still needs in the model folder, and
  // what is free there (-1: not known).
  std::int64_t NeedBytes = 0;
  std::int64_t FreeBytes = -1;
  std::string Folder;
  // What of the download an earlier try left on disk.
  std::int64_t FetchedBytes = 0;
  // The entries of the user's model pin file that were not used, each with why.
  std::vector<std::string> PinProblems;
  bool LatencyMeasured = false;
  bool Automatic = false;
  std::vector<Bundle> Bundles;
};

struct Polish {
  PolishState State;
  ProvisionPhase Phase;
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  domain::ErrorCode Failure;
  bool Installed = false;
  std::int64_t SizeBytes = 0;
  // A file of the local rewriter has no digest this build can check: nothing of it downloads.
  bool Unpinned = false;
};

struct Permissions {
  Consent Microphone;
  Consent Accessibility;
  Consent InputMonitoring;
  Consent ScreenRecording;
};

struct Device {
  std::string ID;
  std::string Name;
  bool Default = false;
};

// One approved vocabulary entry.
struct Replacement {
  std::string KeyboardPinyin;
  std::string DefaultKeyboardPinyin;
  bool Hotword = false;
  std::string ID;
  std::string From;
  std::string To;
  friend bool operator==(const Replacement&, const Replacement&) = default;
};

struct Learned {
  std::string ID;  // empty: no notice
  std::string From;
  std::string To;
  Time At{};
};

struct Hold {
  std::string Recording;
  application::HoldKey RecordedKey;
  std::uint64_t RecordedSeq = 0;
  bool RecordInvalid = false;
  bool RecordCancelled = false;
  Time Pressed{};
  application::HoldKey PressedKey;
  bool Active = false;
  domain::ErrorCode Failure;
  bool Holding = false;
};

struct Guide {
  GuidePane Pane;
  std::string App;  // drag data of the program's application file; empty here
  int Shown = 0;
};

struct TrayHint {
  bool Below = false;
  // Off when the tray icon's place is a guess: the hint then names the tray without an arrow.
  bool Known = true;
};

struct Update {
  UpdatePhase Phase;
  std::string Version;
  std::string Notes;
  std::int64_t Downloaded = 0;
  std::int64_t Total = 0;
  Time Checked{};
  bool RestartQueued = false;
  bool ReminderVisible = false;
  bool StateError = false;
};

struct UpdateNotifications {
  UpdateNotificationPermission Permission;
};

struct WhatsNewSlide {
  std::string ID;
  std::string Version;
  friend bool operator==(const WhatsNewSlide&, const WhatsNewSlide&) = default;
};

struct WhatsNew {
  std::vector<WhatsNewSlide> Slides;
  int Seq = 0;
};

struct SettingsFocus {
  std::string Section;
  int Seq = 0;
};

struct SceneTarget {
  bool Known = false;
  std::string AppName;
  domain::SceneHints Hints;
};

struct AccountWaitlist {
  AccountWaitlistPhase Phase;
  std::string EntryID;
  std::string Code;
  int HTTPStatus = 0;
};

struct AccountSignOut {
  bool Attempted = false;
  bool RefreshTokenDeleted = false;
  bool RevokeAttempted = false;
  bool Revoked = false;
  std::string RevokeDetail;
};

struct Account {
  std::string Issuer;
  std::string IssuerHost;  // lower case, no trailing dot; empty when the issuer is no address
  std::string Portal;
  bool Disabled = false;
  bool WaitlistDisabled = false;
  AccountPhase Phase = "signed_out";
  std::string Subject;
  std::string Name;
  std::string Email;
  std::string Picture;
  std::string PictureData;  // bytes of the downloaded picture
  std::string Locale;
  bool HostedSync = false;
  bool UsageReporting = false;
  runtime::UsageSharing UsageSharing;
  bool UsageLoading = false;
  bool UsageSaving = false;
  std::string ErrorCode;
  std::string ErrorDetail;
  AccountWaitlist Waitlist;
  AccountSignOut SignOut;
  AccountCredential Credential;
};

struct Cloud {
  CloudPhase Phase = "disconnected";
  std::string Provider;
  std::string Email;
  std::vector<std::string> Models;
  bool Listing = false;
  std::vector<std::string> Saved;
  std::string Failure;  // "REJECTED", "SECURE_STORE", "CANCELLED", "NETWORK", "ADDRESS", "MODELS"
  std::string FailureProvider;
  // A listing succeeded: Models is its answer even when empty, and is not asked for again.
  bool ModelsListed = false;
};

struct State {
  runtime::Clipboard Clipboard;
  application::SelectionOffer Selection;
  bool SelectionReader = false;
  runtime::Diagnostics Diagnostics;
  std::string Version;
  runtime::Dictation Dictation;
  runtime::Model Model;
  runtime::Polish Polish;
  runtime::Polish KeyboardModel;
  runtime::Permissions Permissions;
  application::Preferences Preferences;
  // The preferences file a change could not be saved to (the change was not kept); the window
  // the change came from says so. Empty once a change is saved.
  std::string PreferencesUnsaved;
  // Why it could not be saved (support::WriteCauseWord); empty with PreferencesUnsaved.
  std::string PreferencesUnsavedCause;
  std::vector<Device> Devices;
  std::vector<Replacement> Vocabulary;
  Key VocabularyKeyboardNotice;
  // The vocabulary found sealed with a key this computer lacks, kept at this path.
  std::string VocabularyAside;
  runtime::Learned Learned;
  domain::UsageLog Usage;
  runtime::Hold Hold;
  InputMethodState InputMethod = "unsupported";
  bool InputMethodInstalling = false;
  bool InputMethodRemoving = false;
  bool InputMethodActivating = false;
  bool InputMethodUpdate = false;
  bool InputMethodUpdateFailed = false;
  Key InputMethodError;
  runtime::Guide Guide;
  runtime::TrayHint TrayHint;
  runtime::Update Update;
  runtime::UpdateNotifications UpdateNotifications;
  runtime::WhatsNew WhatsNew;
  SettingsFocus Focus;
  std::vector<float> MonitorLevels;
  std::string Platform;  // the build's platform tag, "linux-amd64" here
  runtime::SceneTarget SceneTarget;
  runtime::Account Account;
  runtime::Cloud Cloud;
};

}  // namespace tovami::ui::runtime
