// The text-service payload's two manifests: the payload manifest (registration program, text
// service library and loader, and the digest of the keyboard runtime manifest) and the keyboard
// runtime manifest (every member file with its size and digest).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/support/error.h"

namespace tovami::tsf {

// This build's payload names (".so" where the product ships ".dll").
inline constexpr const char* kRegistrationProgram = "tovami-ime";
inline constexpr const char* kServiceLibrary = "TovamiTSF.so";
inline constexpr const char* kLoaderLibrary = "TovamiTSFLoader.so";
inline constexpr const char* kKeyboardLibrary = "lib/TovamiKeyboard.so";
inline constexpr const char* kRimeLibrary = "lib/TovamiRime.so";
inline constexpr const char* kManifestName = "runtime.json";

struct Member {
  std::int64_t SizeBytes = 0;
  std::string SHA256;
};
using Members = std::map<std::string, Member>;

// Lower-case hex SHA-256 of bytes.
std::string Sha256Hex(std::string_view bytes);

// Checks the payload in `ime_folder` (and the keyboard folder beside it); the text service
// library's build identity.
support::Result<std::string> ValidatePayload(const std::string& ime_folder);
support::Err ValidateKeyboardRuntime(const std::string& keyboard_folder, const std::string& expected_digest);
support::Err VerifyKeyboardFiles(const std::string& keyboard_folder, const Members& members);

}  // namespace tovami::tsf
