/*
 * Checks device choice, thread counts and the log filter on whatever machine runs the tests, so
 * most expectations are worked out from the device list and the hardware. Small helpers find the
 * first CPU or GPU, flip letter case and turn a refused choice into its message. Core counting
 * gets a made-up sysfs folder from a fixture, which allows exact numbers. The log tests capture
 * standard error, and the second one leaves ggml's process-wide callback installed when it ends.
 */
#include "speech/core/devices.h"

#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "speech/core/error.h"
#include "speech/testing/gguf_writer.h"

namespace speech {
namespace {

namespace fs = std::filesystem;

// An integrated GPU counts as a GPU here, and the list's order decides between several. Asking for
// a non-GPU amounts to asking for a CPU, since the list holds no other kind. Null means that the
// machine has none of that kind.
ggml_backend_dev_t first_of(bool gpu) {
  for (ggml_backend_dev_t device : usable_devices()) {
    const auto type = ggml_backend_dev_type(device);
    const bool is_gpu = type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU;
    if (is_gpu == gpu) return device;
  }
  return nullptr;
}

// Changes ASCII letters only; digits and signs stay, so "Cpu0" becomes "cPU0".
std::string flip_case(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// An empty result means that the choice succeeded. Each refusal is checked for its code and
// parameter on the way; an exception of another type passes through and fails the test.
std::string device_message(std::string_view text) {
  try {
    choose_device(text);
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::device);
    EXPECT_EQ(e.parameter(), "device");
    return e.what();
  }
  return "";
}

TEST(Devices, ListHoldsOnlyCpusAndGpus) {
  const auto& devices = usable_devices();
  ASSERT_FALSE(devices.empty());
  for (ggml_backend_dev_t device : devices) {
    const auto type = ggml_backend_dev_type(device);
    EXPECT_TRUE(type == GGML_BACKEND_DEVICE_TYPE_CPU || type == GGML_BACKEND_DEVICE_TYPE_GPU ||
                type == GGML_BACKEND_DEVICE_TYPE_IGPU);
  }
  // Comparing addresses, not contents, shows that a second call hands back the same vector and
  // builds nothing anew.
  EXPECT_EQ(&devices, &usable_devices());
  // Accelerators stay unchoosable even by name.
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t device = ggml_backend_dev_get(i);
    const auto type = ggml_backend_dev_type(device);
    if (type == GGML_BACKEND_DEVICE_TYPE_CPU || type == GGML_BACKEND_DEVICE_TYPE_GPU ||
        type == GGML_BACKEND_DEVICE_TYPE_IGPU) {
      continue;
    }
    EXPECT_NE(device_message(ggml_backend_dev_name(device)), "");
  }
}

TEST(Devices, ChoiceIgnoresLetterCase) {
  ggml_backend_dev_t cpu = first_of(false);
  ggml_backend_dev_t gpu = first_of(true);
  ASSERT_NE(cpu, nullptr);
  for (const char* text : {"cpu", "CPU", "Cpu"}) EXPECT_EQ(choose_device(text), cpu) << text;
  // With no GPU, "auto" falls back to the CPU, while "gpu" is refused below.
  for (const char* text : {"auto", "AUTO"}) EXPECT_EQ(choose_device(text), gpu != nullptr ? gpu : cpu);
  const std::string name = ggml_backend_dev_name(cpu);
  EXPECT_EQ(choose_device(name), cpu);
  EXPECT_EQ(choose_device(flip_case(name)), cpu);
  if (gpu != nullptr) {
    for (const char* text : {"gpu", "GPU", "Gpu"}) EXPECT_EQ(choose_device(text), gpu);
  } else {
    // "Gpu" must still be taken as the keyword in any case: the message speaks of a missing GPU,
    // not of an unknown name.
    EXPECT_EQ(device_message("Gpu"), "no GPU was found; the devices are " + device_names_text() +
                                         ". Give \"cpu\" or \"auto\" to run on the CPU");
  }
}

TEST(Devices, UnknownNameIsRefusedAsWritten) {
  // Matching ignores case, but the message must quote the name with the capital the caller typed.
  EXPECT_EQ(device_message("Vulkan7"), "no device is named \"Vulkan7\"; the devices are " + device_names_text() +
                                           ", and \"auto\", \"gpu\" and \"cpu\" choose one");
  std::string names;
  for (ggml_backend_dev_t device : usable_devices()) {
    names += names.empty() ? "" : ", ";
    names += ggml_backend_dev_name(device);
  }
  EXPECT_EQ(device_names_text(), names);
}

TEST(Devices, StartCpuWithThreads) {
  ggml_backend_t backend = start_device(choose_device("cpu"), 2);
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(device_kind_name(backend), "cpu");
  ggml_backend_free(backend);
  try {
    // Zero threads must raise an error, so this call yields no backend to free.
    start_device(choose_device("cpu"), 0);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::invalid_argument);
    EXPECT_EQ(e.parameter(), "threads");
  }
}

// Builds a folder shaped like sysfs's cpu folder, a fresh one for each test.
class CpuFolder : public ::testing::Test {
 protected:
  // A negative capacity leaves the cpu_capacity file out. Two CPUs given the same core number are
  // two threads of one core, because all of them share package 0.
  void add_cpu(int cpu, int core, int capacity) {
    const fs::path dir = root_ / ("cpu" + std::to_string(cpu));
    fs::create_directories(dir / "topology");
    // Each stream is a temporary, closed at the end of its statement, so the files are complete
    // before anything reads them.
    if (capacity >= 0) std::ofstream(dir / "cpu_capacity") << capacity << "\n";
    std::ofstream(dir / "topology" / "core_id") << core << "\n";
    std::ofstream(dir / "topology" / "physical_package_id") << 0 << "\n";
  }
  // Must be declared before root_, which is initialized from its path.
  fixtures::TempDir temp_;
  fs::path root_ = temp_.path();
};

TEST_F(CpuFolder, CountsCoresOfTheHighestCapacity) {
  // 8 performance cores with two threads each, then 16 efficiency cores.
  int cpu = 0;
  for (int core = 0; core < 8; ++core) {
    add_cpu(cpu++, core, 1024);
    add_cpu(cpu++, core, 1024);
  }
  for (int core = 8; core < 24; ++core) add_cpu(cpu++, core, 420);
  // A folder whose name starts with "cpu" but has no number after it must not be taken for a CPU.
  fs::create_directories(root_ / "cpufreq");
  // CPUs 0 to 15 sit on cores 0 to 7 and CPUs 16 to 31 on cores 8 to 23. Counting threads would
  // give 16 and counting every core 24; only the 8 cores at 1024 count.
  EXPECT_EQ(performance_core_count_from(root_.string()), 8);
}

TEST_F(CpuFolder, OneClassCountsAllCoresAndNoFolderCountsNone) {
  for (int cpu = 0; cpu < 6; ++cpu) add_cpu(cpu, cpu, 1024);
  EXPECT_EQ(performance_core_count_from(root_.string()), 6);
  // Without this, capacities left from the first half would mix with CPUs that are meant to have
  // none.
  fs::remove_all(root_);
  fs::create_directories(root_);
  // No capacity given, as on most x86 kernels: 4 cores with two threads each, one more CPU offline.
  for (int cpu = 0; cpu < 8; ++cpu) add_cpu(cpu, cpu % 4, -1);
  fs::create_directories(root_ / "cpu8");
  std::ofstream(root_ / "cpu8" / "online") << 0 << "\n";
  EXPECT_EQ(performance_core_count_from(root_.string()), 4);
  // A missing folder is answered with 0, not with an exception.
  EXPECT_EQ(performance_core_count_from((root_ / "absent").string()), 0);
}

TEST(Devices, DefaultThreadCountIsAtLeastOne) {
  EXPECT_GE(default_thread_count(), 1);
  EXPECT_EQ(default_thread_count(), default_thread_count());
  // The standard library may return 0 when it can't tell, so the upper bound is checked only for a
  // known count.
  const unsigned threads = std::thread::hardware_concurrency();
  if (threads > 0) {
    EXPECT_LE(default_thread_count(), static_cast<int>(threads));
  }
}

TEST(Devices, PerformanceCoresStayWithinTheAffinityMask) {
  // A program run under taskset on one processor gets one thread by default, not one per core.
  int confined = 0;
  // The affinity mask belongs to a thread, so a thread of its own can be confined without
  // narrowing the mask of the tests that follow.
  std::thread([&] {
    cpu_set_t own;
    CPU_ZERO(&own);
    // Leaving early keeps confined at 0, so the expectation after the join fails instead of
    // passing unnoticed.
    if (sched_getaffinity(0, sizeof(own), &own) != 0) return;
    // Processor 0 may itself be outside the mask: with processors 4 and 5 allowed, the search
    // stops at 4.
    int first = 0;
    while (!CPU_ISSET(first, &own)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (pthread_setaffinity_np(pthread_self(), sizeof(one), &one) == 0) confined = performance_core_count();
  }).join();
  EXPECT_EQ(confined, 1);
}

TEST(LogLines, OnlyWarningsAndErrorsReachStandardError) {
  ::testing::internal::CaptureStderr();
  log_line(0, "debug");
  log_line(1, "info");
  log_line(2, "warning");
  log_line(3, "error");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "warning\nerror\n");
}

// A continuation has no level of its own and shares the fate of the message before it: "i2" is
// dropped with "i1", and "w2" is written after "w1". A message of level NONE is dropped even
// straight after an error, so it isn't treated as a continuation.
TEST(LogLines, GgmlContinuationsFollowTheirMessage) {
  ::testing::internal::CaptureStderr();
  forward_ggml_log(GGML_LOG_LEVEL_INFO, "i1 ", nullptr);
  forward_ggml_log(GGML_LOG_LEVEL_CONT, "i2\n", nullptr);
  forward_ggml_log(GGML_LOG_LEVEL_WARN, "w1 ", nullptr);
  forward_ggml_log(GGML_LOG_LEVEL_CONT, "w2\n", nullptr);
  forward_ggml_log(GGML_LOG_LEVEL_DEBUG, "d1 ", nullptr);
  forward_ggml_log(GGML_LOG_LEVEL_CONT, "d2\n", nullptr);
  forward_ggml_log(GGML_LOG_LEVEL_ERROR, "e1\n", nullptr);
  forward_ggml_log(GGML_LOG_LEVEL_NONE, "n1\n", nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "w1 w2\ne1\n");
  // The routing is installed once and sends ggml's own messages through the same filter.
  route_ggml_log();
  route_ggml_log();
  ggml_log_callback callback = nullptr;
  void* data = nullptr;
  ggml_log_get(&callback, &data);
  EXPECT_EQ(callback, &forward_ggml_log);
}

}  // namespace
}  // namespace speech

namespace speech {
namespace {

// A tiny model runs on one thread; a large one on as many as the default gives.
TEST(Devices, ThreadsScaleWithTheWeights) {
  // No weights would need no threads; the floor of one applies.
  EXPECT_EQ(threads_for_weights(0), 1);
  EXPECT_EQ(threads_for_weights(88 * 1024), 1);
  // 40 MiB at 32 MiB a thread is 1.25, rounded up to 2. The min covers a machine whose default is
  // a single thread.
  EXPECT_EQ(threads_for_weights(uint64_t{40} << 20), std::min(2, default_thread_count()));
  // 1 TiB asks for 32768 threads, so the default is what limits it.
  EXPECT_EQ(threads_for_weights(uint64_t{1} << 40), default_thread_count());
}

}  // namespace
}  // namespace speech
