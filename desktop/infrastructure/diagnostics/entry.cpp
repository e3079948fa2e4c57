/*
 * Turns what the program reports about itself into log entries whose text comes from fixed word
 * lists or narrow shapes, so free text has no field to travel in. FromDiagnostic and FromEvent
 * build an Entry from a stage report or a session event, mapping some unknown words to a listed
 * one or to empty. Valid then judges the whole entry, including its optional payloads, and Encode
 * writes it as one JSON line. Decode reads such a line back but checks only its structure. Encode
 * and Decode do not call Valid, so the caller has to, before writing and after reading.
 */
#include "desktop/infrastructure/diagnostics/entry.h"

#include <cmath>
#include <set>

#include "core/support/context.h"
#include "models/catalog.h"

namespace tovami::diagnostics {

namespace {

using Set = std::set<std::string, std::less<>>;

// The gate for Entry::Event: IsEventName and Valid both look here, so a new event has to be added
// before an entry carrying it can pass. Three names bring an extra duty, because Valid ties
// cloud_models_failed, clipboard_target and ime_native to their own payloads.
const Set kEvents = {
    "app_started", "app_stopped", "preferences_save", "preferences_repaired", "usage_load", "usage_save",
    "preferences_set_aside", "usage_set_aside", "vocabulary_set_aside", "clipboard_set_aside", "store_key_changed",
    "permissions_changed", "devices_list", "screen_locked", "power_suspend", "consent_guide", "selection_watch",
    "e2e_listen", "vocabulary_key", "vocabulary_load", "vocabulary_save", "vocabulary_recall", "edit_learning",
    "hold_register", "hold_start", "hold_stop", "hold_cancel", "dictation_toggle", "dictation_cancel",
    "session_state", "session_error", "first_draft", "correction_ready", "commit_result", "audio_start",
    "recognizer_create", "recognizer_finish", "acoustic_finalize", "segment_queue", "target_capture",
    "target_commit", "context_read", "speech_cleanup", "rewrite_final", "rewrite_validation", "audio_stop", "audio_device_init",
    "audio_context_init", "audio_device_select", "audio_device_reuse", "audio_device_start", "audio_device_wait",
    "model_activate", "model_status", "rewrite_status", "cloud_models_failed", "ime_listen", "ime_native",
    "ime_source_state", "ime_remove", "ime_settings_open", "ime_setup_started", "ime_setup_completed",
    "ime_setup_cancelled", "ime_setup_failed", "ime_install_started", "ime_install_pending",
    "ime_install_completed", "ime_install_failed", "keyboard_ranking", "keyboard_ranking_trace",
    "keyboard_ranking_configuration", "keyboard_settings", "keyboard_vocabulary_delivery",
    "keyboard_vocabulary_projection", "clipboard_target", "update_check", "update_state", "update_install",
    "update_notification", "product_notification", "events_dropped", "export_started", "export_completed",
    "export_cancelled", "export_failed", "usage_upload",
    // The shell's own failures beside the dictation: opening a folder, the start at login, the
    // clipboard window and its shortcut, the update reminder's state, clipboard content that
    // nothing could take over at quit.
    "export_reveal", "launch_at_login", "clipboard_open", "clipboard_shortcut", "update_reminder_save",
    "clipboard_lost"};

// Has to contain every non-empty word of kCorrectionVerdicts as well as "rejected", because
// FromEvent copies those into Outcome and Valid checks Outcome against this set.
const Set kOutcomes = {
    "absent", "accepted", "applied", "cancelled", "cleared", "content_dropped", "context_copied", "copied",
    "denied", "discovering", "downloading", "empty", "extracting", "failed", "final_value_dropped", "generated",
    "granted", "installed", "invalid", "learned", "length", "loading", "markup", "meaning_changed",
    "negation_dropped", "new_number", "no_comparable_candidates", "no_context", "no_pair", "not_applied",
    "not_found", "off", "ok", "outside", "pending", "preview", "provisioning", "ready", "rejected", "restricted",
    "rewrite", "selected", "timeout", "too_large", "too_long", "truncated", "unavailable", "uncertain",
    "uncertainty_dropped", "unchanged", "undetermined", "unknown", "unsafe", "unselected", "unsupported",
    "unsupported_content", "verifying"};

// A word missing here has two different effects: DiagnosticReason silently turns it into an empty
// reason, while Valid refuses an entry whose Reason was filled in directly.
const Set kReasons = {
    "cloud_bad_request", "cloud_connection", "cloud_forbidden", "cloud_invalid_utf8", "cloud_model_lookup",
    "cloud_model_missing", "cloud_model_not_found", "cloud_network", "cloud_not_connected",
    "cloud_prefill_unsupported", "cloud_provider_open_failed", "cloud_quota_exhausted", "cloud_rate_limited",
    "cloud_reasoning_required", "cloud_rejected", "cloud_response_invalid", "cloud_role_unsupported",
    "cloud_server_error", "cloud_timeout", "cloud_token_invalid", "cloud_token_network", "cloud_token_rejected",
    "cloud_unsupported", "context_bounds", "context_capture", "context_marked_mismatch", "context_read",
    "context_target", "context_window_depth", "context_window_empty", "context_window_frame",
    "context_window_nodes", "context_window_range", "context_window_selected", "context_window_text",
    "context_window_timeout", "rewrite_cancelled", "rewrite_control_input", "rewrite_pipeline_load",
    "rewrite_preparation", "rewrite_prompt_build", "rewrite_timeout", "rewrite_truncated", "worker_exited",
    "worker_failed", "worker_missing", "worker_start_failed", "worker_unsupported", "worker_write_failed",
    "spelling_choice_invalid", "spelling_coverage_invalid", "spelling_span_mismatch",
    "completion_comparison_rejected", "completion_phonetic_mismatch", "no_comparable_candidates", "non_chinese",
    "no_baseline", "input_bounds", "caret_not_at_end", "proposal_applied", "proposal_sent", "ranking_disabled",
    "abandoned", "cleared", "delivery_failed", "focus_lost", "freeze", "idle", "invalid_request", "max_time",
    "navigation", "next_dictation", "stale_revision", "superseded",
    // Why a model download stopped.
    "download_unreachable", "download_interrupted", "download_redirect", "download_refused", "download_oversized",
    "download_write", "download_digest", "download_room", "download_import",
    // Why a store's file could not be written: the disk full, read-only, or access refused.
    "write_full", "write_read_only", "write_refused"};

const Set kPhases = {"ready",      "setup",      "enable",     "worker",      "discovery",   "selection",
                     "verifying",  "connection", "extracting", "formatting",  "downloading", "preparation",
                     "preparing"};

const Set kCapabilities = {"speech", "rewrite", "microphone", "accessibility", "input_monitoring",
                           "screen_recording"};

// Shared by Entry::Code and by the build and bundle codes of the input method payload. The
// fallback codes that Failure and FailureCode return have to stay in this set, or the entries they
// fill would be refused.
const Set kCodes = {"CANCELLED", "IO_FAILED", "NO_SPEECH", "SESSION_BUSY", "MODEL_MISSING", "SYNC_CONFLICT",
                    "STALE_REVISION", "TARGET_CHANGED", "REWRITE_TIMEOUT", "REWRITE_REJECTED",
                    "MODEL_UNSUPPORTED", "PERMISSION_DENIED", "SYNC_UNAUTHORIZED", "DEVICE_UNAVAILABLE",
                    "INVALID_TRANSITION", "TARGET_UNSUPPORTED", "INSERTION_UNCERTAIN", "PROVISIONING_FAILED",
                    "ARTIFACT_UNVERIFIED", "AUDIO_DISCONTINUITY", "CONTRACT_UNSUPPORTED", "SECURE_FIELD_BLOCKED",
                    "CLIPBOARD_UNAVAILABLE", "EVALUATION_UNAVAILABLE", "CLIPBOARD_RESTORE_FAILED"};

// FromEvent copies the state without mapping it, so a session state that is missing here makes the
// whole entry invalid.
const Set kStates = {"idle",       "preparing", "capturing", "finalizing", "reviewing",
                     "committing", "completed", "cancelled", "failed"};

// Has no empty word, which makes Focus and Window mandatory in a clipboard payload; SystemFocus
// may be empty only because its check goes through EmptyOr.
const Set kProbeResults = {"available",   "empty",       "absent",       "failed",
                           "not_queried", "unsupported", "api_disabled", "cannot_complete"};
const Set kVerifications = {"ready",           "not_checked",   "secure_input",      "focus_changed",
                            "missing_focus",   "owner_changed", "no_destination",    "window_changed",
                            "focus_unavailable", "permission_denied", "window_unavailable", "verification_failed"};
// Includes the empty word on purpose: FromEvent tests with In, so an event without a verdict keeps
// an empty outcome instead of being reported as "rejected".
const Set kCorrectionVerdicts = {"",          "empty",           "length",           "markup",
                                 "timeout",   "accepted",        "truncated",        "new_number",
                                 "unavailable", "context_copied", "content_dropped", "negation_dropped",
                                 "final_value_dropped", "uncertainty_dropped", "unsupported_content"};

// The set's std::less<> comparator lets find take the string_view directly, without building a
// std::string for each lookup.
bool In(const Set& set, std::string_view v) { return set.find(v) != set.end(); }
// For optional fields: empty means the field was not set, and Encode leaves it out of most places
// where this test is used.
bool EmptyOr(const Set& set, std::string_view v) { return v.empty() || In(set, v); }

// A file's path in a model repository as the catalogue names it: never an address, a query or
// anything typed by the user.
bool CatalogFileShape(std::string_view v) {
  // The length test comes first because front() is undefined on an empty view. "onnx/model.bin"
  // passes; "/model.bin", ".cache/x", "a//b" and "a/../b" do not.
  if (v.empty() || v.size() > 160 || v.front() == '/' || v.front() == '.' || v.find("//") != std::string_view::npos ||
      v.find("..") != std::string_view::npos) {
    return false;
  }
  for (char c : v) {
    // Explicit ranges keep the test independent of the locale and refuse every byte outside ASCII.
    // The colon, question mark, percent sign and space are missing from the list, so an address or
    // a query fails here even without a double slash.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-' || c == '/';
    if (!plain) return false;
  }
  return true;
}

// Used for the run and session identifiers, which have to be exactly 16 hex digits; a shorter or
// longer one is refused, not padded or cut.
bool Hex16(std::string_view v) { return v.size() == 16 && storeformat::IsHex(v); }

// Checks the form alone, up to 96 characters beginning with a lowercase letter or digit: "a-1.5"
// passes, "A-1" and "-a" fail. Whether such a model exists is left to the KnownModel callback in
// Valid.
bool ModelIDShape(std::string_view id) {
  if (id.empty() || id.size() > 96) return false;
  auto lower_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_digit(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!lower_digit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

using OJson = nlohmann::ordered_json;

// Writes all the flags, false ones included, so a source that was not found can be told from one
// that was not recorded. The keys have to stay the same as in ReadSource, which reads them back.
OJson SourceJson(const InputSourceDiagnostic& s) {
  OJson o;
  o["id"] = s.ID;
  o["found"] = s.Found;
  o["enabled"] = s.Enabled;
  o["selected"] = s.Selected;
  o["selectable"] = s.Selectable;
  o["identityMatches"] = s.IdentityMatches;
  return o;
}

void ReadSource(support::ObjectReader& r, InputSourceDiagnostic& s) {
  r.Field("id", s.ID);
  r.Field("found", s.Found);
  r.Field("enabled", s.Enabled);
  r.Field("selected", s.Selected);
  r.Field("selectable", s.Selectable);
  r.Field("identityMatches", s.IdentityMatches);
}

}  // namespace

bool KnownModelInCatalog(std::string_view id) {
  // The catalogue is loaded once, on the first call, and C++ guards that initialisation against
  // concurrent callers. A failed load is remembered too: from then on every non-empty id is
  // unknown until the process restarts.
  static const std::optional<models::Catalog> catalog = []() -> std::optional<models::Catalog> {
    auto c = models::Load();
    if (!c) return std::nullopt;
    return *c;
  }();
  // No model is a legitimate answer, so an empty id is accepted even when the catalogue could not
  // be loaded.
  if (id.empty()) return true;
  if (!catalog) return false;
  return catalog->Artifact(id) || catalog->Bundle(id) || catalog->Rewriter(id) || catalog->KeyboardRanker(id);
}

bool IsEventName(std::string_view name) { return In(kEvents, name); }

bool CloudModelsDiagnostic::Valid() const {
  static const Set failures = {"MODELS", "NETWORK", "REJECTED", "CANCELLED"};
  // Zero stands for no HTTP status, as when no response arrived, and Encode omits it. Otherwise
  // the range is inclusive: 100 and 599 pass, 99 and 600 do not.
  return In(failures, Failure) && (HTTPStatus == 0 || (HTTPStatus >= 100 && HTTPStatus <= 599));
}

bool ClipboardTargetDiagnostic::Valid() const {
  return In(kProbeResults, Focus) && In(kProbeResults, Window) && In(kVerifications, Verification) &&
         EmptyOr(kProbeResults, SystemFocus);
}

bool InputMethodDiagnostic::Valid() const {
  static const Set states = {"unknown", "selected", "available", "unavailable"};
  static const Set operations = {"query",   "enable",   "remove",    "select",     "disable",     "install",
                                 "register", "host_stop", "host_ready", "host_launch", "switch_away", "verify_removal"};
  static const Set steps = {"before", "after", "observed"};
  static const Set requested = {kInputSourceID, kPinyinModeID};
  static const Set current = {"tovami_mode", "tovami_parent", "other", "unavailable"};
  // The process id has to be positive, whereas a maintenance pid of zero means there was none.
  // Mode and Parent have to carry their two fixed identifiers even when the source was not found,
  // so swapping the two fails. HostBuild is either empty or exactly 64 hex digits.
  return MaintenancePID >= 0 && EmptyOr(states, MaintenanceState) && In(operations, Operation) && In(steps, Step) &&
         EmptyOr(requested, RequestedID) && ProcessID > 0 && Mode.ID == kPinyinModeID &&
         Parent.ID == kInputSourceID && In(current, Current) &&
         (HostBuild.empty() || (HostBuild.size() == 64 && storeformat::IsHex(HostBuild))) &&
         EmptyOr(kCodes, BuildCode) && EmptyOr(kCodes, BundleCode);
}

// Judges an entry as a whole: one bad field refuses all of it, and nothing is corrected or
// reported beyond false.
bool Valid(const Entry& e, const KnownModel& known) {
  // Comparing the two booleans enforces both directions at once: the event without its payload
  // gives false != true and fails, and so does the payload under another event. The same pattern
  // follows for the other two payloads.
  if (e.CloudModels.has_value() != (e.Event == "cloud_models_failed")) return false;
  if (e.CloudModels && !e.CloudModels->Valid()) return false;
  if (e.ClipboardTarget.has_value() != (e.Event == "clipboard_target")) return false;
  if (e.ClipboardTarget && !e.ClipboardTarget->Valid()) return false;
  if (e.InputMethod.has_value() != (e.Event == "ime_native")) return false;
  if (e.InputMethod && !e.InputMethod->Valid()) return false;
  if (e.QueueDepth < 0 || e.Reads < 0 || e.Failures < 0 || e.Count < 0) return false;
  if (!e.Run.empty() && !Hex16(e.Run)) return false;
  // A model id needs the right shape and the callback's consent. Without a callback every
  // non-empty id is refused, so a caller that passes none can only accept entries without a model.
  if (!e.ModelID.empty() && (!ModelIDShape(e.ModelID) || !known || !known(e.ModelID))) return false;
  if (!EmptyOr(kCapabilities, e.Capability) || !EmptyOr(kPhases, e.Phase) || !EmptyOr(kReasons, e.Reason)) {
    return false;
  }
  if (!e.File.empty() && !CatalogFileShape(e.File)) return false;
  // Time and event name are the two fields that each entry must have. FromDiagnostic and FromEvent
  // do not set At, so their caller has to stamp it before validation.
  if (e.At.IsZero() || !In(kEvents, e.Event)) return false;
  if (!e.Session.empty() && !Hex16(e.Session)) return false;
  if (!EmptyOr(kStates, e.State) || !EmptyOr(kOutcomes, e.Outcome) || !EmptyOr(kCodes, e.Code)) return false;
  // NoInput qualifies one situation only: a commit that ended as "copied" without an error code.
  // With any other event, outcome or code it would contradict the rest of the entry.
  if (e.NoInput && (e.Event != "commit_result" || e.Outcome != "copied" || !e.Code.empty())) return false;
  // The finite test is needed beside the sign test, since NaN < 0 is false and would slip through,
  // and JSON has no number for NaN or infinity.
  if (!std::isfinite(e.DurationMs) || e.DurationMs < 0) return false;
  return true;
}

// Zero, false and empty top-level fields are left out to keep lines short, and Decode gets them
// back as defaults. The ordered JSON type writes keys in the order they are assigned here, so
// moving a line changes the output.
std::string Encode(const Entry& e) {
  OJson o = OJson::object();
  if (e.CloudModels) {
    OJson c;
    c["failure"] = e.CloudModels->Failure;
    if (e.CloudModels->HTTPStatus != 0) c["httpStatus"] = e.CloudModels->HTTPStatus;
    o["cloudModels"] = std::move(c);
  }
  if (e.ClipboardTarget) {
    const auto& t = *e.ClipboardTarget;
    OJson c;
    c["focus"] = t.Focus;
    c["window"] = t.Window;
    c["verification"] = t.Verification;
    c["trusted"] = t.Trusted;
    c["secure"] = t.Secure;
    c["geometry"] = t.Geometry;
    if (!t.SystemFocus.empty()) c["systemFocus"] = t.SystemFocus;
    // Unlike the three flags above, which are always written, this one appears only when true; its
    // absence reads back as the default.
    if (t.SystemOwnerMatches) c["systemOwnerMatches"] = true;
    o["clipboardTarget"] = std::move(c);
  }
  if (e.InputMethod) {
    const auto& m = *e.InputMethod;
    OJson c;
    if (m.MaintenancePID != 0) c["maintenancePid"] = m.MaintenancePID;
    if (!m.MaintenanceState.empty()) c["maintenanceState"] = m.MaintenanceState;
    c["operation"] = m.Operation;
    c["step"] = m.Step;
    if (!m.RequestedID.empty()) c["requestedId"] = m.RequestedID;
    c["processId"] = m.ProcessID;
    c["installed"] = m.Installed;
    c["mode"] = SourceJson(m.Mode);
    c["parent"] = SourceJson(m.Parent);
    c["current"] = m.Current;
    // The test is on the optional, not on the number, because a status of 0 is a real result and
    // has to stay distinct from no status at all.
    if (m.OSStatus) c["osStatus"] = *m.OSStatus;
    if (!m.HostBuild.empty()) c["hostBuild"] = m.HostBuild;
    if (!m.BuildCode.empty()) c["buildCode"] = m.BuildCode;
    if (!m.BundleCode.empty()) c["bundleCode"] = m.BundleCode;
    o["inputMethod"] = std::move(c);
  }
  if (e.QueueDepth != 0) o["queueDepth"] = e.QueueDepth;
  if (e.QueueOverflow) o["queueOverflow"] = true;
  if (!e.Run.empty()) o["run"] = e.Run;
  if (!e.ModelID.empty()) o["modelId"] = e.ModelID;
  if (!e.Capability.empty()) o["capability"] = e.Capability;
  if (!e.Phase.empty()) o["phase"] = e.Phase;
  if (!e.Reason.empty()) o["reason"] = e.Reason;
  if (!e.File.empty()) o["file"] = e.File;
  if (e.Reads != 0) o["reads"] = e.Reads;
  if (e.Failures != 0) o["failures"] = e.Failures;
  o["at"] = storeformat::FormatTime(e.At);
  o["event"] = e.Event;
  if (!e.Session.empty()) o["session"] = e.Session;
  if (e.Generation != 0) o["generation"] = e.Generation;
  if (e.Sequence != 0) o["sequence"] = e.Sequence;
  if (!e.State.empty()) o["state"] = e.State;
  if (!e.Outcome.empty()) o["outcome"] = e.Outcome;
  if (e.NoInput) o["noInput"] = true;
  if (!e.Code.empty()) o["code"] = e.Code;
  if (e.DurationMs != 0) o["durationMs"] = e.DurationMs;
  if (e.Count != 0) o["count"] = e.Count;
  // Every text is from a closed vocabulary or a catalogue file's plain name, so replacement
  // never changes a valid entry.
  return o.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

// Fails on malformed JSON, on a value that is not an object and on errors the reader collects, but
// does not test words, shapes or ranges against Valid's rules.
support::Result<Entry> Decode(std::string_view line) {
  auto json = support::ParseJson(line, 1 << 16);
  if (!json) return support::Fail(json.error());
  if (!json->is_object()) return support::Fail(support::NewError("diagnostic entry is not an object"));
  Entry e;
  std::string at;
  support::Err extra;
  support::ObjectReader r(*json, support::Decoding::kStrict, "entry");
  // The payload is created only when its key is present, and before the reader runs, because the
  // callback dereferences the optional. Creating it unconditionally would make Valid refuse every
  // entry of another event.
  if (support::FindKey(*json, "cloudModels") != nullptr) {
    e.CloudModels.emplace();
    r.Object("cloudModels", [&](support::ObjectReader& c) {
      c.Field("failure", e.CloudModels->Failure);
      c.Field("httpStatus", e.CloudModels->HTTPStatus);
    });
  }
  if (support::FindKey(*json, "clipboardTarget") != nullptr) {
    e.ClipboardTarget.emplace();
    r.Object("clipboardTarget", [&](support::ObjectReader& c) {
      auto& t = *e.ClipboardTarget;
      c.Field("focus", t.Focus);
      c.Field("window", t.Window);
      c.Field("verification", t.Verification);
      c.Field("trusted", t.Trusted);
      c.Field("secure", t.Secure);
      c.Field("geometry", t.Geometry);
      c.Field("systemFocus", t.SystemFocus);
      c.Field("systemOwnerMatches", t.SystemOwnerMatches);
    });
  }
  if (support::FindKey(*json, "inputMethod") != nullptr) {
    e.InputMethod.emplace();
    r.Object("inputMethod", [&](support::ObjectReader& c) {
      auto& m = *e.InputMethod;
      c.Field("maintenancePid", m.MaintenancePID);
      c.Field("maintenanceState", m.MaintenanceState);
      c.Field("operation", m.Operation);
      c.Field("step", m.Step);
      c.Field("requestedId", m.RequestedID);
      c.Field("processId", m.ProcessID);
      c.Field("installed", m.Installed);
      c.Object("mode", [&](support::ObjectReader& s) { ReadSource(s, m.Mode); });
      c.Object("parent", [&](support::ObjectReader& s) { ReadSource(s, m.Parent); });
      c.Field("current", m.Current);
      // Read into 64 bits first so that an oversized number can be noticed instead of being
      // narrowed unseen: 2147483648 is one above INT32_MAX and sets the error.
      std::int64_t status = 0;
      const support::Json* method = support::FindKey(*json, "inputMethod");
      // After reading, a status of 0 looks the same as a missing one, so presence is looked up
      // separately. A missing key or an explicit null leaves OSStatus unset.
      const bool has_status = method != nullptr && support::FindKey(*method, "osStatus") != nullptr &&
                              !support::FindKey(*method, "osStatus")->is_null();
      c.Field("osStatus", status);
      if (has_status) {
        if (status < INT32_MIN || status > INT32_MAX) {
          // The callback cannot return from Decode, so the error is parked in extra and checked
          // after Finish. The narrowed value assigned below is then discarded with the entry.
          extra = support::NewError("entry.inputMethod.osStatus is out of range");
        }
        m.OSStatus = static_cast<std::int32_t>(status);
      }
      c.Field("hostBuild", m.HostBuild);
      c.Field("buildCode", m.BuildCode);
      c.Field("bundleCode", m.BundleCode);
    });
  }
  r.Field("queueDepth", e.QueueDepth);
  r.Field("queueOverflow", e.QueueOverflow);
  r.Field("run", e.Run);
  r.Field("modelId", e.ModelID);
  r.Field("capability", e.Capability);
  r.Field("phase", e.Phase);
  r.Field("reason", e.Reason);
  r.Field("file", e.File);
  r.Field("reads", e.Reads);
  r.Field("failures", e.Failures);
  r.Field("at", at);
  r.Field("event", e.Event);
  r.Field("session", e.Session);
  r.Field("generation", e.Generation);
  r.Field("sequence", e.Sequence);
  r.Field("state", e.State);
  r.Field("outcome", e.Outcome);
  r.Field("noInput", e.NoInput);
  r.Field("code", e.Code);
  r.Field("durationMs", e.DurationMs);
  r.Field("count", e.Count);
  // The field calls above do not have their results checked one by one; reading errors surface
  // here, and take precedence over the range error in extra.
  if (support::Err err = r.Finish()) return support::Fail(err);
  if (extra) return support::Fail(extra);
  // A missing time and an empty one are treated alike: At keeps its initial value and decoding
  // still succeeds.
  if (!at.empty()) {
    auto t = storeformat::ParseTime(at);
    if (!t) return support::Fail(t.error());
    e.At = *t;
  }
  return e;
}

// The order decides when an error matches several tests: a cancelled one reports CANCELLED even if
// it also carries a domain code. Any deadline becomes REWRITE_TIMEOUT, and a domain error whose
// code is not in kCodes ends as IO_FAILED, like an error without a code. No error gives an empty
// string.
std::string Failure(const support::Err& err) {
  if (!err) return "";
  if (support::IsCancelled(err)) return "CANCELLED";
  if (support::IsDeadlineExceeded(err)) return "REWRITE_TIMEOUT";
  if (const auto* coded = support::FindIn<domain::Error>(err); coded != nullptr && In(kCodes, coded->Code().Text())) {
    return coded->Code().Text();
  }
  return "IO_FAILED";
}

// Here an unlisted code becomes CONTRACT_UNSUPPORTED, not IO_FAILED as in Failure, so the log
// still shows that a failure happened. An empty code stays empty and means success.
std::string FailureCode(const domain::ErrorCode& code) {
  if (code.empty() || In(kCodes, code.Text())) return code.Text();
  return "CONTRACT_UNSUPPORTED";
}

// An unlisted phase or reason is dropped, not refused, so the rest of the entry can still be
// logged.
std::string DiagnosticPhase(std::string_view phase) { return In(kPhases, phase) ? std::string(phase) : ""; }
std::string DiagnosticReason(std::string_view reason) { return In(kReasons, reason) ? std::string(reason) : ""; }

// The stage and the verdict are copied as they are, unlike the code, phase and reason; an unlisted
// one surfaces only when Valid refuses the entry.
Entry FromDiagnostic(const ports::Diagnostic& d) {
  Entry e;
  e.Event = d.Stage;
  e.Session = d.Identity.SessionID;
  e.Generation = d.Identity.Generation;
  // Counting whole microseconds before dividing limits the result to about three decimals:
  // 1,234,567 ns is cut to 1234 µs and becomes 1.234 ms.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(d.Duration).count();
  e.DurationMs = static_cast<double>(micros) / 1000.0;
  e.QueueDepth = d.QueueDepth;
  e.QueueOverflow = d.QueueOverflow;
  e.Outcome = d.Verdict.Text();
  e.Code = FailureCode(d.Failure);
  e.Phase = DiagnosticPhase(d.Phase);
  e.Reason = DiagnosticReason(d.Reason);
  return e;
}

// Returns nullopt for kinds that are not logged, which is a normal result and not an error.
std::optional<Entry> FromEvent(const contracts::Event& ev) {
  Entry e;
  const std::string& kind = ev.Envelope.Kind.Text();
  if (kind == "session_state") {
    e.Event = "session_state";
  } else if (kind == "draft_replaced") {
    // The function keeps no state, so every draft_replaced event yields a first_draft entry, later
    // drafts included.
    e.Event = "first_draft";
  } else if (kind == "correction_ready") {
    e.Event = "correction_ready";
  } else if (kind == "commit_result") {
    e.Event = "commit_result";
    // Copied for this kind alone, since Valid refuses NoInput under any other event.
    e.NoInput = ev.NoInput;
  } else if (kind == "error") {
    e.Event = "session_error";
  } else {
    return std::nullopt;
  }
  e.Session = ev.Envelope.Identity.SessionID;
  e.Generation = ev.Envelope.Identity.Generation;
  e.Sequence = ev.Envelope.Sequence;
  e.State = ev.State.Text();
  if (kind == "correction_ready") {
    // The verdict arrives as plain text, so it is held against the list and anything unlisted is
    // recorded as "rejected" without repeating its wording. Other kinds take their outcome from
    // the event's Outcome field.
    e.Outcome = In(kCorrectionVerdicts, ev.Rewrite) ? ev.Rewrite : "rejected";
  } else {
    e.Outcome = ev.Outcome.Text();
  }
  e.Code = FailureCode(ev.Error);
  e.DurationMs = ev.AtMs;
  return e;
}

}  // namespace tovami::diagnostics
