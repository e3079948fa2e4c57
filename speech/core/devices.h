// Devices to run on, CPU threads, and the engine's log lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace speech {

// The CPU, GPU and integrated-GPU devices of ggml's registry, in its order; built once.
const std::vector<ggml_backend_dev_t>& usable_devices();
// "auto", "gpu", "cpu" or a device's name, in any letter case.
ggml_backend_dev_t choose_device(std::string_view text);
// A started backend, owned by the caller (ggml_backend_free). Only the CPU backend uses threads.
ggml_backend_t start_device(ggml_backend_dev_t device, int threads);
int default_thread_count();
// The default thread count for a model of that many weight bytes: a thread for each 32 MiB,
// at least one and at most the default, so that a small model's graphs, too small to gain
// from more threads, do not wait on them.
int threads_for_weights(uint64_t weight_bytes);
// The cores of the highest performance class, at most the processors this process may run on;
// the hardware threads when none are found.
int performance_core_count();
// The online cores of the highest cpu_capacity under a sysfs cpu folder (all cores when no CPU
// gives a capacity); 0 when the folder lists no CPU.
int performance_core_count_from(const std::string& cpu_folder);
// "cpu", "gpu" or "igpu".
std::string device_kind_name(ggml_backend_t backend);
std::string device_names_text();

// 0 debug, 1 info, 2 warning, 3 error. Only warnings and errors reach standard error.
void log_line(int level, std::string_view text);
void route_ggml_log();
void forward_ggml_log(ggml_log_level level, const char* text, void* user_data);

}  // namespace speech
