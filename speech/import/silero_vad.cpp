// Silero VAD's published 16 kHz weights (silero_vad_16k.safetensors of the authors' repository).
#include "speech/import/checkpoint.h"
#include "speech/import/refusal.h"

namespace speech::import {

import_plan plan_silero_vad(const std::string&, const std::string&) {
  refuse("speech import cannot read Silero VAD's weights yet; convert them with reference/silero-vad/convert.py");
}

}  // namespace speech::import
