/*
 * Reads request lines, checks them, and keeps the state shared by the reader and the job thread. A
 * line goes from read_lines or handle_line to on_line, which sends it to a handler by its type;
 * the handler refuses it, answers it at once, collects its audio or queues a job. The job thread
 * then takes jobs through next_job, start_job and finish_job, in that order. One mutex guards the
 * queue, the requests in flight and the set of dropped ids, and the private handlers expect it to
 * be held.
 */
#include "speech/worker/worker_loop.h"

#include <stdexcept>

#include "speech/worker/base64.h"

namespace speech::worker {
namespace {

// Quoted by both refusals of a bad "type"; it has to name the same types as the chain of
// comparisons in on_line.
constexpr const char* kTypes = "synthesize, chunk, transcribe, add_voice, info, count_tokens or cancel";
constexpr const char* kInvalid = "invalid_argument";

std::string kind_phrase(JsonValue::Kind kind) {
  switch (kind) {
    case JsonValue::null: return "null";
    case JsonValue::boolean: return "a boolean";
    case JsonValue::number: return "a number";
    case JsonValue::string: return "a string";
    // on_line asks only about values that are not objects, so an array is what remains here.
    default: return "an array";
  }
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i > 0 ? ", " : "") + names[i];
  return out;
}

std::string cancelled_line(const std::string& id) { return "{\"type\":\"cancelled\",\"id\":" + json_quote(id) + "}"; }

}  // namespace

// Sets `message` only when it refuses, and leaves it as it was on success.
std::optional<int64_t> whole_number(const JsonValue& line, const std::string& name, int64_t least,
                                    const std::string& description, std::string& message) {
  const JsonValue* v = line.find(name);
  if (v == nullptr) {
    message = "the message has no \"" + name + "\", " + description;
    return std::nullopt;
  }
  // The largest accepted value, 2147483647, has ten digits, so the length limit turns away no
  // number in range and keeps overlong texts from being parsed.
  if (v->is_integer() && v->text.size() <= 12) {
    const auto n = parse_int64(v->text);
    if (n && *n >= least && *n <= 2147483647) return *n;
  }
  message = "\"" + name + "\" is " + json_excerpt(*v) + "; give " + description + " as a whole number from " +
            std::to_string(least);
  return std::nullopt;
}

std::optional<std::string> string_member(const JsonValue& line, const std::string& name, std::string& message) {
  // Callers tell an absent member from a mistyped one by whether the message is empty, so text
  // left by an earlier check must go first.
  message.clear();
  const JsonValue* v = line.find(name);
  if (v == nullptr) return std::nullopt;
  if (v->kind != JsonValue::string) {
    message = "\"" + name + "\" is " + json_excerpt(*v) + "; give it as a string";
    return std::nullopt;
  }
  return v->text;
}

// Works in two passes over the line: names first, then option values. On failure `option` names
// the member at fault, and `options` may already hold the settings read before it, so the caller
// has to discard them.
bool check_members(const JsonValue& line, const std::vector<std::string>& names, bool options_allowed,
                   OptionSettings& options, std::string& option, std::string& message) {
  auto known = [&](const std::string& name) {
    for (const std::string& n : names) {
      if (n == name) return true;
    }
    return false;
  };
  // Unknown members are refused before any option's value is typed: the first failing check decides.
  for (const auto& [name, value] : line.members) {
    if (known(name) || (options_allowed && option_by_name(name))) continue;
    option = name;
    const JsonValue* type = line.find("type");
    message = (type != nullptr ? type->text : std::string()) + " has no member \"" + name + "\"; its members are " +
              joined(names) + (options_allowed ? " and the options " + option_names() : "");
    return false;
  }
  if (!options_allowed) return true;
  for (const auto& [name, value] : line.members) {
    if (known(name)) continue;
    try {
      // The first pass let through only known names and options, so the lookup finds an option
      // here and may be dereferenced.
      options.push_back(option_from_json(*option_by_name(name), value));
    } catch (const std::invalid_argument& e) {
      option = name;
      message = e.what();
      return false;
    }
  }
  return true;
}

// The writer is kept by reference and must outlive the loop.
WorkerLoop::WorkerLoop(LineWriter& writer, int32_t task, std::string model_name, Answer answer_now, WorkerLimits limits)
    : writer_(writer), task_(task), model_name_(std::move(model_name)), answer_now_(std::move(answer_now)),
      limits_(limits) {}

void WorkerLoop::read_lines(std::istream& in) {
  std::streambuf* buf = in.rdbuf();
  std::string line;
  for (;;) {
    line.clear();
    bool too_long = false;
    // Tells the end of the input from an empty line. A last line without a newline still sets it
    // and is handled.
    bool any = false;
    int c;
    while ((c = buf->sbumpc()) != std::char_traits<char>::eof()) {
      any = true;
      if (c == '\n') break;
      // A line of exactly the limit passes; with a limit of 100, the 101st byte marks it too long.
      if (line.size() < limits_.line_bytes) {
        line += static_cast<char>(c);
      } else {
        too_long = true;  // the rest of the line is read and dropped
      }
    }
    if (!any) break;
    // Taken only once the line is complete, so waiting for input does not hold up the job thread.
    std::lock_guard lock(mutex_);
    if (too_long) {
      write_error(std::nullopt, kInvalid, "",
                  "the line is longer than " + std::to_string(limits_.line_bytes) +
                      " bytes, the most one request line may hold; send a recognition's audio in several chunks");
    } else {
      // A line that cannot be held (memory runs out) is refused; the reader goes on.
      try {
        on_line(line);
      } catch (const std::exception& e) {
        write_error(std::nullopt, "internal", "", std::string("the line could not be handled: ") + e.what());
      }
    }
  }
  close_input();
}

void WorkerLoop::close_input() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  wake_.notify_all();
}

void WorkerLoop::handle_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  on_line(line);
}

// Without an id the error names no request. That form is used where the id is missing or belongs
// to another request in flight, whose client would otherwise take the error for its answer.
void WorkerLoop::write_error(const std::optional<std::string>& id, std::string_view code, std::string_view option,
                             std::string_view message) {
  writer_.write_line("{\"type\":\"error\"," + (id ? "\"id\":" + json_quote(*id) + "," : std::string()) +
                     "\"error\":" + error_json(code, option, message) + "}");
}

// Ends a collecting request with one error and frees its audio. The id is remembered as dropped so
// that chunks already on their way get no further errors. `id` must not refer to the map's own
// key, since the entry is erased first, and references to the entry are dead afterwards.
void WorkerLoop::fail_request(const std::string& id, std::string_view option, std::string_view message) {
  requests_.erase(id);
  write_error(id, kInvalid, option, message);
  dropped_.insert(id);
}

void WorkerLoop::enqueue(Job job) {
  queue_.push_back(std::move(job));
  wake_.notify_one();
}

void WorkerLoop::on_line(std::string_view text) {
  JsonValue parsed;
  try {
    parsed = parse_json(text);
  } catch (const std::invalid_argument& e) {
    write_error(std::nullopt, kInvalid, "",
                std::string("the line is not JSON: ") + e.what() + "; send one JSON object per line");
    return;
  }
  if (parsed.kind != JsonValue::object) {
    write_error(std::nullopt, kInvalid, "",
                "the line is " + kind_phrase(parsed.kind) + ", not a JSON object; send one JSON object per line");
    return;
  }
  JsonValue line;
  line.kind = JsonValue::object;
  // A member given as null counts as absent: an info line with "speed": null passes, though info
  // takes no options.
  for (auto& member : parsed.members) {
    if (member.second.kind != JsonValue::null) line.members.push_back(std::move(member));
  }
  const JsonValue* id_value = line.find("id");
  if (id_value == nullptr || id_value->kind != JsonValue::string || id_value->text.empty()) {
    write_error(std::nullopt, kInvalid, "id",
                "the message has no \"id\" that is a non-empty string; every message names its request by one");
    return;
  }
  const std::string id = id_value->text;
  // Empty when the id is already in flight, so that a bad "type" is not reported as that request's
  // answer.
  const std::optional<std::string> reply_id = in_flight(id) ? std::nullopt : std::optional(id);
  const JsonValue* type_value = line.find("type");
  if (type_value == nullptr || type_value->kind != JsonValue::string) {
    write_error(reply_id, kInvalid, "type", std::string("the message has no \"type\" that is a string; give one of ") + kTypes);
    return;
  }
  const std::string& type = type_value->text;
  if (type == "cancel") {
    for (const auto& member : line.members) {
      if (member.first != "type" && member.first != "id") {
        // Written without the id because the request it names may still be running and will get
        // its own last line.
        write_error(std::nullopt, kInvalid, member.first,
                    "cancel has no member \"" + member.first + "\"; its members are id and type");
        return;
      }
    }
    on_cancel(id);
  } else if (type == "chunk") {
    on_chunk(id, line);
  } else if (type == "transcribe") {
    on_transcribe(id, line);
  } else if (type == "synthesize") {
    on_request(job_synthesize, type, id, line);
  } else if (type == "add_voice") {
    on_request(job_add_voice, type, id, line);
  } else if (type == "info") {
    on_request(job_info, type, id, line);
  } else if (type == "count_tokens") {
    on_request(job_count_tokens, type, id, line);
  } else {
    write_error(reply_id, kInvalid, "type", "the message's \"type\" is " + json_quote(type) + "; give one of " + kTypes);
  }
}

// Handles the requests that fit in one line. The checks run in a fixed order: id in use, model's
// task, member names, option values, then the text members; the first to fail gives the only
// error.
void WorkerLoop::on_request(int32_t kind, const std::string& type, const std::string& id, const JsonValue& line) {
  if (in_flight(id)) {
    write_error(std::nullopt, kInvalid, "id",
                "a request under the id " + json_quote(id) + " has not had its answer; give the " + type +
                    " an id that no request in flight has");
    return;
  }
  if (kind == job_synthesize && task_ != speak) {
    write_error(id, "unsupported", "type",
                model_name_ + " is a model of speech recognition, which takes chunk and transcribe; synthesize needs a "
                              "synthesis model");
    return;
  }
  std::vector<std::string> names = {"type", "id"};
  if (kind == job_synthesize || kind == job_count_tokens) names.push_back("text");
  if (kind == job_add_voice) {
    names.push_back("name");
    names.push_back("path");
  }
  Job job;
  job.kind = kind;
  job.id = id;
  std::string option, message;
  if (!check_members(line, names, kind == job_synthesize, job.options, option, message)) {
    write_error(id, kInvalid, option, message);
    return;
  }
  // Starts at 2 because "type" and "id" come first in the list and on_line has checked them.
  for (size_t i = 2; i < names.size(); ++i) {
    const std::string& member = names[i];
    const auto value = string_member(line, member, message);
    if (!value) {
      if (message.empty()) {
        const char* what = member == "text" ? "the text" : member == "name" ? "the voice's name" : "the voice file or WAVE file";
        message = type + " needs \"" + member + "\", " + what;
      }
      write_error(id, kInvalid, member, message);
      return;
    }
    (member == "text" ? job.text : member == "name" ? job.voice_name : job.voice_path) = *value;
  }
  // These two run on the job thread, so they need an entry that cancel and duplicate ids can find.
  // The serial ties the queued job to this entry even if the id is used again later.
  if (kind == job_synthesize || kind == job_add_voice) {
    InFlight entry;
    entry.serial = ++next_serial_;
    job.serial = entry.serial;
    requests_[id] = std::move(entry);
    enqueue(std::move(job));
  } else {
    // Answered on the calling thread with the mutex held. The callback must not call a loop method
    // that locks, since std::mutex cannot be taken twice by one thread.
    writer_.write_line(answer_now_(job));
  }
}

// The pointer leads into the map and stays good until that entry is erased. Because a missing
// entry is created, a transcribe with no chunks before it yields a request with no samples.
InFlight* WorkerLoop::collecting(const std::string& id, const std::string& busy) {
  auto it = requests_.find(id);
  if (it != requests_.end() && it->second.state != InFlight::collecting) {
    write_error(std::nullopt, kInvalid, "id", busy);
    return nullptr;
  }
  if (it == requests_.end() && task_ != recognize) {
    write_error(id, "unsupported", "type",
                model_name_ + " is a model of speech synthesis, which takes synthesize; chunk and transcribe need a "
                              "recognition model");
    return nullptr;
  }
  if (it == requests_.end()) {
    InFlight entry;
    entry.serial = ++next_serial_;
    entry.state = InFlight::collecting;
    it = requests_.emplace(id, std::move(entry)).first;
  }
  return &it->second;
}

void WorkerLoop::on_chunk(const std::string& id, const JsonValue& line) {
  if (dropped_.count(id) > 0) {
    const JsonValue* seq = line.find("seq");
    // Chunks of a refused request are ignored until one is numbered exactly 0, which starts a new
    // request under the same id.
    if (seq == nullptr || seq->kind != JsonValue::number || seq->text != "0") return;
    dropped_.erase(id);
  }
  // Must be read before collecting(), which may create the entry and make the answer true.
  const bool known = in_flight(id);
  InFlight* collected = collecting(
      id, "the request " + json_quote(id) +
              " has had its transcribe, or is not a recognition request; send a request's chunks before its "
              "transcribe, under an id that no other request in flight has");
  if (collected == nullptr) {
    // A synthesis model's refusal answers the request: its later chunks are dropped unanswered.
    if (!known) dropped_.insert(id);
    return;
  }
  InFlight& entry = *collected;
  OptionSettings none;
  std::string option, message;
  if (!check_members(line, {"type", "id", "seq", "pcm"}, false, none, option, message)) {
    fail_request(id, option, message);
    return;
  }
  const auto seq = whole_number(line, "seq", 0, "the chunk's number in its request", message);
  if (!seq) {
    fail_request(id, "seq", message);
    return;
  }
  // Numbers must run 0, 1, 2 without gaps or repeats; otherwise audio would be joined in the wrong
  // order.
  if (static_cast<uint64_t>(*seq) != entry.next_chunk) {
    fail_request(id, "seq",
                 "the chunk's \"seq\" is " + std::to_string(*seq) + " where " + std::to_string(entry.next_chunk) +
                     " comes next; send a request's chunks in order from 0");
    return;
  }
  const auto pcm = string_member(line, "pcm", message);
  if (!pcm) {
    fail_request(id, "pcm",
                 message.empty() ? "the chunk has no \"pcm\", its audio as base64 of 16-bit little-endian samples" : message);
    return;
  }
  std::vector<uint8_t> bytes;
  try {
    bytes = decode_base64(*pcm);
  } catch (const std::invalid_argument& e) {
    fail_request(id, "pcm", std::string("the chunk's \"pcm\" is not base64: ") + e.what());
    return;
  }
  if (bytes.size() % 2 != 0) {
    fail_request(id, "pcm", "the chunk's \"pcm\" holds an odd number of bytes; it is 16-bit samples");
    return;
  }
  // Checked before anything is stored. A total equal to the limit passes: with a limit of 4 and 3
  // samples held, one more fits and two are refused.
  if (entry.samples.size() + bytes.size() / 2 > limits_.collected_samples) {
    const uint64_t most = limits_.collected_samples;
    fail_request(id, "pcm",
                 "the request's audio would pass " + std::to_string(most) + " samples (" +
                     std::to_string(most / kMaxAudioRate / 60) + " minutes at " + std::to_string(kMaxAudioRate) +
                     " Hz), the most one request may collect; send the audio as several shorter requests");
    return;
  }
  entry.samples.reserve(entry.samples.size() + bytes.size() / 2);
  for (size_t i = 0; i < bytes.size(); i += 2) {
    // The low byte comes first: 0x34, 0x12 gives 0x1234, or 4660, and 0xFF, 0xFF gives -1.
    entry.samples.push_back(static_cast<int16_t>(static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8))));
  }
  // Advances only after the chunk is stored. An empty "pcm" counts as a chunk too.
  ++entry.next_chunk;
}

// Closes a collecting request and queues its audio as one job.
void WorkerLoop::on_transcribe(const std::string& id, const JsonValue& line) {
  // The transcribe of a refused request goes unanswered, since its error has been sent. Forgetting
  // the id here makes it usable again.
  if (dropped_.erase(id) > 0) return;
  if (collecting(id, "a request under the id " + json_quote(id) +
                         " has not had its answer; give the transcribe the id of the chunks it ends, or an id that no "
                         "request in flight has") == nullptr) {
    return;
  }
  auto it = requests_.find(id);
  Job job;
  job.kind = job_transcribe;
  job.id = id;
  std::string option, message;
  if (!check_members(line, {"type", "id", "sample_rate"}, true, job.options, option, message)) {
    // Erased without marking the id as dropped: transcribe is a request's last line, so no later
    // lines need swallowing.
    requests_.erase(it);
    write_error(id, kInvalid, option, message);
    return;
  }
  const auto rate = whole_number(line, "sample_rate", 1, "the rate of the chunks' audio in Hz", message);
  if (!rate) {
    requests_.erase(it);
    write_error(id, kInvalid, "sample_rate", message);
    return;
  }
  job.serial = it->second.serial;
  job.sample_rate = static_cast<uint32_t>(*rate);
  // The audio moves to the job, while the entry stays as queued so that the id remains taken and
  // cancel can still find it.
  job.samples = std::move(it->second.samples);
  it->second.state = InFlight::queued;
  enqueue(std::move(job));
}

void WorkerLoop::on_cancel(const std::string& id) {
  auto it = requests_.find(id);
  // A cancel may cross the request's last line on the way, so an unknown id gets no reply.
  if (it == requests_.end()) return;
  switch (it->second.state) {
    case InFlight::running:
      // Only signals the job; its run function writes the last line. The pointer is good here
      // because finish_job erases the entry under this same mutex.
      if (it->second.cancellation != nullptr) it->second.cancellation->cancel();
      return;
    case InFlight::collecting:
      // Chunks sent before the client saw the cancel may still arrive, and they must not begin a
      // new request.
      dropped_.insert(id);
      [[fallthrough]];
    case InFlight::queued:
      // A queued job stays in queue_ without its entry, and start_job turns it away later.
      requests_.erase(it);
      writer_.write_line(cancelled_line(id));
      return;
  }
}

bool WorkerLoop::next_job(Job& job) {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] { return !queue_.empty() || closed_; });
  // Jobs still queued when the input closes are handed out first; false means closed and empty.
  if (queue_.empty()) return false;
  job = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

bool WorkerLoop::start_job(const Job& job, Cancellation* cancellation) {
  std::lock_guard lock(mutex_);
  const auto it = requests_.find(job.id);
  // Comparing serials catches a reused id: if "a" with serial 1 is cancelled and sent again as
  // serial 2, the first job finds serial 2 and is skipped, and the second one runs.
  if (it == requests_.end() || it->second.serial != job.serial) return false;
  it->second.state = InFlight::running;
  it->second.cancellation = cancellation;
  return true;
}

// Erasing the entry and writing the last line happen under one lock, so the reader cannot accept
// the id again before the answer is out.
void WorkerLoop::finish_job(const Job& job, const std::string& last_line) {
  std::lock_guard lock(mutex_);
  requests_.erase(job.id);
  writer_.write_line(last_line);
}

// Meant for after the input has ended, when no transcribe can follow. Queued and running requests
// are left to finish.
void WorkerLoop::fail_collecting() {
  std::lock_guard lock(mutex_);
  for (auto it = requests_.begin(); it != requests_.end();) {
    if (it->second.state == InFlight::collecting) {
      write_error(it->first, kInvalid, "",
                  "stdin closed before the request's transcribe line, so its audio was not recognized");
      it = requests_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace speech::worker
