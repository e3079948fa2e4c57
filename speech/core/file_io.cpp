/*
 * Converts paths between UTF-8 text and filesystem paths, seeks with 64-bit offsets, and replaces
 * a file by way of a temporary one. The replacing writer goes through four steps in order: write
 * beside the target, sync, close, rename. A failure at any of them removes the temporary file and
 * ends in the same io Error.
 */
#include "speech/core/file_io.h"

#include <cstdio>
#include <limits>
#include <random>
#include <system_error>

#include "gguf.h"
#include "speech/core/error.h"

#include "platform/speech/speech_files.h"
#include "platform/speech/speech_store_os.h"

namespace speech {

std::filesystem::path fs_path(const std::string& utf8) {
  // The char8_t string makes the path read the bytes as UTF-8 instead of the platform's narrow
  // encoding.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

bool seek_to(FILE* file, uint64_t offset) {
#ifdef _WIN32
  return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
  // Where off_t has 32 bits, a larger offset would change value in the cast and seek elsewhere.
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

bool sync_file(FILE* file) { return tovami::platform::sync_stream(file); }

std::filesystem::path temporary_beside(const std::filesystem::path& target) {
  std::random_device source;
  // A dot, 16 hex digits, ".part" and the terminator take 23 of the 24 bytes.
  char tag[24];
  std::snprintf(tag, sizeof tag, ".%08x%08x.part", source(), source());
  std::filesystem::path temporary = target;
  temporary += tag;
  return temporary;
}

void write_gguf_renamed(const gguf_context* gguf, const std::string& path, const std::string& parameter) {
  const auto fail = [&] {
    return Error(ErrorCode::io, "cannot write " + path + "; check that its folder exists and is writable", parameter);
  };
  const std::filesystem::path target = fs_path(path);
  const std::filesystem::path temporary = temporary_beside(target);
  const tovami::platform::RemovedOnSignal removal(temporary.string());
  // Taking an error code keeps remove from throwing, so the caller still gets the io Error.
  std::error_code ignored;
  if (!gguf_write_to_file(gguf, utf8_of(temporary).c_str(), false)) {
    std::filesystem::remove(temporary, ignored);
    throw fail();
  }
  // On the disk before the rename, so that the name never points at unwritten bytes.
  bool synced = false;
  // "rb+" opens the finished file for writing without truncating it.
  if (FILE* written = std::fopen(utf8_of(temporary).c_str(), "rb+")) {
    synced = sync_file(written);
    // fclose stands first so that the file is closed even when the sync failed.
    synced = std::fclose(written) == 0 && synced;
  }
  std::error_code error;
  if (synced) std::filesystem::rename(temporary, target, error);
  if (!synced || error) {
    std::filesystem::remove(temporary, ignored);
    throw fail();
  }
}

}  // namespace speech
