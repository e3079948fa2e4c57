// What the model store's files share: its failures by code, the progress report, the size of a
// copy buffer and the ASCII lower-case fold of URL parts and marker keys.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "core/domain/errors.h"
#include "desktop/infrastructure/provision/store.h"

namespace tovami::provision {

inline constexpr std::size_t kBuffer = 256 << 10;

inline support::Err Provisioning(std::string detail) { return domain::Fail(domain::ErrorCode::kProvisioningFailed, std::move(detail)); }
inline support::Err Unverified(std::string detail) { return domain::Fail(domain::ErrorCode::kArtifactUnverified, std::move(detail)); }
inline support::Err Cancelled(std::string detail) { return domain::Fail(domain::ErrorCode::kCancelled, std::move(detail)); }

inline void Report(const Progress& p, const std::string& name, const Phase& phase, std::int64_t done, std::int64_t total) {
  if (p) p(name, phase, done, total);
}

inline std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace tovami::provision
