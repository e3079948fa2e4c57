/*
 * Copies an engine result into a Transcript that owns its strings, joins the transcripts of
 * successive stretches of audio, and writes them as JSON members. Joining keeps the text and the
 * span texts in step: a space put between two parts also goes into the first span of the later
 * part.
 */
#include "speech/worker/transcript.h"

#include "speech/worker/failure.h"
#include "speech/worker/json.h"
#include "speech/worker/utf8.h"

namespace speech::worker {

Transcript transcript_of(const speech_result* result, bool timestamps) {
  Transcript t;
  const char* text = speech_result_text(result);
  t.text = text != nullptr ? text : "";
  t.stop = speech_result_stop(result);
  const size_t n = speech_result_language_count(result);
  for (size_t i = 0; i < n; ++i) {
    const char* language = speech_result_language(result, i);
    t.languages.push_back(language != nullptr ? language : "");
  }
  if (timestamps) {
    t.segments = result_spans(result, true);
    t.tokens = result_spans(result, false);
  }
  return t;
}

std::vector<Span> result_spans(const speech_result* result, bool segments) {
  const size_t n = segments ? speech_result_segment_count(result) : speech_result_token_count(result);
  std::vector<Span> spans;
  for (size_t i = 0; i < n; ++i) {
    Span s;
    const char* text = nullptr;
    check_status(segments ? speech_result_segment(result, i, &s.start, &s.end, &text)
                          : speech_result_token(result, i, &s.start, &s.end, &text));
    s.text = text != nullptr ? text : "";
    spans.push_back(std::move(s));
  }
  return spans;
}

void append_transcript(Transcript& joined, const Transcript& part, double offset) {
  // Once one part hit the model's limit the joined transcript keeps that stop, whatever later
  // parts report.
  if (part.stop == SPEECH_STOP_MODEL_LIMIT) joined.stop = SPEECH_STOP_MODEL_LIMIT;
  for (const std::string& language : part.languages) {
    // Drops a language only when it repeats the one just before, so en, zh, en stays three
    // entries.
    if (joined.languages.empty() || joined.languages.back() != language) joined.languages.push_back(language);
  }
  // An empty part has already given its stop and languages above; its spans are left out.
  if (part.text.empty()) return;
  const auto before = edge_code_point(joined.text, true);
  const auto after = edge_code_point(part.text, false);
  // An empty joined text has no edge character, so the first part gets no leading space. "hello"
  // and "world" get one, while "end " or a CJK neighbour gets none.
  const bool space = before && after && !is_space_code_point(*before) && !is_cjk(*before) &&
                     !is_space_code_point(*after) && !is_cjk(*after);
  const std::string separator = space ? " " : "";
  joined.text += separator + part.text;
  for (auto [from, to] : {std::pair{&part.segments, &joined.segments}, std::pair{&part.tokens, &joined.tokens}}) {
    for (size_t i = 0; i < from->size(); ++i) {
      Span s = (*from)[i];
      // Part times count from the part's own start: a span from 0 to 1 joined at offset 2 becomes
      // 2 to 3.
      s.start += offset;
      s.end += offset;
      if (i == 0) s.text = separator + s.text;
      to->push_back(std::move(s));
    }
  }
}

std::string spans_json(const std::vector<Span>& spans) {
  std::string out = "[";
  for (size_t i = 0; i < spans.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"start\":" + json_number(spans[i].start) + ",\"end\":" + json_number(spans[i].end) +
           ",\"text\":" + json_quote(spans[i].text) + "}";
  }
  return out + "]";
}

// The text begins with a comma, so the caller must already have written a member of the object.
// Languages are left out when there are none, but with timestamps the span lists are written even
// when empty.
std::string transcript_json(const Transcript& t, bool timestamps) {
  const char* stop = speech_stop_name(t.stop);
  std::string out = ",\"text\":" + json_quote(t.text) + ",\"stop\":" + json_quote(stop != nullptr ? stop : "");
  if (!t.languages.empty()) {
    out += ",\"languages\":[";
    for (size_t i = 0; i < t.languages.size(); ++i) {
      if (i > 0) out += ',';
      out += json_quote(t.languages[i]);
    }
    out += ']';
  }
  if (timestamps) out += ",\"segments\":" + spans_json(t.segments) + ",\"tokens\":" + spans_json(t.tokens);
  return out;
}

}  // namespace speech::worker
