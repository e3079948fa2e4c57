// What every host of the Tovami text service shares: making the service through its module's
// class factory and activating it in a harness, and the message pump.
#pragma once

#include "platform/outcome/outcome.h"
#include "platform/tsf/tsf_api.h"
#include "platform/tsf/tsf_class_id.h"
#include "platform/tsf/tsf_harness.h"
#include "platform/tsf/tsf_module.h"

namespace tovami::platform::tsf {

// An activated service and its module's unload probe; the host releases `service` after
// deactivating the harness.
struct ActiveService {
  ITfTextInputProcessorEx* service = nullptr;
  DllCanUnloadNowFn canUnload = nullptr;
};

// Finds the loaded module's two exports, makes the service and activates it in `host`. On a
// failure nothing the module made is left alive and the error names what went wrong.
Outcome<ActiveService> activateService(const Module& module, const std::string& modulePath, Harness& host);

// Runs what is queued: posted messages and edit sessions, until nothing is left.
void pump(Harness& host);

}  // namespace tovami::platform::tsf
