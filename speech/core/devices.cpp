/*
 * Finds the devices ggml can run on, starts one of them, and decides how many CPU threads to use.
 * usable_devices() builds its list once, after routing ggml's log, and choose_device() picks from
 * that list by keyword or name. The chosen device goes to start_device(), which hands back a
 * backend the caller owns. Thread counts rest on the number of performance cores, measured once
 * per process and scaled down for small weights. Log text goes to stderr from level 2 (warnings)
 * up.
 */
#include "speech/core/devices.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "ggml-cpu.h"
#include "speech/core/error.h"

#ifndef _WIN32
#include "platform/speech/speech_cpu.h"
#endif

#ifdef _WIN32
// Keep windows.h from defining min and max macros, which break std::max below.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace speech {
namespace {

// Only ASCII letters change; other bytes pass through, whatever the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An integrated GPU counts as a GPU when choosing a device, although device_kind_name() tells the
// two apart.
bool is_gpu(ggml_backend_dev_t device) {
  const auto type = ggml_backend_dev_type(device);
  return type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU;
}

Error device_error(const std::string& message) { return Error(ErrorCode::device, message, "device"); }

#ifdef _WIN32
// Counts the cores of the highest efficiency class, which Windows gives to the fastest ones: with
// 8 cores of class 1 and 4 of class 0 the result is 8. Returns 0 when the system gives no answer.
int windows_performance_cores() {
  DWORD length = 0;
  // This call only asks for the buffer size; its failure is expected, so the length is tested and
  // not the result.
  GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &length);
  if (length == 0) return 0;
  std::vector<unsigned char> buffer(length);
  auto* info = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data());
  if (!GetLogicalProcessorInformationEx(RelationProcessorCore, info, &length)) return 0;
  std::map<int, int> cores_by_class;
  for (DWORD offset = 0; offset < length;) {
    auto* record = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data() + offset);
    if (record->Relationship == RelationProcessorCore) ++cores_by_class[record->Processor.EfficiencyClass];
    // Records vary in length, so each one's own Size leads to the next.
    offset += record->Size;
  }
  // The map is ordered by class, so its last entry is the highest.
  return cores_by_class.empty() ? 0 : cores_by_class.rbegin()->second;
}
#endif

int read_int(const std::filesystem::path& file, int fallback) {
  std::ifstream in(file);
  int value = fallback;
  // A failed extraction can overwrite the value with 0, so the fallback itself is returned.
  if (!(in >> value)) return fallback;
  return value;
}

}  // namespace

// Counts the cores that share the highest capacity. Four cores of 1024 and four of 446 give 4;
// without capacities all are 0, so all are counted. A folder that cannot be read, or that holds no
// CPU, gives 0, which the caller takes as unknown.
int performance_core_count_from(const std::string& cpu_folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  // A core is known by its package and core id; SMT siblings share one core.
  std::map<std::pair<int, int>, int> capacity_of_core;
  int unknown_core = -1;
  for (const fs::directory_entry& entry : fs::directory_iterator(cpu_folder, error)) {
    const std::string name = entry.path().filename().string();
    // Keeps "cpu0" or "cpu12" and skips siblings of the folder such as "cpufreq" and "cpuidle".
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
        name.find_first_not_of("0123456789", 3) != std::string::npos) {
      continue;
    }
    // An offline CPU has no topology and runs nothing.
    if (read_int(entry.path() / "online", 1) == 0) continue;
    // Without a capacity (most x86 kernels) every core is of one class.
    const int capacity = read_int(entry.path() / "cpu_capacity", 0);
    const int package = read_int(entry.path() / "topology" / "physical_package_id", 0);
    // Each CPU without a core id gets its own negative number; a shared fallback would merge them
    // all into one core.
    const int core = read_int(entry.path() / "topology" / "core_id", unknown_core--);
    // SMT siblings land on the same entry, which starts at 0 and keeps the larger capacity.
    int& known = capacity_of_core[{package, core}];
    known = std::max(known, capacity);
  }
  if (capacity_of_core.empty()) return 0;
  int highest = 0;
  for (const auto& entry : capacity_of_core) highest = std::max(highest, entry.second);
  int count = 0;
  for (const auto& entry : capacity_of_core) count += entry.second == highest ? 1 : 0;
  return count;
}

int performance_core_count() {
#ifdef _WIN32
  int cores = windows_performance_cores();
  if (cores > 0) return cores;
  const unsigned threads = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown, which becomes 1 here.
  return threads > 1 ? static_cast<int>(threads) : 1;
#else
  // Threads beyond the processors this process may run on (taskset, a cpuset) would wait on
  // each other at every node of a graph.
  const int usable = tovami::platform::UsableCpuCount();
  const int cores = performance_core_count_from("/sys/devices/system/cpu");
  // With 8 performance cores but only 4 usable processors the answer is 4; an unknown core count
  // leaves the usable count alone.
  return cores > 0 ? std::min(cores, usable) : usable;
#endif
}

const std::vector<ggml_backend_dev_t>& usable_devices() {
  static const std::vector<ggml_backend_dev_t> devices = [] {
    // Comes before the first use of the registry, so that what ggml logs while registering its
    // backends is already filtered.
    route_ggml_log();
    // The static's initialisation runs once, so ggml's registry is first used by one thread.
    const size_t count = ggml_backend_dev_count();
    std::vector<ggml_backend_dev_t> list;
    for (size_t i = 0; i < count; ++i) {
      ggml_backend_dev_t device = ggml_backend_dev_get(i);
      const auto type = ggml_backend_dev_type(device);
      // Other kinds, such as accelerators, are left out and so cannot be chosen even by name.
      if (type == GGML_BACKEND_DEVICE_TYPE_CPU || is_gpu(device)) list.push_back(device);
    }
    return list;
  }();
  return devices;
}

std::string device_names_text() {
  std::string text;
  for (ggml_backend_dev_t device : usable_devices()) {
    if (!text.empty()) text += ", ";
    text += ggml_backend_dev_name(device);
  }
  return text;
}

// The first CPU and the first GPU in ggml's order stand for their kinds. "auto" prefers the GPU
// and falls back to the CPU, while "gpu" throws rather than falling back. Other texts are compared
// with the device names, ignoring ASCII case.
ggml_backend_dev_t choose_device(std::string_view text) {
  const std::string wanted = ascii_lower(text);
  ggml_backend_dev_t cpu = nullptr;
  ggml_backend_dev_t gpu = nullptr;
  for (ggml_backend_dev_t device : usable_devices()) {
    if (cpu == nullptr && ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_CPU) cpu = device;
    if (gpu == nullptr && is_gpu(device)) gpu = device;
  }
  if (wanted == "auto") {
    if (gpu != nullptr) return gpu;
    if (cpu != nullptr) return cpu;
    throw device_error("ggml lists no device to run on");
  }
  if (wanted == "gpu") {
    if (gpu != nullptr) return gpu;
    throw device_error("no GPU was found; the devices are " + device_names_text() +
                       ". Give \"cpu\" or \"auto\" to run on the CPU");
  }
  if (wanted == "cpu" && cpu != nullptr) return cpu;
  for (ggml_backend_dev_t device : usable_devices()) {
    if (ascii_lower(ggml_backend_dev_name(device)) == wanted) return device;
  }
  throw device_error("no device is named \"" + std::string(text) + "\"; the devices are " +
                     device_names_text() + ", and \"auto\", \"gpu\" and \"cpu\" choose one");
}

// The caller owns the backend and releases it with ggml_backend_free(). The thread count is
// checked and used only for a CPU backend; for others it is ignored.
ggml_backend_t start_device(ggml_backend_dev_t device, int threads) {
  if (device == nullptr) throw std::logic_error("start_device() was given no device");
  ggml_backend_t backend = ggml_backend_dev_init(device, nullptr);
  if (backend == nullptr) {
    throw device_error(std::string("cannot start the device ") + ggml_backend_dev_name(device));
  }
  if (ggml_backend_is_cpu(backend)) {
    // ggml would quietly take its own default for a count below 1; a caller's slip is refused.
    if (threads < 1) {
      // Nothing else holds the backend yet, so it would leak if the exception left without this.
      ggml_backend_free(backend);
      throw Error(ErrorCode::invalid_argument,
                  "the thread count is " + std::to_string(threads) + ", where at least 1 is needed", "threads");
    }
    ggml_backend_cpu_set_n_threads(backend, threads);
  }
  return backend;
}

int default_thread_count() {
  // Measured on the first call only; a later change to the processors allowed to this process is
  // not noticed.
  static const int count = performance_core_count();
  return count;
}

int threads_for_weights(uint64_t weight_bytes) {
  // One thread per full 32 MiB plus one: no weights give 1, 100 MiB gives 3 + 1 = 4, and exactly
  // 32 MiB gives 2.
  const uint64_t wanted = weight_bytes / (uint64_t{32} << 20) + 1;
  // The minimum is taken in 64 bits, before the cast, so that a huge weight size cannot overflow
  // the int.
  return static_cast<int>(std::min<uint64_t>(wanted, static_cast<uint64_t>(default_thread_count())));
}

std::string device_kind_name(ggml_backend_t backend) {
  switch (ggml_backend_dev_type(ggml_backend_get_device(backend))) {
    case GGML_BACKEND_DEVICE_TYPE_CPU: return "cpu";
    case GGML_BACKEND_DEVICE_TYPE_GPU: return "gpu";
    case GGML_BACKEND_DEVICE_TYPE_IGPU: return "igpu";
    default:
      throw std::logic_error(std::string("the device ") + ggml_backend_name(backend) +
                             " is of a kind a voice file cannot name");
  }
}

void log_line(int level, std::string_view text) {
  // Uses the same scale as forward_ggml_log(): 2 is a warning and 3 an error.
  if (level < 2) return;
  std::string line(text);
  line += '\n';
  // One write, so lines of several threads do not mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

namespace {
// Kept per thread, so a continued line takes the level of its own thread's last message and not
// that of another thread.
thread_local int last_ggml_level = 0;
}  // namespace

// Maps ggml's levels to 0 to 3 and prints from 2 up. A continuation after a warning is level 2 and
// printed; after an info message it is level 1 and dropped.
void forward_ggml_log(ggml_log_level level, const char* text, void* /*user_data*/) {
  int ours = 1;
  switch (level) {
    case GGML_LOG_LEVEL_DEBUG: ours = 0; break;
    case GGML_LOG_LEVEL_WARN: ours = 2; break;
    case GGML_LOG_LEVEL_ERROR: ours = 3; break;
    case GGML_LOG_LEVEL_CONT: ours = last_ggml_level; break;
    default: ours = 1; break;
  }
  // Recorded for dropped messages too; otherwise the continuation of an info message could inherit
  // an older warning's level and be printed.
  last_ggml_level = ours;
  // The text is written as it comes, with no newline added, because a line may arrive in several
  // pieces.
  if (ours >= 2 && text != nullptr) std::fputs(text, stderr);
}

// Can be called repeatedly and from several threads; only the first call sets the callback.
void route_ggml_log() {
  static std::once_flag once;
  std::call_once(once, [] { ggml_log_set(forward_ggml_log, nullptr); });
}

}  // namespace speech
