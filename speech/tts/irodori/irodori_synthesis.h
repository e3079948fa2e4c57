// The parts of an Irodori-TTS synthesis that need no network: the guidance branches of a step
// and how their velocities combine, the rescaling, the silent tail, and the window policy of
// the streaming decoder.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/tts/irodori/irodori_checks.h"

namespace speech {

// The model's or a request's tail settings.
struct IrodoriTail {
  bool keep_tail = false;
  uint32_t window = 1;
  float std_threshold = 0;
  float mean_threshold = 0;
};

IrodoriTail read_irodori_tail(const ModelFile& file);
// The first frame from which a window of frames (zeros past the end) is quiet; frames when none.
int32_t irodori_quiet_frame(const IrodoriTail& tail, const std::vector<float>& latents, int32_t frames,
                            int32_t latent_dim);

// One guidance branch beside the conditional one: which conditions it leaves out, and its scale.
struct IrodoriRemoval {
  bool text = false;
  bool speaker = false;
  bool caption = false;
  // Joint guidance also leaves the speaker's attention unscaled.
  bool unscaled = false;
  float scale = 0;
};

// The branches of step i at time t after the conditional one; none outside the guidance
// window, without scales above 0, or for MeanFlow.
std::vector<IrodoriRemoval> irodori_removals(int32_t step, float t, const IrodoriGuidance& guidance, bool meanflow);

// v = c + sum of scale_b (c - u_b) over blocks of n values, c the first block.
std::vector<float> combine_irodori_velocity(const std::vector<float>& out, size_t n, const std::vector<float>& scales);
// The rescaling of the guided velocity at time t (t < 1), in place.
void rescale_irodori_velocity(std::vector<float>& v, const std::vector<float>& x, float t, double k, double sigma);
// Whether the speaker's keys and values are scaled at time t.
bool irodori_scales_speaker(const IrodoriGuidance& guidance, float t, float first_time);

// How many latent frames the decoder takes in its next window.
struct DecodeSchedule {
  int32_t first = 12;
  int32_t min = 24;
  int32_t max = 48;
  int32_t context = 0;
  double frame_seconds = 0;
  double margin = 0.1;

  int32_t next_window(int64_t frames_done, int64_t frames_left, double audio_seconds, double elapsed_seconds,
                      double seconds_per_frame) const;
};

}  // namespace speech
