/*
 * Owns one dlopen() handle: load() first drops the module held before, find() returns null when
 * none is loaded, and found pointers must not be used after unload().
 */
#include "platform/tsf/tsf_module.h"

#include <dlfcn.h>

namespace tovami::platform::tsf {

Module::~Module() { unload(); }

Outcome<> Module::load(const std::string& path) {
  unload();
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* e = dlerror();
    return fail(e ? e : "unknown error");
  }
  return {};
}

void* Module::find(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

void Module::unload() {
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
}

}  // namespace tovami::platform::tsf
