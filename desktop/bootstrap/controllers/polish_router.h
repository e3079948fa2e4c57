// The coordinator's one rewriter: each request goes to cloud polish or to the local rewrite
// service by the engine the preferences name at that moment; a session's end always goes to
// the local service. Also the mirror of cloud polish's status into State, the remembered
// cloud model, and the cloud operations that run on a task of their own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/application/preferences.h"
#include "core/ports/ports.h"
#include "desktop/bootstrap/controllers/clipboard_controller.h"
#include "desktop/infrastructure/cloudpolish/service.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::bootstrap {

class PolishRouter final : public ports::Rewriter {
 public:
  // `snapshot` is read under the snapshot lock and may be called from any task.
  PolishRouter(std::function<application::Preferences()> snapshot, std::shared_ptr<ports::Rewriter> cloud,
               std::shared_ptr<ports::Rewriter> local);
  void End(const contracts::Identity& identity) override;
  support::Result<ports::RewriteResult> Rewrite(const support::Context& ctx, const ports::RewriteRequest& request) override;

 private:
  std::function<application::Preferences()> snapshot_;
  std::shared_ptr<ports::Rewriter> cloud_, local_;
};

struct CloudHooks {
  ui::runtime::State* state = nullptr;
  std::function<bool(const application::Preferences&)> savePreferences;
  std::function<void(std::function<void()>)> post;
  std::shared_ptr<cloudpolish::Service> cloud;
};

// UI thread, except where a task is named.
class CloudActions {
 public:
  explicit CloudActions(CloudHooks hooks);
  ~CloudActions();

  // The status listener's step.
  void ApplyCloud(const cloudpolish::Status& status);
  void RememberCloudModel(const std::string& model);
  const std::string& CloudProvider() const { return cloud_provider_; }

  void SignInChatGPT();
  void CancelCloud();
  void DisconnectCloud();
  void ActivateCloud(const std::string& provider);
  void ListCloudModels();
  void ConnectCloudKey(const std::string& provider, const std::string& key, const std::string& baseAddress);
  // Ends the tasks (quit).
  void Stop();

 private:
  CloudHooks hooks_;
  std::string cloud_provider_;
  TaskRunner tasks_;
};

}  // namespace tovami::bootstrap
