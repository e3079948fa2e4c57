/*
 * Runs a llama-server child process behind a private local socket and turns pipeline stages into
 * HTTP exchanges with it. Load builds the command, starts the child and polls its health; Run and
 * Complete then go through Generate, which measures the prompt before asking for a completion. The
 * child has one slot, and session_ names the session whose text that slot may hold, so a change of
 * session erases the slot first. A raised stop flag kills the child to break off a blocked
 * request; reload_ then makes the next Run or Complete load a new child and adopt it through
 * TakeOver.
 */
#include "desktop/infrastructure/llm/gguf/engine.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

#include <httplib.h>

#include "core/domain/errors.h"
#include "core/support/clock.h"
#include "core/support/json.h"

namespace tovami::llm::gguf {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

support::Err Plain(const char* text) { return support::NewError(text); }

// Decodes each sequence to its code point, because the byte pattern alone would let overlong forms
// and surrogates through. For example C0 AF has a valid shape but decodes to 0x2F, below the
// two-byte minimum 0x80, and is rejected. An empty string is valid.
bool ValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) n = 0, cp = c;
    else if ((c >> 5) == 6) n = 1, cp = c & 0x1F;
    else if ((c >> 4) == 14) n = 2, cp = c & 0x0F;
    else if ((c >> 3) == 30) n = 3, cp = c & 0x07;
    else return false;
    // i + n is the index of the last byte of the sequence, so this catches text cut in the middle
    // of a character: E2 82 alone gives 0 + 2 >= 2.
    if (i + n >= s.size() && n > 0) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b >> 6) != 2) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Indexed by the number of continuation bytes: the smallest code point that needs that length.
    static const std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

int Processors() {
  // The standard library returns 0 when the count is unknown.
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace

const support::Err& ErrRuntimeUnavailable() {
  static const support::Err e = support::NewError("GGUF runtime reload failed");
  return e;
}

std::string RuntimeExecutable(const platform::CpuRegisters& r) {
  // Every bit of each mask must be set, hence the comparison with the mask itself and not with
  // zero: a Leaf7Ebx of 0x20 leaves 0x20, not 0x120, and selects the plain build.
  const bool ok = r.MaxLeaf >= 7 && (r.Leaf1Ecx & 0x3c101000u) == 0x3c101000u &&
                  (r.Leaf7Ebx & 0x120u) == 0x120u && (r.Xcr0 & 6u) == 6u;
  return ok ? "llama-server-avx2" : "llama-server";
}

// With 4 threads and 32 processors, half is 16, capped to 8, so 8. With 4 threads and 6
// processors, half is 3 and the 4 threads win.
int BatchThreads(int threads, int processors) { return std::max(threads, std::min(processors / 2, 8)); }

// Only the comparison uses the upper-case copy; entries that stay are returned unchanged and in
// order. The prefix must match in full, so LLAMA=1 stays.
std::vector<std::string> FilterEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    std::string upper = e;
    // toupper is undefined for negative values, which a plain char can hold for non-ASCII bytes.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.starts_with("LLAMA_ARG_") || upper.starts_with("GGML_")) continue;
    out.push_back(e);
  }
  return out;
}

// Several values are tied to code elsewhere: --ctx-size is the MaxLength that Generate checks its
// budget against, and --parallel 1 makes slot 0, the one EndSession erases, the only slot.
std::vector<std::string> CommandLine(const Config& c, const std::string& socket_path,
                                     const std::string& private_dir, int processors) {
  return {"--model", (std::filesystem::path(c.ModelDir) / kModelFile).string(),
          "--host", socket_path,
          "--threads", std::to_string(c.Threads),
          "--threads-batch", std::to_string(BatchThreads(c.Threads, processors)),
          "--n-gpu-layers", "0",
          "--ctx-size", std::to_string(c.MaxLength),
          "--parallel", "1",
          "--batch-size", "512",
          "--ubatch-size", "512",
          "--reasoning", "off",
          "--jinja", "--offline", "--no-warmup", "--no-context-shift",
          "--cache-ram", "0",
          "--slots",
          // The folder with its separator, as the server expects a folder prefix.
          "--slot-save-path", private_dir + "/",
          "--no-webui", "--log-disable"};
}

// The action runs at most once, on the watching thread, so it must not call the returned function,
// which would join its own thread. The caller has to call that function: destroying a joinable
// std::thread terminates the program. A flag raised just before the end may be missed, so callers
// that care read the flag again afterwards.
std::function<void()> ObserveCancellation(const std::atomic<bool>* flag, std::function<void()> action,
                                          support::Clock& clock) {
  if (!flag) return [] {};
  // Ending the watch cancels its context, which also cuts the current wait short.
  auto [watching, end] = support::WithCancel(support::Context::Background());
  // The thread sits in a shared_ptr because std::function needs a copyable callable and
  // std::thread cannot be copied.
  auto t = std::make_shared<std::thread>([flag, &clock, watching = watching, action = std::move(action)] {
    while (!watching.Done()) {
      if (flag->load()) {
        action();
        return;
      }
      support::Sleep(watching, clock, 5ms);
    }
  });
  return [end = end, t] {
    end();
    if (t->joinable()) t->join();
  };
}

// An already raised flag gives a cancelled context at once, without a thread. Otherwise a detached
// thread holds references to flag and clock until the context is done, so both must outlive it and
// the caller should cancel when finished.
std::pair<support::Context, support::CancelFunc> StopContext(const std::atomic<bool>& flag, support::Clock& clock) {
  auto [ctx, cancel] = support::WithCancel(support::Context::Background());
  if (flag.load()) {
    cancel();
    return {ctx, cancel};
  }
  std::thread([&flag, &clock, ctx = ctx, cancel = cancel] {
    while (!ctx.Done()) {
      if (flag.load()) {
        cancel();
        return;
      }
      support::Sleep(ctx, clock, 5ms);
    }
  }).detach();
  return {ctx, cancel};
}

// Each failure after the folder exists calls Close, which copes with a partly built engine:
// without a process or watcher it only removes the folder. A stop during the wait comes back as an
// ordinary load failure, so Run reads the flag again to tell the two apart.
support::Result<std::pair<std::unique_ptr<Engine>, double>> Engine::Load(const Config& config,
                                                                          const std::string& runtime_dir,
                                                                          const std::atomic<bool>* stop) {
  const auto start = std::chrono::steady_clock::now();
  if (stop && stop->load()) return support::Fail(support::Cancelled());
  std::unique_ptr<Engine> e(new Engine());
  e->config_ = config;
  // Both folders are made absolute because the child is started in the private folder (-C below),
  // where relative paths would point elsewhere.
  e->config_.ModelDir = std::filesystem::absolute(config.ModelDir).string();
  e->runtime_dir_ = std::filesystem::absolute(runtime_dir).string();
  auto pipeline = rewrite::Load();
  if (!pipeline) return support::Fail(pipeline.error());
  e->pipeline_ = *pipeline;
  auto dir = platform::CreatePrivateDirectory();
  if (!dir) return support::Fail(dir.error());
  e->socket_dir_ = *dir;
  e->socket_path_ = *dir + "/worker.sock";
  // The limit covers the whole path: "/worker.sock" takes 12 characters, which leaves 88 for the
  // folder.
  if (e->socket_path_.size() > 100) {
    e->Close();
    return support::Fail(Plain("private runtime socket path exceeds platform limit"));
  }
  e->exited_ = std::make_shared<Exited>();

  // The environment filter: env(1) drops each name, so values never appear in an argument.
  const std::vector<std::string> env = platform::ProcessEnvironment();
  const auto kept = FilterEnvironment(env);
  std::vector<std::string> argv = {"/usr/bin/env"};
  for (const auto& entry : env) {
    if (std::find(kept.begin(), kept.end(), entry) != kept.end()) continue;
    argv.push_back("-u");
    argv.push_back(entry.substr(0, entry.find('=')));
  }
  argv.push_back("-C");
  argv.push_back(e->socket_dir_);
  // Ends env's own options, so what follows is taken as the command.
  argv.push_back("--");
  e->cmd_ = {(std::filesystem::path(e->runtime_dir_) / RuntimeExecutable(platform::ReadCpuRegisters())).string()};
  const auto args = CommandLine(e->config_, e->socket_path_, e->socket_dir_, Processors());
  e->cmd_.insert(e->cmd_.end(), args.begin(), args.end());
  argv.insert(argv.end(), e->cmd_.begin(), e->cmd_.end());
  auto started = platform::ProcessGroup::Start({argv, true});
  if (!started) {
    e->Close();
    return support::Fail(Plain("GGUF runtime start failed"));
  }
  e->process_ = std::move(*started);
  e->process_->CloseInput();
  // The watcher holds its own references to the process and the exit state, not to the engine.
  // That is what lets TakeOver move all three to another engine while the thread is running.
  e->watcher_ = std::thread([p = e->process_, x = e->exited_] {
    p->Wait();
    std::lock_guard lock(x->mu);
    x->done = true;
    x->cv.notify_all();
  });

  auto [ctx, cancel] = support::WithDeadline(support::Context::Background(), support::Clock::Real(),
                                             support::Clock::Real().Now() + 90s);
  Engine* raw = e.get();
  // The observer uses the raw engine pointer, so each path below ends it before the engine is
  // closed or handed out. Kill makes the child exit, and cancel stops a request in progress.
  auto end_observer = ObserveCancellation(stop, [raw, cancel = cancel] {
    raw->Kill();
    cancel();
  });
  for (;;) {
    json reply;
    // Any error, including a refused connection or a status other than 200, means not ready yet.
    if (!e->Request(ctx, "GET", "/health", nullptr, &reply)) break;
    if (ctx.Done()) {
      end_observer();
      e->Close();
      return support::Fail(Plain("GGUF model load timed out"));
    }
    // Also serves as the pause between polls: up to 50 ms, cut short if the child dies.
    if (e->WaitExited(50ms)) {
      end_observer();
      e->Close();
      return support::Fail(Plain("GGUF runtime exited during load"));
    }
    if (ctx.Done()) {
      end_observer();
      e->Close();
      return support::Fail(Plain("GGUF model load timed out"));
    }
  }
  end_observer();
  cancel();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  // The integer division drops the fraction, so 1999 microseconds are reported as 1.0 ms.
  return std::pair{std::move(e), static_cast<double>(us / 1000)};
}

Engine::~Engine() { Close(); }

void Engine::Kill() {
  if (process_) process_->Stop();
}

// Without an exit state there is no process to wait for, which counts as exited. True means the
// exit was seen, false that the timeout passed first.
bool Engine::WaitExited(std::chrono::milliseconds timeout) {
  if (!exited_) return true;
  std::unique_lock lock(exited_->mu);
  return exited_->cv.wait_for(lock, timeout, [&] { return exited_->done; });
}

// Asks the child to end with an interrupt and stops the group if it has not gone within a second.
// The watcher is joined only after that, since it blocks until the process ends.
void Engine::Close() {
  bool ended = true;
  if (exited_) {
    // The lock has its own scope because WaitExited takes the same mutex below.
    std::lock_guard lock(exited_->mu);
    ended = exited_->done;
  }
  if (process_ && !ended) {
    platform::InterruptProcess(process_->Pid());
    if (!WaitExited(1000ms)) {
      Kill();
      WaitExited(std::chrono::hours(1));
    }
    // Repeated after a normal exit too, so that the group is stopped even when the interrupt was
    // enough.
    Kill();
  }
  if (watcher_.joinable()) watcher_.join();
  if (!socket_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(socket_dir_, ec);
  }
}

// Moves the running child of a freshly loaded engine into this one. Close must come first: it
// joins the old watcher, and assigning to a joinable std::thread would terminate the program. The
// session is forgotten because the new child has not seen it.
void Engine::TakeOver(Engine& other) {
  Close();
  config_ = other.config_;
  runtime_dir_ = other.runtime_dir_;
  reload_ = false;
  cmd_ = std::move(other.cmd_);
  process_ = std::move(other.process_);
  exited_ = std::move(other.exited_);
  watcher_ = std::move(other.watcher_);
  socket_dir_ = std::move(other.socket_dir_);
  socket_path_ = std::move(other.socket_path_);
  pipeline_ = other.pipeline_;
  session_.clear();
  // A moved-from string has no guaranteed value; if the path were still there, the destructor of
  // the other engine would delete the folder now in use here.
  other.socket_dir_.clear();
}

// Uses a new connection for each call. The timeouts are set to a day, so the context is what
// bounds a call: when it is done, the client is stopped and the send fails.
support::Err Engine::Request(const support::Context& ctx, const std::string& method, const std::string& path,
                             const json* body, json* reply) {
  const support::Err failed = Plain("private GGUF request failed");
  if (ctx.Done()) return failed;
  httplib::Client cli(socket_path_);
  cli.set_address_family(platform::LocalSocketFamily());
  cli.set_keep_alive(false);
  cli.set_follow_location(false);
  cli.set_read_timeout(std::chrono::hours(24));
  cli.set_write_timeout(std::chrono::hours(24));
  auto reg = ctx.OnDone([&cli] { cli.stop(); });
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.set_header("Content-Type", "application/json");
  req.set_header("Host", "tovami-llm.invalid");
  if (body) req.body = body->dump(-1, ' ', false, json::error_handler_t::strict);
  std::string got;
  bool too_big = false;
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    // Checked before appending, so the buffer never grows past kMaxReplyBytes (8388608 bytes).
    // Returning false makes send fail, and too_big keeps that case apart from a transport error.
    if (got.size() + n > kMaxReplyBytes) {
      too_big = true;
      return false;
    }
    got.append(data, n);
    return true;
  };
  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  const bool sent = cli.send(req, res, err);
  // Removes the callback, which refers to the local client, before the result is looked at.
  reg.Reset();
  if (!sent && !too_big) return failed;
  if (res.status != 200) return support::NewError("private GGUF request failed: HTTP " + std::to_string(res.status));
  if (too_big) return Plain("invalid GGUF response protocol");
  if (!reply) return nullptr;
  auto parsed = support::ParseJson(got);
  if (!parsed || !parsed->is_object()) return Plain("invalid GGUF response protocol");
  *reply = std::move(*parsed);
  return nullptr;
}

// Does nothing while a reload is due, as the child was closed along with its slot. On failure
// session_ keeps its value, so a later Run for another session tries the erase again.
support::Err Engine::EndSession() {
  if (reload_) return nullptr;
  auto [ctx, cancel] = support::WithDeadline(support::Context::Background(), support::Clock::Real(),
                                             support::Clock::Real().Now() + 6s);
  json reply;
  support::Err err = Request(ctx, "POST", "/slots/0?action=erase", nullptr, &reply);
  cancel();
  if (err) return err;
  session_.clear();
  return nullptr;
}

// Has the server render the template and tokenize the result, so the budget check uses the model's
// own count. The count is stored before that check and is therefore set even when the budget
// fails.
support::Result<json> Engine::Generate(const support::Context& ctx, bool prefill, const prompt::ChatRequest& in,
                                       std::int64_t* prompt_tokens) {
  prompt::ChatRequest r = in;
  r.TemplateArgs["enable_thinking"] = r.AllowThinking;
  // A configured limit can only lower the requested one; zero or less means no limit.
  if (config_.MaxNewTokens > 0 && config_.MaxNewTokens < r.MaxTokens) r.MaxTokens = config_.MaxNewTokens;
  // Plain json sorts its keys, so the member order chosen by ToJson is not kept here.
  const json body = json(prompt::ToJson(r));
  json tpl;
  if (auto err = Request(ctx, "POST", "/apply-template", &body, &tpl)) return support::Fail(err);
  const json tok_body = {{"content", tpl.value("prompt", "")}, {"add_special", true}};
  json tok;
  if (auto err = Request(ctx, "POST", "/tokenize", &tok_body, &tok)) return support::Fail(err);
  const auto t = static_cast<std::int64_t>(tok.contains("tokens") && tok["tokens"].is_array() ? tok["tokens"].size() : 0);
  *prompt_tokens = t;
  // Prompt and output share the context: with MaxLength 4096 and MaxTokens 256, a prompt of 3840
  // tokens passes and one of 3841 fails.
  if (config_.MaxLength < r.MaxTokens + t) return support::Fail(engine::ErrInputBudget());
  // A prefill ends after the count and the budget check; no completion is requested.
  if (prefill) return json::object();
  json reply;
  if (auto err = Request(ctx, "POST", "/v1/chat/completions", &body, &reply)) return support::Fail(err);
  const json& choices = reply.contains("choices") ? reply["choices"] : json();
  if (!choices.is_array() || choices.size() != 1 || !choices[0].is_object())
    return support::Fail(Plain("unexpected GGUF completion protocol"));
  const json& msg = choices[0].value("message", json::object());
  if (!msg.value("reasoning_content", std::string()).empty())
    return support::Fail(Plain("unexpected GGUF completion protocol"));
  // Any other reason, such as "length", means the text was cut off, so it is refused and not
  // returned in part.
  if (choices[0].value("finish_reason", std::string()) != "stop")
    return support::Fail(Plain("GGUF output budget exhausted"));
  if (!ValidUtf8(msg.value("content", std::string()))) return support::Fail(Plain("GGUF completion is not UTF-8"));
  return reply;
}

namespace {
// Missing usage or timing figures become 0. The reused count is taken from timings when present
// there, otherwise from the top level of the reply.
engine::Result FromReply(const json& reply) {
  engine::Result out;
  const json& msg = reply["choices"][0]["message"];
  out.Text = msg.value("content", std::string());
  const json usage = reply.value("usage", json::object());
  out.InputTokens = usage.value("prompt_tokens", std::int64_t{0});
  out.OutputTokens = usage.value("completion_tokens", std::int64_t{0});
  const json timings = reply.value("timings", json::object());
  out.PrefillMs = timings.value("prompt_ms", 0.0);
  out.DecodeMs = timings.value("predicted_ms", 0.0);
  out.ReusedTokens = timings.contains("cache_n") ? timings.value("cache_n", std::int64_t{0})
                                                 : reply.value("cache_n", std::int64_t{0});
  return out;
}
}  // namespace

support::Result<engine::Result> Engine::Stage(const support::Context& ctx, bool prefill,
                                              const prompt::ChatRequest& request) {
  std::int64_t t = 0;
  auto reply = Generate(ctx, prefill, request, &t);
  if (!reply) return support::Fail(reply.error());
  if (prefill) {
    engine::Result out;
    out.InputTokens = t;
    return out;
  }
  return FromReply(*reply);
}

// Reports a stop as a result with Cancelled set, not as an error. A failed reload leaves reload_
// set, so the next call tries again.
support::Result<engine::Result> Engine::Run(const std::atomic<bool>& stop, const engine::Request& request) {
  engine::Result cancelled;
  cancelled.Cancelled = true;
  if (stop.load()) return cancelled;
  if (reload_) {
    auto fresh = Load(config_, runtime_dir_, &stop);
    if (!fresh) {
      if (stop.load()) return cancelled;
      return support::Fail(ErrRuntimeUnavailable());
    }
    TakeOver(*fresh->first);
    if (stop.load()) {
      Close();
      reload_ = true;
      return cancelled;
    }
  }
  auto [ctx, cancel] = support::WithCancel(support::Context::Background());
  auto end_observer = ObserveCancellation(&stop, [this, cancel = cancel] {
    Kill();
    cancel();
  });
  // Has to run on every way out from here, since it joins the observer that refers to this engine.
  // The observer ends first, so that its Kill cannot overlap with Close.
  auto finish = [&, &cancel = cancel] {
    end_observer();
    if (stop.load()) {
      Close();
      reload_ = true;
      session_.clear();
    }
    cancel();
  };
  if (request.Session != session_) {
    if (auto err = EndSession()) {
      finish();
      if (stop.load()) return cancelled;
      return support::Fail(err);
    }
    session_ = request.Session;
  }
  rewrite::Outcome outcome = pipeline_->Run(ctx, request, [this](const support::Context& c,
                                                                 const prompt::ChatRequest& r, bool prefill) {
    return Stage(c, prefill, r);
  });
  // Read before finish: a stop raised after this point still closes the child and schedules a
  // reload, but the finished result is returned.
  const bool stopped = stop.load();
  finish();
  if (stopped || outcome.Result.Cancelled) {
    outcome.Result.Cancelled = true;
    return outcome.Result;
  }
  if (outcome.Failure) return support::Fail(outcome.Failure);
  return outcome.Result;
}

// Runs one request outside any session. The slot is erased before, so no session text is reused,
// and after, even if generation failed, so nothing stays behind; the generation error is reported
// ahead of an erase error.
support::Result<engine::Result> Engine::Complete(const support::Context& ctx, const prompt::ChatRequest& in) {
  const auto n = in.Messages ? in.Messages->size() : 0;
  if (in.Grammar.size() > 262144 || n < 1 || n > 16 || in.MaxTokens < 1 || in.MaxTokens > 256)
    return support::Fail(Plain("invalid completion bounds"));
  if (ctx.Done()) return support::Fail(ctx.Error());
  // A completion after a stopped run needs a server again.
  if (reload_) {
    auto fresh = Load(config_, runtime_dir_, nullptr);
    if (!fresh) return support::Fail(ErrRuntimeUnavailable());
    TakeOver(*fresh->first);
  }
  if (auto err = EndSession()) return support::Fail(err);
  prompt::ChatRequest r = in;
  r.CachePrompt = false;
  r.Stream = false;
  // Replaces the whole map, so template arguments of the caller are dropped.
  r.TemplateArgs = {{"enable_thinking", false}};
  std::int64_t t = 0;
  auto reply = Generate(ctx, false, r, &t);
  support::Err after = EndSession();
  if (!reply) return support::Fail(reply.error());
  if (after) return support::Fail(after);
  engine::Result out = FromReply(*reply);
  out.ReusedTokens = 0;
  return out;
}

}  // namespace tovami::llm::gguf
