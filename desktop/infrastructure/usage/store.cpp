/*
 * Keeps the usage log as one versioned JSON document at path_. Load is strict and turns any
 * problem except a missing file into an error, while LoadRepairing collects the days that decode,
 * records the problem and moves the file aside. Both apply the same size limit and accept only
 * version 1, which is what Save writes.
 */
#include "desktop/infrastructure/usage/store.h"

#include "core/support/json.h"
#include "platform/stored_files.h"

namespace tovami::usage {

support::Result<domain::UsageLog> Store::Load() const {
  auto text = platform::ReadCapped(path_, kMaxBytes);
  if (!text) {
    if (platform::IsNotFound(text.error())) return domain::UsageLog{};
    return support::Fail(text.error());
  }
  if (static_cast<std::int64_t>(text->size()) > kMaxBytes) {
    return support::Fail(support::NewError("usage file is larger than " + std::to_string(kMaxBytes) + " bytes"));
  }
  auto json = support::ParseJson(*text);
  if (!json) return support::Fail(json.error());
  // Starting at 0 makes a document without a version field fail the check below.
  std::int64_t version = 0;
  support::Json days;
  support::ObjectReader r(*json, support::Decoding::kLenient, "usage");
  r.Field("version", version);
  r.Field("days", days);
  if (support::Err err = r.Finish()) return support::Fail(err);
  if (version != 1) return support::Fail(support::NewError("usage file has an unknown version"));
  return domain::UsageLogFromJson(days);
}

// Problems are stored in Damage instead of being returned, so that every damaged path reaches the
// set-aside step at the end.
Loaded Store::LoadRepairing() const {
  Loaded out;
  auto text = platform::ReadCapped(path_, kMaxBytes);
  if (!text) {
    if (platform::IsNotFound(text.error())) return out;
    out.Damage = text.error();
  } else if (static_cast<std::int64_t>(text->size()) > kMaxBytes) {
    out.Damage = support::NewError("usage file is larger than " + std::to_string(kMaxBytes) + " bytes");
  } else {
    std::vector<std::string> dropped;
    auto json = support::ParseJsonDroppingInvalidText(*text, dropped);
    std::int64_t version = 0;
    support::Json days;
    if (json) {
      support::ObjectReader r(*json, support::Decoding::kLenient, "usage");
      r.Field("version", version);
      r.Field("days", days);
      if (support::Err err = r.Finish()) out.Damage = err;
      else if (version != 1) out.Damage = support::NewError("usage file has an unknown version");
      else if (!days.is_null() && !days.is_array()) out.Damage = support::NewError("json usage log is not an array");
    } else {
      out.Damage = json.error();
    }
    // The count starts with what the parser had to drop for invalid text; days that parse but do
    // not decode are added in the loop.
    out.Dropped = static_cast<int>(dropped.size());
    if (!out.Damage && days.is_array()) {
      for (const support::Json& item : days) {
        auto day = domain::UsageDayFromJson(item);
        if (day) out.Log.Records.push_back(std::move(*day));
        else ++out.Dropped;
      }
    }
    // Set only after the loop, so one bad day does not stop the others from being kept. With three
    // days of which one has "words":"many", two are kept, Dropped is 1 and Damage is set.
    if (!out.Damage && out.Dropped > 0) {
      out.Damage = support::NewError(std::to_string(out.Dropped) + " usage days do not decode");
    }
  }
  // Moving the file frees path_ for the next Save. If the move fails, SetAside stays empty and
  // SetAsideFailure tells the caller that the old content is still at path_.
  if (out.Damage) {
    auto moved = platform::SetAside(path_);
    if (moved) out.SetAside = *moved;
    else out.SetAsideFailure = moved.error();
  }
  return out;
}

support::Err Store::Save(const domain::UsageLog& log) const {
  // ordered_json keeps insertion order, so the assignments below fix the key order in the file.
  nlohmann::ordered_json days = nlohmann::ordered_json::array();
  for (const domain::UsageDay& d : log.Records) {
    nlohmann::ordered_json o;
    o["date"] = d.Date;
    o["sessions"] = d.Sessions;
    o["speechMs"] = d.SpeechMs;
    o["words"] = d.Words;
    if (!d.Scenes.empty()) {
      nlohmann::ordered_json scenes = nlohmann::ordered_json::object();
      for (const auto& [scene, words] : d.Scenes) scenes[scene.Text()] = words;
      o["scenes"] = std::move(scenes);
    }
    days.push_back(std::move(o));
  }
  nlohmann::ordered_json doc;
  doc["version"] = 1;
  doc["days"] = std::move(days);
  std::string text;
  // dump throws on a string that is not valid UTF-8; catching it here returns an error before the
  // file on disk is touched.
  try {
    text = doc.dump();
  } catch (const std::exception& e) {
    return support::NewError(std::string("encode usage: ") + e.what());
  }
  // Flushed with its folder, as the other stores are: a crash must not leave an empty file.
  return platform::WriteReplacing(path_, text);
}

}  // namespace tovami::usage
