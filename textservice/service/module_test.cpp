// The built module loaded as an application loads it, driven through the harness.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/tsf/tsf_harness.h"
#include "platform/tsf/tsf_module.h"
#include "platform/tsf/tsf_service.h"
#include "testsupport/temp_dir.h"

namespace tovami::textservice {
namespace {

using namespace platform::tsf;

const CLSID kService = kTovamiTextService;
// The service's id with its last byte changed.
const CLSID kOther = [] {
  // Only the low two bits of one byte differ, so a factory that compared just part of the id would
  // be caught.
  CLSID other = kTovamiTextService;
  other.Data4[7] ^= 0x03;
  return other;
}();

// Loads a module for each test and looks up its two exports. The unload answer serves as a leak
// check: it must be S_OK before the test and again after it, so a test has to release every
// reference it takes, including those held by a harness.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = module_.load(TOVAMI_TSF_LIBRARY);
    ASSERT_TRUE(loaded) << loaded.error();
    get_ = reinterpret_cast<DllGetClassObjectFn>(module_.find("DllGetClassObject"));
    unload_ = reinterpret_cast<DllCanUnloadNowFn>(module_.find("DllCanUnloadNow"));
    ASSERT_TRUE(get_ && unload_);
    ASSERT_EQ(unload_(), S_OK);
  }
  void TearDown() override { EXPECT_EQ(unload_(), S_OK) << "objects left alive"; }

  // The caller owns the one reference returned and must release it. The factory is released here,
  // so it does not count in later unload checks.
  ITfTextInputProcessorEx* make() {
    IClassFactory* factory = nullptr;
    EXPECT_EQ(get_(kService, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    ITfTextInputProcessorEx* tip = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ITfTextInputProcessorEx, reinterpret_cast<void**>(&tip)), S_OK);
    factory->Release();
    return tip;
  }

  Module module_;
  DllGetClassObjectFn get_ = nullptr;
  DllCanUnloadNowFn unload_ = nullptr;
};

// Covers the factory's refusals and what keeps the module loaded. After each refusal the unload
// test must still say S_OK, which shows that the factory made for the failed request was freed.
TEST_F(ModuleTest, FactoryRules) {
  // Starts as a non-null value, so the null check after E_NOINTERFACE proves that the call cleared
  // it.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(get_(kOther, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(unload_(), S_OK);
  EXPECT_EQ(get_(kService, IID_ITfContext, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(unload_(), S_OK);
  EXPECT_EQ(get_(kService, IID_IClassFactory, nullptr), E_POINTER);

  IClassFactory* factory = nullptr;
  ASSERT_EQ(get_(kService, IID_IUnknown, reinterpret_cast<void**>(&factory)), S_OK);
  EXPECT_EQ(unload_(), S_FALSE);
  // The outer object only has to be non-null to ask for aggregation, so the factory itself will
  // do.
  EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &p), E_NOINTERFACE);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  factory->Release();
  // The lock alone keeps the module loaded.
  EXPECT_EQ(unload_(), S_FALSE);
  // The first factory is gone, yet a second one can undo its lock: the lock belongs to the module,
  // not to one factory.
  ASSERT_EQ(get_(kService, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  factory->Release();
  EXPECT_EQ(unload_(), S_OK);
}

// COM identity: whichever interface a caller holds, asking it for IID_IUnknown must give the same
// pointer. Each interface is therefore queried from the object and then asked for its way back.
TEST_F(ModuleTest, AnswersEveryInterfaceOfOneObject) {
  ITfTextInputProcessorEx* tip = make();
  ASSERT_NE(tip, nullptr);
  const IID* iids[] = {&IID_IUnknown,          &IID_ITfTextInputProcessor, &IID_ITfThreadMgrEventSink,
                       &IID_ITfThreadFocusSink, &IID_ITfCompositionSink,    &IID_ITfTextEditSink,
                       &IID_ITfTextLayoutSink,  &IID_ITfKeyEventSink};
  IUnknown* identity = nullptr;
  ASSERT_EQ(tip->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  for (const IID* iid : iids) {
    IUnknown* p = nullptr;
    ASSERT_EQ(tip->QueryInterface(*iid, reinterpret_cast<void**>(&p)), S_OK);
    IUnknown* back = nullptr;
    ASSERT_EQ(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back)), S_OK);
    EXPECT_EQ(back, identity);
    back->Release();
    p->Release();
  }
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(tip->QueryInterface(IID_ITfContext, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(tip->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  identity->Release();
  tip->Release();
}

// Walks one service through refused, active and inactive states, to show that a refusal leaves
// nothing behind and that the service can be activated again after deactivation.
TEST_F(ModuleTest, ActivationRefusalsAndDeactivation) {
  const testsupport::TempDir config("tovami-module");
  // Points the settings at an empty temporary folder, so the user's own files are neither read nor
  // touched.
  setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1);
  // Without a runtime folder userPipe() returns an empty name, so there is no desktop program to
  // reach.
  unsetenv("XDG_RUNTIME_DIR");
  {
    // The inner block destroys the harness before the folder is examined and before TearDown
    // counts objects.
    Harness host;
    ITfTextInputProcessorEx* tip = make();
    EXPECT_EQ(tip->ActivateEx(nullptr, host.clientId(), 0), E_ACCESSDENIED);
    EXPECT_EQ(tip->ActivateEx(host.threadMgr(), host.clientId(), TF_TMAE_SECUREMODE), E_ACCESSDENIED);
    // After a refusal the service is inactive and can still be activated.
    EXPECT_EQ(tip->ActivateEx(host.threadMgr(), host.clientId(), 0), S_OK);
    // A second activation while active is refused and must not disturb the first, as the edits
    // below still work.
    EXPECT_EQ(tip->ActivateEx(host.threadMgr(), host.clientId(), 0), E_ACCESSDENIED);
    host.focus("a");
    host.insert(u"x");
    EXPECT_EQ(host.focused()->text, u"x");
    EXPECT_EQ(tip->Deactivate(), S_OK);
    // Deactivating twice is allowed and reports success.
    EXPECT_EQ(tip->Deactivate(), S_OK);
    // Inactive, it answers nothing: the application's edits reach no sink.
    host.insert(u"y");
    EXPECT_EQ(tip->Activate(host.threadMgr(), host.clientId()), S_OK);
    EXPECT_EQ(tip->Deactivate(), S_OK);
    tip->Release();
  }
  // keyboard.json is only read; the profile folder is made only for the keyboard runtime.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(config.Path()) / "Tovami" / "keyboard.json"));
  unsetenv("XDG_CONFIG_HOME");
}

// With neither HOME nor XDG_CONFIG_HOME there is no place for settings; activation must succeed
// all the same.
TEST_F(ModuleTest, ActivatesWithoutARoamingFolder) {
  const char* home = std::getenv("HOME");
  // Copied before unsetenv, since the pointer from getenv may not outlive the change.
  std::string saved = home ? home : "";
  unsetenv("HOME");
  unsetenv("XDG_CONFIG_HOME");
  {
    Harness host;
    ITfTextInputProcessorEx* tip = make();
    EXPECT_EQ(host.activate(tip, 0), S_OK);
    host.focus("a");
    host.deactivate();
    tip->Release();
  }
  if (home) setenv("HOME", saved.c_str(), 1);
}

TEST_F(ModuleTest, DestructionDeactivates) {
  Harness host;
  ITfTextInputProcessorEx* tip = make();
  ASSERT_EQ(host.activate(tip, 0), S_OK);
  host.focus("a");
  // Gives up the test's own reference while the service is still active.
  tip->Release();
  EXPECT_EQ(unload_(), S_FALSE);  // the harness still holds it
  // Lets go of the harness's hold, after which TearDown expects no object to be left.
  host.deactivate();
}

}  // namespace
}  // namespace tovami::textservice
