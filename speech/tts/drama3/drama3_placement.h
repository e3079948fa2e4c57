// Where a DRAMA-3 model's routed experts live: on the device for as many leading layers as its
// free memory holds beside the rest of the model, on the CPU for the others.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "speech/core/model_file.h"

namespace speech {

// Device bytes beside the weights: F32 keys and values of every attention row, and a fixed
// allowance of 1.5 GiB.
uint64_t drama3_cache_bytes(const ModelFile& file);
// Tenths of a GiB, halves up: "1.5 GiB".
std::string gib_text(uint64_t bytes);
// "blk.N...._exps".
bool is_expert_tensor(std::string_view name);
// N of "blk.N.", else -1.
int tensor_layer(std::string_view name);
TensorFilter drama3_non_expert_filter();
TensorFilter drama3_layer_expert_filter(int layer);

// How many layers, from layer 0, keep their experts on a device with this much free memory;
// refuses (out of memory) a device that cannot hold the model without its experts.
int check_drama3_device_memory(const ModelFile& file, uint64_t free_bytes, const std::string& device_name);

struct ExpertPlacement {
  int layers = 0;
  // Leading layers whose experts stay on the model's device.
  int device_layers = 0;
  bool split() const noexcept { return device_layers < layers; }
};

// The placement for a backend: all layers on a CPU device; otherwise by its free memory, with a
// warning line when some experts go to the CPU.
ExpertPlacement place_drama3_experts(const ModelFile& file, ggml_backend_t backend);
std::string drama3_placement_warning(const ExpertPlacement& placement, std::string_view device_name);

// The backend of each tensor: the expert backend for the experts of layers at or past the
// device layers (when there is one), the device otherwise.
TensorPlacement drama3_tensor_placement(const ExpertPlacement& placement, ggml_backend_t device,
                                        ggml_backend_t expert_backend);

// A CPU backend with its own thread pool for the experts the device cannot hold.
class Drama3ExpertBackend {
 public:
  explicit Drama3ExpertBackend(int threads);
  ~Drama3ExpertBackend();
  Drama3ExpertBackend(const Drama3ExpertBackend&) = delete;
  Drama3ExpertBackend& operator=(const Drama3ExpertBackend&) = delete;
  ggml_backend_t backend() const noexcept { return backend_; }
  // Its workers sleep until the next graph wakes them.
  void rest() noexcept { ggml_threadpool_pause(pool_); }

 private:
  ggml_backend_t backend_ = nullptr;
  ggml_threadpool_t pool_ = nullptr;
};

// Refuses experts_on_cpu false while the CPU computes some layers' experts.
void check_experts_on_cpu(const ExpertPlacement& placement, bool experts_on_cpu);

}  // namespace speech
