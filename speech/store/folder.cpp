#include "speech/store/folder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include "platform/speech/speech_store_os.h"
#include "speech/store/fetch.h"
#include "speech/store/source.h"

namespace speech::store {
namespace fs = std::filesystem;

worker::Failure io_failure(const std::string& message) { return worker::Failure("io", "", message); }

std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

namespace {

std::string vosquet_cache() {
  const std::string xdg = environment_value("XDG_CACHE_HOME");
  if (!xdg.empty() && xdg.front() == '/') return (fs::path(xdg) / "Vosquet").string();
  const std::string home = environment_value("HOME");
  if (home.empty() || home.front() != '/') {
    throw io_failure("neither XDG_CACHE_HOME nor HOME is set, so Vosquet has no cache folder; set SPEECH_MODEL_DIR to a folder for the models");
  }
  return (fs::path(home) / ".cache" / "Vosquet").string();
}

bool lexically_under(const fs::path& folder, const fs::path& root) {
  return folder.lexically_normal() == root.lexically_normal();
}

}  // namespace

std::string model_folder() {
  const std::string value = environment_value("SPEECH_MODEL_DIR");
  if (!value.empty()) {
    if (value.front() != '/') {
      throw io_failure("SPEECH_MODEL_DIR is " + value + ", not an absolute path; give the folder's whole path");
    }
    return value;
  }
  return (fs::path(vosquet_cache()) / "models").string();
}

std::string cache_folder() { return vosquet_cache(); }

std::string catalog_file_path(const CatalogPin& pin) {
  std::string repository = pin.model->repository;
  const size_t slash = repository.find('/');
  if (slash != std::string::npos) repository.replace(slash, 1, "--");
  // A file made here from its model's source lives under the digest its import recorded.
  std::string digest = pin.file->sha256;
  if (imported_from_source(pin)) {
    digest = recorded_digest(pin);
    if (digest.empty()) digest = pin.file->sha256;
  }
  return (fs::path(model_folder()) / repository / digest / pin.file->file).string();
}

std::string part_path(const std::string& path) { return path + ".part"; }

FileState file_state(const CatalogPin& pin) {
  const std::string path = catalog_file_path(pin);
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return {true, 0};
  return {false, size_or_zero(part_path(path))};
}

uint64_t size_or_zero(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

std::vector<std::string> list_folder(const std::string& folder, bool want_files) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return {};
  std::vector<std::string> out;
  fs::directory_iterator it(folder, ec);
  const auto fail = [&folder](const std::error_code& e) {
    return io_failure("cannot list " + folder + ": " + e.message());
  };
  if (ec) throw fail(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    const bool take = want_files ? it->is_regular_file(kind) : it->is_directory(kind);
    if (take) out.push_back(it->path().string());
  }
  if (ec) throw fail(ec);
  return out;
}

std::vector<OldFile> old_files() {
  std::set<std::string> known;
  for (const CatalogModel& m : model_catalog()) {
    for (const CatalogFile& f : m.files) {
      const std::string path = catalog_file_path({&m, &f});
      known.insert(path);
      known.insert(part_path(path));
    }
  }
  std::vector<OldFile> out;
  for (const std::string& repository : list_folder(model_folder(), false)) {
    if (fs::path(repository).filename().string().find("--") == std::string::npos) continue;
    for (const std::string& digest : list_folder(repository, false)) {
      const std::string name = fs::path(digest).filename().string();
      if (name.size() != 64 || name.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
      for (const std::string& file : list_folder(digest, true)) {
        if (fs::path(file).extension() == ".lock" || known.count(file) != 0) continue;
        out.push_back({file, size_or_zero(file)});
      }
    }
  }
  return out;
}

uint64_t remove_model_file(const std::string& given) {
  std::string path = given;
  if (fs::path(path).extension() == ".part") path.resize(path.size() - 5);
  uint64_t removed = 0;
  std::error_code missing;
  // Nothing of the file is there when its folder is not (a pin named twice, or removed meanwhile).
  if (!fs::is_directory(fs::path(path).parent_path(), missing)) return 0;
  {
    FileLock lock(path, [&path] {
      std::fprintf(stderr, "waiting for another process that fetches or removes %s\n", path.c_str());
      std::fflush(stderr);
    });
    for (const std::string& victim : {path, part_path(path)}) {
      const uint64_t size = size_or_zero(victim);
      std::error_code ec;
      if (fs::remove(victim, ec)) {
        removed += size;
      } else if (ec && ec != std::errc::no_such_file_or_directory) {
        throw io_failure("cannot remove " + victim + ": " + ec.message() + "; stop the program that uses it and run this again");
      }
    }
  }
  remove_empty_folders(fs::path(path).parent_path().string());
  return removed;
}

void remove_empty_folders(const std::string& start) {
  const fs::path root = model_folder();
  fs::path folder = start;
  for (int step = 0; step < 2; ++step) {
    if (lexically_under(folder, root)) return;
    std::error_code ec;
    if (!fs::is_directory(folder, ec) || ec) return;
    if (!fs::is_empty(folder, ec) || ec) return;
    fs::remove(folder, ec);
    folder = folder.parent_path();
  }
}

FileLock::FileLock(const std::string& path, const std::function<void()>& on_wait) {
  const std::string lock_path = path + ".lock";
  try {
    lock_ = std::make_unique<tovami::platform::LockFile>(lock_path, on_wait, [] { return !interrupted(); });
  } catch (const tovami::platform::LockFile::Error& e) {
    const std::string reason = std::strerror(e.code);
    switch (e.stage) {
      case tovami::platform::LockFile::Stage::open:
        throw io_failure("cannot open " + lock_path + " (" + reason + "); check that its folder is writable");
      case tovami::platform::LockFile::Stage::lock:
        throw io_failure("cannot lock " + lock_path + " (" + reason + ")");
      case tovami::platform::LockFile::Stage::state:
        throw io_failure("cannot read the state of " + lock_path + " (" + reason + ")");
      case tovami::platform::LockFile::Stage::stopped:
        throw io_failure("stopped while waiting for another process that holds " + lock_path +
                         "; nothing of it was changed here");
    }
    throw;
  }
}

FileLock::~FileLock() = default;
FileLock::FileLock(FileLock&&) noexcept = default;

}  // namespace speech::store
