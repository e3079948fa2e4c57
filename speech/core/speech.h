/* The speech engine's flat function interface: opaque handles, 32-bit statuses and a
 * per-thread last error. Every function catches what its body raises; nothing unwinds into
 * the caller. Texts are UTF-8 and belong to the handle they came from. */
#ifndef SPEECH_CORE_SPEECH_H
#define SPEECH_CORE_SPEECH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fixed in the caller when it is compiled, while speech_api_version() answers at run time, so
   comparing the two can reveal a library of another version. */
#define SPEECH_API_VERSION 3

/* Failures are negative and cancellation is positive, so test for failure with status < 0; status
   != 0 would take a cancelled run for a failed one. Callers compile these numbers in, so a new
   status needs a free number and the present ones must keep theirs. */
enum {
  SPEECH_INTERNAL = -8,
  SPEECH_IO = -7,
  SPEECH_OUT_OF_MEMORY = -6,
  SPEECH_DEVICE = -5,
  SPEECH_MODEL_FILE = -4,
  SPEECH_OUT_OF_RANGE = -3,
  SPEECH_UNSUPPORTED = -2,
  SPEECH_INVALID_ARGUMENT = -1,
  SPEECH_OK = 0,
  SPEECH_CANCELLED = 1
};

/* Why a run ended, on a scale apart from the statuses: cancelled is 3 here but 1 as a status, and
   1 here means the limit in seconds. */
enum { SPEECH_STOP_COMPLETE = 0, SPEECH_STOP_MAX_SECONDS = 1, SPEECH_STOP_MODEL_LIMIT = 2, SPEECH_STOP_CANCELLED = 3 };

enum { SPEECH_TASK_SYNTHESIS = 0, SPEECH_TASK_RECOGNITION = 1, SPEECH_TASK_DETECTION = 2 };

/* Each type has its own speech_request_set_ function and its own default getter. Their C types are
   wider than the names suggest: int is int64_t, float is double, and bool is an int32_t. */
enum { SPEECH_OPTION_STRING = 0, SPEECH_OPTION_INT = 1, SPEECH_OPTION_FLOAT = 2, SPEECH_OPTION_BOOL = 3 };

enum { SPEECH_DEVICE_CPU = 0, SPEECH_DEVICE_GPU = 1, SPEECH_DEVICE_IGPU = 2 };

/* The structs are only declared here, so a caller can hold pointers but not copy, size or allocate
   them, and their fields can change without rebuilding callers. */
typedef struct speech_model_params speech_model_params;
typedef struct speech_model speech_model;
typedef struct speech_model_info speech_model_info;
typedef struct speech_request speech_request;
/* Has no create or free function: it is reached through its request, as a const pointer from
   speech_request_result. */
typedef struct speech_result speech_result;
typedef struct speech_voice_params speech_voice_params;
typedef struct speech_detection speech_detection;

/* Non-zero asks the run to stop. */
typedef int32_t (*speech_audio_callback)(const float* samples, size_t count, void* user);
/* user is the pointer given to speech_request_set_progress, which lets a C callback reach its own
   state without globals. */
typedef int32_t (*speech_progress_callback)(double fraction, void* user);

/* Versions, names and the last error. */
int32_t speech_api_version(void);
const char* speech_version(void);
const char* speech_status_name(int32_t status);
const char* speech_stop_name(int32_t stop);
/* Kept for each thread, so ask on the thread whose call failed; another thread sees its own last
   error. */
const char* speech_last_error(void);
const char* speech_last_error_param(void);

/* Devices. */
size_t speech_device_count(void);
const char* speech_device_name(size_t index);
const char* speech_device_description(size_t index);
/* The kind comes back through the pointer because the return value is the status: 0 returned means
   success, 0 in kind means the CPU. */
int32_t speech_device_kind(size_t index, int32_t* kind);
int32_t speech_device_memory(size_t index, size_t* total, size_t* free_bytes);

/* Loading. */
int32_t speech_model_params_create(speech_model_params** params);
/* Pairs with speech_model_params_create. Loading takes the params as const, so they stay the
   caller's to free. */
void speech_model_params_free(speech_model_params* params);
int32_t speech_model_params_set_device(speech_model_params* params, const char* device);
int32_t speech_model_params_set_threads(speech_model_params* params, int32_t threads);
int32_t speech_model_params_set_warmup(speech_model_params* params, int32_t warm_up);
int32_t speech_model_load(const char* path, const speech_model_params* params, speech_model** model);
/* The model's memory lives on until its last request, detection and voice addition end. */
void speech_model_free(speech_model* model);
int32_t speech_voice_add(speech_model* model, const char* name, const char* path);
int32_t speech_quantize(const char* model_path, const char* type, const char* out_path);
/* Makes an info handle of its own, to be ended with speech_model_info_free just like one from
   speech_model_file_info. */
int32_t speech_model_get_info(const speech_model* model, speech_model_info** info);

/* Model information. */
int32_t speech_model_file_info(const char* path, speech_model_info** info);
/* The texts read from the info belong to it, so copy those that must outlive this call. */
void speech_model_info_free(speech_model_info* info);
const char* speech_model_info_json(const speech_model_info* info);
const char* speech_model_name(const speech_model_info* info);
const char* speech_model_info_architecture(const speech_model_info* info);
int32_t speech_model_task(const speech_model_info* info);
int32_t speech_model_sample_rate(const speech_model_info* info);
uint32_t speech_model_info_layout(const speech_model_info* info);
const char* speech_model_info_organization(const speech_model_info* info);
const char* speech_model_info_basename(const speech_model_info* info);
const char* speech_model_info_size_label(const speech_model_info* info);
const char* speech_model_info_finetune(const speech_model_info* info);
const char* speech_model_info_version(const speech_model_info* info);
const char* speech_model_info_license(const speech_model_info* info);
const char* speech_model_info_weight_type(const speech_model_info* info);
int32_t speech_model_info_source(const speech_model_info* info, const char** repository, const char** revision);
uint64_t speech_model_info_file_bytes(const speech_model_info* info);
uint64_t speech_model_info_weight_bytes(const speech_model_info* info);
const char* speech_model_info_device(const speech_model_info* info);
int32_t speech_model_info_incremental(const speech_model_info* info);
/* Gives the index range for the getter below, 0 to the count less 1; the voice, meta, choice,
   segment and token lists are read the same way. */
size_t speech_model_info_language_count(const speech_model_info* info);
const char* speech_model_info_language(const speech_model_info* info, size_t index);
size_t speech_model_info_voice_count(const speech_model_info* info);
const char* speech_model_info_voice_name(const speech_model_info* info, size_t index);
const char* speech_model_info_voice_language(const speech_model_info* info, size_t index);
const char* speech_model_info_voice_gender(const speech_model_info* info, size_t index);
const char* speech_model_info_voice_description(const speech_model_info* info, size_t index);
int32_t speech_model_info_takes_voice_files(const speech_model_info* info);
const char* speech_model_info_voice_codec(const speech_model_info* info);
int32_t speech_model_info_voice_recordings(const speech_model_info* info);
uint64_t speech_model_info_max_text_tokens(const speech_model_info* info);
size_t speech_model_info_meta_count(const speech_model_info* info);
const char* speech_model_info_meta_key(const speech_model_info* info, size_t index);
const char* speech_model_info_meta_value(const speech_model_info* info, size_t index);
int32_t speech_count_tokens(const speech_model_info* info, const char* text, size_t* n_tokens);

/* Request options. */
int32_t speech_option_count(void);
const char* speech_option_name(int32_t id);
int32_t speech_option_type(int32_t id);

size_t speech_model_info_option_count(const speech_model_info* info);
/* Turns a position in this model's list into an option id. The other option functions take the id,
   so passing them the position could ask about a different option: walk index from 0 up to the
   count and use the id this gives. */
int32_t speech_model_info_option(const speech_model_info* info, size_t index);
int32_t speech_model_takes_option(const speech_model_info* info, int32_t id);
int32_t speech_model_info_option_required(const speech_model_info* info, int32_t id);
int32_t speech_model_info_option_steers(const speech_model_info* info, int32_t id);
/* Ask this before the default getters, and speech_option_type for which of the four fits the
   option. */
int32_t speech_model_info_option_has_default(const speech_model_info* info, int32_t id);
size_t speech_model_info_option_choice_count(const speech_model_info* info, int32_t id);
const char* speech_model_info_option_choice(const speech_model_info* info, int32_t id, size_t index);
int32_t speech_model_info_option_default_string(const speech_model_info* info, int32_t id, const char** value);
int32_t speech_model_info_option_default_int(const speech_model_info* info, int32_t id, int64_t* value);
int32_t speech_model_info_option_default_float(const speech_model_info* info, int32_t id, double* value);
int32_t speech_model_info_option_default_bool(const speech_model_info* info, int32_t id, int32_t* value);
/* minimum_exclusive tells whether the minimum itself is outside the range: with a minimum of 0 and
   the flag set, 0 is out and 0.1 can be in. */
int32_t speech_model_info_option_range(const speech_model_info* info, int32_t id, double* minimum, double* maximum,
                                       int32_t* minimum_exclusive);

/* Requests. */
int32_t speech_request_create(speech_model* model, speech_request** request);
/* A request keeps its model's memory alive, so one left unfreed holds that memory even after
   speech_model_free. */
void speech_request_free(speech_request* request);
int32_t speech_request_set_text(speech_request* request, const char* text);
/* count is a number of samples, not of bytes, and sample_rate is that of the samples given, which
   may differ from the model's. */
int32_t speech_request_set_audio(speech_request* request, const float* samples, size_t count, int32_t sample_rate);
/* The same audio as 16-bit PCM (a sample s is s / 32768), held at its size until the run makes
   its floats at the model's rate: a long recording is never held as floats twice. */
int32_t speech_request_set_audio_pcm16(speech_request* request, const int16_t* samples, size_t count,
                                       int32_t sample_rate);
/* An option goes to the setter of its type, as speech_option_type reports it for the id. */
int32_t speech_request_set_string(speech_request* request, int32_t option, const char* value);
int32_t speech_request_set_int(speech_request* request, int32_t option, int64_t value);
int32_t speech_request_set_float(speech_request* request, int32_t option, double value);
int32_t speech_request_set_bool(speech_request* request, int32_t option, int32_t value);
/* The callback is used by later runs, so what user points to must last as long as the request may
   run. */
int32_t speech_request_set_progress(speech_request* request, speech_progress_callback progress, void* user);
/* The one call that may reach a running request from another thread. */
void speech_request_cancel(speech_request* request);

/* Runs: 0 ok, 1 cancelled (the result's stop is cancelled), negative on failure. */
int32_t speech_synthesize(speech_request* request, speech_audio_callback on_audio, void* user);
/* Takes no audio callback: the text, segments and tokens are read through speech_request_result
   once the call returns. */
int32_t speech_transcribe(speech_request* request);
/* The most audio, in samples at the model's rate, a transcription of the request's options takes
   (0: no bound but memory), so that a caller that gathers audio can refuse it as it comes. May
   be called while another request of the model runs. */
int32_t speech_request_max_audio(const speech_request* request, uint64_t* samples);
int32_t speech_detect(speech_request* request);

/* Results. */
const speech_result* speech_request_result(const speech_request* request);
int32_t speech_result_stop(const speech_result* result);
int64_t speech_result_seed(const speech_result* result);
const char* speech_result_text(const speech_result* result);
size_t speech_result_language_count(const speech_result* result);
const char* speech_result_language(const speech_result* result, size_t index);
size_t speech_result_segment_count(const speech_result* result);
/* The return value is the status, so the times and the text come back through pointers; the text
   belongs to the handle and is not the caller's to free. */
int32_t speech_result_segment(const speech_result* result, size_t index, double* start, double* end, const char** text);
size_t speech_result_token_count(const speech_result* result);
int32_t speech_result_token(const speech_result* result, size_t index, double* start, double* end, const char** text);

/* Voices. */
int32_t speech_voice_params_create(speech_voice_params** params);
void speech_voice_params_free(speech_voice_params* params);
int32_t speech_voice_params_add_reference(speech_voice_params* params, const char* path);
int32_t speech_voice_params_add_voice_file(speech_voice_params* params, const char* path);
int32_t speech_voice_params_set_transcript(speech_voice_params* params, const char* text);
int32_t speech_voice_params_set_speaker(speech_voice_params* params, int32_t speaker);
/* Sets a loudness to aim for; speech_voice_params_keep_loudness is the call for leaving the level
   as it is. */
int32_t speech_voice_params_set_loudness(speech_voice_params* params, double lufs);
int32_t speech_voice_params_keep_loudness(speech_voice_params* params);
/* values holds tokens * values_per_token floats: 3 tokens of 512 values are 1536 floats. */
int32_t speech_voice_params_set_embedding(speech_voice_params* params, const float* values, size_t tokens,
                                          size_t values_per_token);
/* The file appears at voice_path only when it is whole. */
int32_t speech_voice_make(const char* model_path, const speech_voice_params* params, const char* voice_path,
                          const speech_model_params* model_params);

/* Detection streams. */
int32_t speech_detection_create(speech_request* request, int32_t sample_rate, speech_detection** detection);
int32_t speech_detection_push(speech_detection* detection, const float* samples, size_t count);
/* Marks the end of the signal, so it comes after the last push. */
int32_t speech_detection_finish(speech_detection* detection);
size_t speech_detection_region_count(const speech_detection* detection);
int32_t speech_detection_region(const speech_detection* detection, size_t index, double* start, double* end);
/* Gives a start and no end, as the region has not closed yet; confirmed is a flag held in an
   int32_t. */
int32_t speech_detection_open_region(const speech_detection* detection, double* start, int32_t* confirmed);
/* The model's memory waits for this call as well when speech_model_free has come first. */
void speech_detection_free(speech_detection* detection);

#ifdef __cplusplus
}
#endif

#endif
