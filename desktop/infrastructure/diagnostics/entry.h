// One line of the diagnostic event log. Entries carry only closed vocabularies, counts,
// durations and random identifiers, never user text; every entry is checked when it is recorded
// and again when an export reads it back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/contracts/contracts.h"
#include "core/domain/errors.h"
#include "core/ports/ports.h"
#include "core/support/error.h"
#include "core/support/json.h"
#include "desktop/infrastructure/storeformat/storeformat.h"

namespace tovami::diagnostics {

inline constexpr const char* kInputSourceID = "local.kelvara.inputmethod.tovami";
inline constexpr const char* kPinyinModeID = "local.kelvara.inputmethod.tovami.pinyin";

struct CloudModelsDiagnostic {
  std::string Failure;  // "failure": "MODELS", "NETWORK", "REJECTED" or "CANCELLED"
  int HTTPStatus = 0;   // "httpStatus", left out when 0; else 100 to 599
  bool Valid() const;
  friend bool operator==(const CloudModelsDiagnostic&, const CloudModelsDiagnostic&) = default;
};

struct ClipboardTargetDiagnostic {
  std::string Focus;                // "focus": a probe result
  std::string Window;               // "window": a probe result
  std::string Verification;         // "verification": a verification result
  bool Trusted = false;             // "trusted"
  bool Secure = false;              // "secure"
  bool Geometry = false;            // "geometry"
  std::string SystemFocus;          // "systemFocus", left out when empty
  bool SystemOwnerMatches = false;  // "systemOwnerMatches", left out when false
  bool Valid() const;
  friend bool operator==(const ClipboardTargetDiagnostic&, const ClipboardTargetDiagnostic&) = default;
};

struct InputSourceDiagnostic {
  std::string ID;                // "id"
  bool Found = false;            // "found"
  bool Enabled = false;          // "enabled"
  bool Selected = false;         // "selected"
  bool Selectable = false;       // "selectable"
  bool IdentityMatches = false;  // "identityMatches"
  friend bool operator==(const InputSourceDiagnostic&, const InputSourceDiagnostic&) = default;
};

struct InputMethodDiagnostic {
  std::int64_t MaintenancePID = 0;        // "maintenancePid", left out when 0
  std::string MaintenanceState;           // "maintenanceState", left out when empty
  std::string Operation;                  // "operation"
  std::string Step;                       // "step"
  std::string RequestedID;                // "requestedId", left out when empty
  std::int64_t ProcessID = 0;             // "processId"
  bool Installed = false;                 // "installed"
  InputSourceDiagnostic Mode;             // "mode"
  InputSourceDiagnostic Parent;           // "parent"
  std::string Current;                    // "current"
  std::optional<std::int32_t> OSStatus;   // "osStatus", left out when absent
  std::string HostBuild;                  // "hostBuild", left out when empty
  std::string BuildCode;                  // "buildCode", left out when empty
  std::string BundleCode;                 // "bundleCode", left out when empty
  bool Valid() const;
  friend bool operator==(const InputMethodDiagnostic&, const InputMethodDiagnostic&) = default;
};

// Fields in JSON key order; every key but "at" and "event" is left out when empty.
struct Entry {
  std::optional<CloudModelsDiagnostic> CloudModels;          // "cloudModels"
  std::optional<ClipboardTargetDiagnostic> ClipboardTarget;  // "clipboardTarget"
  std::optional<InputMethodDiagnostic> InputMethod;          // "inputMethod"
  std::int64_t QueueDepth = 0;                               // "queueDepth"
  bool QueueOverflow = false;                                // "queueOverflow"
  std::string Run;                                           // "run"
  std::string ModelID;                                       // "modelId"
  std::string Capability;                                    // "capability"
  std::string Phase;                                         // "phase"
  std::string Reason;                                        // "reason"
  std::string File;  // "file": the catalogue's name of the model file a download stopped at
  std::int64_t Reads = 0;                                    // "reads"
  std::int64_t Failures = 0;                                 // "failures"
  storeformat::Time At;                                      // "at"
  std::string Event;                                         // "event"
  std::string Session;                                       // "session"
  std::uint64_t Generation = 0;                              // "generation"
  std::uint64_t Sequence = 0;                                // "sequence"
  std::string State;                                         // "state"
  std::string Outcome;                                       // "outcome"
  bool NoInput = false;                                      // "noInput"
  std::string Code;                                          // "code"
  double DurationMs = 0;                                     // "durationMs"
  std::int64_t Count = 0;                                    // "count"

  friend bool operator==(const Entry&, const Entry&) = default;
};

// Whether a model id is one the model catalogue lists.
using KnownModel = std::function<bool(std::string_view)>;
// True for "" and for the id of an artifact, bundle, rewriter or keyboard ranker of the embedded
// catalogue, which is parsed once per process; if it does not parse, every other id is refused.
bool KnownModelInCatalog(std::string_view id);

// Every rule of the vocabularies (the model id checked by `known`; none refuses every id).
bool Valid(const Entry& entry, const KnownModel& known);

// Compact JSON in key order.
std::string Encode(const Entry& entry);
// Strict decoding of one line: undeclared keys and trailing data refused.
support::Result<Entry> Decode(std::string_view line);

bool IsEventName(std::string_view name);

// The diagnostics code of a failure: "" for none, "CANCELLED" for a cancellation,
// "REWRITE_TIMEOUT" for an expired deadline, a listed code of the first coded domain error,
// else "IO_FAILED".
std::string Failure(const support::Err& err);
// A listed (or empty) code stays; any other becomes "CONTRACT_UNSUPPORTED".
std::string FailureCode(const domain::ErrorCode& code);
// The value when it is in its vocabulary, else "".
std::string DiagnosticPhase(std::string_view phase);
std::string DiagnosticReason(std::string_view reason);

// The entry of a coordinator or microphone diagnostic.
Entry FromDiagnostic(const ports::Diagnostic& d);
// The entry of a coordinator event ("first_draft" entries are decided by the recorder), or
// none for kinds that are not recorded.
std::optional<Entry> FromEvent(const contracts::Event& event);

}  // namespace tovami::diagnostics
