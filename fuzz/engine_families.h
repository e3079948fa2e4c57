// Every family of the engine in the table, as the speech program has them.
#pragma once

#include "speech/asr/fastconformer/fastconformer_model.h"
#include "speech/asr/qwen3/qwen3_asr_engine.h"
#include "speech/asr/silero/silero_vad_engine.h"
#include "speech/tts/drama3/drama3_model.h"
#include "speech/tts/irodori/irodori_model.h"
#include "speech/tts/qwen3/qwen3_tts_model.h"

namespace tovami::fuzz {

inline void InstallFamilies() {
  speech::install_fastconformer_family();
  speech::install_qwen3_asr_family();
  speech::install_silero_vad_family();
  speech::install_qwen3_tts_family();
  speech::install_irodori_tts_family();
  speech::install_drama3_family();
}

}  // namespace tovami::fuzz
