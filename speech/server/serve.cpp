/*
 * Runs the server in the foreground, from a parsed command line until a stop signal, and also
 * supplies the record that makes the command known to the command-line front end. Arguments are
 * checked first, then models are loaded into one table, the port is bound, routes are registered
 * and the calling thread blocks in the listening loop. The table, the request guard, the limits
 * and the realtime sessions are locals of the run, shared with the route handlers through one
 * context. A stop arrives on another thread, so a mutex-guarded state decides whether it ends the
 * process, starts an orderly close or is ignored.
 */
#include "speech/server/serve.h"

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/freed_memory.h"
#include "platform/speech/speech_server_signals.h"
#include "speech/server/connections.h"
#include "speech/server/jobs.h"
#include "speech/server/page.h"
#include "speech/server/realtime.h"
#include "speech/worker/terminal.h"

namespace speech::server {

using worker::Failure;
using worker::paint;
using worker::Stream;
using worker::UsageError;

namespace {

bool ends_with_gguf(const std::string& text) {
  // Without this check a shorter text would make size() - 5 wrap round, and substr would throw
  // std::out_of_range.
  if (text.size() < 5) return false;
  return lower_ascii(text.substr(text.size() - 5)) == ".gguf";
}

}  // namespace

std::string model_path_of(const std::string& model) { return worker::resolve_model(model); }

std::string model_display_name(const std::string& model) {
  // The case of the name is kept, though the suffix test ignores it: "models/Tiny.GGUF" shows as
  // "Tiny.GGUF".
  if (ends_with_gguf(model)) return std::filesystem::path(model).filename().string();
  return model;
}

worker::Subcommand serve_command() {
  worker::Subcommand s;
  s.name = "serve";
  s.usage = "serve [MODEL [MODEL [MODEL]]] [options]";
  s.summary = "serve models over HTTP with OpenAI's audio API, and a page to try them";
  s.help =
      "Loads each MODEL, a synthesis model, a recognition model and a detection model at most, warmed up unless\n"
      "--no-warmup, adds the voices of --add-voice to the synthesis model, and serves them over HTTP: POST\n"
      "/v1/audio/speech, POST /v1/audio/transcriptions, which with chunking_strategy recognizes the regions where the\n"
      "detection model finds speech, GET /v1/models, GET /health, and OpenAI's Realtime transcription over a WebSocket "
      "at\n/v1/realtime, which transcribes each buffer the client commits, or with server_vad each region of the "
      "detection\nmodel, and the text agreed so far while it is said. It has no authentication and no TLS, and refuses "
      "a\nrequest that a web page at another origin than --cors-origin's sends. On 127.0.0.1, ::1 or localhost it "
      "also\nserves a page on which to pick models of the catalog, fetch them and try them, at the address it prints;\n"
      "--open opens it, and starts the server without a model if none is given. A request option given as a flag is\n"
      "the default, in place of the model's own, of every request that does not set it on each MODEL that takes it; a\n"
      "model the page loads keeps its own defaults.";
  s.options = {
      {"--host", "ADDRESS", false, "the address to listen on, 127.0.0.1 unless given"},
      {"--port", "N", false, "the port, 8080 unless given; 0 for any free one"},
      {"--open", "", false, "open the page in the browser once the server listens"},
      {"--cors-origin", "ORIGIN|*", true, "an origin a web page may call the server from, or * for any"},
      worker::add_voice_option(),
      worker::device_option("auto (the first GPU, or the CPU without one), gpu, cpu or a name `speech devices` lists; "
                            "a detection model runs on the CPU"),
      worker::threads_option(),
      worker::no_warmup_option(),
  };
  s.request_options = true;
  s.task_options = true;
  s.model_kind = worker::ModelKind::any;
  s.model_first = false;
  // Zero positionals have to pass here because --open works without a model; run_serve itself
  // refuses an empty list when --open is absent.
  s.least_positionals = 0;
  s.most_positionals = 3;
  s.notice = worker::ReleaseNotice::before_run;
  // run_serve ignores the stream it is handed and prints its own messages to stderr.
  s.output_stream = Stream::error;
  s.run = run_serve;
  return s;
}

int run_serve(const worker::ParsedCommand& command, std::ostream&) {
  const std::string host = command.value("--host").value_or("127.0.0.1");
  uint32_t port = 8080;
  if (auto given = command.integer("--port")) {
    // The cast lets one comparison refuse both ends: -1 becomes 4294967295, which is above 65535.
    // The message prints the number as it was given.
    if (static_cast<uint32_t>(*given) > 65535) {
      throw UsageError("--port takes a port from 0 to 65535, not " + std::to_string(*given));
    }
    port = static_cast<uint32_t>(*given);
  }
  const bool open = command.has("--open");
  // The comparison is exact, so "LOCALHOST" does not count as loopback here and --open refuses it.
  const bool loopback_host = host == "127.0.0.1" || host == "::1" || host == "localhost";
  if (open && !loopback_host) {
    throw UsageError("--open opens the page, which the server has only on 127.0.0.1, ::1 or localhost, not on " + host +
                     "; leave --host out");
  }
  if (command.positionals.empty() && !open) {
    throw UsageError(worker::missing_model_error("serve MODEL [options]", worker::ModelKind::any) +
                     "\nOr give --open, and pick the models on the page.");
  }
  // Before any thread starts, so that every later thread leaves the stop signals to it. Until
  // the server listens a stop ends the process at once, as there is nothing to close yet.
  struct StopState {
    // Guards the two fields below. An empty stop means that the server is not yet set up, a filled
    // one that it can be closed in order, and ended that the listening loop has returned.
    std::mutex mutex;
    std::function<void()> stop;
    bool ended = false;
  } stop_state;
  std::thread stopper;
  // Declared after stop_state and stopper, so it is destroyed before them and the references its
  // callback holds stay valid for as long as it exists.
  tovami::platform::StopSignals signals([&stop_state, &stopper] {
    std::lock_guard lock(stop_state.mutex);
    if (stop_state.ended) return;
    if (!stop_state.stop) std::_Exit(130);
    // The close waits for sessions, so it gets a thread of its own; the callback can then return
    // and release the mutex, which run_serve needs in order to set ended.
    stopper = std::thread(stop_state.stop);
  });
  const worker::ModelSettings settings = command.model_settings(true, std::nullopt);
  ModelTable table(settings);
  const std::string mark = worker::logo(Stream::error);
  std::fprintf(stderr, "%s%s %s\n\n", mark.empty() ? "" : (mark + " ").c_str(),
               paint(7, "Vosquet", Stream::error).c_str(),
               paint(6, std::string(speech_version()) + " · serve", Stream::error).c_str());
  // Loading comes before the bind, so no client can connect while a model given on the command
  // line is still being read.
  for (const std::string& model : command.positionals) {
    const std::string path = model_path_of(model);
    worker::StatusLine status("Loading " + model_display_name(model), 2);
    const std::string name = ends_with_gguf(model) ? "" : model;
    auto served = table.add(path, name);
    status.print(model_line(*served), 0);
  }
  if (command.positionals.empty()) {
    std::fprintf(stderr, "  %s\n", paint(6, "No model yet: pick one of each task on the page", Stream::error).c_str());
  }
  const std::vector<std::string> voices = command.values("--add-voice");
  if (!voices.empty()) {
    // Asked only after the loop above, since the table has to hold the models before it can tell
    // whether one of them does synthesis.
    auto synthesis = table.held(0);
    if (!synthesis) throw UsageError("--add-voice adds voices to the synthesis model, and none is given");
    for (const auto& [voice, file] : settings.voices) synthesis->add_voice_file(voice, file);
  }
  table.apply_defaults(command);
  for (const auto& served : table.all_held()) {
    if (served->defaults.empty()) continue;
    std::fprintf(stderr, "      %s\n",
                 paint(6, served_name(*served) + " by default " + worker::options_text(served->defaults),
                       Stream::error)
                     .c_str());
  }

  // Uploads and their decoded audio are blocks of megabytes: each goes back to the system as
  // it is freed, rather than staying with the thread that read it.
  tovami::platform::GiveBackLargeBlocks(1 << 20, 2 << 20);
  ServerLimits limits;
  const std::unique_ptr<httplib::Server> http = make_http_server(limits);
  httplib::Server& server = *http;
  int bound = 0;
  if (port == 0) {
    bound = server.bind_to_any_port(host);
  } else {
    bound = server.bind_to_port(host, static_cast<int>(port)) ? static_cast<int>(port) : -1;
  }
  // Covers both branches: a failed bind gives -1, and a successful one the port really in use.
  if (bound <= 0) {
    throw Failure("io", "", "cannot listen on " + host + ":" + std::to_string(port) + "; choose another --port or --host");
  }
  // Takes bound rather than port: with --port 0, port is still 0 here, while bound holds the
  // number that the system chose.
  const RequestGuard guard(host, bound, command.values("--cors-origin"));
  set_log_client_address(!guard.loopback());
  // Declared before the context that points to it, so it outlives that pointer.
  RealtimeSessions sessions;
  RouteContext context{table, guard, limits, {}, nullptr, {}};
  context.sessions = &sessions;
  register_routes(context, server);
  register_realtime_route(server, context);
  add_page_routes(context, server);

  const std::string url_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const std::string api_url = "http://" + url_host + ":" + std::to_string(bound) + "/v1";
  const std::string ready_url = guard.loopback() ? guard.page_url() : api_url;
  std::fprintf(stderr, "\n  %s\n", worker::marked(1, "Ready at " + paint(3, ready_url, Stream::error)).c_str());
  const std::string second =
      guard.loopback() ? "API at " + api_url + "; Ctrl-C stops the server" : std::string("Ctrl-C stops the server");
  std::fprintf(stderr, "    %s\n\n", paint(6, second, Stream::error).c_str());
  std::fflush(stderr);
  if (open) open_browser(guard.page_url());

  {
    std::lock_guard lock(stop_state.mutex);
    // Once this is set, a signal no longer ends the process at once. The flag is raised before the
    // queues are woken, so that a woken waiter finds it set; the listener is stopped before the
    // sessions are closed. The function captures locals by reference, so run_serve must not return
    // while it runs.
    stop_state.stop = [&] {
      server_log_line("stopping: the running requests are cancelled and the sessions closed");
      context.stopping.store(true);
      for (const auto& served : table.all_held()) served->queue().wake();
      server.stop();
      sessions.close_all(limits.session_close_wait);
    };
  }
  const bool ok = server.listen_after_bind();
  {
    std::lock_guard lock(stop_state.mutex);
    // Set under the mutex, so that no later signal can assign stopper while the join below reads
    // it.
    stop_state.ended = true;
  }
  // Waits for the sessions to be closed; leaving with a joinable thread would call std::terminate.
  if (stopper.joinable()) stopper.join();
  // Job threads end soon after their requests are cancelled; a short wait lets them finish.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // The wait is bounded: it polls every 10 ms and gives up after two seconds, even if job threads
  // remain.
  while (job_threads().load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The loop may also report failure when it was told to stop, so only an end that nobody asked
  // for becomes an error.
  if (!ok && !context.stopping.load()) throw Failure("io", "", "the server stopped listening");
  return 0;
}

}  // namespace speech::server
