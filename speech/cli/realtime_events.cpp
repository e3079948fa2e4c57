/*
 * Turns utterance events into JSON events, one sink call each. EventWriter::write picks the event
 * name and members, and write_event adds the event id and calls the sink under the mutex. Events
 * of one utterance share an item id, made on first use and forgotten once the utterance has
 * completed, failed or been committed without transcription. The mutex is not recursive, so write
 * must let go of it before calling write_event.
 */
#include "speech/cli/realtime_events.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <random>

#include "speech/core/speech.h"
#include "speech/worker/failure.h"
#include "speech/worker/json.h"

namespace speech::cli::realtime {

using worker::json_number;
using worker::json_quote;
namespace ev = worker::utterances;

// Rethrows the error to sort it by type; a null pointer throws nothing and keeps the defaults.
// status is not written out and only picks the type: out_of_range for the option language gives
// invalid_request_error, the param session.audio.input.transcription.language and the code
// unsupported_value, while a code not listed here keeps its name and gives server_error.
std::string error_object_of(const std::exception_ptr& error) {
  int status = 500;
  std::string message = "the recognition failed";
  std::string param;
  std::string code = "internal";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const worker::Failure& f) {
    message = f.what();
    param = f.option() == "text" ? "input" : f.option() == "audio" ? "file" : f.option();
    if (f.option() == "language" || f.option() == "prompt") param = "session.audio.input.transcription." + f.option();
    code = f.code();
    if (f.code() == "invalid_argument") {
      status = 400;
      code = "invalid_value";
    } else if (f.code() == "unsupported") {
      status = 400;
      code = "unsupported_parameter";
    } else if (f.code() == "out_of_range") {
      status = 400;
      code = "unsupported_value";
    }
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  return "{\"message\":" + json_quote(message) + ",\"type\":\"" +
         (status >= 500 ? "server_error" : "invalid_request_error") +
         "\",\"param\":" + (param.empty() ? "null" : json_quote(param)) +
         ",\"code\":" + (code.empty() ? "null" : json_quote(code)) + "}";
}

// 0.0625 s is 62.5 ms and gives 62; 0.1875 s is 187.5 ms and gives 188.
std::string milliseconds_text(double seconds) {
  // nearbyint rounds in the current mode, which is to nearest with ties to even.
  return std::to_string(static_cast<long long>(std::nearbyint(seconds * 1000.0)));
}

EventWriter::EventWriter(Sink sink) : sink_(std::move(sink)) {
  std::random_device random;
  const uint32_t first = random();
  const uint32_t second = random();
  char text[17];
  std::snprintf(text, sizeof text, "%08" PRIx32 "%08" PRIx32, second, first);
  hex_ = text;
  session_id_ = "sess_" + hex_;
}

// One counter serves events and items, so the numbers of either kind alone can have gaps. They
// have at least six hex digits: the first id ends in 000000 and the seventeenth in 000010.
std::string EventWriter::next_id(const char* prefix) {
  const uint64_t n = counter_.fetch_add(1);
  char text[32];
  std::snprintf(text, sizeof text, "%06llx", static_cast<unsigned long long>(n));
  return prefix + hex_ + text;
}

// The id is drawn and the sink called under one lock, so event ids rise in the order they are
// written. The sink must not call back into this writer, which would lock the mutex twice.
void EventWriter::write_event(const std::string& type, const std::string& rest) {
  std::lock_guard lock(mutex_);
  sink_("{\"event_id\":" + json_quote(next_id("event_")) + ",\"type\":" + json_quote(type) + rest + "}");
}

std::string EventWriter::item_id_for(uint64_t utterance) {
  std::lock_guard lock(mutex_);
  auto it = item_ids_.find(utterance);
  if (it == item_ids_.end()) it = item_ids_.emplace(utterance, next_id("item_")).first;
  return it->second;
}

void EventWriter::write(const ev::Event& event) {
  const auto index = static_cast<uint64_t>(event.utterance);
  const std::string item = item_id_for(index);
  const std::string a = ",\"item_id\":" + json_quote(item);
  const std::string b = a + ",\"content_index\":0";
  // Cases that return keep the item id for the utterance's later events; those that break reach
  // the erase at the end.
  switch (event.kind) {
    case ev::speech_started:
      write_event("input_audio_buffer.speech_started", ",\"audio_start_ms\":" + milliseconds_text(event.time) + a);
      return;
    case ev::speech_stopped:
      write_event("input_audio_buffer.speech_stopped", ",\"audio_end_ms\":" + milliseconds_text(event.time) + a);
      return;
    case ev::committed: {
      std::string previous;
      {
        std::lock_guard lock(mutex_);
        // Read and replaced under one lock, so the commits form a chain: the first names null,
        // each later one the item committed before it.
        previous = previous_item_id_;
        previous_item_id_ = item;
        if (!event.transcribed) item_ids_.erase(index);
      }
      write_event("input_audio_buffer.committed",
                  ",\"previous_item_id\":" + (previous.empty() ? std::string("null") : json_quote(previous)) + a);
      return;
    }
    case ev::delta:
      write_event("conversation.item.input_audio_transcription.delta", b + ",\"delta\":" + json_quote(event.text));
      return;
    case ev::completed: {
      std::string rest = b + ",\"transcript\":" + json_quote(event.transcript.text) +
                         ",\"usage\":{\"type\":\"duration\",\"seconds\":" + json_number(event.duration) + "}";
      if (!event.transcript.languages.empty()) {
        rest += ",\"languages\":[";
        for (size_t i = 0; i < event.transcript.languages.size(); ++i) {
          rest += (i > 0 ? ",{\"code\":" : "{\"code\":") + json_quote(event.transcript.languages[i]) + "}";
        }
        rest += "]";
      }
      const char* stop = speech_stop_name(event.transcript.stop);
      rest += ",\"stop\":" + json_quote(stop != nullptr ? stop : "complete");
      write_event("conversation.item.input_audio_transcription.completed", rest);
      break;
    }
    case ev::failed:
      write_event("conversation.item.input_audio_transcription.failed", b + ",\"error\":" + error_object_of(event.error));
      break;
    default:
      break;
  }
  std::lock_guard lock(mutex_);
  item_ids_.erase(index);
}

}  // namespace speech::cli::realtime
