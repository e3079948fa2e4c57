#include "desktop/infrastructure/settings/store.h"

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "core/support/text.h"
#include "platform/stored_files.h"

namespace tovami::settings {

namespace {

constexpr const char* kPlatform = "windows";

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
  // A link or a folder in the file's place is never followed or read; it is set aside like a
  // damaged file.
  auto info = platform::Inspect(path_);
  support::Result<std::string> text = support::Fail(support::NewError(""));
  if (!info) {
    text = support::Fail(info.error());
  } else if (info->kind == platform::FileKind::kMissing) {
    out.Preferences = application::DefaultPreferences(kPlatform);
    return out;
  } else if (info->kind != platform::FileKind::kRegular) {
    text = support::Fail(support::NewError("preferences file is not a regular file"));
  } else {
    text = platform::ReadCapped(path_, kMaxBytes);
    if (!text && platform::IsNotFound(text.error())) {
      out.Preferences = application::DefaultPreferences(kPlatform);
      return out;
    }
  }
  // A mistyped value is repaired, not a reason to give up the file.
  std::vector<std::string> mistyped;
  bool rewrite = false;
  support::Result<application::Preferences> decoded =
      !text ? support::Fail(text.error())
      : static_cast<std::int64_t>(text->size()) > kMaxBytes
          ? support::Fail(support::NewError("preferences file is larger than " + std::to_string(kMaxBytes) + " bytes"))
          : application::DecodePreferences(*text, kPlatform, &mistyped);
  if (!decoded) {
    // A damaged file must not keep the program from starting, and must not be lost: it is
    // moved aside, or, when even that fails, left where it is while the defaults run.
    out.DecodeFailure = decoded.error();
    auto moved = platform::SetAside(path_);
    if (moved) out.SetAside = *moved;
    else out.SetAsideFailure = moved.error();
    decoded = application::DefaultPreferences(kPlatform);
  } else if (!support::IsValidUtf8(*text)) {
    // The values whose text was not UTF-8 took their defaults; the old file is kept beside,
    // and the repaired one written at once so the next start finds it whole.
    auto copied = platform::CopyAside(path_, *text);
    if (copied) out.SetAside = *copied;
    else out.SetAsideFailure = copied.error();
    rewrite = copied.has_value();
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
  if (rewrite) (void)Save(repaired);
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
  // Flushed with its folder: a crash after the rename must not leave an empty file.
  return platform::WriteReplacing(path_, text);
}

}  // namespace tovami::settings
