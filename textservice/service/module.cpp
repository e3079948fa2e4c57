// The module's exports: the class factory for the text service and the unload test.
#include "textservice/service/service.h"

using namespace tovami::textservice;

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  if (!(rclsid == CLSID_TovamiTextService)) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new (std::nothrow) Factory();
  if (!factory) return E_OUTOFMEMORY;
  HRESULT hr = ppv ? factory->QueryInterface(riid, ppv) : E_POINTER;
  factory->Release();
  return hr;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return objects.load() != 0 ? S_FALSE : S_OK;
}
