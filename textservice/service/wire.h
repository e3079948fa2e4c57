// Lines of the desktop program's pipe: what an accepted incoming line holds, the parser, the
// string writer and the build identity every outgoing line carries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "textservice/service/json_reader.h"

namespace tovami::textservice {

inline constexpr std::size_t kMaxLine = 1048576;

struct WireTerm {
  std::string id, text, reading;
};

struct WireMessage {
  std::u16string op;
  std::u16string activation;
  std::u16string session;
  std::u16string text;
  std::uint64_t revision = 0;
  std::uint64_t request = 0;
  std::uint64_t vocabularyRevision = 0;
  std::vector<WireTerm> terms;
  bool rankOk = false;
  std::vector<std::string> rankIds;
};

bool parseWire(const std::string& line, WireMessage& message);
// The JSON string literal, quotes included; ill-formed text becomes "".
std::string quoted(const std::u16string& text);
// The lines the text service writes, each ending in a newline, keys in the protocol's order.
std::string envelopeLine(const std::u16string& op, const std::u16string& activation, const std::u16string& session,
                         const std::u16string& build, bool withCapabilities);
// `members` is the request body's own members as JSON text, without the braces.
std::string rankLine(const std::u16string& activation, std::uint64_t revision, const std::string& members);
std::string freezeLine(const std::u16string& activation, std::uint64_t revision);
std::string skippedLine(const std::u16string& activation, std::uint64_t revision, std::uint64_t eligible,
                        const std::string& reason);
// `status` is one of "ok", "rejected" and "busy".
std::string vocabularyLine(const char* op, const std::u16string& activation, std::uint64_t request,
                           std::uint64_t revision, const char* status);
// SHA-256 of this library's own file as 64 lower-case hex digits, or empty.
std::u16string buildIdentity();
// SHA-256 of a regular file (not a link, not a folder), or empty.
std::u16string fileHash(const std::string& path);

}  // namespace tovami::textservice
