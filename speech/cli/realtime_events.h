// The utterance events of `speech asr -|--live --format json` written as OpenAI Realtime
// transcription server events, one JSON text each, with the ids, members and order a Realtime
// client expects.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "speech/worker/assembly.h"

namespace speech::cli::realtime {

// The OpenAI-style error object {"message","type","param","code"} of a failure.
std::string error_object_of(const std::exception_ptr& error);

// Seconds as whole milliseconds, ties to even.
std::string milliseconds_text(double seconds);

class EventWriter {
 public:
  using Sink = std::function<void(const std::string&)>;

  explicit EventWriter(Sink sink);
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  // rest: empty, or members each beginning with a comma.
  void write_event(const std::string& type, const std::string& rest);
  void write(const worker::utterances::Event& event);
  std::string item_id_for(uint64_t utterance);
  const std::string& session_id() const { return session_id_; }

 private:
  std::string next_id(const char* prefix);

  Sink sink_;
  std::mutex mutex_;
  std::string hex_;
  std::string session_id_;
  std::atomic<uint64_t> counter_{0};
  std::map<uint64_t, std::string> item_ids_;
  std::string previous_item_id_;
};

}  // namespace speech::cli::realtime
