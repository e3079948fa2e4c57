/* A plain C program over libspeech: loads the recognition file it is given and transcribes a
   second of tone through it; exits 0 when it hears "hello world". */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "speech.h"

/* Returns 1 so that main can report and leave in one statement; the message belongs to the call
   that has just failed, so no other library call comes between. */
static int fail(const char* what) {
  fprintf(stderr, "%s: %s\n", what, speech_last_error());
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: speech_library_c_program MODEL\n");
    return 2;
  }
  speech_model_params* params = NULL;
  if (speech_model_params_create(&params) != SPEECH_OK) return fail("params");
  speech_model_params_set_threads(params, 1);
  speech_model* model = NULL;
  const int32_t loaded = speech_model_load(argv[1], params, &model);
  /* Freed before the result is looked at, so a failed load releases the parameters too. */
  speech_model_params_free(params);
  if (loaded != SPEECH_OK) return fail("load");

  speech_model_info* info = NULL;
  if (speech_model_get_info(model, &info) != SPEECH_OK) return fail("info");
  /* The task and rate are copied out and the strings printed before the info is freed; only the
     copies are used after that. */
  const int task = speech_model_task(info);
  const int rate = speech_model_sample_rate(info);
  printf("%s: %s, %d Hz\n", speech_model_info_architecture(info), speech_model_name(info), rate);
  speech_model_info_free(info);
  if (task != SPEECH_TASK_RECOGNITION) {
    fprintf(stderr, "the model does not recognize speech\n");
    return 1;
  }

  /* Static, which keeps 64,000 bytes off the stack. 16,000 samples at 16,000 a second make one
     second of a 440 Hz tone. */
  static float samples[16000];
  for (size_t i = 0; i < sizeof samples / sizeof samples[0]; ++i) {
    samples[i] = 0.3f * (float)sin(2.0 * 3.14159265358979 * 440.0 * (double)i / 16000.0);
  }
  speech_request* request = NULL;
  if (speech_request_create(model, &request) != SPEECH_OK) return fail("request");
  if (speech_request_set_audio(request, samples, sizeof samples / sizeof samples[0], 16000) != SPEECH_OK) {
    return fail("audio");
  }
  if (speech_transcribe(request) != SPEECH_OK) return fail("transcribe");
  const char* text = speech_result_text(speech_request_result(request));
  printf("heard: %s\n", text);
  /* The text comes from the request's result, so it is compared before the request is freed. */
  const int heard = strcmp(text, "hello world") == 0;
  speech_request_free(request);
  speech_model_free(model);
  return heard ? 0 : 1;
}
