#include "desktop/infrastructure/settings/store.h"

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "platform/stored_files.h"

namespace tovami::settings {

namespace {

constexpr const char* kPlatform = "windows";

std::string StampNow() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto day = std::chrono::floor<std::chrono::days>(now);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{now - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// Moves the damaged file to a free name beside it; nothing is overwritten.
support::Result<std::string> SetAside(const std::string& path) {
  const std::string base = path + ".invalid-" + StampNow();
  for (int i = 0; i < 100; ++i) {
    std::string target = i == 0 ? base : base + "-" + std::to_string(i);
    support::Err err = platform::MoveNoReplace(path, target);
    if (!err) return target;
    const auto* failed = support::FindIn<platform::FileError>(err);
    if (failed == nullptr || failed->code() != EEXIST) return support::Fail(err);
  }
  return support::Fail(support::NewError("no free name to set aside " + path));
}

}  // namespace

const std::vector<std::string>& LegacyModelOverrides() {
  static const std::vector<std::string> ids = {
      "zipformer-2023",       "qwen3-asr-1.7b-mlx-8bit", "paraformer-zh-2023",  "paraformer-zh-streaming-2023",
      "paraformer-en-2023",   "whisper-tiny-2023",       "whisper-base-2023",   "whisper-small-2023",
      "whisper-medium-2023",
  };
  return ids;
}

support::Result<Loaded> Store::Load() const {
  Loaded out;
  auto text = platform::ReadCapped(path_, kMaxBytes);
  if (!text) {
    if (!platform::IsNotFound(text.error())) return support::Fail(text.error());
    out.Preferences = application::DefaultPreferences(kPlatform);
    return out;
  }
  // A mistyped value is repaired, not a reason to give up the file.
  std::vector<std::string> mistyped;
  support::Result<application::Preferences> decoded =
      static_cast<std::int64_t>(text->size()) > kMaxBytes
          ? support::Fail(support::NewError("preferences file is larger than " + std::to_string(kMaxBytes) + " bytes"))
          : application::DecodePreferences(*text, kPlatform, &mistyped);
  if (!decoded) {
    // A damaged file must not keep the program from starting, and must not be lost.
    auto moved = SetAside(path_);
    if (!moved) return support::Fail(support::Wrap("preferences do not decode and could not be set aside", moved.error()));
    out.SetAside = *moved;
    out.DecodeFailure = decoded.error();
    decoded = application::DefaultPreferences(kPlatform);
  }
  auto [repaired, normalized] = decoded->Normalize(kPlatform);
  std::vector<std::string> repairs = std::move(mistyped);
  repairs.insert(repairs.end(), normalized.begin(), normalized.end());
  for (const std::string& id : LegacyModelOverrides()) {
    if (repaired.ModelOverride == id) {
      repaired.ModelOverride.clear();
      repairs.push_back("modelOverride");
      break;
    }
  }
  out.Preferences = std::move(repaired);
  out.Repairs = std::move(repairs);
  return out;
}

support::Err Store::Save(const application::Preferences& prefs) const {
  if (support::Err err = platform::MakePrivateDirs(platform::DirName(path_))) return err;
  std::string text;
  try {
    text = application::EncodePreferences(prefs);
  } catch (const std::exception& e) {
    return support::NewError(std::string("encode preferences: ") + e.what());
  }
  platform::WriteOptions options;
  options.sync = false;
  return platform::WriteReplacing(path_, text, options);
}

}  // namespace tovami::settings
