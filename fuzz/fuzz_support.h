// What the fuzz targets share: a private folder for the files an input becomes, and the check
// that an input got through to the parser it is meant for.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

namespace tovami::fuzz {

// One folder for the whole run, removed at exit.
inline const std::filesystem::path& Folder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovami-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    std::filesystem::path made = pattern;
    static const struct Remover {
      std::filesystem::path path;
      ~Remover() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
      }
    } remover{made};
    return made;
  }();
  return folder;
}

inline std::string WriteInput(const uint8_t* data, size_t size, const std::string& name) {
  const std::string path = (Folder() / name).string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) std::abort();
  return path;
}

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Marks the success path of the parser an input is meant for. With TOVAMI_FUZZ_MUST_REACH set
// (scripts/fuzz --check replays every seed so), an input that leaves the target without
// Hit() stops the run: a seed that a selector byte, a wrapper or a stale format turns away
// before that parser would otherwise go unnoticed and leave the parser unfuzzed.
class Reach {
 public:
  explicit Reach(const char* what) : what_(what) {}
  Reach(const Reach&) = delete;
  Reach& operator=(const Reach&) = delete;
  ~Reach() {
    if (reached_ || !Checking()) return;
    std::fprintf(stderr, "the input did not reach %s%s%s\n", what_, note_.empty() ? "" : ": ", note_.c_str());
    std::abort();
  }
  void Hit() { reached_ = true; }
  // What the parser said, shown when the input does not reach.
  void Note(std::string note) { note_ = std::move(note); }

 private:
  static bool Checking() {
    static const bool on = std::getenv("TOVAMI_FUZZ_MUST_REACH") != nullptr;
    return on;
  }
  const char* what_;
  std::string note_;
  bool reached_ = false;
};

}  // namespace tovami::fuzz
