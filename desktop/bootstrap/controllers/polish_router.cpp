/*
 * Sends each rewrite to the cloud or the local service, and keeps the UI state in step with cloud
 * polish. PolishRouter takes a new preferences snapshot per request, so a changed engine counts
 * from the next rewrite on. CloudActions starts the slow cloud calls as tasks, and their results
 * come back as statuses through ApplyCloud. cloud_provider_ remembers whose model the preferences
 * hold, which is how a reconnect is told from a change of provider.
 */
#include "desktop/bootstrap/controllers/polish_router.h"

namespace tovami::bootstrap {

PolishRouter::PolishRouter(std::function<application::Preferences()> snapshot, std::shared_ptr<ports::Rewriter> cloud,
                           std::shared_ptr<ports::Rewriter> local)
    : snapshot_(std::move(snapshot)), cloud_(std::move(cloud)), local_(std::move(local)) {}

void PolishRouter::End(const contracts::Identity& identity) { local_->End(identity); }

support::Result<ports::RewriteResult> PolishRouter::Rewrite(const support::Context& ctx,
                                                            const ports::RewriteRequest& request) {
  // Any value other than exactly "cloud", an empty one included, means the local service.
  if (snapshot_().PolishEngine == "cloud") return cloud_->Rewrite(ctx, request);
  return local_->Rewrite(ctx, request);
}

CloudActions::CloudActions(CloudHooks hooks) : hooks_(std::move(hooks)) {}

CloudActions::~CloudActions() { Stop(); }

// Cancel comes first so that a call in progress can give up before the tasks are ended. The
// destructor runs this again after an explicit Stop.
void CloudActions::Stop() {
  if (hooks_.cloud) hooks_.cloud->Cancel();
  tasks_.Stop();
}

void CloudActions::ApplyCloud(const cloudpolish::Status& status) {
  auto& cloud = hooks_.state->Cloud;
  cloud.Phase = status.Phase;
  cloud.Provider = status.Provider;
  cloud.Email = status.Email;
  cloud.Models = status.Models;
  cloud.ModelsListed = status.ModelsListed;
  cloud.Listing = status.Listing;
  cloud.Saved = status.Saved;
  cloud.Failure = status.Failure;
  cloud.FailureProvider = status.FailureProvider;
  // The same provider fills in a model only where none is chosen. A new one replaces the model,
  // even with an empty name, as the old name belongs to another provider. A disconnect clears it
  // only if a provider was noted before, so the first status after a start keeps the saved choice.
  if (status.Phase == cloudpolish::phase::kConnected) {
    if (status.Provider == cloud_provider_) {
      if (!status.Model.empty() && hooks_.state->Preferences.CloudModel.empty()) RememberCloudModel(status.Model);
    } else {
      cloud_provider_ = status.Provider;
      RememberCloudModel(status.Model);
    }
  } else if (status.Phase == cloudpolish::phase::kDisconnected && !cloud_provider_.empty()) {
    cloud_provider_.clear();
    RememberCloudModel("");
  }
}

void CloudActions::RememberCloudModel(const std::string& model) {
  if (hooks_.state->Preferences.CloudModel != model) {
    auto next = hooks_.state->Preferences;
    next.CloudModel = model;
    hooks_.savePreferences(next);  // a failed save is recorded by the save itself
  }
  // Runs even when the preference already matched, because the service may not have been given the
  // model yet.
  hooks_.cloud->SetModel(model);
}

void CloudActions::SignInChatGPT() {
  // The task holds its own reference to the service and does not touch this object.
  tasks_.Run([cloud = hooks_.cloud] { cloud->SignInChatGPT(); });
}

void CloudActions::CancelCloud() { hooks_.cloud->Cancel(); }

void CloudActions::DisconnectCloud() {
  tasks_.Run([cloud = hooks_.cloud] { cloud->Disconnect(); });
}

void CloudActions::ActivateCloud(const std::string& provider) {
  tasks_.Run([cloud = hooks_.cloud, provider] { cloud->Activate(provider); });
}

void CloudActions::ListCloudModels() {
  // Shown before the task has started; the next status applied overwrites it.
  hooks_.state->Cloud.Listing = true;
  tasks_.Run([cloud = hooks_.cloud] { cloud->ListModels(); });
}

void CloudActions::ConnectCloudKey(const std::string& provider, const std::string& key, const std::string& baseAddress) {
  tasks_.Run([cloud = hooks_.cloud, provider, key, baseAddress] { cloud->ConnectKey(provider, key, baseAddress); });
}

}  // namespace tovami::bootstrap
