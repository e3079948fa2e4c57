// The model folder: where it is, where each catalogue file lives in it, its partial
// downloads and lock files, the state of a file, the files no catalogue entry names, and the
// removal of a file with the folders it leaves empty.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "speech/store/catalog.h"
#include "speech/worker/failure.h"

namespace tovami::platform {
class LockFile;
}

namespace speech::store {

struct FileState {
  bool fetched = false;
  uint64_t partial_bytes = 0;
};

struct OldFile {
  std::string path;
  uint64_t size = 0;
};

// A Failure with the code "io".
worker::Failure io_failure(const std::string& message);

std::string environment_value(const char* name);
// SPEECH_MODEL_DIR, else $XDG_CACHE_HOME/Vosquet/models, else ~/.cache/Vosquet/models.
std::string model_folder();
// $XDG_CACHE_HOME/Vosquet, else ~/.cache/Vosquet.
std::string cache_folder();
std::string catalog_file_path(const CatalogPin& pin);
std::string part_path(const std::string& path);
FileState file_state(const CatalogPin& pin);
uint64_t size_or_zero(const std::string& path);
std::vector<std::string> list_folder(const std::string& folder, bool want_files);
std::vector<OldFile> old_files();
uint64_t remove_model_file(const std::string& path);
void remove_empty_folders(const std::string& folder);

// The lock of one model file across processes, held while it lives.
class FileLock {
 public:
  // A wait for another process ends with a failure once a stop is asked for (interrupted()).
  FileLock(const std::string& path, const std::function<void()>& on_wait);
  ~FileLock();
  FileLock(FileLock&&) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock& operator=(FileLock&&) = delete;

 private:
  std::unique_ptr<tovami::platform::LockFile> lock_;
};

}  // namespace speech::store
