/*
 * Cuts audio that arrives in pieces into utterances, has them recognized and reports the progress
 * as events. Pushed samples gather in one buffer; a detection, a manual mode or an explicit commit
 * decides where an utterance ends, and cut then moves its audio to a queue. A single worker thread
 * takes the queue in order and, when it is empty, reads the utterance still open for early text.
 * Positions count samples since the start of the input, and buffer_start_ plus the buffer's size
 * equals received_ whenever mutex_ is free. That mutex guards the state both sides share, and
 * wake_ signals its changes.
 */
#include "speech/worker/assembly.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "speech/worker/regions.h"
#include "speech/worker/failure.h"
#include "speech/worker/handles.h"
#include "speech/worker/utf8.h"

namespace speech::worker {
namespace {

constexpr int kLeastDetectionRate = 8000;

// Punctuation counts as part of a word, so a place between a word and its comma is still inside
// the word. CJK characters do not count, so text may be cut between any two of them.
bool is_word(uint32_t c) { return !is_space_code_point(c) && !is_cjk(c); }

bool is_sentence_punctuation(uint32_t c) {
  switch (c) {
    case '!': case ',': case '.': case ':': case ';': case '?':
    case 0x3001: case 0x3002: case 0xFF01: case 0xFF0C: case 0xFF0E: case 0xFF1A: case 0xFF1B: case 0xFF1F: case 0x2026:
      return true;
    default:
      return false;
  }
}

// Expects the first byte of a character in well-formed UTF-8: 0xE3 gives 3.
size_t lead_length(uint8_t b) { return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

std::optional<uint32_t> before(const std::string& text, size_t pos) {
  return edge_code_point(std::string_view(text).substr(0, pos), true);
}

// pos must be above 0, or the subtraction wraps. Bytes of the form 10xxxxxx continue a character
// and are passed over.
size_t previous_start(const std::string& text, size_t pos) {
  size_t p = pos - 1;
  while (p > 0 && (static_cast<uint8_t>(text[p]) & 0xC0) == 0x80) --p;
  return p;
}

template <typename Pred>
size_t back_off(const std::string& text, size_t pos, Pred moves_over) {
  while (pos > 0) {
    const auto c = before(text, pos);
    if (!c || !moves_over(*c)) break;
    pos = previous_start(text, pos);
  }
  return pos;
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A sample s / 32768 comes back as s; any other rounds to the nearest step, clipped.
int16_t pcm_of(float x) {
  // Converting NaN to an integer is undefined, so it becomes silence. At the top, 1.0 scales to
  // 32768, one more than fits, and is clipped to 32767.
  if (std::isnan(x)) return 0;
  const float scaled = std::nearbyint(x * 32768.0f);
  if (scaled <= -32768.0f) return -32768;
  if (scaled >= 32767.0f) return 32767;
  return static_cast<int16_t>(scaled);
}

std::vector<float> samples_of(const int16_t* begin, const int16_t* end) {
  std::vector<float> out(static_cast<size_t>(end - begin));
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(begin[i]) / 32768.0f;
  return out;
}

}  // namespace

// Finds the text two successive readings agree on, comparing whole characters so that none is
// split. Agreement that ends inside a word is taken back to the word's start: "the cat sat" and
// "the car sat" share "the ca" and give "the ".
std::string stable_prefix(const std::string& previous, const std::string& next) {
  size_t pos = 0;
  while (pos < previous.size() && pos < next.size()) {
    const size_t n = lead_length(static_cast<uint8_t>(previous[pos]));
    if (pos + n > previous.size() || pos + n > next.size() || previous.compare(pos, n, next, pos, n) != 0) break;
    pos += n;
  }
  // Taken before pos moves back, because it asks whether the newer reading ran out, not where the
  // cut lands.
  const bool at_end = pos == next.size();
  if (const auto b = before(previous, pos); pos > 0 && b && is_word(*b)) {
    const auto after_previous = edge_code_point(std::string_view(previous).substr(pos), false);
    bool inside = after_previous && is_word(*after_previous);
    if (!inside) {
      const auto after_next = edge_code_point(std::string_view(next).substr(pos), false);
      inside = after_next && is_word(*after_next);
    }
    if (inside) pos = back_off(previous, pos, is_word);
  }
  if (at_end) {
    // The last word of the newer reading may still change as more audio comes, so it is held back
    // along with the punctuation after it: "hello world." read twice gives "hello ".
    pos = back_off(previous, pos, [](uint32_t c) { return is_space_code_point(c) || is_sentence_punctuation(c); });
    pos = back_off(previous, pos, [](uint32_t c) { return !is_space_code_point(c) && !is_sentence_punctuation(c); });
  }
  return previous.substr(0, pos);
}

Detection::Detection(speech_model* model, std::shared_ptr<void> hold, OptionSettings options, int rate)
    : model_(model), hold_(std::move(hold)), options_(std::move(options)), rate_(rate) {
  if (rate < kLeastDetectionRate) {
    const std::string least = std::to_string(kLeastDetectionRate);
    throw Failure("invalid_argument", "audio",
                  "audio at " + std::to_string(rate) + " Hz is below the " + least +
                      " Hz that detecting speech as it arrives takes; resample it to " + least + " Hz or more");
  }
  restart();
  const auto pad = option_by_name("speech_pad_ms");
  std::optional<int64_t> pad_ms;
  // A pad set in the options wins over the model's default, and the last one wins if it is set
  // twice.
  for (const OptionSetting& v : options_) {
    if (pad && v.id == *pad) pad_ms = std::get<int64_t>(v.value);
  }
  if (!pad_ms && pad) {
    const InfoPtr info = model_info(model_);
    if (speech_model_info_option_has_default(info.get(), *pad) > 0) {
      int64_t value = 0;
      check_status(speech_model_info_option_default_int(info.get(), *pad, &value));
      pad_ms = value;
    }
  }
  // How much audio update keeps while no region is open, in seconds: a pad of 300 ms gives 0.4.
  margin_ = static_cast<double>(pad_ms.value_or(0)) / 1000.0 + 0.1;
}

Detection::~Detection() { speech_detection_free(stream_); }

void Detection::restart() {
  const RequestPtr request = new_request(model_);
  apply_options(request.get(), options_);
  speech_detection* stream = nullptr;
  check_status(speech_detection_create(request.get(), rate_, &stream));
  // The old stream is freed once the new one exists, so a failed restart leaves the detection with
  // a stream it can use.
  speech_detection_free(stream_);
  stream_ = stream;
}

Assembly::Assembly(utterances::Recognizer& recognizer, int rate, EventCallback on_event)
    : recognizer_(recognizer), rate_(rate), on_event_(std::move(on_event)) {
  thread_ = std::thread([this] { run(); });
}

// Cancels both kinds of recognition and lets go of the lock before joining, since the worker needs
// the lock to see stopping_. The queued utterances are swapped out and destroyed last, outside the
// lock.
Assembly::~Assembly() {
  std::deque<QueuedUtterance> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    if (interim_cancel_) interim_cancel_->cancel();
    if (final_cancel_) final_cancel_->cancel();
  }
  wake_.notify_all();
  thread_.join();
}

// The callers hold mutex_, so events go out one at a time and in order, and a slow callback holds
// up both the worker and the pushes. Nothing is sent once stopping_ is set.
void Assembly::send(utterances::Event event) {
  if (stopping_) return;
  if (!on_event_) throw std::bad_function_call();
  on_event_(event);
}

// A detection counts time from its own start, which stream_offset_ places in the whole input. At
// 16000 Hz, 1.5 s into a stream begun at sample 48000 is sample 72000.
uint64_t Assembly::absolute(double seconds) const {
  return region_sample_span(seconds, seconds, rate_, stream_samples_).first + stream_offset_;
}

void Assembly::cancel_interim() {
  if (interim_cancel_) interim_cancel_->cancel();
}

// Sends no event, and the id is not used again.
void Assembly::discard_open() {
  cancel_interim();
  open_.reset();
}

void Assembly::open_new(uint64_t start, bool announced) {
  OpenUtterance u;
  u.id = next_id_++;
  u.start = start;
  // Counting from the start makes the first early reading due once 0.2 s of the utterance has
  // come.
  u.interim_position = start;
  u.announced = announced;
  open_ = std::move(u);
}

void Assembly::drop_before(uint64_t p) {
  if (p < buffer_start_) throw std::logic_error("a region begins in audio the assembly has dropped");
  // The cut stops at the end of the buffer, so a position beyond the received audio just empties
  // it.
  const uint64_t n = std::min<uint64_t>(p - buffer_start_, buffer_.size());
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
  buffer_start_ += n;
  // A buffer that held a long utterance gives its room back once it is cut.
  if (buffer_.capacity() > (size_t{1} << 20) && buffer_.capacity() > 4 * buffer_.size()) buffer_.shrink_to_fit();
}

void Assembly::announce() {
  if (!open_->announced) {
    open_->announced = true;
    utterances::Event e;
    e.kind = utterances::speech_started;
    e.utterance = open_->id;
    e.time = static_cast<double>(open_->start) / rate_;
    send(std::move(e));
  }
  // Text that became stable before the region was certain has waited for this.
  send_delta();
}

void Assembly::send_delta() {
  if (!open_ || !open_->announced) return;
  OpenUtterance& u = *open_;
  // Text already sent cannot be taken back, so only an extension goes out: "the " followed by "the
  // cat " sends "cat ". A stable text that no longer begins with the delivered one sends nothing.
  if (u.delivered.size() < u.stable.size() && u.stable.compare(0, u.delivered.size(), u.delivered) == 0) {
    utterances::Event e;
    e.kind = utterances::delta;
    e.utterance = u.id;
    e.text = u.stable.substr(u.delivered.size());
    u.delivered = u.stable;
    send(std::move(e));
  }
}

// Ends an utterance: announces it, stops the early reading of it and, if options are set, queues
// its audio with the options of this moment. Without options the audio is just dropped. The open
// utterance is reset only after its delivered and previous texts are copied, as the worker
// continues from them.
void Assembly::cut(int64_t id, uint64_t start, uint64_t end) {
  utterances::Event committed;
  committed.kind = utterances::committed;
  committed.utterance = id;
  committed.transcribed = options_.has_value();
  send(std::move(committed));
  cancel_interim();
  if (options_) {
    QueuedUtterance q;
    q.id = id;
    if (open_ && open_->id == id) {
      q.delivered = open_->delivered;
      q.previous = open_->previous;
    }
    const uint64_t from = std::max(start, buffer_start_) - buffer_start_;
    const uint64_t to = std::min(end, received_) - buffer_start_;
    if (to > from && from == 0 && to == buffer_.size()) {
      // The whole buffer becomes the utterance as it is, without a copy.
      q.samples.swap(buffer_);
      // Moves the start past the audio just taken, so that drop_before below finds nothing left to
      // remove.
      buffer_start_ += q.samples.size();
    } else if (to > from) {
      q.samples.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(from), buffer_.begin() + static_cast<std::ptrdiff_t>(to));
    }
    // Kept apart because the samples are moved away before the worker needs their number for
    // queued_ and the duration.
    q.count = q.samples.size();
    q.options = *options_;
    try {
      q.reservation = recognizer_.reserve(q.options.model);
    } catch (...) {
      // A failed reservation travels with the item, and the worker reports it when the item's turn
      // comes, after the results of earlier utterances.
      q.error = std::current_exception();
    }
    queued_ += q.count;
    queue_.push_back(std::move(q));
  }
  open_.reset();
  drop_before(std::min(end, received_));
  wake_.notify_all();
}

// Brings the utterances in line with the detection: first each region finished since the last
// call, then the one still open. An utterance is matched to its region by its start sample. One
// not yet announced may vanish or move without an event; an announced one may not, and that
// throws.
void Assembly::update() {
  speech_detection* stream = detection_->stream();
  const size_t count = speech_detection_region_count(stream);
  for (; regions_taken_ < count; ++regions_taken_) {
    double start = 0, end = 0;
    check_status(speech_detection_region(stream, regions_taken_, &start, &end));
    const uint64_t a = absolute(start), e = absolute(end);
    if (open_ && open_->start != a) {
      if (open_->announced) throw std::logic_error("the detection dropped a region it was certain to keep");
      discard_open();
    }
    if (!open_) open_new(a, false);
    // A region may finish without ever having been reported as certain, so this makes
    // speech_started come before speech_stopped.
    announce();
    utterances::Event stopped;
    stopped.kind = utterances::speech_stopped;
    stopped.utterance = open_->id;
    stopped.time = static_cast<double>(e) / rate_;
    send(std::move(stopped));
    cut(open_->id, a, e);
  }
  double start = 0;
  int32_t certain = 0;
  const int32_t present = check_status(speech_detection_open_region(stream, &start, &certain));
  if (present == 1) {
    const uint64_t s = absolute(start);
    if (open_ && open_->start == s) {
      drop_before(s);
      if (certain) announce();
      return;
    }
    if (open_) {
      if (open_->announced) throw std::logic_error("the detection dropped a region it was certain to keep");
      discard_open();
    }
    open_new(s, false);
    drop_before(s);
    if (certain) announce();
    return;
  }
  if (open_) {
    if (open_->announced) throw std::logic_error("the detection dropped a region it was certain to keep");
    discard_open();
  }
  // With no region open, old audio goes, except for a margin that the next region's start may
  // reach back into: 0.4 s at 16000 Hz keeps 6400 samples.
  const auto keep = static_cast<uint64_t>(rate_ * detection_->margin());
  if (received_ - buffer_start_ > keep) drop_before(received_ - keep);
}

// The detection runs before mutex_ is taken, which lets the worker go on meanwhile. It uses
// detection_ without the lock, so calls that push, commit, clear or change the detection must come
// one at a time.
void Assembly::push(const float* samples, size_t count) {
  if (count == 0) return;
  if (detection_) {
    const auto start = std::chrono::steady_clock::now();
    const int32_t status = speech_detection_push(detection_->stream(), samples, count);
    detection_time_ += since(start);
    check_status(status);
  }
  std::vector<int16_t> pcm(count);
  for (size_t i = 0; i < count; ++i) pcm[i] = pcm_of(samples[i]);
  store(pcm.data(), count);
}

void Assembly::push_pcm(const int16_t* samples, size_t count) {
  if (count == 0) return;
  if (detection_) {
    // Only the detection takes floats; the buffer gets the samples as they came.
    const std::vector<float> floats = samples_of(samples, samples + count);
    const auto start = std::chrono::steady_clock::now();
    const int32_t status = speech_detection_push(detection_->stream(), floats.data(), count);
    detection_time_ += since(start);
    check_status(status);
  }
  store(samples, count);
}

void Assembly::store(const int16_t* samples, size_t count) {
  std::lock_guard lock(mutex_);
  // The buffer and the counts grow before update, since a region it reports may reach into these
  // very samples.
  buffer_.insert(buffer_.end(), samples, samples + count);
  received_ += count;
  if (detection_) {
    stream_samples_ += count;
    update();
  } else if (manual_) {
    open_manual();
  }
  wake_.notify_all();
}

// Cuts everything in the buffer, whatever the detection thinks of it, and returns false if there
// is nothing. An announced utterance keeps its id; one not yet announced is discarded and a new id
// taken. The detection then starts afresh, so it cannot report the same audio again.
bool Assembly::commit() {
  std::lock_guard lock(mutex_);
  if (buffer_start_ == received_) return false;
  int64_t id;
  if (open_ && open_->announced) {
    id = open_->id;
  } else {
    if (open_) discard_open();
    id = next_id_++;
  }
  cut(id, buffer_start_, received_);
  if (detection_) restart_detection();
  return true;
}

void Assembly::restart_detection() {
  detection_->restart();
  stream_offset_ = received_;
  stream_samples_ = 0;
  regions_taken_ = 0;
}

void Assembly::finish_detection() {
  if (!detection_) return;
  const auto start = std::chrono::steady_clock::now();
  const int32_t status = speech_detection_finish(detection_->stream());
  detection_time_ += since(start);
  check_status(status);
  // Finishing may close a last region, so it is taken here, while the detection still exists.
  update();
  detection_.reset();
}

void Assembly::open_manual() {
  // Opened as announced, so its deltas go out without a speech_started event.
  if (!open_ && buffer_start_ < received_) open_new(buffer_start_, true);
}

void Assembly::reconfigure(std::optional<RecognitionOptions> options) {
  std::lock_guard lock(mutex_);
  options_ = std::move(options);
  cancel_interim();
  // A reading made with the old options is no basis for comparison, so two new ones are needed
  // before more text is stable. Queued utterances keep the options they were cut with.
  if (open_) open_->previous.clear();
  wake_.notify_all();
}

// The old detection is finished first, so its last region is still cut. The new one hears only
// audio pushed from now on. A null detection leaves neither detection nor manual mode, and audio
// then gathers until a commit.
void Assembly::attach(std::unique_ptr<Detection> detection) {
  if (detection && detection->rate() != rate_) throw std::logic_error("a detection of another rate than its assembly's");
  std::lock_guard lock(mutex_);
  finish_detection();
  if (manual_ && open_) discard_open();
  manual_ = false;
  detection_ = std::move(detection);
  stream_offset_ = received_;
  stream_samples_ = 0;
  regions_taken_ = 0;
}

void Assembly::clear() {
  std::lock_guard lock(mutex_);
  discard_open();
  buffer_.clear();
  // received_ goes on counting, so the times of later events still refer to the whole input.
  // Utterances already queued are left alone.
  buffer_start_ = received_;
  if (detection_) restart_detection();
}

void Assembly::end_detection() {
  std::lock_guard lock(mutex_);
  finish_detection();
  manual_ = true;
  open_manual();
  wake_.notify_all();
}

void Assembly::drain() {
  std::unique_lock lock(mutex_);
  finish_detection();
  wake_.notify_all();
  // busy_ covers the item the worker has already taken off the queue, which an empty queue alone
  // would miss.
  wake_.wait(lock, [&] { return (queue_.empty() && !busy_) || stopping_; });
}

double Assembly::seconds() {
  std::lock_guard lock(mutex_);
  return static_cast<double>(received_) / rate_;
}

uint64_t Assembly::queued() {
  std::lock_guard lock(mutex_);
  // Includes the utterance being recognized, as its samples are taken off only when its result is
  // in.
  return queued_;
}

uint64_t Assembly::backlog() {
  std::lock_guard lock(mutex_);
  return queued_ + buffer_.size();
}

uint64_t Assembly::uncommitted() {
  std::lock_guard lock(mutex_);
  return received_ - buffer_start_;
}

double Assembly::detection_time() {
  std::lock_guard lock(mutex_);
  return detection_time_;
}

void Assembly::run() {
  const auto interim_step = static_cast<uint64_t>(rate_ * 0.2);
  std::unique_lock lock(mutex_);
  for (;;) {
    // Wakes for a queued utterance, or for an early reading when options are set and 0.2 s of new
    // audio has come, 3200 samples at 16000 Hz. The queue is looked at first below, so finals go
    // before early readings.
    wake_.wait(lock, [&] {
      return stopping_ || !queue_.empty() ||
             (options_ && open_ && received_ >= open_->interim_position + interim_step);
    });
    if (stopping_) return;
    busy_ = true;
    if (!queue_.empty()) {
      QueuedUtterance item = std::move(queue_.front());
      queue_.pop_front();
      // Published under the lock so that the destructor can cancel it; the local copy keeps it
      // alive for the calls made without the lock.
      final_cancel_ = std::make_shared<Cancellation>();
      const std::shared_ptr<Cancellation> cancellation = final_cancel_;
      lock.unlock();
      std::optional<Transcript> result;
      std::exception_ptr error = item.error;
      if (!error) {
        try {
          // Its samples go to the recognizer as they are held, once the model is free for it.
          if (recognizer_.await_turn(*item.reservation, *cancellation, item.samples.size(), item.id, false)) {
            result = recognizer_.recognize(*item.reservation, item.options, std::move(item.samples), rate_,
                                           *cancellation, item.id, false, item.previous);
          }
        } catch (...) {
          error = std::current_exception();
        }
      }
      try {
        item.reservation.reset();
      } catch (...) {
        // An earlier error is the one worth reporting, so this one counts only if there was none.
        if (!error) error = std::current_exception();
      }
      lock.lock();
      final_cancel_.reset();
      queued_ -= item.count;
      busy_ = false;
      if (error) {
        utterances::Event e;
        e.kind = utterances::failed;
        e.utterance = item.id;
        e.error = error;
        send(std::move(e));
      } else if (result) {
        // Sends what the final text adds to the deltas. If it does not begin with them, only the
        // completed event carries the corrected text.
        if (item.delivered.size() < result->text.size() && result->text.compare(0, item.delivered.size(), item.delivered) == 0) {
          utterances::Event d;
          d.kind = utterances::delta;
          d.utterance = item.id;
          d.text = result->text.substr(item.delivered.size());
          send(std::move(d));
        }
        utterances::Event e;
        e.kind = utterances::completed;
        e.utterance = item.id;
        e.transcript = std::move(*result);
        e.duration = static_cast<double>(item.count) / rate_;
        send(std::move(e));
      }
      wake_.notify_all();
      continue;
    }
    // An interim recognition of the utterance still being spoken.
    open_->interim_position = received_;
    const RecognitionOptions options = *options_;
    std::unique_ptr<utterances::Reservation> reservation;
    try {
      reservation = recognizer_.reserve(options.model);
    } catch (...) {
      busy_ = false;
      // An early reading is optional: its failures are passed over here and below, and no event is
      // sent.
      continue;
    }
    const int64_t id = open_->id;
    const uint64_t waiting = received_ - std::max(open_->start, buffer_start_);
    const std::string previous = open_->previous;
    interim_cancel_ = std::make_shared<Cancellation>();
    const std::shared_ptr<Cancellation> cancellation = interim_cancel_;
    lock.unlock();
    std::optional<Transcript> result;
    try {
      // The samples are made once the model is free for the reading, of what has come by then.
      if (recognizer_.await_turn(*reservation, *cancellation, waiting, id, true)) {
        std::vector<int16_t> samples;
        {
          std::lock_guard again(mutex_);
          // While the worker waited, the utterance may have been cut or discarded; the samples
          // then stay empty and nothing is read. They are copied, not moved, because the final
          // recognition needs them too.
          if (open_ && open_->id == id && !stopping_) {
            const uint64_t from = std::max(open_->start, buffer_start_) - buffer_start_;
            samples.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(from), buffer_.end());
          }
        }
        if (!samples.empty()) {
          result = recognizer_.recognize(*reservation, options, std::move(samples), rate_, *cancellation, id, true, previous);
        }
      }
    } catch (...) {
    }
    try {
      reservation.reset();
    } catch (...) {
    }
    lock.lock();
    interim_cancel_.reset();
    busy_ = false;
    wake_.notify_all();
    bool cancelled;
    {
      std::lock_guard c(cancellation->mutex);
      cancelled = cancellation->cancelled;
    }
    // The lock was free during the reading, so the result counts only if it was not cancelled and
    // the same utterance is still open.
    if (result && !cancelled && open_ && open_->id == id) {
      // Compares with the reading before this one, so it must come before previous is replaced.
      // The first reading meets an empty previous and makes nothing stable.
      open_->stable = stable_prefix(open_->previous, result->text);
      open_->previous = result->text;
      send_delta();
    }
  }
}

}  // namespace speech::worker
