/*
 * Brings a model bundle from the catalogue into memory and hands out its engines. An activation
 * fetches or finds the artifacts, loads new engines beside the old ones, waits until active_ is
 * zero, then swaps and closes the old ones. NewRecognizer and Finalize raise active_ while an
 * engine is in use; Release lowers it and wakes the waiting swap. mu_ guards the engines, the
 * count, the bundle, the status and the listeners, while activation_mu_ is taken before it and
 * held for a whole activation.
 */
#include "desktop/infrastructure/modelruntime/manager.h"

#include <algorithm>

#include "core/domain/errors.h"
#include "platform/platform_id.h"

namespace tovami::modelruntime {

using domain::ErrorCode;
using support::Err;
using support::Result;

namespace {

// The recognizer handed out: counted as open until its first Close.
class Tracked : public ports::Recognizer, public asr::ComputeTimer {
 public:
  Tracked(std::shared_ptr<ports::Recognizer> inner, std::function<void()> release)
      : inner_(std::move(inner)), release_(std::move(release)) {}
  ~Tracked() override = default;
  Err Accept(const support::Context& ctx, const contracts::Frame& frame) override { return inner_->Accept(ctx, frame); }
  Result<contracts::Draft> Partial(const support::Context& ctx) override { return inner_->Partial(ctx); }
  Result<contracts::Draft> Finish(const support::Context& ctx) override { return inner_->Finish(ctx); }
  // The release comes after the inner Close, so a waiting swap cannot close the engine while the
  // inner recognizer is still closing; an error from the inner Close does not hold it back. A
  // second Close reaches the inner recognizer again but leaves the count alone, since a count
  // below zero could leave a swap waiting for ever.
  Err Close() override {
    Err err = inner_->Close();
    std::call_once(once_, release_);
    return err;
  }
  std::chrono::nanoseconds ComputeTime() override {
    // An inner recognizer that does not measure its compute time reports zero.
    auto* timer = dynamic_cast<asr::ComputeTimer*>(inner_.get());
    return timer != nullptr ? timer->ComputeTime() : std::chrono::nanoseconds(0);
  }

 private:
  std::shared_ptr<ports::Recognizer> inner_;
  std::function<void()> release_;
  std::once_flag once_;
};

// An id the catalogue lacks counts as zero bytes here; Activation reports it later, when it looks
// the artifact up.
std::int64_t SourceSize(const models::Catalog& c, const std::string& id) {
  auto a = c.Artifact(id);
  return a ? models::FetchBytes(*a) : 0;
}

}  // namespace

std::vector<domain::ModelOption> Options(const models::Catalog& catalog) {
  std::vector<domain::ModelOption> out;
  for (const auto& b : catalog.Bundles) {
    const auto streaming = catalog.Artifact(b.Streaming);
    if (!streaming) continue;
    domain::ModelOption o;
    o.ID = b.ID;
    o.Adopted = b.Adopted;
    o.Platforms = streaming->Platforms;
    o.Languages = streaming->Languages;
    o.SizeBytes = streaming->Source.SizeBytes;
    if (!b.Finalizer.empty()) {
      const auto fin = catalog.Artifact(b.Finalizer);
      // Keeps the entries both artifacts support, in the streaming artifact's order. A null list
      // keeps nothing, so a bundle whose finalizer is not in the catalogue stays listed, but with
      // no platform and no language.
      auto keep = [&](std::vector<std::string>& list, const std::vector<std::string>* allowed) {
        std::vector<std::string> kept;
        for (const auto& x : list) {
          if (allowed != nullptr && std::find(allowed->begin(), allowed->end(), x) != allowed->end()) kept.push_back(x);
        }
        list = std::move(kept);
      };
      keep(o.Platforms, fin ? &fin->Platforms : nullptr);
      keep(o.Languages, fin ? &fin->Languages : nullptr);
      if (fin) o.SizeBytes += fin->Source.SizeBytes;
    }
    for (const auto& e : b.Evaluations) {
      o.Evaluation.push_back({e.RunID, e.Hardware, e.ErrorRates, e.StopToReviewP95Ms, e.FirstPartialP95Ms, e.RealTimeFactor, e.Observations});
    }
    out.push_back(std::move(o));
  }
  return out;
}

Result<std::pair<models::Bundle, domain::Selection>> SelectDefault(const models::Catalog& catalog) {
  auto chosen = domain::SelectDefaultModel(Options(catalog), domain::DefaultSelectionPolicy(std::string(platform::kPlatformID)));
  if (!chosen) return support::Fail(chosen.error());
  auto bundle = catalog.Bundle(chosen->Option.ID);
  return std::make_pair(bundle ? *bundle : models::Bundle{}, *chosen);
}

asr::ModelConfig SpecFor(const models::Artifact& artifact, const std::string& folder, std::int64_t threads, const models::Bundle& bundle) {
  asr::ModelConfig s;
  s.Kind = artifact.Kind;
  s.Directory = folder;
  for (const auto& [key, file] : artifact.Files) s.Files[key] = provision::FileName(file);
  s.SampleRate = artifact.Audio.SampleRate;
  s.Threads = threads;
  // Milliseconds to seconds: 800 becomes 0.8.
  s.EndpointSilence = static_cast<float>(bundle.EndpointMs) / 1000.0f;
  return s;
}

Manager::Manager(models::Catalog catalog, provision::Store& store, std::int64_t threads)
    : catalog_(std::move(catalog)), store_(store), threads_(threads) {}

Manager::~Manager() { Close(); }

// Listeners get a copy after mu_ is let go, so a listener may call Status or Bundle without
// deadlock. The change itself runs under mu_ and must not call those methods.
void Manager::SetStatus(const std::function<void(modelruntime::Status&)>& change) {
  modelruntime::Status copy;
  std::vector<std::function<void(const modelruntime::Status&)>> listeners;
  {
    std::lock_guard lock(mu_);
    change(status_);
    copy = status_;
    listeners = listeners_;
  }
  for (const auto& l : listeners) l(copy);
}

void Manager::OnStatus(std::function<void(const modelruntime::Status&)> listener) {
  modelruntime::Status copy;
  {
    std::lock_guard lock(mu_);
    listeners_.push_back(listener);
    copy = status_;
  }
  listener(copy);
}

Status Manager::Status() {
  std::lock_guard lock(mu_);
  return status_;
}

models::Bundle Manager::Bundle() {
  std::lock_guard lock(mu_);
  return bundle_;
}

bool Manager::Installed(const models::Bundle& bundle) {
  std::vector<std::string> ids{bundle.Streaming};
  if (!bundle.Finalizer.empty()) ids.push_back(bundle.Finalizer);
  for (const auto& id : ids) {
    const auto a = catalog_.Artifact(id);
    if (!a || !store_.Installed(*a)) return false;
  }
  return true;
}

Manager::Room Manager::RoomFor(const models::Bundle& bundle) {
  Room r;
  // An artifact unknown to the catalogue adds nothing to the sums; an empty Finalizer means the
  // bundle has none.
  for (const auto& id : {bundle.Streaming, bundle.Finalizer}) {
    if (id.empty()) continue;
    if (const auto a = catalog_.Artifact(id)) {
      r.NeedBytes += store_.NeededBytes(*a);
      r.FetchedBytes += store_.FetchedBytes(*a);
    }
  }
  r.FreeBytes = store_.FreeBytes();
  r.Folder = store_.Root;
  return r;
}

void Manager::DiscardDownload() {
  const models::Bundle bundle = Bundle();
  for (const auto& id : {bundle.Streaming, bundle.Finalizer}) {
    if (id.empty()) continue;
    if (const auto a = catalog_.Artifact(id)) store_.Discard(*a);
  }
}

Err Manager::Activation(const support::Context& ctx, const models::Bundle& bundle, bool download) {
  std::lock_guard one_at_a_time(activation_mu_);
  const std::int64_t total = SourceSize(catalog_, bundle.Streaming) + (bundle.Finalizer.empty() ? 0 : SourceSize(catalog_, bundle.Finalizer));
  SetStatus([&](modelruntime::Status& s) { s = {"provisioning", bundle.ID, "", "", 0, total, {}, {}}; });
  // Each failure below goes through here. An error without a code of its own is published as
  // kProvisioningFailed, even when it comes from loading, while the caller gets the error itself
  // unchanged.
  auto failed = [&](Err err) {
    ErrorCode code = domain::CodeOf(err);
    if (code.Text().empty()) code = ErrorCode::kProvisioningFailed;
    SetStatus([&](modelruntime::Status& s) {
      s.State = "failed";
      s.Bundle = bundle.ID;
      s.Failure = code;
      s.Trouble = provision::TroubleOf(err);
    });
    return err;
  };
  std::vector<std::string> ids{bundle.Streaming};
  if (!bundle.Finalizer.empty()) ids.push_back(bundle.Finalizer);
  std::map<std::string, std::string> folders;
  std::int64_t provisioned = 0;
  for (const auto& id : ids) {
    const auto artifact = catalog_.Artifact(id);
    if (!artifact) return failed(domain::Fail(ErrorCode::kModelUnsupported, "unknown artifact"));
    // Without download the store is only asked for an installed copy, and a missing one fails the
    // activation. With it, progress arrives through the callback: after a first artifact of 100
    // bytes, 30 bytes of the second give a Done of 130.
    auto folder = download ? store_.Ensure(ctx, *artifact,
                                           [&](const std::string& name, const provision::Phase& phase, std::int64_t done, std::int64_t of) {
                                             SetStatus([&](modelruntime::Status& s) {
                                               s.Artifact = name;
                                               s.Phase = phase;
                                               // Preparing counts the import's own work; the rest the bytes fetched.
                                               s.Done = phase == "preparing" ? done : provisioned + done;
                                               s.Total = phase == "preparing" ? of : total;
                                             });
                                           })
                           : store_.Installed(*artifact);
    if (!folder) return failed(folder.error());
    provisioned += models::FetchBytes(*artifact);
    folders[id] = *folder;
  }
  SetStatus([&](modelruntime::Status& s) {
    s.State = "loading";
    s.Done = provisioned;
    s.Total = total;
  });
  // Both engines are loaded before the current ones are touched, so a failure here leaves the
  // current model in use. The price is that old and new engines exist side by side until the swap.
  auto streaming = asr::LoadStreamingContext(ctx, SpecFor(*catalog_.Artifact(bundle.Streaming), folders[bundle.Streaming], threads_, bundle), *clock_);
  if (!streaming) return failed(streaming.error());
  std::shared_ptr<asr::Offline> offline;
  if (!bundle.Finalizer.empty()) {
    auto loaded = asr::LoadOffline(SpecFor(*catalog_.Artifact(bundle.Finalizer), folders[bundle.Finalizer], threads_, bundle), *clock_);
    if (!loaded) {
      (*streaming)->Close();
      return failed(loaded.error());
    }
    offline = *loaded;
  }
  std::shared_ptr<asr::Streaming> old_streaming;
  std::shared_ptr<asr::Offline> old_offline;
  {
    std::unique_lock lock(mu_);
    // The wait gives mu_ up, so recognizers can still be opened on the old engine meanwhile and
    // lengthen it. When it ends, mu_ is held again and nobody can take an engine between the check
    // for zero and the exchange.
    idle_.wait(lock, [&] { return active_ == 0; });
    old_streaming = std::exchange(streaming_, *streaming);
    // For a bundle without a finalizer this stores null, so the previous bundle's finalizer does
    // not live on.
    old_offline = std::exchange(offline_, offline);
    bundle_ = bundle;
  }
  // Closed outside mu_, so status calls are not held up. The count was zero at the swap and later
  // callers get the new engines, so nobody counted still uses these.
  if (old_streaming) old_streaming->Close();
  if (old_offline) old_offline->Close();
  SetStatus([&](modelruntime::Status& s) { s = {"ready", bundle.ID, "", "", provisioned, provisioned, {}, {}}; });
  return nullptr;
}

void Manager::Release() {
  {
    std::lock_guard lock(mu_);
    --active_;
    // Only the drop to zero can satisfy the swap's wait, so other releases wake nobody.
    if (active_ != 0) return;
  }
  idle_.notify_all();
}

Result<std::shared_ptr<ports::Recognizer>> Manager::NewRecognizer(const support::Context& ctx, const ports::RecognitionRequest& request) {
  std::shared_ptr<asr::Streaming> streaming;
  {
    std::lock_guard lock(mu_);
    if (!streaming_) return support::Fail(domain::Fail(ErrorCode::kModelMissing, "no verified model loaded"));
    // Counting and copying the pointer under one lock keeps a swap from closing the engine before
    // the recognizer on it exists.
    ++active_;
    streaming = streaming_;
  }
  auto rec = streaming->NewRecognizer(ctx, request);
  if (!rec) {
    // No Tracked was made that could give the count back later.
    Release();
    return rec;
  }
  // The callback holds a plain pointer to the manager, which must therefore outlive the
  // recognizer's first Close. Each recognizer has to be closed, as destroying it does not lower
  // the count.
  return std::shared_ptr<ports::Recognizer>(std::make_shared<Tracked>(*rec, [this] { Release(); }));
}

Result<std::string> Manager::Finalize(const support::Context& ctx, const ports::FinalizeRequest& request) {
  std::shared_ptr<asr::Offline> offline;
  {
    std::lock_guard lock(mu_);
    offline = offline_;
    // A swap waits for a running finalize as for an open recognizer: the engine is closed
    // only after it.
    if (offline) ++active_;
  }
  // Without a finalizer engine the draft is the final text, not an error.
  if (!offline) return request.Draft;
  auto text = offline->Finalize(ctx, request);
  // Reached for a failed finalize too, since errors come back as values in text.
  Release();
  return text;
}

std::string Manager::LatinCase() {
  models::Bundle b = Bundle();
  // The finalizer decides when there is one, because its text takes the place of the draft. Any
  // case other than "upper", or an artifact that is not found, gives "natural".
  const auto a = catalog_.Artifact(b.Finalizer.empty() ? b.Streaming : b.Finalizer);
  return a && a->LatinCase == "upper" ? "upper" : "natural";
}

// Moving the pointers out leaves them null, so a second call, such as the destructor's, does
// nothing and NewRecognizer then reports kModelMissing. The published status stays as it was.
void Manager::Close() {
  std::shared_ptr<asr::Streaming> s;
  std::shared_ptr<asr::Offline> o;
  {
    std::lock_guard lock(mu_);
    s = std::move(streaming_);
    o = std::move(offline_);
  }
  if (s) s->Close();
  if (o) o->Close();
}

}  // namespace tovami::modelruntime
