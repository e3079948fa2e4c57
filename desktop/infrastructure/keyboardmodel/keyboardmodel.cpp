/*
 * Runs a ranker program as a child process and talks to it in lines of JSON, one request line for
 * one reply line. Enable checks each bundled model file, starts the program through OpenModels and
 * swaps the new Worker in; RankKeyboard and ScoreKeyboard then go through Use to that Worker,
 * whose Exchange does the writing and reading. There are two locks: the Service's guards its
 * status and worker pointer for short moments, while the Worker's is held for a whole exchange. A
 * Worker that has been closed stays closed, so recovery means another Enable.
 */
#include "desktop/infrastructure/keyboardmodel/keyboardmodel.h"

#include <chrono>
#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/support/clock.h"
#include "core/support/json.h"
#include "core/support/sha256.h"
#include "desktop/infrastructure/llm/ranking/ranking.h"
#include "models/pins.h"
#include "platform/platform_id.h"

namespace tovami::keyboardmodel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;

constexpr std::size_t kMaxReplyBytes = 4096;
constexpr const char* kProgram = "tovami-keyboard-ranker";

Err Missing(std::string detail) { return domain::Fail(domain::ErrorCode::kModelMissing, std::move(detail)); }

}  // namespace

// The first match wins, and a directory bearing the program's name is passed over. The lookups
// report through an error code, so a folder that doesn't exist leads to "" and not to an
// exception.
std::string Locate(const std::string& resources) {
  const fs::path root(resources);
  const std::string platform(platform::kPlatformID);
  for (const fs::path& candidate : {root / "keyboard-ranker" / kProgram, root / platform / kProgram,
                                    root / platform / "keyboard-ranker" / kProgram}) {
    std::error_code ec;
    if (fs::exists(candidate, ec) && !fs::is_directory(candidate, ec)) return candidate.string();
  }
  return "";
}

Result<std::shared_ptr<Worker>> OpenModels(const Context& ctx, const std::string& program, const std::string& pick,
                                           const std::string& score) {
  if (score.empty()) return support::Fail(support::NewError("settled scoring model required"));
  auto process = platform::ipc::ChildProcess::Start(program, {pick, score});
  if (!process) return support::Fail(process.error());
  auto worker = std::make_shared<Worker>(std::move(*process));
  platform::ipc::ChildProcess* raw = worker->process_.get();
  // ReadLine blocks, so a context that ends during start-up has to kill the process to get it to
  // return.
  auto hook = ctx.OnDone([raw] { raw->Kill(); });
  auto ready = raw->ReadLine(kMaxReplyBytes);
  // The comparison is byte for byte: {"ready": true}, with a blank, counts as a failed start.
  if (!ready || *ready != R"({"ready":true})") {
    worker->Close();
    // A kill by the hook also shows up as a failed read, so the context is asked first and its own
    // error is reported.
    if (ctx.Done()) return support::Fail(ctx.Error());
    return support::Fail(support::NewError("keyboard model failed to initialize"));
  }
  // The context may end just after the ready line arrived, when the hook may already have killed
  // the process.
  if (ctx.Done()) {
    worker->Close();
    return support::Fail(ctx.Error());
  }
  // Enable cancels its bounded context as soon as this returns; a hook left in place could then
  // kill the worker just handed over.
  hook.Reset();
  return worker;
}

Worker::~Worker() { Close(); }

// The caller holds mu_. closed_ is set once and never cleared, which makes repeated closing
// harmless, and the kill comes before the wait so that the wait has an end.
void Worker::CloseLocked() {
  if (closed_) return;
  closed_ = true;
  process_->CloseInput();
  process_->Kill();
  process_->Wait();
}

void Worker::Close() {
  // A running exchange ends at once: its reader sees the killed process.
  process_->Kill();
  // Exchange runs with mu_ held, so taking the lock before the kill would mean waiting for the
  // reply or the timer.
  std::lock_guard lock(mu_);
  CloseLocked();
}

// Waits for a running exchange, since that holds mu_. It reports closed_ and not the process
// itself: a child that died on its own counts as alive until an exchange fails.
bool Worker::Alive() {
  std::lock_guard lock(mu_);
  return !closed_;
}

// The caller holds mu_ from the write to the read; otherwise two callers could pick up each
// other's replies.
Result<std::string> Worker::Exchange(const Context& ctx, const std::string& line) {
  if (ctx.Done()) return support::Fail(ctx.Error());
  if (closed_) return support::Fail(Missing("keyboard worker closed"));
  platform::ipc::ChildProcess* raw = process_.get();
  // The context is not watched while the read blocks, so this one-second kill is what bounds the
  // wait.
  auto timer = support::Clock::Real().AfterFunc(1s, [raw] { raw->Kill(); });
  // Write returns an error value, so the true branch is the failure.
  if (process_->Write(line + "\n")) {
    timer->Stop();
    CloseLocked();
    return support::Fail(support::NewError("keyboard worker write failed"));
  }
  auto reply = process_->ReadLine(kMaxReplyBytes);
  timer->Stop();
  if (!reply) {
    // After a failed read the stream can't be matched to requests any more: a late answer could
    // pass for the reply to the next one.
    CloseLocked();
    return support::Fail(support::NewError("keyboard worker response failed"));
  }
  // The reply has been read in full by now, so the worker stays open and in step even though this
  // caller gets the context's error.
  if (ctx.Done()) return support::Fail(ctx.Error());
  return *reply;
}

Result<contracts::KeyboardRankResult> Worker::RankKeyboard(const Context& ctx,
                                                           const contracts::KeyboardRankRequest& request) {
  // Checked before the lock is taken, so a bad request neither waits for the worker nor disturbs
  // it.
  if (auto prepared = ranking::Prepare(request); !prepared) return support::Fail(prepared.error());
  OJson line = OJson::object();
  line["session"] = request.Identity.SessionID;
  line["input"] = request.Input;
  line["before"] = request.Before;
  OJson candidates = OJson::array();
  for (const auto& c : request.Candidates) {
    candidates.push_back(OJson{{"id", c.ID}, {"text", c.Text}, {"source", c.Source}, {"start", c.Start}, {"end", c.End}});
  }
  line["candidates"] = std::move(candidates);
  std::lock_guard lock(mu_);
  // Indent -1 keeps the JSON on one line, with newlines inside strings escaped, as the line
  // protocol needs. The replace handler swaps invalid UTF-8 for a replacement character where dump
  // would otherwise throw.
  auto reply = Exchange(ctx, line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!reply) return support::Fail(reply.error());
  auto result = ranking::Apply(*reply, request);
  if (!result) {
    // A pick that can't be applied costs the worker its life, whereas ScoreKeyboard leaves it open
    // after a bad reply.
    CloseLocked();
    return support::Fail(result.error());
  }
  result->Template = kTemplate;
  return result;
}

Result<std::vector<double>> Worker::ScoreKeyboard(const Context& ctx, const std::string& before,
                                                  const std::string& after, const std::vector<std::string>& texts) {
  // Sizes are in bytes, not characters: a Chinese character of three UTF-8 bytes uses up three of
  // the 2048.
  if (before.size() > 2048 || after.size() > 2048 || texts.empty() || texts.size() > 28) {
    return support::Fail(support::NewError("keyboard score bounds"));
  }
  for (const auto& t : texts) {
    if (t.empty() || t.size() > 256) return support::Fail(support::NewError("keyboard score text bounds"));
  }
  OJson line = {{"score", true}, {"before", before}, {"after", after}, {"texts", texts}};
  std::lock_guard lock(mu_);
  auto reply = Exchange(ctx, line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!reply) return support::Fail(reply.error());
  auto read = support::ParseJson(*reply);
  const auto invalid = [] { return support::Fail(support::NewError("invalid keyboard scores")); };
  if (!read) return invalid();
  nlohmann::json& parsed = *read;
  if (!parsed.is_object() || !parsed.contains("scores") || !parsed["scores"].is_array()) {
    return invalid();
  }
  const auto& scores = parsed["scores"];
  // The reply doesn't name the texts, so an equal count is the only sign that scores and texts
  // line up: 28 texts with 27 scores are refused.
  if (scores.size() != texts.size()) return invalid();
  std::vector<double> out;
  for (const auto& s : scores) {
    // The type is tested first because get<double> throws on a null or a string.
    if (!s.is_number() || !std::isfinite(s.get<double>())) {
      return support::Fail(support::NewError("nonfinite keyboard score"));
    }
    out.push_back(s.get<double>());
  }
  return out;
}

Service::Service(std::optional<models::FileModel> model, std::string executable)
    : model_(std::move(model)), executable_(std::move(executable)) {
  if (model_) {
    status_.Name = model_->Name;
    status_.Unpinned = !models::Pinned(*model_);
    for (const auto& [name, file] : model_->Files) status_.SizeBytes += file.SizeBytes;
  }
  // Both the model and the program must be present; "unsupported" is then final, as Enable refuses
  // it and Disable keeps it.
  status_.State = model_ && !executable_.empty() ? "off" : "unsupported";
}

Service::~Service() { Disable(); }

void Service::OnStatus(std::function<void(const Status&)> listener) {
  std::lock_guard lock(mu_);
  changed_ = std::move(listener);
}

Status Service::CurrentStatus() {
  std::lock_guard lock(mu_);
  return status_;
}

// The change runs under the lock and must not call back into the Service. The listener gets a copy
// after the lock is released, so it may call CurrentStatus without deadlock.
void Service::Set(const std::function<void(Status&)>& change) {
  Status copy;
  std::function<void(const Status&)> listener;
  {
    std::lock_guard lock(mu_);
    change(status_);
    copy = status_;
    listener = changed_;
  }
  if (listener) listener(copy);
}

Err Service::Enable(const Context& ctx) {
  std::optional<models::FileModel> model;
  std::string executable;
  {
    std::lock_guard lock(mu_);
    if (status_.State == "unsupported") {
      return domain::Fail(domain::ErrorCode::kModelUnsupported, "keyboard runtime not bundled");
    }
    // Copies let the slow hashing below run without the lock, so status queries and ranking don't
    // wait for it.
    model = model_;
    executable = executable_;
  }
  const fs::path folder = fs::path(executable).parent_path();
  for (const auto& [name, file] : model->Files) {
    const fs::path path = folder / name;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    Err err;
    // Size goes first because it is cheap: a file with one byte appended is refused without being
    // hashed.
    if (ec || static_cast<std::int64_t>(size) != file.SizeBytes) {
      err = domain::Fail(domain::ErrorCode::kArtifactUnverified, "bundled keyboard model missing or changed");
    } else if (auto digest = support::HashFile(path.string()); !digest || *digest != file.SHA256) {
      err = domain::Fail(domain::ErrorCode::kArtifactUnverified, "bundled keyboard model digest mismatch");
    }
    if (err) {
      Set([](Status& s) {
        s.State = "failed";
        s.Failure = domain::ErrorCode::kArtifactUnverified;
        s.Installed = false;
      });
      return err;
    }
  }
  Set([](Status& s) {
    s.State = "loading";
    s.Installed = true;
  });
  auto [bounded, cancel] = support::WithTimeout(ctx, support::Clock::Real(), 5s);
  auto worker = OpenModels(bounded, executable, (folder / kPickModel).string(), (folder / kScoreModel).string());
  cancel();
  if (!worker) {
    // An error without a domain code, such as the plain "keyboard model failed to initialize", is
    // filed as kModelUnsupported.
    auto* coded = support::FindIn<domain::Error>(worker.error());
    const domain::ErrorCode code = coded ? coded->Code() : domain::ErrorCode::kModelUnsupported;
    Set([&](Status& s) {
      s.State = "failed";
      s.Failure = code;
      s.Installed = true;
    });
    return worker.error();
  }
  // An earlier worker keeps serving until its successor is ready. It is closed outside the lock
  // because Close waits for the process to end.
  std::shared_ptr<Worker> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(worker_);
    worker_ = *worker;
  }
  if (old) old->Close();
  Set([](Status& s) {
    s.State = "ready";
    s.Failure = {};
  });
  return nullptr;
}

// Also run by the destructor, so the listener hears one last "off" and whatever it captured must
// outlive the Service.
void Service::Disable() {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard lock(mu_);
    worker = std::move(worker_);
  }
  if (worker) worker->Close();
  Set([](Status& s) {
    if (s.State != "unsupported") s.State = "off";
  });
}

// Affects calls that start later; an exchange under way runs on and the process stays loaded.
void Service::SuspendKeyboard(bool suspended) {
  std::lock_guard lock(mu_);
  suspended_ = suspended;
}

// The copied pointer keeps the worker object alive if Disable or Enable drops it during the call,
// and the call itself runs without the Service lock.
template <typename T, typename Call>
Result<T> Service::Use(const Context& ctx, bool ranking, Call call) {
  std::shared_ptr<Worker> worker;
  bool suspended = false;
  {
    std::lock_guard lock(mu_);
    worker = worker_;
    suspended = suspended_;
  }
  if (suspended) {
    return support::Fail(domain::Fail(domain::ErrorCode::kSessionBusy, ranking ? "keyboard inference suspended for speech"
                                                                                : "keyboard scoring suspended for speech"));
  }
  if (!worker) return support::Fail(Missing(ranking ? "keyboard model unavailable" : "keyboard scorer unavailable"));
  Result<T> result = call(*worker);
  // A refused argument or an ended context says nothing about the worker, so the status turns
  // "failed" only if the worker is closed too. An empty text, for instance, returns an error and
  // leaves "ready".
  if (!result && !ctx.Done() && !worker->Alive()) {
    Set([](Status& s) {
      s.State = "failed";
      s.Failure = domain::ErrorCode::kModelUnsupported;
    });
  }
  return result;
}

Result<contracts::KeyboardRankResult> Service::RankKeyboard(const Context& ctx,
                                                            const contracts::KeyboardRankRequest& request) {
  return Use<contracts::KeyboardRankResult>(ctx, true, [&](Worker& w) { return w.RankKeyboard(ctx, request); });
}

Result<std::vector<double>> Service::ScoreKeyboard(const Context& ctx, const std::string& before,
                                                   const std::string& after, const std::vector<std::string>& texts) {
  return Use<std::vector<double>>(ctx, false, [&](Worker& w) { return w.ScoreKeyboard(ctx, before, after, texts); });
}

}  // namespace tovami::keyboardmodel
