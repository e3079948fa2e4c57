// The clipboard history's store: the sealed file clipboard.bin holding one compact JSON
// snapshot {"version":2,"items":[...]}, read strictly and checked clip by clip, so that a bad
// file is refused whole and left as it is. Also the checks of a clip's resources and of a
// preview image, from headers only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/clipboard.h"
#include "core/ports/ports.h"
#include "core/support/error.h"
#include "desktop/infrastructure/encryptedfile/encryptedfile.h"
#include "platform/key_protection.h"

namespace tovami::clipboardhistory {

inline constexpr const char* kFileName = "clipboard.bin";
inline constexpr const char* kKeyName = "clipboard-key";
inline constexpr std::int64_t kMaxPixels = 40'000'000;

// The snapshot's text, and its strict reading with every clip check.
std::string EncodeSnapshot(const std::vector<domain::Clip>& clips);
support::Result<std::vector<domain::Clip>> DecodeSnapshot(std::string_view plaintext);

class Store final : public ports::ClipboardRepository {
 public:
  static support::Result<std::unique_ptr<Store>> Open(std::string path, std::string_view key);

  // A missing file is an empty history.
  support::Result<std::vector<domain::Clip>> Load() override;
  support::Err Save(const std::vector<domain::Clip>& clips) override;

  const std::string& Path() const { return file_.Path(); }

 private:
  explicit Store(encryptedfile::File file) : file_(std::move(file)) {}
  encryptedfile::File file_;
};

// Opens "<data_dir>/clipboard.bin" with its key from `key_file`; the key is made only when no
// history file exists, so an unreadable key never costs the history.
support::Result<std::unique_ptr<Store>> OpenWithKeyFile(const std::string& data_dir, const std::string& key_file,
                                                        platform::KeyProtection& protection);
// OpenWithKeyFile with the key "clipboard-key" of the application folder and the current
// user's protection.
support::Result<std::unique_ptr<Store>> OpenForUser(const std::string& data_dir, const std::string& app_folder);

// OpenWithKeyFile, except that a history its key no longer opens (the key file gone, unreadable
// or protected for another user, or the file sealed under another key) is set aside with its
// key and a new key starts an empty history; `afresh` then says where the old files went.
support::Result<std::unique_ptr<Store>> OpenOrStartAfresh(const std::string& data_dir, const std::string& key_file,
                                                          platform::KeyProtection& protection,
                                                          std::string* afresh);
// OpenOrStartAfresh with the key "clipboard-key" of the application folder and the current
// user's protection.
support::Result<std::unique_ptr<Store>> OpenForUserOrStartAfresh(const std::string& data_dir,
                                                                 const std::string& app_folder, std::string* afresh);

// Files: every path absolute; images: a PNG header of at most 40,000,000 pixels.
support::Err ValidateResource(const domain::ClipPayload& payload);
// A PNG, JPEG, GIF, BMP or WebP header of at most 40,000,000 pixels.
support::Err ValidatePreviewImage(std::string_view bytes);

}  // namespace tovami::clipboardhistory
