// Loading a module by path and finding its exports.
#pragma once

#include <string>

#include "platform/outcome/outcome.h"

namespace tovami::platform::tsf {

class Module {
 public:
  Module() = default;
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  Outcome<> load(const std::string& path);
  void* find(const char* name) const;
  void unload();

 private:
  void* handle_ = nullptr;
};

}  // namespace tovami::platform::tsf
