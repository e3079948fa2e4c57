// A recognition result as every front end passes it on, joins and writes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/core/speech.h"

namespace speech::worker {

struct Span {
  double start = 0;
  double end = 0;
  std::string text;
};

struct Transcript {
  std::string text;
  int32_t stop = SPEECH_STOP_COMPLETE;
  std::vector<std::string> languages;
  std::vector<Span> segments;
  std::vector<Span> tokens;
};

Transcript transcript_of(const speech_result* result, bool timestamps);
std::vector<Span> result_spans(const speech_result* result, bool segments);
// Appends a transcript of the audio that follows, whose times start at offset seconds.
void append_transcript(Transcript& joined, const Transcript& part, double offset);
// The members alone, each after a comma: ,"text":...,"stop":...[,"languages":[...]][,"segments":[...],"tokens":[...]]
std::string transcript_json(const Transcript& transcript, bool timestamps);
std::string spans_json(const std::vector<Span>& spans);

}  // namespace speech::worker
