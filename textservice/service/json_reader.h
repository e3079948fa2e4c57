// The text service's one strict JSON reader: unsigned integers only, bounded nesting, size
// and value count, every malformed input refused.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tovami::textservice {

// UTF-16 and UTF-8, strictly: ill-formed input gives the empty string.
std::string utf8(const std::u16string& text);
std::u16string wide(const std::string& text);

struct Json {
  enum class Kind { null, boolean, number, string, object, array };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t number = 0;
  std::u16string string;
  std::map<std::u16string, Json> members;
  std::vector<Json> items;

  const Json* get(const std::u16string& key) const;
};

class JsonReader {
 public:
  static constexpr std::size_t kMaxInput = 4194304;
  static constexpr int kMaxDepth = 16;
  static constexpr std::uint64_t kMaxValues = 20000;

  explicit JsonReader(const std::string& source) : source_(source) {}
  bool read(Json& out);
  bool value(Json& out, int depth);
  bool text(std::u16string& out);
  void space();
  bool atEnd() const { return position_ >= source_.size(); }

 private:
  const std::string& source_;
  std::uint64_t position_ = 0;
  std::uint64_t values_ = 0;
};

bool readJsonFile(const std::string& path, Json& out);

}  // namespace tovami::textservice
