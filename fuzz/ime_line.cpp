// The bridge's lines from both ends: the desktop program's reading of a line from the text
// service (decoded, and what decodes encodes and decodes to the same line), and the text
// service's reading of the same line and of the desktop's encoding of it, which must carry the
// fields the desktop meant.
#include <cstdlib>
#include <string>

#include "desktop/infrastructure/imebridge/protocol.h"
#include "fuzz_support.h"
#include "textservice/service/json_reader.h"
#include "textservice/service/wire.h"

namespace b = tovami::imebridge;
namespace s = tovami::textservice;

namespace {

// What the text service reads from a line the desktop wrote for `sent`.
void ReadAtTextService(const b::Message& sent, const std::string& line) {
  s::WireMessage got;
  if (!s::parseWire(line, got)) return;
  if (got.op != s::wide(sent.Op) || got.activation != s::wide(sent.Activation) ||
      got.session != s::wide(sent.Session) || got.text != s::wide(sent.Text) || got.revision != sent.Revision ||
      got.request != sent.Request || got.vocabularyRevision != sent.VocabularyRevision)
    std::abort();
  if (got.op == u"vocabulary_publish") {
    if (!sent.Terms || got.terms.size() != sent.Terms->size()) std::abort();
    for (size_t i = 0; i < got.terms.size(); ++i) {
      const auto& term = (*sent.Terms)[i];
      if (got.terms[i].id != term.ID || got.terms[i].text != term.Text || got.terms[i].reading != term.Reading)
        std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovami::fuzz::Reach reach("a decoded bridge line");
  const std::string input(tovami::fuzz::Text(data, size));
  s::WireMessage ignored;
  (void)s::parseWire(input, ignored);
  auto message = b::Decode(input);
  if (!message) return 0;
  reach.Hit();
  const std::string line = b::Encode(*message);
  auto again = b::Decode(line);
  if (!again || b::Encode(*again) != line) std::abort();
  ReadAtTextService(*message, line);
  return 0;
}
