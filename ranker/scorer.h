// Continuation states and the sentence scorer: the mean log-probability per character of
// texts after a left context, reusing the work of texts that share their beginnings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ranker/forward.h"

namespace tovami::ranker {

// A scored token sequence: keys and values of every fed position, the rows that predict each
// next id, the running log-probability sums, and the last id, scored but not fed yet.
struct DecodeState {
  std::vector<LayerKV> kv;          // start + w - 1 positions per block
  std::vector<RowPtr> rows;         // w - 1 rows
  std::vector<float> cumulative;    // w sums
  std::size_t start = 0;
  std::uint32_t pending = 0;
  std::unique_ptr<TailStep> tail;   // computed on first need, then kept
};
using StatePtr = std::shared_ptr<DecodeState>;

// A context together with what keeps its arrays alive.
struct Context {
  ContextView view;
  std::shared_ptr<const void> owner;
};

DecodeState extend(const SentenceModel& m, const ContextView& context,
                   std::span<const std::uint32_t> ids);
const TailStep& tail_step(const SentenceModel& m, DecodeState& state);
// The context after the first k ids of `state` (1 <= k <= w), and the sum up to there.
std::pair<Context, float> restore(const SentenceModel& m, const StatePtr& state, std::size_t k);
DecodeState splice(const DecodeState& older, std::size_t k, float base, DecodeState&& newer);

std::vector<std::uint32_t> encode_chars(const SentenceModel& m, std::string_view text,
                                        std::optional<std::size_t> limit);
std::vector<std::uint32_t> prefix_tokens(const SentenceModel& m, std::string_view before,
                                         std::size_t max_chars);

class SentenceScorer {
 public:
  explicit SentenceScorer(std::shared_ptr<const SentenceModel> model);

  std::vector<float> score_sequences(std::string_view before,
                                     const std::vector<std::string>& texts,
                                     std::size_t max_chars);

  // How many positions went through the network since creation (for tests of reuse).
  std::size_t fed_positions() const { return fed_; }

 private:
  struct Entry {
    std::vector<std::uint32_t> ids;
    StatePtr state;
  };
  struct Prefix {
    std::vector<std::uint32_t> ids;
    PrefixResult result;
  };

  std::shared_ptr<const SentenceModel> model_;
  std::shared_ptr<Prefix> prefix_;
  std::vector<Entry> entries_;
  std::size_t fed_ = 0;
};

struct PickCandidate {
  std::string id;
  std::string text;
  std::string source;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The index of the candidate to put first, or none to keep the first one.
std::optional<std::size_t> pick_candidate(SentenceScorer& scorer, std::string_view before,
                                          const std::vector<PickCandidate>& candidates,
                                          std::size_t input_length);
std::vector<float> score_texts(SentenceScorer& scorer, std::string_view before,
                               const std::vector<std::string>& texts);

}  // namespace tovami::ranker
