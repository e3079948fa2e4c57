/*
 * Turns JSON lines from an input stream into calls on one IME, and writes replies and events as
 * JSON lines to an output stream. Run installs the callbacks and the verifier before it listens,
 * then handles one command at a time on the calling thread. Events can arrive while that thread
 * waits for input, so both kinds of line pass through the lock in Output. The identity and target
 * of the last successful capture are kept between commands, and mark, commit and cancel act on
 * them.
 */
#include "desktop/infrastructure/imebridge/serve/serve.h"

#include <chrono>
#include <mutex>

#include "core/domain/errors.h"
#include "core/support/json.h"
#include "desktop/infrastructure/imebridge/ime.h"
#include "desktop/infrastructure/keyboardmodel/keyboardmodel.h"
#include "desktop/infrastructure/tsf/verify.h"

namespace tovami::imebridge::serve {
namespace {

using OJson = nlohmann::ordered_json;

class Output {
 public:
  explicit Output(std::ostream& out) : out_(out) {}
  // The lock covers the dump, the newline and the flush, so an event cannot land in the middle of
  // a reply. Without the flush a reader on a pipe could wait for a line still held in the buffer.
  void Line(const OJson& line) {
    std::lock_guard lock(mu_);
    out_ << DumpSafe(line) << '\n' << std::flush;
  }

 private:
  std::mutex mu_;
  std::ostream& out_;
};

// The candidate ranker worker as the fast stage.
support::Err ConfigureRanker(IME& ime, const std::string& program, const std::string& pick, const std::string& score) {
  // The five seconds bound the opening of the worker, not its later work. A failed opening returns
  // before the IME is touched, so the stages stay as they were.
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), support::Clock::Real(), std::chrono::seconds(5));
  auto worker = keyboardmodel::OpenModels(ctx, program, pick, score);
  cancel();
  if (!worker) return worker.error();
  return ime.ConfigureKeyboardRankingStages(*worker, nullptr);
}

OJson ErrorValue(const support::Err& err) { return err ? OJson(support::MessageOf(err)) : OJson(nullptr); }

}  // namespace

int Run(const std::string& verifier, std::istream& in, std::ostream& out) {
  // Declared before the IME so that it is destroyed after it: the callbacks below hold a reference
  // to it.
  Output output(out);
  auto path = UserPipePath();
  if (!path) {
    output.Line({{"event", "error"}, {"error", support::MessageOf(path.error())}});
    return 1;
  }
  IMEOptions options;
  options.Path = *path;
  options.OnLeave = [&output] { output.Line({{"event", "leave"}}); };
  options.OnDictate = [&output] { output.Line({{"event", "dictate"}}); };
  IME ime(std::move(options));
  ime.RequireBeginAcknowledgement();
  ime.OnKeyboardRankingDiagnostic([&output](const std::string& reason, std::uint64_t count) {
    output.Line({{"event", "ranking"}, {"reason", reason}, {"count", count}});
  });
  // "none" installs no verifier, and so would any other name that reached this point; main lets
  // just the three names through.
  if (verifier == "peer") {
    ime.RequireClientVerification([](const PeerIdentity&, const ClientHello& hello) -> support::Err {
      return hello.Protocol == 2 ? nullptr : ErrArtifactUnverified();
    });
  } else if (verifier == "installed") {
    ime.RequireClientVerification(tsf::InstalledClientVerifier());
  }
  // Comes after the callbacks and the verifier, so the first client to connect already meets them.
  // It fails when another server holds the socket, and the exit status is then 1.
  if (support::Err err = ime.Listen()) {
    output.Line({{"event", "error"}, {"error", support::MessageOf(err)}});
    return 1;
  }
  output.Line({{"event", "listening"}, {"path", *path}});

  // Both stay empty until a capture succeeds, and a cancel or commit does not clear them.
  contracts::Identity identity;
  contracts::TargetToken token;
  const support::Context ctx = support::Context::Background();
  std::string text;
  while (std::getline(in, text)) {
    // A blank line gets no reply, so a caller that counts replies must not count it.
    if (text.empty()) continue;
    auto parsed = support::ParseJson(text);
    // Arrays, numbers and strings parse as JSON too, but value() throws on them, so they are
    // turned away here with a null "cmd".
    if (!parsed || !parsed->is_object()) {
      output.Line({{"cmd", nullptr}, {"error", "a command must be one JSON object"}});
      continue;
    }
    const support::Json& c = *parsed;
    const std::string cmd = c.value("cmd", std::string());
    OJson reply = {{"cmd", cmd}, {"error", nullptr}};
    // A field of the wrong type, such as "text":5, makes value() throw. The catch turns that into
    // the reply's error and the loop goes on.
    try {
      if (cmd == "capture") {
        // A refused capture leaves the session already held to the commands that follow.
        const contracts::Identity asked{c.value("session", std::string()), 1};
        auto snapshot = ime.Capture(ctx, asked);
        if (snapshot) {
          // Identity and token change together, since the token belongs to that session.
          identity = asked;
          token = snapshot->Target;
          reply["target"] = token;
        } else {
          reply["error"] = ErrorValue(snapshot.error());
          reply["target"] = nullptr;
        }
      } else if (cmd == "mark") {
        contracts::Draft draft;
        draft.Identity = identity;
        draft.Revision = c.value("revision", std::uint64_t{0});
        draft.Text = c.value("text", std::string());
        reply["error"] = ErrorValue(ime.Update(ctx, token, draft));
      } else if (cmd == "commit") {
        contracts::CommitRequest request;
        request.Identity = identity;
        request.Target = token;
        request.Text = c.value("text", std::string());
        auto result = ime.Commit(ctx, request);
        if (result) {
          reply["outcome"] = result->Outcome.Text();
          reply["failure"] = result->Failure.Text().empty() ? OJson(nullptr) : OJson(result->Failure.Text());
        } else {
          reply["error"] = ErrorValue(result.error());
          // The error path fills the same keys as a result does, so a reader finds "outcome" and
          // "failure" either way.
          reply["outcome"] = contracts::CommitOutcome::kNotApplied.Text();
          reply["failure"] = nullptr;
        }
      } else if (cmd == "cancel") {
        reply["error"] = ErrorValue(ime.Cancel(ctx, identity, token));
      } else if (cmd == "vocabulary") {
        std::vector<domain::KeyboardTerm> terms;
        // A missing "terms" counts as an empty list, which is published like any other.
        for (const auto& t : c.value("terms", support::Json::array())) {
          terms.push_back({t.value("id", std::string()), t.value("text", std::string()),
                           t.value("reading", std::string())});
        }
        reply["error"] = ErrorValue(ime.SyncKeyboardVocabulary(ctx, terms));
      } else if (cmd == "ranker") {
        reply["error"] = ErrorValue(ConfigureRanker(ime, c.value("program", std::string()),
                                                    c.value("pick", std::string()), c.value("score", std::string())));
      } else {
        reply["error"] = "unknown command " + cmd;
      }
    } catch (const nlohmann::json::exception& e) {
      reply["error"] = std::string("bad command: ") + e.what();
    }
    output.Line(reply);
  }
  ime.Close();
  return 0;
}

}  // namespace tovami::imebridge::serve
