/*
 * Serves transcription sessions over a WebSocket: client events arrive as JSON, their base64 PCM
 * goes into an assembly of utterances, and the events the assembly reports go back out as JSON.
 * The connection's thread reads messages and hands them to the session, which handles each under
 * its mutex. Recognitions go through a reader to the held models, where a run needs a job place
 * and then a turn in the model's queue. A registry counts sessions in total and per peer, and a
 * watch thread for each connection ends idle or stopped ones. A session's place goes back before
 * its teardown.
 */
#include "speech/server/realtime.h"

#include <httplib.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/speech/http_connections.h"
#include "platform/speech/speech_server_signals.h"
#include "speech/core/options.h"
#include "speech/server/connections.h"
#include "speech/worker/base64.h"
#include "speech/server/jobs.h"
#include "speech/worker/front_end.h"
#include "speech/worker/handles.h"

namespace speech::server {

using worker::JsonValue;
using worker::json_excerpt;
using worker::json_number;
using worker::json_quote;
using worker::OptionSettings;
namespace utt = worker::utterances;

namespace realtime {

namespace {

// This list only feeds error messages. The dispatch is the chain of comparisons in handle(), so a
// new event type has to be added in both.
constexpr const char* kEventTypes =
    "session.update, input_audio_buffer.append, input_audio_buffer.commit and input_audio_buffer.clear";
// Samples per second of the session's audio. The figure 24000 also stands as a literal in the
// session JSON, the format check, the error texts and the calls to the recognition and detection
// models, so it cannot be changed here alone.
constexpr int kRate = 24000;
// An event is a few dozen values at most, five deep (session.audio.input.turn_detection); its
// audio is one string, which the message cap bounds.
constexpr worker::JsonBounds kEventBounds{static_cast<size_t>(-1), 256, 8};

// Pairs a turn_detection member's name with the option it sets. The table is read both ways: from
// name to option when settings are parsed, and from option to name when settings or refusals are
// reported.
struct TurnName {
  const char* realtime;
  int32_t option;
};
// parse_turn_detection() collects options in the order of these rows, which is what lets
// same_options() compare two lists position by position.
constexpr TurnName turn_detection_names[] = {{"threshold", option_threshold},
                                             {"prefix_padding_ms", option_speech_pad_ms},
                                             {"silence_duration_ms", option_min_silence_duration_ms}};

// Gives an empty name for an option without a row, and session_json() leaves such an option out.
std::string realtime_name(int32_t option) {
  for (const auto& row : turn_detection_names) {
    if (row.option == option) return row.realtime;
  }
  return "";
}

// nearbyint follows the current rounding mode, by default halves to even: 0.0625 s is 62.5 and
// gives 62. A plain cast would cut 0.9999 s to 999.
std::string milliseconds(double seconds) {
  return std::to_string(static_cast<long long>(std::nearbyint(seconds * 1000.0)));
}

// At the top level the path is empty and the name stands alone, so the audio of an append is
// reported as audio and a member of the session as session.type.
std::string join_path(const std::string& path, const std::string& name) { return path.empty() ? name : path + "." + name; }

// A JSON null is refused here too. Callers that accept null look for it first, with find_present()
// or by testing the kind.
void expect_object(const JsonValue& value, const std::string& path) {
  if (value.kind != JsonValue::object) {
    throw bad_request("invalid_type", path, path + " is " + json_excerpt(value) + "; give an object.");
  }
}

void expect_string(const JsonValue& value, const std::string& path) {
  if (value.kind != JsonValue::string) {
    throw bad_request("invalid_type", path, path + " is " + json_excerpt(value) + "; give a string.");
  }
}

// Throws at the first member that is not in the list, whatever its value, so an unknown name is
// refused even when it is null. The caller must have made sure that the value is an object.
void check_members(const JsonValue& object, const std::string& path, std::initializer_list<const char*> allowed) {
  for (const auto& [name, value] : object.members) {
    bool known = false;
    for (const char* a : allowed) known = known || name == a;
    if (known) continue;
    std::string list;
    // The allowed names are joined only on the way to the error, so the message names just what
    // this level of the event takes.
    for (const char* a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
    const std::string param = join_path(path, name);
    throw bad_request("unknown_parameter", param,
                      "Unknown parameter: '" + param + "'. Vosquet's transcription session takes " + list + " there.");
  }
}

// Treats an explicit null like a missing member. Where null has a meaning of its own, such as
// turning transcription off, the code calls find() instead.
const JsonValue* find_present(const JsonValue& object, const char* name) {
  const JsonValue* value = object.find(name);
  return value != nullptr && value->kind != JsonValue::null ? value : nullptr;
}

// Three outcomes: a missing member leaves the setting as it was, null clears it, and a string
// replaces it. This is what makes session.update a partial change.
void read_optional_text(const JsonValue& object, const std::string& path, const char* name,
                        std::optional<std::string>& text) {
  const JsonValue* value = object.find(name);
  if (value == nullptr) return;
  if (value->kind == JsonValue::null) {
    text.reset();
    return;
  }
  expect_string(*value, join_path(path, name));
  text = value->text;
}

// Compares in order, so the same options listed in another order count as different. Lists from
// parse_turn_detection() share the table's order; for others a false mismatch costs a rebuilt
// detector or a recomputed bound, not a wrong result.
bool same_options(const OptionSettings& a, const OptionSettings& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].value != b[i].value) return false;
  }
  return true;
}

}  // namespace

// Two 32-bit random numbers, padded with zeros, give 16 hex digits. They are part of the session
// id and of each event and item id, so ids from different sessions are told apart by them.
EventWriter::EventWriter(std::function<void(const std::string&)> sink) : sink_(std::move(sink)) {
  const uint32_t first = random_u32();
  const uint32_t second = random_u32();
  char buf[24];
  std::snprintf(buf, sizeof buf, "%08x%08x", second, first);
  hex_ = buf;
  session_id_ = "sess_" + hex_;
}

// The counter is atomic, so this needs no lock and can be called with the mutex held. Events and
// items draw from the same counter, so the numbers of one kind have gaps. Six digits is a minimum
// width: 255 becomes 0000ff, and larger numbers just grow longer.
std::string EventWriter::next_id(const char* prefix) {
  const uint64_t n = counter_.fetch_add(1);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%06llx", static_cast<unsigned long long>(n));
  return prefix + hex_ + buf;
}

// The text in rest is either empty or starts with a comma, as it is put right behind the type.
void EventWriter::write_event(const std::string& type, const std::string& rest) {
  // Held through the call of the sink: the assembly, the watch thread and the reading thread can
  // all write, and their messages go out one at a time with rising event ids. A caller must not
  // hold this mutex already.
  std::lock_guard lock(mutex_);
  sink_("{\"event_id\":" + json_quote(next_id("event_")) + ",\"type\":" + json_quote(type) + rest + "}");
}

// The first request for an utterance makes its item id and later ones get the same, so the events
// of one utterance agree. Once the entry is erased, another request would make a new id, which is
// why write() erases it only at the utterance's last event.
std::string EventWriter::item_id_for(int64_t utterance) {
  std::lock_guard lock(mutex_);
  auto it = item_ids_.find(utterance);
  if (it != item_ids_.end()) return it->second;
  return item_ids_[utterance] = next_id("item_");
}

void EventWriter::write(const utt::Event& event) {
  // Taken as a copy before the switch, so the id is still at hand for the event after its map
  // entry has been erased.
  const std::string item = item_id_for(event.utterance);
  const std::string a = ",\"item_id\":" + json_quote(item);
  const std::string b = a + ",\"content_index\":0";
  bool forget = false;
  switch (event.kind) {
    case utt::speech_started:
      write_event("input_audio_buffer.speech_started", ",\"audio_start_ms\":" + milliseconds(event.time) + a);
      break;
    case utt::speech_stopped:
      write_event("input_audio_buffer.speech_stopped", ",\"audio_end_ms\":" + milliseconds(event.time) + a);
      break;
    case utt::committed: {
      std::string previous;
      {
        // The lock covers reading and replacing the previous id as one step, and its scope ends
        // before write_event(), which takes the same mutex.
        std::lock_guard lock(mutex_);
        // Commits form a chain: the first names null as its previous item, the second names the
        // first item, the third the second.
        previous = previous_item_id_;
        previous_item_id_ = item;
        // An utterance not marked as transcribed drops its entry here. The others keep theirs
        // until completed or failed, as their deltas still need the id.
        if (!event.transcribed) item_ids_.erase(event.utterance);
      }
      write_event("input_audio_buffer.committed",
                  ",\"previous_item_id\":" + (previous.empty() ? std::string("null") : json_quote(previous)) + a);
      break;
    }
    case utt::delta:
      write_event("conversation.item.input_audio_transcription.delta", b + ",\"delta\":" + json_quote(event.text));
      break;
    case utt::completed: {
      std::string rest = b + ",\"transcript\":" + json_quote(event.transcript.text) +
                         ",\"usage\":{\"type\":\"duration\",\"seconds\":" + json_number(event.duration) + "}";
      // The languages member is left out altogether when the transcript names none, rather than
      // sent as an empty array.
      if (!event.transcript.languages.empty()) {
        rest += ",\"languages\":[";
        for (size_t i = 0; i < event.transcript.languages.size(); ++i) {
          rest += (i > 0 ? ",{\"code\":" : "{\"code\":") + json_quote(event.transcript.languages[i]) + "}";
        }
        rest += "]";
      }
      rest += ",\"stop\":" + json_quote(speech_stop_name(event.transcript.stop));
      write_event("conversation.item.input_audio_transcription.completed", rest);
      forget = true;
      break;
    }
    case utt::failed:
      write_event("conversation.item.input_audio_transcription.failed",
                  b + ",\"error\":" + error_object(api_error_of(event.error)));
      forget = true;
      break;
    // Any other kind sends nothing to the client and only drops the utterance's id.
    default:
      forget = true;
  }
  // Comes after the last event has been written. Without it the map would gain an entry for each
  // utterance for as long as the session lives.
  if (forget) {
    std::lock_guard lock(mutex_);
    item_ids_.erase(event.utterance);
  }
}

void EventWriter::write_error(const openai::ApiError& error, const std::string& client_event_id) {
  std::string object = error_object(error);
  // Takes off the closing brace of the error object so that event_id can be added inside it. This
  // relies on error_object() ending its text with that brace, with nothing behind it.
  object.pop_back();
  // The id is the one the client gave its own event. It is null when the event carried none, when
  // it could not be read, or when the error did not come from an event.
  object += ",\"event_id\":" + (client_event_id.empty() ? std::string("null") : json_quote(client_event_id)) + "}";
  write_event("error", ",\"error\":" + object);
}

std::unique_ptr<utt::Reservation> Session::Reader::reserve(const std::string& model) { return models_.reserve(model); }

bool Session::Reader::await_turn(utt::Reservation& reservation, worker::Cancellation& cancellation, size_t samples,
                                 int64_t utterance, bool interim) {
  // Only a final recognition is labelled with its item id. An interim reading does not ask for
  // one, so it cannot create a map entry.
  const std::string label = interim ? "" : writer_.item_id_for(utterance);
  return models_.await_turn(reservation, cancellation, samples, label, interim);
}

std::optional<worker::Transcript> Session::Reader::recognize(utt::Reservation& reservation,
                                                             const worker::RecognitionOptions& options,
                                                             std::vector<int16_t> samples, int, worker::Cancellation& c,
                                                             int64_t utterance, bool interim,
                                                             const std::string& previous) {
  const std::string label = interim ? "" : writer_.item_id_for(utterance);
  // The model was settled when the reservation was made, so only the options are passed on, not
  // the model named beside them. The samples are moved, which spares a copy of the whole
  // utterance.
  return models_.transcribe(reservation, std::move(samples), options.options, c, label, interim, previous);
}

// Gives nothing when transcription is off, which tells the assembly to run no recognition. A model
// that was not named becomes an empty name, which recognition_model() takes as whichever model is
// held.
std::optional<worker::RecognitionOptions> Session::recognition_config(const RealtimeSettings& settings) {
  if (!settings.transcription_on) return std::nullopt;
  worker::RecognitionOptions config;
  config.model = settings.model.value_or("");
  // Option 1 carries the language and option 9 the prompt. Settings that are not given are not
  // listed, so the served model's defaults hold for them.
  if (settings.language) config.options.push_back({1, *settings.language});
  if (settings.prompt) config.options.push_back({9, *settings.prompt});
  return config;
}

// The buffer limit counts bytes of decoded PCM, two for each sample. The reader and the event
// callback both refer to members of this session, so the assembly must not outlive them.
Session::Session(Models& models, std::function<void(const std::string&)> sink, uint64_t buffer_limit,
                 const std::string& model)
    : models_(models), writer_(std::move(sink)), reader_(models, writer_), buffer_limit_(buffer_limit) {
  if (!model.empty()) settings_.model = model;
  assembly_ = std::make_unique<worker::Assembly>(reader_, kRate,
                                                 [this](const utt::Event& event) { writer_.write(event); });
  assembly_->reconfigure(recognition_config(settings_));
  // Started last, because the watch thread uses the assembly and the settings as soon as it runs.
  watcher_ = std::thread([this] { watch(); });
}

Session::~Session() {
  {
    // Set under the mutex so that the watch thread cannot test the flag and then miss the
    // notification. The lock is let go before the join, since that thread needs the mutex to leave
    // its wait.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  watcher_.join();
  // The assembly goes after the watch thread, which may attach a detector to it, and while the
  // writer and reader it calls are still alive.
  assembly_.reset();
}

// Reads the settings without locking: the caller holds the session's mutex, as send_created() and
// on_message() do.
std::string Session::session_json() {
  std::string t = "null";
  if (settings_.transcription_on) {
    t = "{";
    // Shows the model that would be used when none was named. If none is held either, the member
    // is left out, while an unset language is shown as null.
    const std::string model = settings_.model ? *settings_.model : models_.recognition_model_name();
    if (!model.empty()) t += "\"model\":" + json_quote(model) + ",";
    t += "\"language\":" + (settings_.language ? json_quote(*settings_.language) : std::string("null"));
    if (settings_.prompt) t += ",\"prompt\":" + json_quote(*settings_.prompt);
    t += "}";
  }
  std::string d = "null";
  if (settings_.turn_detection) {
    d = "{\"type\":\"server_vad\"";
    // The client sees the values in force and not just those it sent. They are worked out by the
    // same call as in make_detector(), from the session's options and the model's defaults.
    const OptionSettings applied = worker::region_detection_options(*settings_.turn_detection, models_.detection_defaults());
    for (const auto& value : applied) {
      const std::string name = realtime_name(value.id);
      // Options that the Realtime interface has no name for are not shown to the client.
      if (name.empty()) continue;
      d += ",\"" + name + "\":";
      if (const auto* i = std::get_if<int64_t>(&value.value)) {
        d += std::to_string(*i);
      } else if (const auto* x = std::get_if<double>(&value.value)) {
        d += json_number(*x);
      }
    }
    d += "}";
  }
  return "{\"type\":\"transcription\",\"id\":" + json_quote(writer_.session_id()) +
         ",\"object\":\"realtime.transcription_session\",\"audio\":{\"input\":{\"format\":{\"type\":\"audio/pcm\","
         "\"rate\":24000},\"transcription\":" +
         t + ",\"noise_reduction\":null,\"turn_detection\":" + d + "}},\"include\":null}";
}

// The watch thread is already running at this point, so the mutex is needed even for the first
// event.
void Session::send_created() {
  std::lock_guard lock(mutex_);
  writer_.write_event("session.created", ",\"session\":" + session_json());
}

// The source comes back as the identity of the served model behind the detector. It is kept only
// to be compared later, by is_current_detector().
std::unique_ptr<worker::Detection> Session::make_detector(const OptionSettings& options, const void** source) {
  return models_.detector(worker::region_detection_options(options, models_.detection_defaults()), source);
}

// Makes the attached detector match the detection model now held: it attaches one when there is
// none yet and replaces one whose model is no longer current. The caller holds the mutex. It runs
// before each message and from the watch thread, so a model that arrives during silence is picked
// up too.
void Session::refresh_detector() {
  if (!settings_.turn_detection) return;
  if (has_detection_ && models_.is_current_detector(detection_source_)) return;
  try {
    if (has_detection_) {
      // The old detector is let go before the new one is made. If making it fails, the session is
      // left with none, and the flag cleared here makes the next look try again.
      assembly_->attach(nullptr);
      has_detection_ = false;
      detection_source_ = nullptr;
    }
    const void* source = nullptr;
    auto detection = make_detector(*settings_.turn_detection, &source);
    assembly_->attach(std::move(detection));
    has_detection_ = true;
    detection_source_ = source;
    // A working detector ends the earlier trouble, so a later failure is reported to the client
    // again.
    detector_reported_ = false;
  } catch (...) {
    openai::ApiError error = api_error_of(std::current_exception());
    // A model still being loaded is a passing state. The client is not told, and the next look
    // tries again.
    if (error.code == "model_loading") return;
    // Reports a lasting failure once. The watch thread looks about five times a second and would
    // otherwise send the same error each time.
    if (!detector_reported_) {
      if (error.param.empty()) error.param = "session.audio.input.turn_detection";
      writer_.write_error(error, "");
      detector_reported_ = true;
    }
  }
}

void Session::watch() {
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    // The wait lets go of the mutex, so messages are handled between looks. The predicate keeps a
    // stray wakeup from ending the wait early; only the stop does that.
    wake_.wait_until(lock, until, [this] { return stop_; });
    if (stop_) return;
    refresh_detector();
  }
}

// Handles one client message from start to end under the mutex. A bad event is answered with an
// error event and the session goes on, as no exception thrown while handling it reaches the
// reading loop.
void Session::on_message(const std::string& payload, bool is_text) {
  std::lock_guard lock(mutex_);
  // Done before the event so that audio in this message already meets the current detector.
  refresh_detector();
  // Declared outside the try block so that the handlers below can use it. It is still empty for a
  // message that fails before its id has been read.
  std::string event_id;
  try {
    if (!is_text) {
      throw bad_request("invalid_value", "",
                        "The message is binary. Vosquet takes each client event as JSON in a text message, the audio "
                        "in input_audio_buffer.append as base64.");
    }
    JsonValue event;
    try {
      event = worker::parse_json(payload, kEventBounds);
    } catch (const std::invalid_argument& e) {
      throw bad_request("invalid_json", "",
                        "The message cannot be read as JSON: " + std::string(e.what()) +
                            ". Send one JSON object per event.");
    }
    if (event.kind != JsonValue::object) {
      throw bad_request("invalid_json", "", "The message is not a JSON object. Send one JSON object per event.");
    }
    // Read before the type, so that a missing or unsupported type is reported with the id of the
    // client's event.
    if (const JsonValue* id = find_present(event, "event_id")) {
      expect_string(*id, "event_id");
      event_id = id->text;
    }
    const JsonValue* type = event.find("type");
    if (type == nullptr) {
      throw bad_request("missing_required_parameter", "type",
                        std::string("The event has no \"type\"; Vosquet takes ") + kEventTypes + ".");
    }
    expect_string(*type, "type");
    handle(event, type->text);
  } catch (const openai::ApiError& error) {
    writer_.write_error(error, event_id);
  } catch (...) {
    writer_.write_error(api_error_of(std::current_exception()), event_id);
  }
}

void Session::handle(const JsonValue& event, const std::string& type) {
  if (type == "session.update") {
    update(event);
  } else if (type == "input_audio_buffer.append") {
    append(event);
  } else if (type == "input_audio_buffer.commit") {
    check_members(event, "", {"type", "event_id"});
    // The assembly returns false when there is nothing to commit. After a successful commit no
    // event is written here: the committed event comes from the assembly through the writer.
    if (!assembly_->commit()) {
      throw bad_request("input_audio_buffer_commit_empty", "",
                        "The input audio buffer is empty; append audio before committing it.");
    }
  } else if (type == "input_audio_buffer.clear") {
    check_members(event, "", {"type", "event_id"});
    assembly_->clear();
    // Written here and not by the assembly, so it goes out only after the buffer has been cleared.
    writer_.write_event("input_audio_buffer.cleared", "");
  } else {
    throw bad_request("unsupported_value", "type",
                      "The event " + json_quote(type) + " is not supported; Vosquet's transcription session takes " +
                          kEventTypes + ".");
  }
}

// Takes base64 audio into the assembly. The checks all come before the push, so a refused append
// leaves the buffer as it was and the client may send it again.
void Session::append(const JsonValue& event) {
  check_members(event, "", {"type", "event_id", "audio"});
  const JsonValue* audio = event.find("audio");
  if (audio == nullptr) {
    throw bad_request("missing_required_parameter", "audio",
                      "input_audio_buffer.append needs \"audio\", base64 of 16-bit PCM at 24000 Hz.");
  }
  expect_string(*audio, "audio");
  std::vector<uint8_t> bytes;
  try {
    bytes = worker::decode_base64(audio->text);
  } catch (const std::invalid_argument& e) {
    throw bad_request("invalid_value", "audio", "The audio is not base64: " + std::string(e.what()) + ".");
  }
  // A sample may not be split over two appends. An odd byte kept or dropped here would shift the
  // bytes of the samples that follow.
  if (bytes.size() % 2 != 0) {
    throw bad_request("invalid_value", "audio",
                      "The audio has " + std::to_string(bytes.size()) +
                          " bytes, and 16-bit PCM has two for each sample.");
  }
  const uint64_t pending = assembly_->backlog();
  // The limit is in bytes and the backlog in samples, hence the factor of two. With a limit of
  // 960000 bytes (20 s) and 456000 samples waiting (19 s), an append of 48000 bytes comes to
  // exactly 960000 and passes, while one sample more is refused.
  if (buffer_limit_ < bytes.size() + 2 * pending) {
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "The session holds %.1f s of audio not yet transcribed, and this append would take it past the "
                  "%.1f s this server holds; commit shorter utterances, wait for their transcriptions, or clear the "
                  "buffer.",
                  static_cast<double>(pending) / kRate, static_cast<double>(buffer_limit_) / 2 / kRate);
    throw bad_request("input_audio_buffer_full", "audio", buf);
  }
  // An append without audio is accepted and does nothing.
  if (bytes.empty()) return;
  // Asked last, as it needs the number of samples, which is known to be whole by now.
  check_model_bound(bytes.size() / 2);
  // The assembly holds 16-bit PCM: the samples go to it as they came, from the decoded bytes
  // themselves where the machine is little-endian (their storage is aligned for any type).
  if constexpr (std::endian::native == std::endian::little) {
    std::vector<int16_t> aligned;
    const int16_t* samples = nullptr;
    if (reinterpret_cast<uintptr_t>(bytes.data()) % alignof(int16_t) == 0) {
      // Points into the decoded bytes, which live until this function returns, so the pointer is
      // good for the call of push_pcm and no longer.
      samples = reinterpret_cast<const int16_t*>(bytes.data());
    } else {
      aligned.resize(bytes.size() / 2);
      std::memcpy(aligned.data(), bytes.data(), bytes.size());
      samples = aligned.data();
    }
    assembly_->push_pcm(samples, bytes.size() / 2);
  } else {
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
      // The low byte comes first in the client's data whatever the machine's own order: the bytes
      // 0x34 and 0x12 make 0x1234. The inner casts keep the shifted value within 16 bits before it
      // is read as signed.
      samples[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i]) |
                                        static_cast<uint16_t>(static_cast<uint16_t>(bytes[2 * i + 1]) << 8));
    }
    assembly_->push_pcm(samples.data(), samples.size());
  }
}

// Refuses audio that would make the uncommitted part longer than one recognition can take, so the
// client hears of it while it can still commit. With transcription off no model will read the
// audio, and no bound applies.
void Session::check_model_bound(uint64_t samples) {
  if (!settings_.transcription_on) return;
  const std::optional<worker::RecognitionOptions> config = recognition_config(settings_);
  const std::string model = settings_.model.value_or("");
  // The bound comes back in samples at the session's rate, so it compares directly with what the
  // assembly holds. The configuration has a value here, because transcription is known to be on.
  const uint64_t most = models_.max_audio(model, config->options, kRate);
  const uint64_t held = assembly_->uncommitted();
  // Zero means that no bound is known, not that nothing fits. Reaching the bound exactly is
  // allowed.
  if (most == 0 || held + samples <= most) return;
  const std::string name = model.empty() ? models_.recognition_model_name() : model;
  char buf[200];
  std::snprintf(buf, sizeof buf, "%.2f s, past the %.2f s one recognition by ", static_cast<double>(held + samples) / kRate,
                static_cast<double>(most) / kRate);
  throw bad_request("input_audio_buffer_full", "audio",
                    std::string("This append would take the audio not yet committed to ")
                        .append(buf)
                        .append(json_quote(name))
                        .append(" takes; commit before the buffer reaches that, or clear it."));
}

// Returns only the options the client gave. Missing or null ones are not filled in here: the
// model's defaults join them when a detector is made or the session is shown.
OptionSettings parse_turn_detection(const JsonValue& value) {
  const std::string t = "session.audio.input.turn_detection";
  expect_object(value, t);
  const JsonValue* type = value.find("type");
  if (type == nullptr) {
    throw bad_request("missing_required_parameter", t + ".type",
                      "turn_detection needs its type; give \"server_vad\", or null for commits alone.");
  }
  expect_string(*type, t + ".type");
  // Told apart from an unknown type, so the client learns that the value is a known one that this
  // server does not offer.
  if (type->text == "semantic_vad") {
    throw bad_request("unsupported_value", t + ".type",
                      "semantic_vad is not supported; Vosquet detects turns with server_vad, by the regions where its "
                      "detection model finds speech.");
  }
  if (type->text != "server_vad") {
    throw bad_request("invalid_value", t + ".type",
                      "turn_detection's type is " + json_quote(type->text) + "; give \"server_vad\".");
  }
  // These members are refused only when they carry a value. They are also in the allowed list
  // below, so that a client which sends them as null is accepted.
  for (const char* name : {"create_response", "interrupt_response", "idle_timeout_ms"}) {
    if (find_present(value, name) != nullptr) {
      throw bad_request("unsupported_parameter", t + "." + name,
                        t + "." + name + " is not supported: a transcription session creates no response. Leave it out.");
    }
  }
  check_members(value, t,
                {"type", "threshold", "prefix_padding_ms", "silence_duration_ms", "create_response",
                 "interrupt_response", "idle_timeout_ms"});
  OptionSettings out;
  for (const auto& row : turn_detection_names) {
    const JsonValue* member = find_present(value, row.realtime);
    if (member == nullptr) continue;
    try {
      out.push_back(worker::option_from_json(row.option, *member));
    } catch (const std::invalid_argument&) {
      const std::string path = t + "." + row.realtime;
      throw bad_request("invalid_type", path,
                        path + " is " + json_excerpt(*member) + "; it takes " +
                            (row.option == option_threshold ? "a number." : "an integer."));
    }
  }
  return out;
}

// Applies a configuration as a whole or not at all. The changes go into a copy, which is checked
// and for which a detector is built if one is needed, before the session's settings are touched. A
// bad threshold beside a new language therefore leaves the old language in force.
void Session::update(const JsonValue& event) {
  check_members(event, "", {"type", "event_id", "session"});
  const JsonValue* session = find_present(event, "session");
  if (session == nullptr) {
    throw bad_request("missing_required_parameter", "session",
                      "session.update needs \"session\", the configuration to change.");
  }
  expect_object(*session, "session");
  check_members(*session, "session", {"type", "audio", "include"});
  const JsonValue* type = session->find("type");
  if (type == nullptr) {
    throw bad_request("missing_required_parameter", "session.type", "session.type is required; give \"transcription\".");
  }
  expect_string(*type, "session.type");
  if (type->text == "realtime") {
    throw bad_request("unsupported_value", "session.type",
                      "A conversation session (session.type \"realtime\") is not supported; Vosquet's Realtime sessions "
                      "transcribe. Give session.type \"transcription\".");
  }
  if (type->text != "transcription") {
    throw bad_request("invalid_value", "session.type",
                      "session.type is " + json_quote(type->text) + "; give \"transcription\".");
  }
  if (const JsonValue* include = find_present(*session, "include")) {
    if (include->kind != JsonValue::array) {
      throw bad_request("invalid_type", "session.include", "session.include is not an array.");
    }
    // Null and an empty array both pass. Only the first element is looked at, as one is enough to
    // refuse the list.
    if (!include->elements.empty()) {
      const JsonValue& first = include->elements.front();
      expect_string(first, "session.include");
      throw bad_request(first.text == "item.input_audio_transcription.logprobs" ? "unsupported_value" : "invalid_value",
                        "session.include",
                        "session.include holds " + json_quote(first.text) + ", which Vosquet does not give; leave it empty.");
    }
  }
  // Starts from the present settings, so whatever the event leaves out keeps its value.
  RealtimeSettings copy = settings_;
  if (const JsonValue* audio = find_present(*session, "audio")) {
    expect_object(*audio, "session.audio");
    const JsonValue* input = find_present(*audio, "input");
    check_members(*audio, "session.audio", {"input"});
    if (input != nullptr) {
      const std::string in = "session.audio.input";
      expect_object(*input, in);
      check_members(*input, in, {"format", "transcription", "noise_reduction", "turn_detection"});
      if (const JsonValue* format = find_present(*input, "format")) {
        const std::string f = in + ".format";
        expect_object(*format, f);
        check_members(*format, f, {"type", "rate"});
        const JsonValue* ft = format->find("type");
        if (ft == nullptr) {
          throw bad_request("missing_required_parameter", f + ".type", "The format needs its type; give \"audio/pcm\".");
        }
        expect_string(*ft, f + ".type");
        if (ft->text != "audio/pcm") {
          throw bad_request(ft->text == "audio/pcmu" || ft->text == "audio/pcma" ? "unsupported_value" : "invalid_value",
                            f + ".type",
                            "The audio format " + json_quote(ft->text) +
                                " is not supported; Vosquet takes \"audio/pcm\", 16-bit PCM at 24000 Hz.");
        }
        if (const JsonValue* rate = find_present(*format, "rate")) {
          // The number's own text is compared, so only the spelling 24000 is accepted.
          if (!(rate->kind == JsonValue::number && rate->is_integer() && rate->text == "24000")) {
            throw bad_request("invalid_value", f + ".rate",
                              "audio/pcm is 24000 Hz, not " + json_excerpt(*rate) + "; give rate 24000 or leave it out.");
          }
        }
      }
      // Uses find(), because null and absence differ here: null turns transcription off, and a
      // missing member leaves it as it is.
      if (const JsonValue* tr = input->find("transcription")) {
        if (tr->kind == JsonValue::null) {
          // The model, language and prompt stay in the settings, so a later transcription object
          // without those members brings them back.
          copy.transcription_on = false;
        } else {
          const std::string p = in + ".transcription";
          expect_object(*tr, p);
          // Any object turns transcription on, even an empty one.
          copy.transcription_on = true;
          for (const char* name : {"keywords", "delay"}) {
            if (find_present(*tr, name) != nullptr) {
              throw bad_request("unsupported_parameter", p + "." + name,
                                p + "." + name +
                                    " is not supported; Vosquet takes the model, the language or languages, and the "
                                    "prompt.");
            }
          }
          check_members(*tr, p, {"model", "language", "languages", "prompt", "keywords", "delay"});
          read_optional_text(*tr, p, "model", copy.model);
          read_optional_text(*tr, p, "language", copy.language);
          read_optional_text(*tr, p, "prompt", copy.prompt);
          if (const JsonValue* languages = tr->find("languages")) {
            // Only the presence of the two members counts, so language given as null beside
            // languages is refused as well.
            if (tr->find("language") != nullptr) {
              throw bad_request("invalid_value", p + ".languages", "Give the language or the languages, not both.");
            }
            // The languages member replaces the language outright. An array with one tag sets it,
            // an empty array or null leaves it to the model, and two or more tags are refused.
            copy.language.reset();
            if (languages->kind == JsonValue::array && languages->elements.size() == 1) {
              expect_string(languages->elements[0], p + ".languages");
              copy.language = languages->elements[0].text;
            } else if (languages->kind == JsonValue::array && languages->elements.size() >= 2) {
              throw bad_request("unsupported_value", p + ".languages",
                                "A recognition takes one language or leaves it to the model; give one language, or "
                                "none for the model to tell.");
            } else if (languages->kind != JsonValue::null) {
              throw bad_request("invalid_type", p + ".languages",
                                p + ".languages is " + json_excerpt(*languages) + "; give an array of one tag.");
            }
          }
        }
      }
      if (find_present(*input, "noise_reduction") != nullptr) {
        throw bad_request("unsupported_parameter", in + ".noise_reduction",
                          "Noise reduction is not supported; give session.audio.input.noise_reduction null or leave it "
                          "out.");
      }
      // Unlike transcription, this setting is replaced whole. An object that gives only the
      // threshold drops an earlier silence_duration_ms, which then returns to the model's default.
      if (const JsonValue* td = input->find("turn_detection")) {
        if (td->kind == JsonValue::null) {
          copy.turn_detection.reset();
        } else {
          copy.turn_detection = parse_turn_detection(*td);
        }
      }
    }
  }
  // Runs whenever transcription is on, even if the event changes only turn detection, so an update
  // can also fail because no recognition model is in place.
  if (copy.transcription_on) {
    try {
      models_.check_options(copy.model.value_or(""), recognition_config(copy)->options);
    } catch (openai::ApiError& error) {
      if (error.param.empty()) error.param = "session.audio.input.transcription.model";
      throw;
    } catch (const worker::Failure& failure) {
      // Only a refused prompt is renamed to the member the client knows. Other failures go on to
      // on_message(), which reports them as they are.
      if (failure.option() != "prompt") throw;
      // The prompt the model refuses, under the session's name of it.
      openai::ApiError error = api_error_from_failure(failure);
      error.param = "session.audio.input.transcription.prompt";
      throw error;
    }
  }
  std::unique_ptr<worker::Detection> detection;
  const void* source = nullptr;
  // A detector is built only when the options differ from those in force or none is attached. A
  // client that repeats its settings keeps the detector it has.
  if (copy.turn_detection &&
      !(settings_.turn_detection && same_options(*settings_.turn_detection, *copy.turn_detection) && has_detection_)) {
    const std::string td = "session.audio.input.turn_detection";
    try {
      // Built into a local first. If this throws, even because the model is still being loaded,
      // the update is refused and the attached detector stays in use.
      detection = make_detector(*copy.turn_detection, &source);
    } catch (openai::ApiError& error) {
      error.param = td;
      throw;
    } catch (const worker::Failure& failure) {
      openai::ApiError error = api_error_from_failure(failure);
      std::string name;
      // Finds the member whose option the library refused, so the error points at a name such as
      // session.audio.input.turn_detection.threshold. If no row matches, it points at
      // turn_detection as a whole.
      for (const auto& row : turn_detection_names) {
        if (worker::option_name(row.option) == failure.option()) name = row.realtime;
      }
      error.param = name.empty() ? td : td + "." + name;
      throw error;
    }
  }
  // Worked out before the settings are replaced, since afterwards there would be nothing to
  // compare with.
  const bool recognition_changed = copy.transcription_on != settings_.transcription_on ||
                                   copy.model != settings_.model || copy.language != settings_.language ||
                                   copy.prompt != settings_.prompt;
  const bool had_detection = settings_.turn_detection.has_value();
  // The new settings take effect here, once the checks above have passed.
  settings_ = copy;
  if (recognition_changed) assembly_->reconfigure(recognition_config(settings_));
  // Empty when detection is off or the attached detector still fits; in both cases there is
  // nothing to attach.
  if (detection) {
    assembly_->attach(std::move(detection));
    has_detection_ = true;
    detection_source_ = source;
    detector_reported_ = false;
  }
  // Detection was on and is now off. Clearing the flag and the source makes refresh_detector()
  // start afresh if detection is turned on again.
  if (had_detection && !settings_.turn_detection) {
    assembly_->end_detection();
    has_detection_ = false;
    detection_source_ = nullptr;
  }
  // The reply shows the whole session and not only what changed, so the client can compare it with
  // what it meant.
  writer_.write_event("session.updated", ",\"session\":" + session_json());
}

}  // namespace realtime

// The start time is taken when the model is reserved, so the logged wait covers both the wait for
// a place and the wait for the turn.
Held::Held(std::shared_ptr<Served> s) : served(std::move(s)), start(steady_seconds()) {}

// The ticket ends with the reservation however that comes about, by success, failure or
// cancellation. A ticket left behind would hold up those that come after it in the queue.
Held::~Held() { end_ticket(); }

// A ticket whose turn has come is passed on to the next, and one still waiting is withdrawn by its
// number. Both fields are reset, so a second call does nothing and the destructor may follow an
// earlier call.
void Held::end_ticket() {
  if (!ticket) return;
  if (taken) {
    served->queue().pass();
  } else {
    served->queue().abandon(*ticket);
  }
  ticket.reset();
  taken = false;
}

// Finds the recognition model, kept under 1 in the table as the detection model is under 2. An
// empty name takes whichever is held and another name must match it. A model still loading gives
// 503, so that the client can try again, and none at all gives 404.
std::shared_ptr<Served> HeldModels::recognition_model(const std::string& name) {
  if (auto served = table_.held(1)) {
    const std::string held_name = served_name(*served);
    if (name.empty() || name == held_name) return served;
    throw openai::ApiError{404,
                           "The model " + json_quote(name) + " is not served here; this server transcribes with " +
                               json_quote(held_name) + ". Name it, or leave the model out.",
                           "", "model_not_found"};
  }
  const std::string loading = table_.loading(1);
  if (!loading.empty()) {
    throw openai::ApiError{503,
                           "The speech recognition model is being loaded (" + loading +
                               "); commit the audio again once it is in place.",
                           "", "model_loading"};
  }
  throw openai::ApiError{404, "This server holds no speech recognition model to transcribe with; give speech serve one.",
                         "", "model_not_found"};
}

std::string HeldModels::recognition_model_name() {
  auto served = table_.held(1);
  return served ? served_name(*served) : "";
}

// Tries the options on a request that is then dropped. Nothing is run and no turn is taken; a
// refused option shows as an exception.
void HeldModels::check_options(const std::string& model, const OptionSettings& options) {
  auto served = recognition_model(model);
  worker::RequestPtr trial = worker::new_request(served->model());
  worker::apply_options(trial.get(), worker::merge_options(served->defaults, options));
}

// Returns 0 for no known bound, also when the model or the options are refused. The append then
// goes through, and the reason is given when a recognition is reserved.
uint64_t HeldModels::max_audio(const std::string& model, const OptionSettings& options, int rate) {
  std::shared_ptr<Served> served;
  try {
    served = recognition_model(model);
  } catch (const openai::ApiError&) {
    return 0;
  }
  // Asked for with each append, so the last answer is kept. The model is remembered by a weak
  // reference, which does not keep a replaced model in memory and no longer matches once that
  // model is gone.
  if (bound_ && bound_->served.lock() == served && bound_->rate == rate && realtime::same_options(bound_->options, options)) {
    return bound_->samples;
  }
  uint64_t most = 0;
  try {
    worker::RequestPtr trial = worker::new_request(served->model());
    worker::apply_options(trial.get(), worker::merge_options(served->defaults, options));
    worker::check_status(speech_request_max_audio(trial.get(), &most));
  } catch (const worker::Failure&) {
    // Options the model refuses are refused when the audio is committed, with their reasons.
    return 0;
  }
  const InfoRef info = served->info();
  // The bound is in the model's samples and is scaled to the session's: 480000 at 16000 Hz become
  // 720000 at 24000 Hz, 30 s in both. The division rounds down, and the floor of 1 keeps a tiny
  // bound from turning into 0, which would mean no bound.
  const auto model_rate = static_cast<uint64_t>(speech_model_sample_rate(info.get()));
  // The session's samples are resampled to the model's rate before the recognition.
  const uint64_t samples = most == 0 || model_rate == 0 ? 0 : std::max<uint64_t>(1, most * static_cast<uint64_t>(rate) / model_rate);
  bound_ = Bound{served, options, rate, samples};
  return samples;
}

// The model is held from the commit on; its place and ticket come once the utterance is next in
// its session, so that a session holds one turn at a time and commits from any number of
// sessions keep to their address's share of the job places.
std::unique_ptr<utt::Reservation> HeldModels::reserve(const std::string& model) {
  return std::make_unique<Held>(recognition_model(model));
}

namespace {

// Splits the time at the moment the turn came: before it is the wait, after it the run. A line
// reads like: 2.00 s of audio: waited 0.150 s, 34 bytes of text in 0.420 s.
void append_audio_timing(const std::string& label, size_t samples, double reserved, double turn,
                         const std::string& outcome) {
  char head[96];
  std::snprintf(head, sizeof head, ": %.2f s of audio: waited %.3f s", static_cast<double>(samples) / 24000.0,
                turn - reserved);
  char tail[48];
  std::snprintf(tail, sizeof tail, " in %.3f s", steady_seconds() - turn);
  server_log_line("realtime " + label + head + outcome + tail);
}

}  // namespace

// Returns true once this reservation has its turn, and false if it was cancelled first.
bool HeldModels::await_turn(utt::Reservation& reservation, worker::Cancellation& cancellation, size_t samples,
                            const std::string& label, bool is_reading) {
  Held& held = dynamic_cast<Held&>(reservation);
  // The turn may already have been awaited on its own. transcribe() asks again, and this makes the
  // second call return at once.
  if (held.taken) return true;
  // The wait gives up once the utterance or the session is done with the turn. A place that
  // goes to another address before the turn gives its ticket up, and the wait starts again.
  ModelQueue& queue = held.served->queue();
  const auto cancelled = [&] {
    std::lock_guard lock(cancellation.mutex);
    return cancellation.cancelled;
  };
  bool stop = false;
  while (!held.taken && !stop) {
    // The job place comes before the ticket, so nobody stands in the model's queue without a
    // place.
    if (!held.place) {
      tovami::platform::PeerShare::Place place;
      if (held.served->job_places.take_place(peer_, places_, share_, place) !=
          tovami::platform::PeerShare::Taken::yes) {
        // No place is free. Cancellation is looked at first, so an ended utterance leaves without
        // another sleep.
        stop = cancelled();
        if (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      held.place = JobPlace(held.served, std::move(place));
      held.ticket = queue.take_ticket();
    }
    // Waits in slices of 50 ms, so that a cancellation or the loss of the place is noticed while
    // others are running.
    if (queue.wait_turn_for(*held.ticket, std::chrono::milliseconds(50))) {
      // Set before the place is confirmed. If keep() fails, end_ticket() must pass the turn on and
      // not withdraw a ticket that is no longer waiting.
      held.taken = true;
      if (held.place.keep()) break;
    } else if (!held.place.gave_way()) {
      // The turn has not come and the place is still ours: look for a cancellation and wait on
      // with the same ticket.
      stop = cancelled();
      continue;
    }
    // The place went to another. The ticket ends before the place is released, and the loop then
    // starts over with a new place and a ticket at the end of the queue.
    held.end_ticket();
    held.place.release();
    held.place = JobPlace();
  }
  // Also set when the wait was given up, so the log can tell how long it lasted.
  held.turn_at = steady_seconds();
  // A ticket that is still held is not ended here; the reservation withdraws it when it is
  // destroyed.
  if (stop) {
    append_audio_timing(is_reading ? "a reading" : label, samples, held.start, held.turn_at,
                        is_reading ? ", stopped: its utterance ended" : ", stopped: the session ended");
    return false;
  }
  held.taken = true;
  return true;
}

// Runs one recognition and returns nothing if it was cancelled, before or during the run. The turn
// stays with the reservation after the return and ends when that is destroyed.
std::optional<worker::Transcript> HeldModels::transcribe(utt::Reservation& reservation, std::vector<int16_t> samples,
                                                         const OptionSettings& options, worker::Cancellation& cancellation,
                                                         const std::string& label, bool is_reading,
                                                         const std::string& draft) {
  Held& held = dynamic_cast<Held&>(reservation);
  speech_model* model = held.served->model();
  worker::RequestPtr request = worker::new_request(model);
  const size_t count = samples.size();
  // Options and draft are set before the wait, so a refused option fails without taking up the
  // model's queue.
  worker::apply_options(request.get(), worker::merge_options(held.served->defaults, options));
  worker::set_draft(request.get(), model, draft);
  if (!await_turn(reservation, cancellation, count, label, is_reading)) return std::nullopt;
  // The samples go into the request only once the model is free for it, and are let go there:
  // the request holds them at their 16-bit size until the run makes its floats at the model's rate.
  worker::check_status(speech_request_set_audio_pcm16(request.get(), samples.data(), samples.size(), 24000));
  // Swapping with an empty vector frees the memory, which clear() would not do. The length was
  // saved above for the log lines.
  std::vector<int16_t>().swap(samples);
  const std::string name = is_reading ? "a reading" : label;
  const double turn = held.turn_at;
  // Runs under the cancellation, so that ending the utterance or the session can stop a
  // recognition under way.
  const int32_t status = worker::run_under(cancellation, request.get(), [&] { return speech_transcribe(request.get()); });
  // Negative statuses are failures. A cancellation has a status of its own and is not an error: it
  // is logged as stopped and gives no transcript.
  if (status < 0) {
    worker::Failure failure = worker::failure_from_status(status);
    append_audio_timing(name, count, held.start, turn,
                        ", failed: " + failure.code() + ": " + std::string(failure.what()));
    throw failure;
  }
  if (status == SPEECH_CANCELLED) {
    append_audio_timing(name, count, held.start, turn,
                        is_reading ? ", stopped: its utterance ended" : ", stopped: the session ended");
    return std::nullopt;
  }
  worker::Transcript transcript = worker::transcript_of(speech_request_result(request.get()), false);
  // Interim readings that succeed are not logged; they show up only when they fail or are stopped.
  if (!is_reading) {
    append_audio_timing(name, count, held.start, turn, ", " + std::to_string(transcript.text.size()) + " bytes of text");
  }
  return transcript;
}

std::unique_ptr<worker::Detection> HeldModels::detector(const OptionSettings& options, const void** source) {
  if (auto served = table_.held(2)) {
    *source = served.get();
    speech_model* model = served->model();
    // The detection is given the shared pointer along with the raw model, so that what it works on
    // has an owner.
    return std::make_unique<worker::Detection>(model, std::shared_ptr<void>(served), options, 24000);
  }
  // Its code, model_loading, is the one refresh_detector() looks for to keep quiet and try again.
  const std::string loading = table_.loading(2);
  if (!loading.empty()) {
    throw openai::ApiError{503,
                           "The speech detection model, which server_vad needs, is being loaded (" + loading +
                               "); turn detection begins once it is in place.",
                           "", "model_loading"};
  }
  throw openai::ApiError{400,
                         "server_vad finds the turns where a speech detection model finds that someone speaks, and this "
                         "server holds none. Give speech serve one beside the recognition model, as in speech serve " +
                             recognition_model_name() +
                             " silero-vad, or give turn_detection null and commit each utterance.",
                         "", "unsupported_value"};
}

OptionSettings HeldModels::detection_defaults() {
  auto served = table_.held(2);
  return served ? served->defaults : OptionSettings{};
}

// Compares addresses and never follows the source, which may belong to a model that is gone. With
// no model held the answer is false.
bool HeldModels::is_current_detector(const void* source) {
  auto served = table_.held(2);
  return served && served.get() == source;
}

// Reservations are added at the back with the current time, so the oldest is in front and the loop
// can stop at the first that is still fresh. The caller holds the mutex.
void RealtimeSessions::lapse(std::chrono::steady_clock::time_point now) {
  // A reservation whose upgrade never took place lapses.
  while (!reserved_.empty() && now - reserved_.front().first > std::chrono::seconds(10)) reserved_.pop_front();
}

// Counts the peer's sessions that are not over and its reservations alike, since a reservation is
// a place already promised. The caller holds the mutex.
size_t RealtimeSessions::held_by(const std::string& peer) const {
  size_t n = 0;
  for (const auto& [socket, open] : open_) n += !open.over && open.peer == peer ? 1 : 0;
  for (const auto& [when, from] : reserved_) n += from == peer ? 1 : 0;
  return n;
}

size_t RealtimeSessions::held() const {
  size_t n = reserved_.size();
  for (const auto& [socket, open] : open_) n += open.over ? 0 : 1;
  return n;
}

// Tells whether a place may soon come free, because the client of a counted session is closing.
// Without a peer any session counts, otherwise only that peer's.
bool RealtimeSessions::ending_locked(const std::string* peer) const {
  for (const auto& [socket, open] : open_) {
    if (open.over || (peer != nullptr && open.peer != *peer)) continue;
    if (client_closing(socket)) return true;
  }
  return false;
}

// Promises a place before the upgrade. When a limit is reached it waits up to a second, but only
// while a session that could free the place is closing, so a client that reopens at once is not
// turned away. A negative limit counts as zero.
RealtimeSessions::Reserved RealtimeSessions::reserve(int limit, const std::string& peer, int per_peer) {
  std::unique_lock lock(mutex_);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    lapse(now);
    if (closing_) return Reserved::full;
    // Which limit was met decides whom to wait for: with the server full any closing session
    // helps, with only the peer's share used up just one of its own does.
    const bool full = held() >= static_cast<size_t>(std::max(limit, 0));
    if (!full && held_by(peer) < static_cast<size_t>(std::max(per_peer, 0))) {
      reserved_.emplace_back(now, peer);
      return Reserved::yes;
    }
    // The registry's sockets stay their connections' while they are in it, so they may be
    // looked at here.
    if (now >= until || !ending_locked(full ? nullptr : &peer)) return full ? Reserved::full : Reserved::peer_full;
    // Woken when a session ends or a reservation is returned. The short limit is there because a
    // client that begins to close does not notify this condition.
    left_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

void RealtimeSessions::unreserve(const std::string& peer) {
  {
    std::lock_guard lock(mutex_);
    // Searches from the back for the peer's newest reservation. A reverse iterator's base lies one
    // element further on, so the next one's base is the element found.
    const auto mine =
        std::find_if(reserved_.rbegin(), reserved_.rend(), [&](const auto& r) { return r.second == peer; });
    if (mine != reserved_.rend()) reserved_.erase(std::next(mine).base());
  }
  left_.notify_all();
}

// Turns the peer's oldest reservation into an open session. That place was counted when it was
// promised, so the limits are not tested again: with a limit of 10, nine open sessions and this
// reservation, the tenth gets in. Without a reservation the limits apply here.
bool RealtimeSessions::add(int socket, int limit, const std::string& peer, int per_peer,
                           std::function<void()> on_stop) {
  std::lock_guard lock(mutex_);
  lapse(std::chrono::steady_clock::now());
  const auto mine = std::find_if(reserved_.begin(), reserved_.end(), [&](const auto& r) { return r.second == peer; });
  const bool reserved = mine != reserved_.end();
  // Used up even if the session is then refused, so it cannot go on counting against the peer.
  if (reserved) reserved_.erase(mine);
  if (closing_ || socket < 0) return false;
  if (!reserved && (held() >= static_cast<size_t>(std::max(limit, 0)) ||
                    held_by(peer) >= static_cast<size_t>(std::max(per_peer, 0)))) {
    return false;
  }
  open_.emplace(socket, Open{peer, std::move(on_stop)});
  return true;
}

void RealtimeSessions::end(int socket) {
  {
    std::lock_guard lock(mutex_);
    const auto it = open_.find(socket);
    // The entry stays while the connection is torn down but no longer counts as a held place. An
    // unknown socket is ignored.
    if (it != open_.end()) it->second.over = true;
  }
  left_.notify_all();
}

void RealtimeSessions::remove(int socket) {
  {
    std::lock_guard lock(mutex_);
    // The connection itself is done. close_all() waits for the last of these entries to go.
    open_.erase(socket);
  }
  left_.notify_all();
}

int RealtimeSessions::count() {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& [socket, open] : open_) n += open.over ? 0 : 1;
  return n;
}

int RealtimeSessions::count_from(const std::string& peer) {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& [socket, open] : open_) n += !open.over && open.peer == peer ? 1 : 0;
  return n;
}

// Includes sessions that are over but whose connection has not left yet, which count() leaves out.
int RealtimeSessions::connections() {
  std::lock_guard lock(mutex_);
  return static_cast<int>(open_.size());
}

bool RealtimeSessions::closing() {
  std::lock_guard lock(mutex_);
  return closing_;
}

void RealtimeSessions::close_all(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // Set first and under the mutex, so that reserve() and add() let nobody in while the open
  // sessions are being stopped.
  closing_ = true;
  for (auto& [socket, open] : open_) {
    // Exchanged for null, so each callback runs at most once. It runs with the registry's mutex
    // held and must not call back into the registry; SessionWatch::stop() only sets a flag and
    // wakes its thread.
    if (open.on_stop) std::exchange(open.on_stop, nullptr)();
  }
  left_.wait_for(lock, wait, [this] { return open_.empty(); });
  // Connections still here after the wait have their reading ended, which brings their threads out
  // of a blocked read.
  for (const auto& [socket, open] : open_) tovami::platform::shut_socket_reading(socket);
}

namespace {

// Uses the largest unit that divides evenly: 60000 ms gives 1 minute, 90000 gives 90 s and 1500
// gives 1500 ms.
std::string length_text(std::chrono::milliseconds length) {
  const auto ms = length.count();
  if (ms >= 60000 && ms % 60000 == 0) return std::to_string(ms / 60000) + (ms == 60000 ? " minute" : " minutes");
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// Ends a session from a thread of its own: once its client has sent no event for the idle time
// (pongs to the server's pings are no events, so a client that only keeps the connection up does
// not keep its place), or at once when the server stops; and follows an end that came otherwise
// (the library's close after two unanswered pings, a close received, a fault, a send that
// failed). From the end on the session holds no place (`over` is called once, at the end);
// a connection whose client has not answered the close within the close wait is shut, so that
// a client that stops reading holds neither the thread nor the place. The close for an idle
// session or a stop is sent (`close`) from a thread of its own, as the library waits there for
// the client's answer.
class SessionWatch {
 public:
  // The value none means that the session is still running. Idle and stop are ends the server
  // makes and sends a close for; over is an end that came from elsewhere and needs none.
  enum class Ending { none, idle, stop, over };
  SessionWatch(httplib::ws::WebSocket& socket, int connection, std::chrono::milliseconds idle,
               std::chrono::milliseconds close_wait, std::function<void(Ending)> close, std::function<void()> over)
      : socket_(socket),
        connection_(connection),
        close_(std::move(close)),
        over_(std::move(over)),
        idle_(idle),
        close_wait_(close_wait),
        last_(Clock::now()) {
    // Started in the body, when the members that the thread reads have been initialised.
    thread_ = std::thread([this] { run(); });
  }
  ~SessionWatch() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    // The watch thread is joined first, as it is the one that creates the closing thread. After
    // that nobody else touches closer_ and it can be tested and joined.
    thread_.join();
    if (closer_.joinable()) closer_.join();
  }
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;
  void touch() {
    std::lock_guard lock(mutex_);
    // No wakeup is needed: the watch thread looks again within kLook and works out the idle time
    // from this value anew.
    last_ = Clock::now();
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
  }
  // The session is over (its reading ended): its place goes back now, before its teardown.
  void end() { finish(Ending::over); }
  // A send failed on an open connection: what the client reads next is no frame, so the
  // connection is shut at once.
  void broken() {
    {
      std::lock_guard lock(mutex_);
      // Set before finish(), and it counts even if the session had already ended: the watch thread
      // then shuts the connection without waiting for the deadline.
      broken_ = true;
    }
    finish(Ending::over);
    wake_.notify_all();
  }
  // How the server ended the session, or over when it ended otherwise.
  Ending ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  using Clock = std::chrono::steady_clock;
  // The longest time until the watch thread notices that the library has closed the connection,
  // which does not wake it.
  static constexpr std::chrono::milliseconds kLook{100};

  // Marks the end once; the place goes back outside the lock.
  bool finish(Ending why) {
    {
      std::lock_guard lock(mutex_);
      // The first reason stands. Several threads may report the end, and this keeps the place from
      // being given back twice and the deadline from moving.
      if (ended_ != Ending::none) return false;
      ended_ = why;
      deadline_ = Clock::now() + close_wait_;
    }
    // This takes the registry's mutex, while close_all() holds that mutex when it calls stop(),
    // which takes this one. Calling it under the lock could leave the two waiting for each other.
    over_();
    return true;
  }

  // Works in two stages: until the end it looks for a reason to end the session, and afterwards it
  // sees to it that the connection is shut if the client does not answer in time.
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto now = Clock::now();
      if (ended_ == Ending::none) {
        if (done_) return;
        // The library ends a connection itself (its pong timeout, a close, a fault): seen here
        // within the look's time.
        const Ending why = stopping_              ? Ending::stop
                           : !socket_.is_open()   ? Ending::over
                           : now >= last_ + idle_ ? Ending::idle
                                                  : Ending::none;
        if (why == Ending::none) {
          // Sleeps until the idle time would run out or the next look is due, whichever is sooner.
          wake_.wait_until(lock, std::min(last_ + idle_, now + kLook));
          continue;
        }
        // finish() takes the mutex itself, so it has to be free here.
        lock.unlock();
        const bool first = finish(why);
        lock.lock();
        // Another thread may have ended the session while the mutex was free. Then its reason
        // holds and no close is sent from here.
        if (first && why != Ending::over) {
          // Set before the thread starts and under the mutex, so the loop cannot take the close
          // for finished before it has begun.
          closing_ = true;
          closer_ = std::thread([this, why] {
            // Called without the mutex, as it may wait long for the client, and the deadline must
            // be able to pass meanwhile.
            close_(why);
            {
              std::lock_guard done(mutex_);
              closing_ = false;
            }
            wake_.notify_all();
          });
        }
        continue;
      }
      // Over: the connection is shut at the deadline, unless its thread has left with no close
      // still waiting for the client's answer.
      if (done_ && (shut_ || !closing_)) return;
      // Nothing is left to time. The thread waits only for the destructor or for the closing
      // thread, which both notify.
      if (shut_) {
        wake_.wait(lock);
        continue;
      }
      if (broken_ || now >= deadline_) {
        shut_ = true;
        // Shutting the connection also brings back a read or a close that is still waiting on it.
        tovami::platform::shut_socket(connection_);
        continue;
      }
      wake_.wait_until(lock, deadline_);
    }
  }

  httplib::ws::WebSocket& socket_;
  int connection_;
  std::function<void(Ending)> close_;
  std::function<void()> over_;
  std::chrono::milliseconds idle_;
  std::chrono::milliseconds close_wait_;
  std::mutex mutex_;
  std::condition_variable wake_;
  Clock::time_point last_;
  // Has a meaning only once ended_ is set, as finish() writes both together.
  Clock::time_point deadline_;
  bool done_ = false;
  bool stopping_ = false;
  bool broken_ = false;
  bool shut_ = false;
  // True while the closing thread has not come back from close_. The watch thread does not leave
  // before then unless the connection has been shut.
  bool closing_ = false;
  Ending ended_ = Ending::none;
  std::thread thread_;
  std::thread closer_;
};

}  // namespace

// The handlers keep a reference to the context, so it must outlive the server. The connection
// handler runs for as long as its session does.
void register_realtime_route(httplib::Server& server, RouteContext& context) {
  server.WebSocket(
      "/v1/realtime",
      [&context](const httplib::Request& request, httplib::ws::WebSocket& socket) {
        // Found on this thread, which holds the connection open until the session has left.
        const int connection =
            tovami::platform::own_connection_socket(request.remote_addr, request.remote_port, request.local_port);
        const std::string peer = tovami::platform::peer_key(request.remote_addr);
        const std::string idle_for = length_text(context.limits.session_idle);
        // The close frame goes out from the watch's closing thread, as the library's own pong
        // timeout sends it, while this thread still reads: once a read has failed the library
        // sends no close. Whichever of the two reads the client's answer, the reading side is
        // then ended so that the other stops waiting.
        using Ending = SessionWatch::Ending;
        RealtimeSessions* sessions = context.sessions;
        // Declared before the registration and the session, as both hold references to it.
        SessionWatch watch(
            socket, connection, context.limits.session_idle, context.limits.session_close_wait,
            [&socket, connection, &idle_for](Ending why) {
              if (why == Ending::stop) {
                socket.close(httplib::ws::CloseStatus::GoingAway, "the server stops");
              } else {
                socket.close(httplib::ws::CloseStatus::PolicyViolation,
                             "no event for " + idle_for + "; open a new session to go on");
              }
              tovami::platform::shut_socket_reading(connection);
            },
            [sessions, connection] {
              // Does nothing for a socket that was never registered, so a refused connection may
              // end through here too.
              if (sessions != nullptr) sessions->end(connection);
            });
        if (sessions == nullptr ||
            !sessions->add(connection, context.limits.sessions, peer, context.limits.sessions_per_peer,
                           [&watch] { watch.stop(); })) {
          // Asked again only to give the client the right reason for the refusal.
          const bool stopping = sessions != nullptr && sessions->closing();
          socket.close(httplib::ws::CloseStatus::GoingAway,
                       stopping ? "the server stops" : "the server holds all the sessions it can");
          return;
        }
        const size_t count = request.get_param_value_count("model");
        // When the query repeats the parameter, the last value counts.
        const std::string model = count > 0 ? request.get_param_value("model", count - 1) : "";
        const std::string address = request.remote_addr;
        {
          // Lives longer than the session declared after it, whose reader and teardown still use
          // it. Negative limits become zero before the cast, which would otherwise make them huge.
          HeldModels models(context.table, peer, static_cast<size_t>(std::max(context.limits.jobs_per_model, 0)),
                            static_cast<size_t>(std::max(context.limits.jobs_per_peer, 0)));
          // A send that fails on an open connection (its client stopped reading for the write
          // timeout) leaves a frame cut short: the session ends there.
          realtime::Session session(
              models,
              [&socket, &watch](const std::string& text) {
                // A send that fails because the connection is already closed needs nothing here,
                // as the watch sees that for itself.
                if (!socket.send(text) && socket.is_open()) watch.broken();
              },
              context.limits.body_limit, model);
          server_log_line("realtime session from " + address + " opened");
          // Sent before the first read, so session.created comes before the answer to any client
          // event.
          session.send_created();
          std::string message;
          for (;;) {
            const httplib::ws::ReadResult result = socket.read(message);
            // The read fails when the client closes, on a fault, or when the watch or the registry
            // ends the reading side. The loop has no other way out.
            if (result == httplib::ws::Fail) break;
            // Any message counts as activity, even one that is then refused with an error.
            watch.touch();
            session.on_message(message, result == httplib::ws::Text);
            // A message of megabytes of audio is in the assembly now: its text goes.
            if (message.capacity() > 65536) std::string().swap(message);
          }
          // Its place goes back before the session's teardown, which may wait for a recognition
          // to stop: a client that opens its next session as it closes this one finds it free.
          watch.end();
        }
        // A close still waiting for the client's answer on another thread (the watch's, or the
        // library's after unanswered pings) stops: this thread has read the last of it.
        tovami::platform::shut_socket_reading(connection);
        // Read after end(), which does not replace an earlier reason, so an idle end is still
        // known here.
        const Ending ended = watch.ended();
        server_log_line("realtime session from " + address + " closed" +
                        (ended == Ending::idle ? ": it sent nothing for " + idle_for : ""));
        // The entry holds a callback into the watch and the number of the socket. It has to go
        // before this function returns, when the watch is destroyed and the connection is given
        // up.
        sessions->remove(connection);
      },
      [](const std::vector<std::string>& protocols) -> std::string {
        // Agrees to the realtime subprotocol if the client offers it among others.
        for (const auto& p : protocols) {
          if (p == "realtime") return p;
        }
        return "";
      });
}

}  // namespace speech::server
