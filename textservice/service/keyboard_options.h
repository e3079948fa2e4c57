// Full width and English punctuation, shared by every application through options.json in
// the profile folder: checked for owner and rights before use, replaced atomically, toggled
// under a lock file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/tsf/file_security.h"

namespace tovami::textservice {

struct KeyboardOptions {
  bool fullWidth = false;
  bool englishPunctuation = false;
  bool operator==(const KeyboardOptions&) const = default;
};

enum KeyboardOption : int { kFullWidth = 0, kEnglishPunctuation = 1 };

namespace keyboard_options_detail {

inline constexpr std::uint32_t kWriteRights = 0x500D0156;

// The rule every access entry must pass: whether an access list keeps the file the user's own.
bool acceptableDacl(const std::vector<platform::tsf::Ace>& dacl, const std::string& user);

class Security {
 public:
  Security();
  bool ready() const { return ready_; }
  bool valid(const platform::tsf::File& file, bool directory) const;
  const std::string& user() const { return user_; }

 private:
  std::string user_;
  bool ready_ = false;
};

const Security& security();
platform::tsf::File parent(const std::string& path);
bool read(const std::string& path, KeyboardOptions& options);
bool save(const std::string& path, const KeyboardOptions& options);
std::string content(const KeyboardOptions& options);

}  // namespace keyboard_options_detail

bool toggleKeyboardOption(const std::string& path, int option, KeyboardOptions& out);
bool prepareKeyboardDirectory(const std::string& folder);

}  // namespace tovami::textservice
