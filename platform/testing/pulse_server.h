// A private PulseAudio server for tests of microphone capture and playback: null sinks in a
// temporary runtime folder, so what `Play` sends to the sink is what a capture client hears,
// and what the program plays can be recorded from the speaker's monitor.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/testing/loopback_server.h"

namespace tovami::platform::testing {

class PulseServer {
 public:
  enum class Sinks {
    kOne,            // kSink, whose monitor is the default source
    kSpeakerAndMic,  // "speaker", the default sink (what the program plays), and "mic", whose
                     // monitor is the default source (what it records), kept apart
  };
  explicit PulseServer(Sinks sinks = Sinks::kOne);  // check Ready(); the log says why it is not
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool Ready() const { return ready_; }
  std::string Log() const;
  // "PULSE_SERVER=unix:<socket>", for a child's environment.
  std::string ServerVariable() const { return "PULSE_SERVER=unix:" + socket_; }
  // Runs a shell command with PULSE_SERVER aimed at this server; its exit status.
  int Run(const std::string& command) const;
  // Plays a sound file to the null sink, to its end.
  int Play(const std::string& file) const;
  static constexpr const char* kSink = "tovami_null";
  static constexpr const char* kSpeaker = "speaker";
  static constexpr const char* kMic = "mic";

 private:
  TempDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace tovami::platform::testing
