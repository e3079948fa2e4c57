// A model pin file read and applied to the embedded catalogue: every entry taken has a valid
// form, reads back the same from its own line, and the pinned catalogue stays valid.
#include <cstdlib>
#include <string>

#include "core/support/model_pins.h"
#include "fuzz_support.h"
#include "models/catalog.h"
#include "models/pins.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const tovami::support::ModelPins pins = tovami::support::ParseModelPins(text, "pins.jsonl");
  tovami::fuzz::Reach reach("a pin entry");
  if (!pins.Pins.empty()) reach.Hit();
  if (!pins.Problems.empty()) reach.Note(pins.Problems.front());
  for (const tovami::support::ModelPin& pin : pins.Pins) {
    if (pin.Size < 1 || !tovami::models::ValidDigest(pin.SHA256) || pin.Line < 1) std::abort();
    const auto back = tovami::support::ParseModelPins(tovami::support::ModelPinLine(pin), "line");
    if (back.Pins.size() != 1 || back.Pins[0].ID != pin.ID || back.Pins[0].URL != pin.URL ||
        back.Pins[0].Size != pin.Size || back.Pins[0].SHA256 != pin.SHA256) {
      std::abort();
    }
  }
  static const auto embedded = tovami::models::Load();
  if (!embedded) std::abort();
  tovami::models::Catalog catalog = *embedded;
  tovami::models::ApplyPins(catalog, pins);
  if (!tovami::models::Parse(tovami::models::ToJson(catalog).dump())) std::abort();
  return 0;
}
