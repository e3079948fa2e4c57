// The records that cross between the dictation coordinator, its adapters and the shell, and
// their JSON forms. Events use snake_case keys; the keyboard records lowerCamel keys. Members
// appear in field order; "omitted when empty" fields are left out when empty, zero or false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/domain/errors.h"
#include "core/domain/keyboard.h"
#include "core/domain/scene.h"
#include "core/domain/session.h"
#include "core/domain/text_value.h"
#include "core/support/error.h"

namespace tovami::contracts {

using Json = nlohmann::ordered_json;

// The stamp of one dictation. A message whose generation is not the current one is stale.
struct Identity {
  std::string SessionID;         // "session_id"
  std::uint64_t Generation = 0;  // "generation"

  friend bool operator==(const Identity&, const Identity&) = default;
};

// An opaque handle of a captured input target; only the provider that made it looks inside.
using TargetToken = std::string;

class EventKind : public domain::TextValue<EventKind> {
 public:
  using TextValue::TextValue;
  bool Known() const;
  static const EventKind kSessionState;
  static const EventKind kError;
  static const EventKind kAudioLevel;
  static const EventKind kDraftReplaced;
  static const EventKind kRewriteStarted;
  static const EventKind kCorrectionReady;
  static const EventKind kCommitResult;
};
inline const EventKind EventKind::kSessionState{"session_state"};
inline const EventKind EventKind::kError{"error"};
inline const EventKind EventKind::kAudioLevel{"audio_level"};
inline const EventKind EventKind::kDraftReplaced{"draft_replaced"};
inline const EventKind EventKind::kRewriteStarted{"rewrite_started"};
inline const EventKind EventKind::kCorrectionReady{"correction_ready"};
inline const EventKind EventKind::kCommitResult{"commit_result"};

class CommitOutcome : public domain::TextValue<CommitOutcome> {
 public:
  using TextValue::TextValue;
  bool Known() const;
  static const CommitOutcome kApplied;     // inserted into the target
  static const CommitOutcome kCopied;      // only put on the clipboard
  static const CommitOutcome kNotApplied;  // nothing reached the target
  static const CommitOutcome kUnknown;     // attempted, effect not confirmable
};
inline const CommitOutcome CommitOutcome::kApplied{"applied"};
inline const CommitOutcome CommitOutcome::kCopied{"copied"};
inline const CommitOutcome CommitOutcome::kNotApplied{"not_applied"};
inline const CommitOutcome CommitOutcome::kUnknown{"unknown"};

inline constexpr std::int64_t kEventVersion = 1;

// The head of every event.
struct Envelope {
  std::int64_t Version = 0;      // "version"
  contracts::Identity Identity;  // embedded
  std::uint64_t Sequence = 0;    // "sequence"; 1 for a dictation's first event
  EventKind Kind;                // "kind"
  std::uint64_t Revision = 0;    // "revision", omitted when empty
};

struct Event {
  contracts::Envelope Envelope;  // embedded
  domain::SessionState State;    // "state", omitted when empty
  std::string Text;              // "text", omitted when empty
  std::string Raw;               // "raw", omitted when empty
  std::string Source;            // "source", omitted when empty
  std::string Rewrite;           // "rewrite", omitted when empty
  std::string Scene;             // "scene", omitted when empty
  float Level = 0;               // "level", omitted when empty
  CommitOutcome Outcome;         // "outcome", omitted when empty
  bool NoInput = false;          // "no_input", omitted when empty
  domain::ErrorCode Error;       // "error", omitted when empty
  std::string Detail;            // "detail", omitted when empty
  double AtMs = 0;               // "at_ms", always written
};

// One block of captured audio. The samples belong to the frame.
struct Frame {
  contracts::Identity Identity;
  std::uint64_t Sequence = 0;
  std::uint64_t SampleOffset = 0;
  std::uint32_t SampleRate = 0;
  std::uint16_t Channels = 0;
  std::vector<float> Samples;
  bool Discontinuity = false;
};

// A recognizer's current or final result; also the text of an input-method composition.
// For a recognizer, Text is JoinText(Segments..., Tail), and Segments only grows.
struct Draft {
  contracts::Identity Identity;             // embedded
  std::uint64_t Revision = 0;               // "revision"
  std::string Text;                         // "text"
  bool Final = false;                       // "final"
  std::vector<domain::Candidate> Candidates;  // "candidates"
  std::vector<std::string> Segments;        // "segments", omitted when empty
  std::string Tail;                         // "tail", omitted when empty
};

struct TargetSnapshot {
  contracts::Identity Identity;
  TargetToken Target;
  bool Sensitive = false;  // a secure field
  std::string Application;
  std::string ApplicationName;
  domain::FieldKind Field;
  std::string Site;

  // App, field kind and site; the name and the token are not part of the hints.
  domain::SceneHints SceneHints() const { return {Application, Field, Site}; }
};

struct ContextSnapshot {
  contracts::Identity Identity;
  TargetToken Target;
  bool SafeToRead = false;  // when false the content must be ignored
  std::string Selected;
  std::string Before;
  std::string After;
  std::string Screen;
  double ScreenCaptureMs = 0;
};

struct CommitRequest {
  contracts::Identity Identity;
  TargetToken Target;
  std::uint64_t SourceRevision = 0;  // the reviewed session revision being committed
  std::string Text;
};

struct CommitResult {
  contracts::Identity Identity;
  bool NoInput = false;  // the target takes no text input
  CommitOutcome Outcome;
  domain::ErrorCode Failure;  // empty when applied
};

// The input method asks for its candidates to be reordered.
struct KeyboardRankRequest {
  contracts::Identity Identity;  // embedded
  bool AllowOrdering = false;    // never written
  bool AllowCompletion = false;  // "allowCompletion", omitted when empty
  std::uint64_t Revision = 0;    // "revision"
  std::string Application;       // never written
  std::string Preedit;           // "preedit", omitted when empty
  std::string Input;             // "input"
  std::string Before;            // "before"
  std::string After;             // never written
  std::string Screen;            // never written
  std::vector<domain::KeyboardCandidate> Candidates;  // "candidates"
};

struct KeyboardRankResult {
  std::optional<domain::KeyboardCompletion> Completion;  // "completion", omitted when absent
  contracts::Identity Identity;                          // embedded
  std::uint64_t Revision = 0;                            // "revision"
  std::vector<domain::RankedCandidate> Candidates;       // "candidates"
  std::string Template;                                  // "template"
  std::string Decision;                                  // "decision"
};

Json ToJson(const Identity& identity);
Json ToJson(const Envelope& envelope);
Json ToJson(const Event& event);
Json ToJson(const Draft& draft);
Json ToJson(const KeyboardRankRequest& request);
Json ToJson(const KeyboardRankResult& result);

// Lenient readers (undeclared keys ignored, keys matched without regard to case); fields
// that are never written keep their defaults.
support::Result<KeyboardRankRequest> KeyboardRankRequestFromJson(const nlohmann::json& json);
support::Result<KeyboardRankResult> KeyboardRankResultFromJson(const nlohmann::json& json);

}  // namespace tovami::contracts
