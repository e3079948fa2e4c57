// A private PulseAudio server for tests of microphone capture: a null sink whose monitor is
// the default source, in a temporary runtime folder, so what `Play` sends to the sink is what
// a capture client hears.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/testing/loopback_server.h"

namespace tovami::platform::testing {

class PulseServer {
 public:
  PulseServer();  // check Ready(); the log says why it is not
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

 private:
  TempDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace tovami::platform::testing
