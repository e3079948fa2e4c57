/*
 * Turns the update state into JSON text and back, and moves that text to and from one file. Encode
 * and Decode work on text alone; Store adds the checks on the file's kind and size and the
 * replacing write. The fixed errors are single shared objects, so callers can recognise one by
 * comparing it instead of reading its message.
 */
#include "desktop/infrastructure/updatestate/store.h"

#include "core/support/json.h"
#include "platform/stored_files.h"

namespace tovami::updatestate {

// The static inside the function is built once, on first use, so every call returns the same
// object and other static initialisers may use it too.
#define TOVAMI_FIXED_ERROR(name, text)                       \
  const support::Err& name() {                               \
    static const support::Err err = support::NewError(text); \
    return err;                                              \
  }
TOVAMI_FIXED_ERROR(ErrInvalidFile, "invalid update state file")
TOVAMI_FIXED_ERROR(ErrTrailing, "trailing update state content")
TOVAMI_FIXED_ERROR(ErrUnsupported, "unsupported update state")
TOVAMI_FIXED_ERROR(ErrIncomplete, "incomplete staged update")
TOVAMI_FIXED_ERROR(ErrReminderIdentity, "invalid reminder identity")
TOVAMI_FIXED_ERROR(ErrPathMissing, "update state path missing")
TOVAMI_FIXED_ERROR(ErrTooLarge, "update state too large")
#undef TOVAMI_FIXED_ERROR

namespace {

// An empty text leaves `out` as it was, the zero time for a new reminder. The first bad time is
// kept in `err` and later ones do not replace it, since the reminder callback has no result of its
// own to report through.
void TimeField(support::ObjectReader& r, std::string_view key, storeformat::Time& out, support::Err& err) {
  std::string text;
  r.Field(key, text);
  if (text.empty()) return;
  auto t = storeformat::ParseTime(text);
  if (!t) {
    if (!err) err = t.error();
    return;
  }
  out = *t;
}

}  // namespace

// Takes a copy, so setting the schema to 1 does not show in the caller's state. Empty or false
// fields are left out, and the ordered object keeps the keys in the order they are set here.
support::Result<std::string> Encode(State state) {
  state.Schema = 1;
  nlohmann::ordered_json o;
  o["schema"] = state.Schema;
  if (!state.Stage.empty()) o["stage"] = state.Stage;
  if (!state.Version.empty()) o["version"] = state.Version;
  if (!state.Notes.empty()) o["notes"] = state.Notes;
  if (state.Beta) o["beta"] = true;
  if (state.Automatic) o["automatic"] = true;
  if (!state.Reminders.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Reminder& r : state.Reminders) {
      nlohmann::ordered_json item;
      item["key"] = r.Key;
      item["submitted"] = storeformat::FormatTime(r.Submitted);
      item["later"] = storeformat::FormatTime(r.Later);
      if (r.Dismissed) item["dismissed"] = true;
      list.push_back(std::move(item));
    }
    o["reminders"] = std::move(list);
  }
  auto text = storeformat::EncodeSafe(o);
  if (!text) return text;
  // The same cap as in Load: a text of 1048577 bytes is refused here rather than written and then
  // found unreadable.
  if (static_cast<std::int64_t>(text->size()) > kMaxBytes) return support::Fail(ErrTooLarge());
  return text;
}

support::Result<State> Decode(std::string_view text) {
  // Separates a second value after the first, as in {"schema":1}{"schema":1}, from text that is
  // not JSON at all, which gets the parser's own error.
  switch (storeformat::CheckTrailing(text)) {
    case storeformat::Trailing::kData:
      return support::Fail(ErrTrailing());
    case storeformat::Trailing::kInvalid:
      return support::Fail(support::ParseJson(text).error());
    case storeformat::Trailing::kNone:
      break;
  }
  auto json = support::ParseJson(text);
  State s;
  support::Err time_err;
  support::ObjectReader r(*json, support::Decoding::kStrict, "update state");
  r.Field("schema", s.Schema);
  r.Field("stage", s.Stage);
  r.Field("version", s.Version);
  r.Field("notes", s.Notes);
  r.Field("beta", s.Beta);
  r.Field("automatic", s.Automatic);
  r.Objects("reminders", [&](support::ObjectReader& item) {
    Reminder rem;
    item.Field("key", rem.Key);
    TimeField(item, "submitted", rem.Submitted, time_err);
    TimeField(item, "later", rem.Later, time_err);
    item.Field("dismissed", rem.Dismissed);
    s.Reminders.push_back(std::move(rem));
  });
  // Faults in the object's shape are reported before a bad time, and both before the limits below.
  if (support::Err err = r.Finish()) return support::Fail(err);
  if (time_err) return support::Fail(time_err);
  // A file without "schema" leaves the field at 0 and is refused here as well.
  if (s.Schema != 1 || s.Reminders.size() > kMaxReminders) return support::Fail(ErrUnsupported());
  // Stage and version go together: both set or both empty.
  if (s.Stage.empty() != s.Version.empty()) return support::Fail(ErrIncomplete());
  for (const Reminder& rem : s.Reminders) {
    if (rem.Key.size() > kMaxReminderKeyBytes) return support::Fail(ErrReminderIdentity());
  }
  return s;
}

support::Result<State> Store::Load() const {
  auto info = platform::Inspect(path_);
  if (!info) return support::Fail(info.error());
  if (info->kind == platform::FileKind::kMissing) {
    State s;
    s.Schema = 1;
    return s;
  }
  // Tested before reading, so a folder or an oversized file is turned away without loading it.
  if (info->kind != platform::FileKind::kRegular || info->size > kMaxBytes) return support::Fail(ErrInvalidFile());
  auto text = platform::ReadCapped(path_, kMaxBytes);
  if (!text) return support::Fail(text.error());
  // Checked again on the text itself, because the file may have grown since it was inspected.
  if (static_cast<std::int64_t>(text->size()) > kMaxBytes) return support::Fail(ErrInvalidFile());
  return Decode(*text);
}

support::Err Store::Save(const State& state) const {
  if (path_.empty()) return ErrPathMissing();
  auto text = Encode(state);
  if (!text) return text.error();
  platform::WriteOptions options;
  options.temp_prefix = ".updates-";
  if (support::Err err = platform::WriteReplacing(path_, *text, options)) {
    // Only a file error whose message starts with "rename" gets the extra prefix; other failures
    // go back unchanged.
    if (dynamic_cast<const platform::FileError*>(err.get()) != nullptr &&
        err->Message().rfind("rename", 0) == 0) {
      return support::Wrap("save update state", err);
    }
    return err;
  }
  return nullptr;
}

}  // namespace tovami::updatestate
