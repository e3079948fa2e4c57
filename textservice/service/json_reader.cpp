/*
 * Parses a whole JSON text into a tree of Json nodes by recursive descent over a borrowed string.
 * read() drives value(), which calls itself for nested items and text() for strings and keys; they
 * all move one shared position_, while values_ counts the nodes. Neither is reset, so a reader
 * serves one read. readJsonFile() checks the opened file before handing its bytes to the same
 * parser.
 */
#include "textservice/service/json_reader.h"

#include "platform/tsf/file_security.h"
#include "platform/tsf/tsf_text.h"

namespace tovami::textservice {

namespace tsf = platform::tsf;

std::string utf8(const std::u16string& text) { return tsf::Utf8Of(text, true); }

std::u16string wide(const std::string& text) { return tsf::Utf16Of(text); }

// Gives null for a missing key and also for a node that is not an object, so a caller may look a
// key up before checking the kind. The pointer leads into `members` and lasts no longer than that
// entry.
const Json* Json::get(const std::u16string& key) const {
  if (kind != Kind::object) return nullptr;
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

void JsonReader::space() {
  while (position_ < source_.size()) {
    char c = source_[position_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++position_;
  }
}

// Parses into a local and moves it out only once nothing but whitespace follows the value, so a
// failure at any point leaves `out` as it was.
bool JsonReader::read(Json& out) {
  if (source_.size() > kMaxInput) return false;
  Json parsed;
  if (!value(parsed, 0)) return false;
  space();
  if (!atEnd()) return false;
  out = std::move(parsed);
  return true;
}

// `out` must be a fresh node: null relies on the default kind, and strings and items are appended.
// On false it may be half filled.
bool JsonReader::value(Json& out, int depth) {
  space();
  // The outermost value has depth 0, so a number inside sixteen arrays sits at depth 16 and
  // passes; inside seventeen it is refused.
  if (atEnd() || depth > kMaxDepth) return false;
  if (++values_ > kMaxValues) return false;
  char c = source_[position_];
  auto literal = [&](const char* word) {
    std::size_t len = std::char_traits<char>::length(word);
    if (source_.compare(position_, len, word) != 0) return false;
    position_ += len;
    return true;
  };
  if (c == '"') {
    out.kind = Json::Kind::string;
    return text(out.string);
  }
  if (c >= '0' && c <= '9') {
    out.kind = Json::Kind::number;
    std::uint64_t v = 0;
    std::uint64_t start = position_;
    while (!atEnd() && source_[position_] >= '0' && source_[position_] <= '9') {
      std::uint64_t d = static_cast<std::uint64_t>(source_[position_] - '0');
      // Tested before multiplying, as unsigned arithmetic wraps silently. At v =
      // 1844674407370955161 the digit 5 gives a limit equal to v and passes; the digit 6 lowers
      // the limit by one and is refused.
      if (v > (UINT64_MAX - d) / 10) return false;
      v = v * 10 + d;
      ++position_;
    }
    if (position_ - start > 1 && source_[start] == '0') return false;
    out.number = v;
    return true;
  }
  if (c == 't' || c == 'f') {
    out.kind = Json::Kind::boolean;
    out.boolean = c == 't';
    return literal(c == 't' ? "true" : "false");
  }
  if (c == 'n') return literal("null");
  if (c != '[' && c != '{') return false;
  bool object = c == '{';
  out.kind = object ? Json::Kind::object : Json::Kind::array;
  char close = object ? '}' : ']';
  ++position_;
  space();
  if (!atEnd() && source_[position_] == close) {
    ++position_;
    return true;
  }
  for (;;) {
    std::u16string key;
    if (object) {
      space();
      if (atEnd() || source_[position_] != '"' || !text(key)) return false;
      if (out.members.count(key)) return false;
      space();
      if (atEnd() || source_[position_] != ':') return false;
      ++position_;
    }
    Json item;
    if (!value(item, depth + 1)) return false;
    if (object) out.members.emplace(std::move(key), std::move(item));
    else out.items.push_back(std::move(item));
    space();
    if (atEnd()) return false;
    char next = source_[position_++];
    if (next == close) return true;
    // After a comma the loop needs another key or value, and neither accepts a closing bracket, so
    // [1,] fails.
    if (next != ',') return false;
  }
}

namespace {
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool JsonReader::text(std::u16string& out) {
  if (atEnd() || source_[position_] != '"') return false;
  ++position_;
  std::string raw;
  // Converts the plain bytes gathered so far as one run. Bytes that give no text are ill-formed
  // UTF-8; an empty run must be let through first, or it would look the same.
  auto flush = [&] {
    if (raw.empty()) return true;
    std::u16string w = wide(raw);
    raw.clear();
    if (w.empty()) return false;
    out += w;
    return true;
  };
  auto unit = [&](char16_t& u) {
    if (source_.size() - position_ < 4) return false;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hexDigit(source_[position_ + i]);
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    position_ += 4;
    u = static_cast<char16_t>(v);
    return true;
  };
  for (;;) {
    if (atEnd()) return false;
    unsigned char b = static_cast<unsigned char>(source_[position_]);
    if (b < 0x20) return false;
    if (b != '"' && b != '\\') {
      raw += static_cast<char>(b);
      ++position_;
      continue;
    }
    if (!flush()) return false;
    ++position_;
    if (b == '"') return true;
    if (atEnd()) return false;
    char e = source_[position_++];
    switch (e) {
      case '"': out += u'"'; break;
      case '/': out += u'/'; break;
      case '\\': out += u'\\'; break;
      case 'b': out += u'\b'; break;
      case 'f': out += u'\f'; break;
      case 'n': out += u'\n'; break;
      case 'r': out += u'\r'; break;
      case 't': out += u'\t'; break;
      case 'u': {
        char16_t u;
        if (!unit(u)) return false;
        if (u >= 0xDC00 && u <= 0xDFFF) return false;
        if (u >= 0xD800 && u <= 0xDBFF) {
          if (source_.size() - position_ < 2 || source_[position_] != '\\' || source_[position_ + 1] != 'u') return false;
          position_ += 2;
          char16_t low;
          if (!unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
          out += u;
          out += low;
        } else {
          out += u;
        }
        break;
      }
      default:
        return false;
    }
  }
}

bool readJsonFile(const std::string& path, Json& out) {
  tsf::File file = tsf::OpenNoFollow(path);
  if (!file.valid()) return false;
  auto info = tsf::Describe(file);
  // Asks the opened file, not the path, so the answer concerns the very file that is read below.
  if (!info || info->directory || info->reparsePoint) return false;
  if (info->size > JsonReader::kMaxInput) return false;
  std::string bytes;
  if (!tsf::ReadExactly(file, info->size, bytes)) return false;
  file.close();
  return JsonReader(bytes).read(out);
}

}  // namespace tovami::textservice
