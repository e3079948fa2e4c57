#include "speech/cli/streaming.h"

namespace speech::cli {

int run_live(const ParsedCommand&, std::ostream&, speech_model*, const worker::OptionValues&, VadModel, bool, bool live,
             int32_t) {
  throw Failure("unsupported", "",
                std::string(live ? "--live" : "-") +
                    " streams utterances as they end, which this build of speech does not have yet; give WAVE files");
}

}  // namespace speech::cli
