// The import's safetensors reader: a publisher's weights, header and data, read whole. The first
// byte picks the form: even, the rest is one weights file; odd, the rest is a checkpoint folder
// whose parts are split by kSplit: model.safetensors.index.json, then the shards s1.safetensors,
// s2.safetensors… that the index may name.
#include <algorithm>
#include <filesystem>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "speech/import/refusal.h"
#include "speech/import/safetensors.h"

namespace {

constexpr std::string_view kSplit = "\n--shard--\n";
constexpr int kMaxShards = 4;

void ReadAll(const std::map<std::string, speech::import::stored_tensor>& tensors) {
  std::vector<float> values;
  for (const auto& [name, tensor] : tensors) {
    values.resize(tensor.elements);
    tensor.read_f32(values);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  namespace im = speech::import;
  tovami::fuzz::Reach reach("a safetensors checkpoint read to its last tensor");
  if (size == 0) return 0;
  try {
    if ((data[0] & 1) == 0) {
      ReadAll(im::read_safetensors(tovami::fuzz::WriteInput(data + 1, size - 1, "weights.safetensors")));
      reach.Hit();
      return 0;
    }
    const fs::path folder = tovami::fuzz::Folder() / "checkpoint";
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directory(folder);
    std::string_view rest = tovami::fuzz::Text(data + 1, size - 1);
    for (int part = 0; part <= kMaxShards; ++part) {
      const size_t end = std::min(rest.find(kSplit), rest.size());
      const std::string name =
          part == 0 ? "checkpoint/model.safetensors.index.json" : "checkpoint/s" + std::to_string(part) + ".safetensors";
      tovami::fuzz::WriteInput(reinterpret_cast<const uint8_t*>(rest.data()), end, name);
      if (end == rest.size()) break;
      rest.remove_prefix(end + kSplit.size());
    }
    ReadAll(im::read_checkpoint_tensors(folder.string()));
    reach.Hit();
  } catch (const im::refusal& e) {
    reach.Note(e.what());
  }
  return 0;
}
