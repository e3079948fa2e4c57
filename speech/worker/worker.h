// `speech worker MODEL`: one loaded model served to one client over JSON lines on the
// standard streams (protocol 3), until standard input ends.
#pragma once

#include <ostream>
#include <string>

#include "speech/core/speech.h"
#include "speech/worker/flags.h"
#include "speech/worker/worker_loop.h"

namespace speech::worker {

Subcommand worker_command();
int run_worker(const ParsedCommand& command, std::ostream& out);
void write_fatal(const Failure& failure, std::ostream& out);

// The jobs, run on the job loop's thread; each writes its request's last line.
void run_synthesis(WorkerLoop& loop, speech_model* model, Job& job);
void run_transcription(WorkerLoop& loop, speech_model* model, const speech_model_info* info, Job& job);
void run_add_voice(WorkerLoop& loop, speech_model* model, Job& job);
// The one reply line of an info or count_tokens request.
std::string answer_now(speech_model* model, const speech_model_info* info, const std::string& defaults_json,
                       const Job& job);

}  // namespace speech::worker
