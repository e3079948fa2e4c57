/*
 * Works out how many leading layers' experts fit on a device and turns that count into a
 * per-tensor choice of backend. place_drama3_experts asks the device for its free memory,
 * check_drama3_device_memory spends it layer by layer, and drama3_tensor_placement applies the
 * resulting count while tensors are loaded. The same name parsing decides which bytes are counted
 * and where a tensor goes, so the two uses must change together. Drama3ExpertBackend owns the CPU
 * backend and thread pool that can take the remaining experts.
 */
#include "speech/tts/drama3/drama3_placement.h"

#include <charconv>

#include "speech/core/devices.h"
#include "speech/core/error.h"
#include "speech/core/thread_governor.h"

namespace speech {

// The factor 8 is a key and a value of 4 bytes each. Only full_attention layers count for the text
// model. With head_dim 128, 2 key-value heads and 4 such layers a row takes 8192 bytes; an audio
// decoder with head_dim 64, 4 heads, 8 codebooks and 2 shared layers adds 8 * 64 * 4 * 9 = 18432.
// Over 2000 rows that is 53248000 bytes, plus the fixed allowance.
uint64_t drama3_cache_bytes(const ModelFile& file) {
  const uint64_t head_dim = static_cast<uint64_t>(file.get_size("drama3.text.head_dim"));
  const uint64_t kv_heads = static_cast<uint64_t>(file.get_size("drama3.text.num_key_value_heads"));
  const uint64_t codebooks = static_cast<uint64_t>(file.get_count("drama3.audio_decoder.num_codebooks"));
  const uint64_t shared = static_cast<uint64_t>(file.get_count("drama3.audio_decoder.shared_enrichment_layers"));
  const uint64_t frames = static_cast<uint64_t>(file.get_size("drama3.generation.max_frames"));
  const uint64_t prompt = static_cast<uint64_t>(file.get_size("drama3.generation.max_prompt_rows"));
  const uint64_t ad_head_dim = static_cast<uint64_t>(file.get_size("drama3.audio_decoder.head_dim"));
  const uint64_t ad_kv_heads = static_cast<uint64_t>(file.get_size("drama3.audio_decoder.n_local_heads"));
  uint64_t full = 0;
  for (const std::string& kind : file.get_string_array("drama3.text.layer_types")) full += kind == "full_attention";
  const uint64_t row = 8 * head_dim * kv_heads * full + 8 * ad_head_dim * ad_kv_heads * (codebooks - 1 + shared);
  return row * (prompt + frames) + uint64_t{1610612736};
}

std::string gib_text(uint64_t bytes) {
  // floor((10·b + 2^29) / 2^30), split at 2^30 so that 10·b cannot overflow.
  const uint64_t whole = bytes >> 30;
  const uint64_t rest = bytes & ((uint64_t{1} << 30) - 1);
  const uint64_t t = 10 * whole + ((10 * rest + (uint64_t{1} << 29)) >> 30);
  return std::to_string(t / 10) + "." + std::to_string(t % 10) + " GiB";
}

// The length test comes first: a name under 5 bytes would wrap size() - 5 and make substr throw.
// Nine bytes also keep the prefix and the suffix from overlapping.
bool is_expert_tensor(std::string_view name) {
  return name.size() >= 9 && name.substr(0, 4) == "blk." && name.substr(name.size() - 5) == "_exps";
}

int tensor_layer(std::string_view name) {
  if (name.substr(0, 4) != "blk.") return -1;
  const char* begin = name.data() + 4;
  const char* end = name.data() + name.size();
  int32_t layer = 0;
  const auto [next, fault] = std::from_chars(begin, end, layer);
  // A number too large for int32_t sets fault. The end test must precede the read of *next, since
  // a string_view need not end in a zero byte; "blk.7" stops there.
  if (fault != std::errc() || next == begin || next == end || *next != '.') return -1;
  // from_chars takes a leading minus sign; a layer number has none.
  if (*begin == '-') return -1;
  return layer;
}

TensorFilter drama3_non_expert_filter() {
  return [](const std::string& name) { return !is_expert_tensor(name); };
}

TensorFilter drama3_layer_expert_filter(int layer) {
  // Compares the parsed number, not a text prefix, so layer 1 does not also claim "blk.10.".
  return [layer](const std::string& name) { return is_expert_tensor(name) && tensor_layer(name) == layer; };
}

int check_drama3_device_memory(const ModelFile& file, uint64_t free_bytes, const std::string& device_name) {
  const int layers = file.get_count("drama3.text.num_hidden_layers");
  const uint64_t need = file.tensor_bytes(drama3_non_expert_filter()) + drama3_cache_bytes(file);
  if (need > free_bytes) {
    throw Error(ErrorCode::out_of_memory, device_name + " has " + gib_text(free_bytes) + " free, and Drama 3 needs " +
                                              gib_text(need) +
                                              " there beside its experts; load it on the CPU or on a GPU with more "
                                              "memory free");
  }
  // Cannot wrap, since need is at most free_bytes here.
  uint64_t remaining = free_bytes - need;
  for (int i = 0; i < layers; ++i) {
    const uint64_t experts = file.tensor_bytes(drama3_layer_expert_filter(i));
    // Stops at the first layer that does not fit, even if a later one would, because the placement
    // can express only a leading run. An exact fit counts: with layers of e bytes each and 2e + 1
    // left, two layers are taken and the third finds 1 byte.
    if (experts > remaining) return i;
    remaining -= experts;
  }
  return layers;
}

std::string drama3_placement_warning(const ExpertPlacement& placement, std::string_view device_name) {
  return "Drama 3 computes the experts of " + std::to_string(placement.layers - placement.device_layers) + " of its " +
         std::to_string(placement.layers) + " layers on the CPU, since " + std::string(device_name) +
         " holds those of " + std::to_string(placement.device_layers) +
         " beside the rest of the model; a GPU with more memory free speaks faster\n";
}

ExpertPlacement place_drama3_experts(const ModelFile& file, ggml_backend_t backend) {
  ExpertPlacement placement;
  placement.layers = file.get_count("drama3.text.num_hidden_layers");
  ggml_backend_dev_t device = ggml_backend_get_device(backend);
  // A backend without a device is treated like a CPU. Neither is asked for its memory, so the
  // out_of_memory refusal cannot arise on this path.
  if (device == nullptr || ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_CPU) {
    placement.device_layers = placement.layers;
    return placement;
  }
  size_t free_bytes = 0;
  size_t total_bytes = 0;
  ggml_backend_dev_memory(device, &free_bytes, &total_bytes);
  const std::string name = ggml_backend_name(backend);
  placement.device_layers = check_drama3_device_memory(file, free_bytes, name);
  if (placement.split()) log_line(2, drama3_placement_warning(placement, name));
  return placement;
}

TensorPlacement drama3_tensor_placement(const ExpertPlacement& placement, ggml_backend_t device,
                                        ggml_backend_t expert_backend) {
  const int device_layers = placement.device_layers;
  // Captures the count by value, so the function may outlive the placement. The backends are
  // captured as bare handles and must stay alive as long as it is used.
  return [device, expert_backend, device_layers](const std::string& name) {
    if (expert_backend != nullptr && is_expert_tensor(name) && tensor_layer(name) >= device_layers) {
      return expert_backend;
    }
    return device;
  };
}

Drama3ExpertBackend::Drama3ExpertBackend(int threads) {
  backend_ = start_device(choose_device("cpu"), threads);
  pool_ = start_governed_pool(backend_, threads);
  if (pool_ == nullptr) {
    // The destructor does not run when a constructor throws, so the backend has to be freed here.
    ggml_backend_free(backend_);
    throw Error(ErrorCode::out_of_memory, "cannot start the CPU's threads for the experts");
  }
}

// stop_governing needs the backend's handle, so it runs before the backend is freed. The pool goes
// last, once the backend that used it is gone.
Drama3ExpertBackend::~Drama3ExpertBackend() {
  stop_governing(backend_);
  ggml_backend_free(backend_);
  ggml_threadpool_free(pool_);
}

void check_experts_on_cpu(const ExpertPlacement& placement, bool experts_on_cpu) {
  if (placement.split() && !experts_on_cpu) {
    throw Error(ErrorCode::out_of_range,
                "the GPU holds the experts of " + std::to_string(placement.device_layers) + " of the model's " +
                    std::to_string(placement.layers) +
                    " layers and the CPU computes the rest, which experts_on_cpu false refuses; free the GPU's memory "
                    "or load the model on a GPU with more",
                "experts_on_cpu");
  }
}

}  // namespace speech
