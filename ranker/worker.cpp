/*
 * Start-up loads and checks every model before the ready line is written, so a caller that reads
 * that line knows requests can be answered. The loop then collects bytes up to a line feed, parses
 * and validates them, and sends the request to one of two separate scorers: one kept for the whole
 * run, and one for picks that is replaced when the session changes. Any failure after that ends
 * the process instead of producing an error reply.
 */
#include "ranker/worker.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "core/support/text.h"
#include "ranker/model.h"
#include "ranker/protocol.h"
#include "ranker/scorer.h"

namespace tovami::ranker {
namespace {

constexpr std::size_t kAfterChars = 16;

// Why the worker stopped. The reason is never written; it only tells causes apart when
// debugging.
struct Failure {
  std::string reason;
};

std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::nullopt;
  return bytes;
}

// Returns null exactly when it has set `failure`. The license comparison is exact and
// case-sensitive, so "apache-2.0" is refused.
std::shared_ptr<const SentenceModel> load_checked(const std::string& path,
                                                 const char* provenance_reason,
                                                 std::optional<Failure>& failure) {
  auto bytes = read_whole_file(path);
  if (!bytes) {
    failure = Failure{"cannot read " + path};
    return nullptr;
  }
  auto model = load_model(*bytes);
  if (!model) {
    failure = Failure{model.error().message()};
    return nullptr;
  }
  if ((*model)->license != "Apache-2.0" || (*model)->attribution.empty()) {
    failure = Failure{provenance_reason};
    return nullptr;
  }
  return *model;
}

// The flush sends each reply at once; left in a stdio buffer, it could keep a caller waiting for
// an answer before its next request.
bool write_line(std::FILE* out, const std::string& line) {
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) return false;
  if (std::fputc('\n', out) == EOF) return false;
  return std::fflush(out) == 0;
}

int fail(std::FILE* out, std::FILE* err) {
  if (err != nullptr) {
    std::fputs("KEYBOARD_WORKER_FAILED\n", err);
    std::fflush(err);
  }
  std::fflush(out);
  return 1;
}

}  // namespace

int run_worker(const std::vector<std::string>& args, std::FILE* in, std::FILE* out,
               std::FILE* err) {
  std::optional<Failure> failure;
  if (args.empty()) return fail(out, err);  // "model path required"
  auto pick_model = load_checked(args[0], "missing model provenance", failure);
  if (!pick_model) return fail(out, err);
  // With one argument both scorers share the same loaded model but keep separate state.
  std::shared_ptr<const SentenceModel> scoring_model = pick_model;
  if (args.size() >= 2) {
    scoring_model = load_checked(args[1], "missing scoring model provenance", failure);
    if (!scoring_model) return fail(out, err);
  }
  SentenceScorer scoring_state(scoring_model);
  auto pick_state = std::make_unique<SentenceScorer>(pick_model);
  std::string current_session;
  if (!write_line(out, std::string(kReadyLine))) return fail(out, err);

  std::string line;
  // One byte over the limit, because a line can reach 32769 bytes before it is refused.
  line.reserve(kMaxRequestLine + 1);
  for (;;) {
    line.clear();
    for (;;) {
      if (line.size() > kMaxRequestLine) return fail(out, err);  // "request exceeds bounds"
      const int c = std::getc(in);
      if (c == EOF) {
        if (std::ferror(in)) return fail(out, err);
        return 0;  // a partial last line is dropped unanswered
      }
      line.push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
    // Catches a line whose LF is byte 32769: the check inside the loop passed at 32768 bytes, then
    // the LF was added and the loop ended.
    if (line.size() > kMaxRequestLine) return fail(out, err);

    auto request = read_request(line);
    if (!request) return fail(out, err);
    if (!validate_request(*request)) return fail(out, err);  // "invalid request"

    std::string reply;
    if (request->score) {
      const std::string after =
          support::TruncateCodePoints(request->after, kAfterChars);
      std::vector<std::string> texts;
      texts.reserve(request->texts.size());
      for (const auto& t : request->texts) texts.push_back(t + after);
      const std::vector<float> scores = score_texts(scoring_state, request->before, texts);
      // One score per text, since the reply carries the scores without the texts.
      if (scores.size() != request->texts.size()) return fail(out, err);
      for (float s : scores) {
        if (!std::isfinite(s)) return fail(out, err);  // "invalid model scores"
      }
      reply = scores_reply(scores);
    } else {
      if (request->session != current_session) {
        pick_state = std::make_unique<SentenceScorer>(pick_model);
        current_session = request->session;
      }
      const auto picked = pick_candidate(*pick_state, request->before, request->candidates,
                                         request->input.size());
      // With no pick, the first candidate's id is the answer, so a pick request still gets a reply
      // when scoring yields nothing usable.
      reply = pick_reply(request->candidates[picked.value_or(0)].id);
    }
    if (!write_line(out, reply)) return fail(out, err);
  }
}

}  // namespace tovami::ranker
