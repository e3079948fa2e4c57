// A payload of our own for the registration tests: the stand-in registration program, the
// service and loader libraries and the keyboard files under `base`/res with their manifests,
// the stand-in's state file and a runtime folder, with the environment pointing at them.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace tovami::tsf::testing {

// A small file that passes for an x86-64 ELF object.
std::string Elf(char fill);
void Put(const std::filesystem::path& p, const std::string& bytes);

struct FakePayload {
  std::filesystem::path base, state_file;
  std::string build;  // the service library's digest, as the stand-in reports a registered build
};

// `fake` is the stand-in program's path. Sets TOVAMI_IME_STATE and XDG_RUNTIME_DIR; `base`
// ends up readable by all, as an elevated run wants it.
FakePayload MakeFakePayload(const std::filesystem::path& base, const std::string& fake);

// The stand-in's state (wrapped in {"state": …} unless it has that key) with an empty log.
void SetFakeState(const std::filesystem::path& state_file, nlohmann::json state);

}  // namespace tovami::tsf::testing
