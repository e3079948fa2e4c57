/*
 * Lays out a payload on disk whose digests agree with one another. The keyboard files come first,
 * then their manifest, then the outer manifest, which holds digests of the programs and of the
 * keyboard manifest. MakeFakePayload only picks the state file's path and exports it; SetFakeState
 * has to write that file before the program runs.
 */
#include "desktop/infrastructure/tsf/testing/payload.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include "desktop/infrastructure/tsf/manifest.h"
#include "testsupport/files.h"

namespace tovami::tsf::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

std::string Elf(char fill) {
  std::string b(80, fill);
  // The literal is split because a hex escape takes every hex digit after it, and the E would be
  // read as one.
  b.replace(0, 4, "\x7f" "ELF");
  b[4] = 2;
  b[5] = 1;
  b[18] = 62;
  b[19] = 0;
  return b;
}

void Put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

FakePayload MakeFakePayload(const fs::path& base, const std::string& fake) {
  FakePayload out;
  out.base = base;
  const fs::path ime = base / "res" / "ime", kb = base / "res" / "keyboard";
  fs::create_directories(ime);
  // Throws if the target already exists, so `base` needs to be fresh.
  fs::copy_file(fake, ime / kRegistrationProgram);
  const std::map<std::string, std::string> members = {
      {"lib/TovamiKeyboard.so", Elf('k')}, {"lib/TovamiRime.so", Elf('r')}, {"data/build/default.yaml", "a"},
      {"data/build/tovami_pinyin.schema.yaml", "s"}, {"data/build/pinyin_simp.table.bin", "t"},
      {"data/build/pinyin_simp.prism.bin", "p"}, {"data/build/pinyin_simp.reverse.bin", "v"}};
  ordered_json km = {{"schema", "tovami_pinyin"}, {"library", "lib/TovamiRime.so"}, {"files", ordered_json::object()}};
  for (const auto& [path, bytes] : members) {
    Put(kb / path, bytes);
    km["files"][path] = {{"sizeBytes", bytes.size()}, {"sha256", Sha256Hex(bytes)}};
  }
  Put(kb / kManifestName, km.dump());
  Put(ime / kServiceLibrary, Elf('t'));
  Put(ime / kLoaderLibrary, Elf('l'));
  out.build = Sha256Hex(Elf('t'));
  // The keyboard digest is taken from the same dump that was written above, so `km` must not
  // change in between.
  ordered_json pm = {{"schema", 2}, {"architecture", "amd64"},
                     {"files", {{kRegistrationProgram, Sha256Hex(testsupport::ReadFile(ime / kRegistrationProgram))},
                                {kServiceLibrary, out.build}, {kLoaderLibrary, Sha256Hex(Elf('l'))}}},
                     {"keyboardManifestSHA256", Sha256Hex(km.dump())}};
  Put(ime / kManifestName, pm.dump());
  out.state_file = base / "state.json";
  setenv("TOVAMI_IME_STATE", out.state_file.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (base / "run").c_str(), 1);
  fs::create_directories(base / "run");
  ::chmod(base.c_str(), 0755);
  return out;
}

void SetFakeState(const fs::path& state_file, json state) {
  // {"registered":true} becomes {"state":{"registered":true}}. A caller that wants "exit" or
  // "stuckDisabled" has to pass the full form with its own "state" key.
  if (!state.contains("state")) state = {{"state", state}};
  state["log"] = json::array();
  std::ofstream(state_file) << state.dump();
}

}  // namespace tovami::tsf::testing
