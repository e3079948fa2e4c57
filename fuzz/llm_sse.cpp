// Server-sent events read in pieces of 1 to 8 bytes (sizes from the first four bytes) give the
// same events and the same outcome as one read; each event then goes to a stream parser, whose
// format the first byte picks (its low two bits: chat, responses, messages, gemini) and whose
// dialect the second (its low bit: mistral).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "telvano/parser.h"
#include "telvano/sse.h"

namespace t = tovami::telvano;

namespace {

class Source : public t::ByteSource {
 public:
  Source(std::string_view bytes, std::string_view sizes) : bytes_(bytes), sizes_(sizes) {}
  tovami::support::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    size_t n = bytes_.size() - at_;
    if (!sizes_.empty()) n = std::min<size_t>(n, 1 + static_cast<unsigned char>(sizes_[turn_++ % sizes_.size()]) % 8);
    n = std::min(n, size);
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string_view bytes_;
  std::string_view sizes_;
  size_t at_ = 0;
  size_t turn_ = 0;
};

using Events = std::vector<std::pair<std::string, std::string>>;

std::pair<Events, bool> Read(std::string_view bytes, std::string_view sizes) {
  Source source(bytes, sizes);
  Events events;
  const tovami::support::Err err = t::ReadSSE(source, "[DONE]", [&](const std::string& e, const std::string& d) {
    events.emplace_back(e, d);
    return tovami::support::Err{};
  }, 4096);
  return {events, err != nullptr};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovami::fuzz::Reach reach("a complete parsed stream");
  if (size < 4) return 0;
  const std::string_view sizes = tovami::fuzz::Text(data, 4);
  const std::string_view body = tovami::fuzz::Text(data + 4, size - 4);
  const auto whole = Read(body, {});
  if (Read(body, sizes) != whole) std::abort();
  static const char* const formats[] = {"chat", "responses", "messages", "gemini"};
  auto parser = t::Parser::New(formats[data[0] & 3], (data[1] & 1) ? "mistral" : "");
  if (!parser) std::abort();
  for (const auto& [event, payload] : whole.first) {
    if (!(*parser)->Feed(event, payload)) return 0;
  }
  if (!whole.second && !(*parser)->Finish()) reach.Hit();
  return 0;
}
