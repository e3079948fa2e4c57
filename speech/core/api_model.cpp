// Devices, load parameters, loading and freeing models, added voices and quantizing.
#include <algorithm>
#include <cctype>

#include "ggml-cpu.h"
#include "platform/speech/speech_memory.h"
#include "speech/core/api_error.h"
#include "speech/core/api_records.h"
#include "speech/core/devices.h"
#include "speech/core/json_text.h"
#include "speech/core/quantize.h"
#include "speech/core/thread_governor.h"

using speech::ApiError;
using speech::guarded;
using speech::throw_null;

// Runs when the last share goes, also for a model whose load failed half-way, so engine, backend
// and pool may still be null here. The pool is freed after the backend that was using it.
speech_model::~speech_model() {
  // Voices and name first, then the engine before the backend it runs on, then the file.
  added_voices.clear();
  device_name.clear();
  engine.reset();
  if (backend) speech::stop_governing(backend);
  if (backend) ggml_backend_free(backend);
  if (threadpool) ggml_threadpool_free(threadpool);
  info.reset();
}

namespace speech {

// Relaxed order is enough for adding a share, but the caller must already know the model is alive,
// as by holding a share of its own.
void retain(speech_model* model) noexcept {
  if (model) model->shares.fetch_add(1, std::memory_order_relaxed);
}

// fetch_sub returns the count before the subtraction, so 1 marks the last share and exactly one
// caller deletes. acq_rel makes what other threads wrote before their release visible to the
// destructor.
void release(speech_model* model) noexcept {
  if (model && model->shares.fetch_sub(1, std::memory_order_acq_rel) == 1) delete model;
}

void rest_threads(speech_model& model) noexcept {
  // A paused pool's workers wait on a condition; the next graph's start wakes them.
  if (model.threadpool) ggml_threadpool_pause(model.threadpool);
  if (model.engine) model.engine->rest_threads();
}

// The file's own voices are read without a lock; only the added ones change and need voice_lock. A
// std::mutex cannot be locked twice by one thread, so the caller must not hold voice_lock already.
bool has_voice(const speech_model& model, const std::string& name) {
  for (const VoiceInfo& v : model.info->description.voices) {
    if (v.name == name) return true;
  }
  std::lock_guard<std::mutex> hold(model.voice_lock);
  for (const VoiceInfo& v : model.added_voices) {
    if (v.name == name) return true;
  }
  return false;
}

// Gives a copy made under the lock, so the caller can walk it while another thread adds a voice.
std::vector<VoiceInfo> added_voices(const speech_model& model) {
  std::lock_guard<std::mutex> hold(model.voice_lock);
  return model.added_voices;
}

}  // namespace speech

namespace {

// Keeps an exception from the device search away from C callers: null means the search failed,
// with the reason in speech_last_error, and speech_device_count then says 0.
const std::vector<ggml_backend_dev_t>* device_list_or_null() noexcept {
  const std::vector<ggml_backend_dev_t>* list = nullptr;
  if (guarded([&] { list = &speech::usable_devices(); }) != 0) return nullptr;
  return list;
}

// For bodies run by guarded, as it throws on a bad index: with 2 devices, index 2 is refused.
ggml_backend_dev_t device_at(size_t index) {
  const auto& list = speech::usable_devices();
  if (index >= list.size()) {
    throw ApiError(SPEECH_INVALID_ARGUMENT, "there is no device " + std::to_string(index) +
                                                "; speech_device_count() gives " + std::to_string(list.size()));
  }
  return list[index];
}

}  // namespace

extern "C" {

size_t speech_device_count(void) {
  const auto* list = device_list_or_null();
  return list ? list->size() : 0;
}

const char* speech_device_name(size_t index) {
  const auto* list = device_list_or_null();
  if (!list || index >= list->size()) return nullptr;
  return ggml_backend_dev_name((*list)[index]);
}

const char* speech_device_description(size_t index) {
  const auto* list = device_list_or_null();
  if (!list || index >= list->size()) return nullptr;
  return ggml_backend_dev_description((*list)[index]);
}

int32_t speech_device_kind(size_t index, int32_t* kind) {
  return guarded([&] {
    if (!kind) throw_null("kind");
    ggml_backend_dev_t device = device_at(index);
    switch (ggml_backend_dev_type(device)) {
      case GGML_BACKEND_DEVICE_TYPE_CPU: *kind = SPEECH_DEVICE_CPU; break;
      case GGML_BACKEND_DEVICE_TYPE_GPU: *kind = SPEECH_DEVICE_GPU; break;
      // Whatever is neither a CPU nor a GPU to ggml is reported as SPEECH_DEVICE_IGPU.
      default: *kind = SPEECH_DEVICE_IGPU; break;
    }
  });
}

int32_t speech_device_memory(size_t index, size_t* total, size_t* free_bytes) {
  return guarded([&] {
    if (!total) throw_null("total");
    if (!free_bytes) throw_null("free_bytes");
    ggml_backend_dev_t device = device_at(index);
    size_t free_now = 0, total_now = 0;
    ggml_backend_dev_memory(device, &free_now, &total_now);
    // ggml gives the CPU's free memory as its total; what the system can still give is what counts.
    if (ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_CPU) {
      const uint64_t available = tovami::platform::available_memory_bytes();
      // An answer of 0, or one not below the total, leaves ggml's figure in place. With 16 GiB in
      // total and 5 GiB available, free becomes 5 GiB.
      if (available > 0 && available < total_now) free_now = static_cast<size_t>(available);
    }
    *total = total_now;
    *free_bytes = free_now;
  });
}

int32_t speech_model_params_create(speech_model_params** params) {
  return guarded([&] {
    if (!params) throw_null("params");
    *params = new speech_model_params;
  });
}

void speech_model_params_free(speech_model_params* params) { delete params; }

int32_t speech_model_params_set_device(speech_model_params* params, const char* device) {
  return guarded([&] {
    if (!params) throw_null("params");
    if (!device) throw_null("device", "device");
    // Only an empty text is refused here; any other is kept as given and first interpreted by
    // choose_device in speech_model_load.
    if (!*device) {
      throw ApiError(SPEECH_INVALID_ARGUMENT,
                     "the device is empty; give \"auto\", \"gpu\", \"cpu\" or a device's name", "device");
    }
    params->device = device;
  });
}

int32_t speech_model_params_set_threads(speech_model_params* params, int32_t threads) {
  return guarded([&] {
    if (!params) throw_null("params");
    if (threads <= 0) {
      throw ApiError(SPEECH_INVALID_ARGUMENT, "the threads are " + std::to_string(threads) + "; give 1 or more",
                     "threads");
    }
    params->threads = threads;
  });
}

int32_t speech_model_params_set_warmup(speech_model_params* params, int32_t warm_up) {
  return guarded([&] {
    if (!params) throw_null("params");
    params->warm_up = warm_up != 0;
  });
}

int32_t speech_model_load(const char* path, const speech_model_params* params, speech_model** model) {
  if (model) *model = nullptr;
  return guarded([&] {
    if (!path) throw_null("path");
    if (!model) throw_null("model");
    const speech_model_params defaults;
    const speech_model_params& p = params ? *params : defaults;
    // With release as the deleter, a throw below drops the new model's share and so runs the
    // destructor on whatever has been set up by then.
    std::unique_ptr<speech_model, void (*)(speech_model*)> made(new speech_model, speech::release);
    made->info = speech::read_file_info(path);
    ggml_backend_dev_t device = speech::choose_device(p.device);
    // Without a count from the caller the size of the weights decides, so the file information
    // must be read before this.
    int threads = p.threads > 0 ? p.threads : speech::threads_for_weights(made->info->weight_bytes);
    made->backend = speech::start_device(device, threads);
    // Only a CPU backend gets a pool; otherwise threadpool stays null, which rest_threads and the
    // destructor allow for.
    if (ggml_backend_is_cpu(made->backend)) {
      // A count the caller gave is a ceiling as the default is: both give way to other programs' work.
      made->threadpool = speech::start_governed_pool(made->backend, threads);
      if (made->threadpool == nullptr) {
        throw speech::Error(speech::ErrorCode::out_of_memory, "cannot start the CPU's threads");
      }
    }
    made->engine = made->info->family.create(path, made->backend, threads);
    if (!made->engine) throw std::logic_error("a family's create function gave no engine");
    made->device_name = ggml_backend_dev_name(device);
    // A model off the CPU whose engine uses no CPU threads reports 0 threads, although the engine
    // was created with the count.
    if (ggml_backend_dev_type(device) != GGML_BACKEND_DEVICE_TYPE_CPU && !made->engine->uses_cpu_threads()) {
      threads = 0;
    }
    made->threads = threads;
    if (p.warm_up) {
      // Declared before the warm-up, so its scope ends after it, also when warm_up throws.
      speech::RestThreadsAfter rest{*made};
      made->engine->warm_up();
    }
    *model = made.release();
  });
}

// Gives up the caller's share only: a voice addition still running keeps the model alive until it
// ends. Null is ignored.
void speech_model_free(speech_model* model) { speech::release(model); }

int32_t speech_voice_add(speech_model* model, const char* name, const char* path) {
  return guarded([&] {
    if (!model) throw_null("model");
    if (!name) throw_null("name", "name");
    if (!path) throw_null("path", "path");
    // The addition holds its own share, so a free meanwhile cannot take the model away.
    speech::ModelShare share(model);
    const speech::FileInfo& info = *model->info;
    if (!info.family.takes_voice_files()) {
      std::string tail = info.family.task == speech::task_synthesis
                             ? "it speaks with its own voices"
                             : "it is a model of speech " + speech::task_name(info.family.task);
      throw ApiError(SPEECH_UNSUPPORTED, info.general.name + " takes no voices made from recordings; " + tail);
    }
    if (!*name) throw ApiError(SPEECH_INVALID_ARGUMENT, "the voice's name is empty; give the voice a name", "name");
    // Held to the end, so of two additions with the same name the later one finds the first one's
    // voice and is refused. Locals end in reverse order: this lock is released before share is
    // dropped, so the model's mutex is not destroyed while it is held.
    std::lock_guard<std::mutex> run(model->run_lock);
    speech::RestThreadsAfter rest{*model};
    if (speech::has_voice(*model, name)) {
      throw ApiError(SPEECH_INVALID_ARGUMENT,
                     std::string(name) + " is already a voice of " + info.general.name + "; give the voice another name",
                     "name");
    }
    if (speech::find_refused_choice(info, speech::option_voice, name)) {
      throw ApiError(SPEECH_INVALID_ARGUMENT,
                     std::string(name) + " is the name of a voice that other files of " +
                         info.family.layout.architecture + " have; give the voice another name",
                     "name");
    }
    // The voice is made before voice_lock is taken, so listing the voices does not wait for it. If
    // it fails, added_voices is unchanged, and an Error gets path as its parameter.
    std::string description =
        speech::rethrow_with_param("path", [&] { return model->engine->make_voice(name, path); });
    std::lock_guard<std::mutex> voices(model->voice_lock);
    model->added_voices.push_back({name, "", "", std::move(description)});
  });
}

int32_t speech_quantize(const char* model_path, const char* type, const char* out_path) {
  return guarded([&] {
    if (!model_path) throw_null("model_path", "model_path");
    if (!type) throw_null("type", "type");
    if (!out_path) throw_null("out_path", "out_path");
    auto lower = [](std::string text) {
      // std::tolower is undefined for negative values other than EOF, which a plain char can hold,
      // hence the cast to unsigned char.
      for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return text;
    };
    const speech::WeightType* chosen = nullptr;
    std::string tried;
    for (const speech::WeightType& row : speech::weight_types()) {
      // These rows are neither matched nor named in the message, so asking for this type is
      // refused.
      if (row.type == GGML_TYPE_F32) continue;
      const std::string name = speech::storage_type_name(row.type);
      if (!tried.empty()) tried += ", ";
      tried += name;
      // Case is ignored on both sides, and the first match stays. The loop still runs on, so tried
      // names all the accepted types when nothing matches.
      if (!chosen && lower(name) == lower(type)) chosen = &row;
    }
    if (!chosen) {
      throw ApiError(SPEECH_INVALID_ARGUMENT,
                     "\"" + std::string(type) + "\" is not a type speech quantize writes; give one of " + tried, "type");
    }
    // An Error from the family search names model_path; one from quantize_model_file keeps the
    // parameter it brings.
    const speech::FamilyRow family = speech::rethrow_with_param("model_path", [&] { return speech::find_family(model_path); });
    speech::quantize_model_file(model_path, out_path, *chosen, family.layout);
  });
}

// Takes a snapshot: voices added later need a new call. The handle shares the file information and
// copies the rest, so it stays usable after the model is freed.
int32_t speech_model_get_info(const speech_model* model, speech_model_info** info) {
  if (info) *info = nullptr;
  return guarded([&] {
    if (!model) throw_null("model");
    if (!info) throw_null("info");
    *info = speech::make_model_info(model->info, speech::added_voices(*model), model->device_name, model->threads);
  });
}

}  // extern "C"
