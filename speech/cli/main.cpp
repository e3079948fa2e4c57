#include "speech/asr/fastconformer_model.h"
#include "speech/asr/qwen3_asr_engine.h"
#include "speech/asr/silero_vad_engine.h"
#include "speech/cli/commands.h"

int main(int argc, char** argv) {
  speech::install_fastconformer_family();
  speech::install_qwen3_asr_family();
  speech::install_silero_vad_family();
  return speech::cli::run_command_line(argc, argv);
}
