// The update-state store: updates.json, one compact JSON object read strictly and with a cap,
// written to a random temporary file, flushed and renamed over the target.
#pragma once

#include <string>
#include <vector>

#include "core/support/error.h"
#include "desktop/infrastructure/storeformat/storeformat.h"

namespace tovami::updatestate {

inline constexpr const char* kFileName = "updates.json";
inline constexpr std::int64_t kMaxBytes = 1048576;
inline constexpr std::size_t kMaxReminders = 32;
inline constexpr std::size_t kMaxReminderKeyBytes = 256;

struct Reminder {
  std::string Key;                // "key"
  storeformat::Time Submitted;    // "submitted", always written
  storeformat::Time Later;        // "later", always written
  bool Dismissed = false;         // "dismissed", left out when false
  friend bool operator==(const Reminder&, const Reminder&) = default;
};

struct State {
  int Schema = 0;                   // "schema"
  std::string Stage;                // "stage": path of the staged release
  std::string Version;              // "version"
  std::string Notes;                // "notes"
  bool Beta = false;                // "beta"
  bool Automatic = false;           // "automatic"
  std::vector<Reminder> Reminders;  // "reminders"
  friend bool operator==(const State&, const State&) = default;
};

const support::Err& ErrInvalidFile();        // "invalid update state file"
const support::Err& ErrTrailing();           // "trailing update state content"
const support::Err& ErrUnsupported();        // "unsupported update state"
const support::Err& ErrIncomplete();         // "incomplete staged update"
const support::Err& ErrReminderIdentity();   // "invalid reminder identity"
const support::Err& ErrPathMissing();        // "update state path missing"
const support::Err& ErrTooLarge();           // "update state too large"

support::Result<std::string> Encode(State state);
support::Result<State> Decode(std::string_view text);

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}
  // A missing file gives {Schema 1}.
  support::Result<State> Load() const;
  support::Err Save(const State& state) const;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tovami::updatestate
