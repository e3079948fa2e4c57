// For the App's dictation tests: the tiny "hello world" recognition model on a loopback host in
// place of the catalogue's download of the default bundle, heard by the real speech worker.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/support/sha256.h"
#include "models/catalog.h"
#include "platform/stored_files.h"
#include "platform/testing/loopback_server.h"
#include "speech/testing/qwen3_asr_fixture.h"

namespace tovami::bootstrap::testing {

inline constexpr const char* kTinyBundle = "qwen3-asr-1.7b-gguf-q8";

inline std::string Sha(const std::string& text) {
  support::Sha256 h;
  h.Update(text);
  return h.HexDigest();
}

// Serves the model from `host` (started here), writes preferences choosing it (with `prefs`
// beside) into the data folder `data`, and points the App at the speech program `worker`. The
// catalogue text that sends the bundle to the host; empty (and a failure) when it could not be made.
inline std::string ServeTinyModel(platform::testing::LoopbackServer& host, const std::string& scratch,
                                  const std::string& data, const std::string& worker,
                                  nlohmann::json prefs = nlohmann::json::object()) {
  namespace fs = std::filesystem;
  ::setenv("TOVAMI_ASR_WORKER", worker.c_str(), 1);
  const fs::path src = fs::path(scratch) / "src";
  fs::create_directories(src);
  std::ifstream in(speech::fixtures::write_qwen3_asr_model(src, speech::fixtures::qwen3_asr_hello_world()),
                   std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string model = bytes.str();
  host.Server().Get("/qwen3-asr.gguf", [model](const httplib::Request&, httplib::Response& res) {
    res.set_content(model, "application/octet-stream");
  });
  host.Start();
  auto catalog = models::Parse(models::EmbeddedCatalog());
  EXPECT_TRUE(catalog);
  if (!catalog) return "";
  for (auto& a : catalog->Artifacts) {
    if (a.ID != kTinyBundle) continue;
    a.Files.clear();
    a.Files["model"] = {host.Base() + "/qwen3-asr.gguf", "qwen3-asr.gguf", Sha(model), std::int64_t(model.size())};
    a.Source.SHA256 = models::InventoryDigest(a.Files);
    a.Source.SizeBytes = std::int64_t(model.size());
  }
  EXPECT_EQ(platform::EnsurePrivateDir(data), nullptr);
  prefs["modelOverride"] = kTinyBundle;
  prefs["sounds"] = false;
  std::ofstream(platform::JoinPath(data, "preferences.json")) << prefs.dump();
  return models::ToJson(*catalog).dump();
}

}  // namespace tovami::bootstrap::testing
