/*
 * Serves one model over lines of JSON. run_worker() loads the model, writes the ready line, then
 * starts a thread that reads standard input into the loop while its own thread takes jobs from the
 * loop and runs them. What both threads use lives in one WorkerProcess reached through current(),
 * where write_fatal() also finds the writer. At the end of input the reader is joined before the
 * loop, the info and the model are released.
 */
#include "speech/worker/worker.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "speech/worker/handles.h"

namespace speech::worker {
namespace {

// What a worker holds for its life. Kept outside run_worker's stack: a failure after "ready"
// unwinds run_worker while the reader thread may still use the loop, the writer and the model,
// so they stay until the process ends (see write_fatal).
struct WorkerProcess {
  // Declared first and so destroyed last: the loop holds a reference to it.
  std::unique_ptr<LineWriter> writer;
  ModelPtr model;
  InfoPtr info;
  // The loop's answer callback refers to this string, so it must outlive the loop and stay
  // unchanged while the loop runs.
  std::string defaults_json;
  std::unique_ptr<WorkerLoop> loop;
  std::thread reader;
};

// Returns a reference to the pointer, so run_worker() can replace the process. Nothing deletes it
// at exit, which lets a running reader keep using it.
WorkerProcess*& current() {
  static WorkerProcess* process = nullptr;
  return process;
}

}  // namespace

Subcommand worker_command() {
  const std::string protocol = std::to_string(kProtocolVersion);
  Subcommand s;
  s.name = "worker";
  s.usage = "worker MODEL [options]";
  s.summary = "serve a model over JSON Lines on stdin and stdout (protocol " + protocol + ")";
  s.help = "Loads MODEL, warmed up unless --no-warmup, adds the voices of --add-voice, and serves it over the worker "
           "protocol\n" +
           protocol +
           ": one JSON object per line on stdin and on stdout, and nothing else on stdout. Vosquet's\ndocs/worker.md "
           "gives the messages. A request option given as a flag is the default of every request that does not\nset "
           "it, in place of the model's own.";
  s.options = {add_voice_option(),
               device_option("auto (the first GPU, or the CPU without one), gpu, cpu or a name `speech devices` lists"),
               threads_option(), no_warmup_option()};
  s.request_options = true;
  s.model_kind = ModelKind::any;
  s.model_first = true;
  s.least_positionals = 1;
  s.most_positionals = 1;
  s.run = run_worker;
  s.on_fatal = write_fatal;
  return s;
}

// Writes the failure as the last line. Before the reader has started it returns to its caller;
// with the reader running it ends the process with status 1.
void write_fatal(const Failure& failure, std::ostream& out) {
  const std::string line = "{\"type\":\"fatal\",\"error\":" + error_json(failure.code(), failure.option(), failure.what()) + "}";
  WorkerProcess* process = current();
  if (process == nullptr || !process->writer) {
    // The failure came before run_worker() had made its writer, so a temporary one does the job.
    LineWriter(out).write_last_line(line);
    return;
  }
  process->writer->write_last_line(line);
  if (process->reader.joinable()) {
    // The reader may be anywhere in a line; end the process here, before anything it uses can
    // be torn down. The writer is sealed, so it writes nothing more meanwhile.
    std::fflush(stderr);
    std::_Exit(1);
  }
}

int run_worker(const ParsedCommand& command, std::ostream& out) {
  // A worker left from an earlier run in this process (only tests run several) is finished.
  delete current();
  current() = new WorkerProcess;
  WorkerProcess& p = *current();
  // Made before anything that can fail on the model, so that write_fatal() finds it for those
  // failures.
  p.writer = std::make_unique<LineWriter>(out);

  const std::string path = resolve_model(command.positionals.at(0));
  const ModelSettings settings = command.model_settings(true, std::nullopt);
  {
    speech_model_info* raw = nullptr;
    // Reads the file's own description first, so a detection model is refused before it is loaded.
    check_status(speech_model_file_info(path.c_str(), &raw));
    const InfoPtr file_info(raw);
    if (speech_model_task(file_info.get()) == SPEECH_TASK_DETECTION) {
      throw Failure("unsupported", "",
                    path + " is a model of speech detection, which the worker does not serve; use `speech vad` or the "
                           "C API's speech_detect()");
    }
  }
  p.model.reset(open_model(path, settings));
  p.info = model_info(p.model.get());
  const std::string model_name = speech_model_name(p.info.get());
  for (const OptionSetting& v : command.options) {
    // A default the model does not take stops the start here, before the ready line.
    if (speech_model_takes_option(p.info.get(), v.id) <= 0) {
      throw Failure("unsupported", option_name(v.id),
                    model_name + " does not take " + option_name(v.id) + ", which " + option_flag(v.id) +
                        " sets; `speech info` lists the options a model takes");
    }
  }
  const OptionSettings defaults = options_from_flags(p.model.get(), command.options);
  p.defaults_json = options_json(defaults);
  // Written before the reader starts, so no reply can come ahead of it.
  p.writer->write_line("{\"type\":\"ready\",\"protocol\":" + std::to_string(kProtocolVersion) +
                       ",\"version\":" + json_quote(speech_version()) + ",\"defaults\":" + p.defaults_json +
                       ",\"model\":" + speech_model_info_json(p.info.get()) + "}");
  // Notes for people go to stderr, because stdout carries protocol lines and nothing else.
  std::fprintf(stderr, "speech worker: %s on %s, ready\n", model_name.c_str(), speech_model_info_device(p.info.get()));
  if (!defaults.empty()) std::fprintf(stderr, "speech worker: by default %s\n", options_text(defaults).c_str());
  std::fflush(stderr);

  speech_model* model = p.model.get();
  const speech_model_info* info = p.info.get();
  const std::string& defaults_text = p.defaults_json;
  p.loop = std::make_unique<WorkerLoop>(*p.writer, speech_model_task(info) == SPEECH_TASK_SYNTHESIS ? 0 : 1, model_name,
                                        [model, info, &defaults_text](const Job& job) {
                                          return answer_now(model, info, defaults_text, job);
                                        });
  // Refers to the loop on the heap, not to a local object, so the reader's reference stays valid
  // if a failure unwinds this function.
  WorkerLoop& loop = *p.loop;
  p.reader = std::thread([&loop] { loop.read_lines(std::cin); });

  Job job;
  while (loop.next_job(job)) {
    job.options = merge_options(defaults, job.options);
    switch (job.kind) {
      case job_synthesize: run_synthesis(loop, model, job); break;
      case job_transcribe: run_transcription(loop, model, info, job); break;
      case job_add_voice: run_add_voice(loop, model, job); break;
      default: break;
    }
  }
  // The input has ended, so the reader has too.
  p.reader.join();
  loop.fail_collecting();
  p.loop.reset();
  p.info.reset();
  p.model.reset();
  return 0;
}

}  // namespace speech::worker
