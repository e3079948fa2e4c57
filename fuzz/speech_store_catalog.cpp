// The engine's catalogue text with its sources, and the record of a file made from a source: a
// catalogue that parses has only plain repository paths, commits and digests in its sources; a
// record gives a digest only when it names the file and source asked about; outside text shown
// escaped holds no control byte. The first byte picks: 0 a catalogue, else a record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "fuzz_support.h"
#include "speech/store/catalog.h"
#include "speech/store/source.h"

namespace store = speech::store;

namespace {

bool Plain(const std::string& path) {
  return !path.empty() && path.front() != '/' && path.find("..") == std::string::npos &&
         path.find('\\') == std::string::npos;
}

void NoControls(const std::string& text) {
  for (unsigned char c : store::outside_text(text)) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  NoControls(text);
  if (data[0] == 0) {
    tovami::fuzz::Reach reach("a catalogue");
    store::ModelCatalog catalog;
    try {
      catalog = store::parse_catalog(text);
    } catch (const std::exception& e) {
      reach.Note(e.what());
      return 0;
    }
    reach.Hit();
    for (const store::CatalogModel& m : catalog) {
      if (!m.source.present()) continue;
      if (m.source.revision.size() != 40 || m.source.files.empty()) std::abort();
      for (const store::SourceFile& f : m.source.files) {
        if (!Plain(f.file) || (!f.path.empty() && !Plain(f.path)) || f.sha256.size() != 64) std::abort();
      }
    }
    return 0;
  }
  tovami::fuzz::Reach reach("a record that names its file");
  const std::string digest = store::record_digest(text, "M-Q8_0.gguf", "o/n@" + std::string(40, '1'));
  if (!digest.empty()) {
    if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos) std::abort();
    reach.Hit();
  }
  return 0;
}
