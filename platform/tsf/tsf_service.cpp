#include "platform/tsf/tsf_service.h"

#include <cstdio>

#include "platform/tsf/user/tsf_user.h"

namespace tovami::platform::tsf {

Outcome<ActiveService> activateService(const Module& module, const std::string& modulePath, Harness& host) {
  auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(module.find("DllGetClassObject"));
  auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(module.find("DllCanUnloadNow"));
  if (!getClassObject || !canUnload) return fail(modulePath + " does not export DllGetClassObject and DllCanUnloadNow");
  IClassFactory* factory = nullptr;
  HRESULT hr = getClassObject(kTovamiTextService, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  ITfTextInputProcessorEx* service = nullptr;
  if (SUCCEEDED(hr)) hr = factory->CreateInstance(nullptr, IID_ITfTextInputProcessorEx, reinterpret_cast<void**>(&service));
  if (factory) factory->Release();
  if (SUCCEEDED(hr)) hr = host.activate(service, 0);
  if (FAILED(hr)) {
    if (service) service->Release();
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    return fail(std::string("the text service did not activate (") + code + ")");
  }
  return ActiveService{service, canUnload};
}

void pump(Harness& host) {
  for (int round = 0; round < 10000; ++round) {
    host.flush();
    MSG msg;
    if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      host.flush();
      if (!PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) return;
      continue;
    }
    DispatchMessageW(&msg);
  }
}

}  // namespace tovami::platform::tsf
