// SHA-256 over OpenSSL, fed in pieces, and of a whole file read as a stream.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/support/error.h"

namespace tovami::support {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view bytes);
  void Update(const void* data, std::size_t size);
  // The digest as 64 lower-case hex digits; the object is spent afterwards.
  std::string HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The digest of a file's whole content; its open or read failure otherwise.
Result<std::string> HashFile(const std::string& path);

}  // namespace tovami::support
