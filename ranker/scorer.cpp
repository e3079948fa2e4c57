/*
 * Turns texts into token ids, runs them through the network and ranks them by mean
 * log-probability. pick_candidate and score_texts find the longest text and call score_sequences,
 * which feeds the left context once and then, for each text, takes a finished state, continues one
 * that shares its beginning (restore, extend, splice) or extends the prefix. A state's last id is
 * scored but not fed; tail_step feeds it when a longer text has to go past it. Views hold raw
 * pointers into the arrays of states and prefix, so those must outlive them. Scoring changes the
 * scorer and its shared states without locks, so calls on one scorer must not overlap.
 */
#include "ranker/scorer.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/support/text.h"

namespace tovami::ranker {
namespace {

constexpr std::uint32_t kUnknownId = 1;
constexpr std::uint32_t kStartId = 2;

// A broken internal invariant is a programming error: end the process.
void require(bool ok) {
  if (!ok) std::abort();
}

// Copies pointers, not arrays. The row stays unset, so a caller that passes the view to extend
// must fill it first. The position count is a parameter because a model without blocks has no
// arrays to derive it from.
ContextView view_of(const std::vector<LayerKV>& kv, std::size_t base_positions) {
  ContextView v;
  v.keys.reserve(kv.size());
  v.values.reserve(kv.size());
  for (const auto& layer : kv) {
    v.keys.push_back(layer.keys.data());
    v.values.push_back(layer.values.data());
  }
  v.base_positions = base_positions;
  v.positions = base_positions;
  return v;
}

std::size_t common_beginning(const std::vector<std::uint32_t>& a,
                            const std::vector<std::uint32_t>& b) {
  std::size_t n = std::min(a.size(), b.size());
  std::size_t c = 0;
  while (c < n && a[c] == b[c]) ++c;
  return c;
}

}  // namespace

DecodeState extend(const SentenceModel& m, const ContextView& context,
                   std::span<const std::uint32_t> ids) {
  // With no ids, w - 1 below would wrap around.
  require(!ids.empty());
  const std::size_t w = ids.size();
  // The last id is held back because no row after it is needed to score it. For ids a, b, c the
  // network gets a and b; the context's row scores a, rows[0] scores b, rows[1] scores c, and c
  // stays pending.
  ContinueResult fed = forward_continue(m, context, ids.first(w - 1));
  DecodeState s;
  s.kv = std::move(fed.kv);
  s.rows = std::move(fed.rows);
  s.cumulative.resize(w);
  s.cumulative[0] = log_prob(m, *context.row, ids[0]);
  for (std::size_t k = 1; k < w; ++k) {
    s.cumulative[k] = s.cumulative[k - 1] + log_prob(m, *s.rows[k - 1], ids[k]);
  }
  s.start = context.positions;
  s.pending = ids[w - 1];
  return s;
}

// Changes the state on first use, and the state owns the result. Later calls return the same
// object without feeding anything.
const TailStep& tail_step(const SentenceModel& m, DecodeState& state) {
  if (state.tail) return *state.tail;
  const std::size_t fed = state.start + state.cumulative.size() - 1;
  const ContextView view = view_of(state.kv, fed);
  const std::uint32_t id = state.pending;
  ContinueResult r = forward_continue(m, view, std::span<const std::uint32_t>(&id, 1));
  require(r.rows.size() == 1);
  auto tail = std::make_unique<TailStep>();
  const std::size_t e = m.config.n_embd;
  tail->kv.resize(r.kv.size());
  for (std::size_t l = 0; l < r.kv.size(); ++l) {
    // The result holds the context's positions followed by the new one, so the last e floats are
    // the new position; the rest is already in state.kv.
    tail->kv[l].keys.assign(r.kv[l].keys.end() - static_cast<std::ptrdiff_t>(e),
                            r.kv[l].keys.end());
    tail->kv[l].values.assign(r.kv[l].values.end() - static_cast<std::ptrdiff_t>(e),
                              r.kv[l].values.end());
  }
  tail->row = r.rows[0];
  state.tail = std::move(tail);
  return *state.tail;
}

// The owner field keeps the state alive for as long as the view's pointers are in use.
std::pair<Context, float> restore(const SentenceModel& m, const StatePtr& state, std::size_t k) {
  const std::size_t w = state->cumulative.size();
  require(k >= 1 && k <= w);
  Context c;
  c.owner = state;
  // The arrays hold start + w - 1 positions, so any shorter beginning is just a smaller count over
  // them. With start 3 and w 2, k = 1 gives 4 positions; k = 2 needs the pending id fed and gives
  // 4 plus the tail, 5.
  if (k <= w - 1) {
    c.view = view_of(state->kv, state->start + k);
    c.view.row = state->rows[k - 1];
  } else {
    const TailStep& tail = tail_step(m, *state);
    c.view = view_of(state->kv, state->start + w - 1);
    c.view.tail = &tail;
    c.view.row = tail.row;
    c.view.positions = state->start + w;
  }
  return {std::move(c), state->cumulative[k - 1]};
}

// Joins the first k ids of older with newer, which must have been extended from restore(older, k),
// with base the sum returned there.
DecodeState splice(const DecodeState& older, std::size_t k, float base, DecodeState&& newer) {
  const std::size_t w_older = older.cumulative.size();
  DecodeState s;
  s.cumulative.assign(older.cumulative.begin(),
                      older.cumulative.begin() + static_cast<std::ptrdiff_t>(k));
  // The newer sums start from zero at the joint. With older sums -1, -3 and newer -2, -5, base -3
  // gives -1, -3, -5, -8.
  for (float v : newer.cumulative) s.cumulative.push_back(v + base);
  // One row fewer than ids must remain. Older has w - 1 rows, so when k is w the missing one comes
  // from the tail.
  const std::size_t kept = std::min(k, w_older - 1);
  s.rows.assign(older.rows.begin(), older.rows.begin() + static_cast<std::ptrdiff_t>(kept));
  if (k == w_older) {
    // The older state's last position must have been computed by restore.
    require(older.tail != nullptr);
    s.rows.push_back(older.tail->row);
  }
  for (auto& r : newer.rows) s.rows.push_back(std::move(r));
  // These arrays already include the positions of older up to the joint, so nothing is taken from
  // older.kv.
  s.kv = std::move(newer.kv);
  s.pending = newer.pending;
  s.tail = std::move(newer.tail);
  // newer.start lies k positions later. Keeping it would break the rule that start + w - 1
  // positions are fed.
  s.start = older.start;
  return s;
}

// The limit counts code points, not bytes. Characters outside the vocabulary share one id, so
// texts that differ only in those get the same ids.
std::vector<std::uint32_t> encode_chars(const SentenceModel& m, std::string_view text,
                                        std::optional<std::size_t> limit) {
  const std::u32string cps = support::DecodeUtf8(text);
  const std::size_t n = limit ? std::min(*limit, cps.size()) : cps.size();
  std::vector<std::uint32_t> ids;
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto it = m.chars.find(cps[i]);
    ids.push_back(it == m.chars.end() ? kUnknownId : it->second);
  }
  return ids;
}

std::vector<std::uint32_t> prefix_tokens(const SentenceModel& m, std::string_view before,
                                         std::size_t max_chars) {
  const std::uint64_t t = m.config.context;
  // Reserves room for the start id and the longest text; the test keeps the unsigned subtraction
  // from wrapping. With context 64 and max_chars 10 the budget is 53, which makes 54 prefix ids
  // and leaves 10.
  const std::uint64_t budget = max_chars + 1 >= t ? 0 : t - (max_chars + 1);
  const std::vector<std::uint32_t> all = encode_chars(m, before, std::nullopt);
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(all.size(), budget));
  std::vector<std::uint32_t> ids;
  ids.reserve(keep + 1);
  ids.push_back(kStartId);
  // Keeps the end of the text, the part nearest to what is scored.
  ids.insert(ids.end(), all.end() - static_cast<std::ptrdiff_t>(keep), all.end());
  return ids;
}

SentenceScorer::SentenceScorer(std::shared_ptr<const SentenceModel> model)
    : model_(std::move(model)) {}

std::vector<float> SentenceScorer::score_sequences(std::string_view before,
                                                   const std::vector<std::string>& texts,
                                                   std::size_t max_chars) {
  const SentenceModel& m = *model_;
  std::vector<std::uint32_t> ids = prefix_tokens(m, before, max_chars);
  if (!prefix_ || prefix_->ids != ids) {
    // Cached states contain the old prefix's positions and sums, so they are useless after another
    // one. A different max_chars can change the prefix even when before stays the same.
    entries_.clear();
    auto prefix = std::make_shared<Prefix>();
    prefix->result = forward_prefix(m, ids);
    fed_ += ids.size();
    prefix->ids = std::move(ids);
    prefix_ = std::move(prefix);
  }
  require(prefix_ != nullptr);
  ContextView prefix_view = view_of(prefix_->result.kv, prefix_->result.positions);
  prefix_view.row = prefix_->result.row;

  const std::uint64_t t = m.config.context;
  // Texts are cut to the positions left, but to no fewer than one character. With context 12 and
  // only the start id, a text of 14 characters is scored on its first 11.
  const std::size_t limit =
      prefix_->ids.size() >= t ? 1 : static_cast<std::size_t>(t - prefix_->ids.size());

  std::vector<Entry> made;
  std::vector<float> scores;
  scores.reserve(texts.size());
  for (const std::string& text : texts) {
    std::vector<std::uint32_t> tids = encode_chars(m, text, limit);
    const std::size_t w = tids.size();
    // Avoids a division by zero and the empty input that extend rejects. No entry is made for such
    // a text.
    if (w == 0) {
      scores.push_back(-std::numeric_limits<float>::infinity());
      continue;
    }
    StatePtr state;
    for (const auto& e : entries_) {
      if (e.ids == tids) {
        state = e.state;
        break;
      }
    }
    if (!state) {
      for (const auto& e : made) {
        if (e.ids == tids) {
          state = e.state;
          break;
        }
      }
    }
    if (!state) {
      const Entry* chosen = nullptr;
      std::size_t best = 0;
      auto consider = [&](const Entry& e) {
        // Capped at w - 1 so that at least one id is left for extend.
        const std::size_t c = std::min(common_beginning(e.ids, tids), w - 1);
        // On a tie the later one wins, so entries of the previous call, looked at last, go before
        // those of this call.
        if (chosen == nullptr || c >= best) {
          chosen = &e;
          best = c;
        }
      };
      for (const auto& e : made) consider(e);
      for (const auto& e : entries_) consider(e);
      if (chosen != nullptr && best >= 1) {
        const StatePtr older = chosen->state;
        // restore may feed the pending id as a side effect; that position is counted only when it
        // happens here.
        const bool had_tail = older->tail != nullptr;
        auto [context, base] = restore(m, older, best);
        if (!had_tail && older->tail != nullptr) fed_ += 1;
        // With "abc" cached and "abde" wanted, best is 2: only d is fed and e stays pending, one
        // position instead of three.
        std::span<const std::uint32_t> rest(tids.data() + best, w - best);
        DecodeState newer = extend(m, context.view, rest);
        fed_ += rest.size() - 1;
        state = std::make_shared<DecodeState>(splice(*older, best, base, std::move(newer)));
      } else {
        state = std::make_shared<DecodeState>(extend(m, prefix_view, tids));
        fed_ += w - 1;
      }
    }
    scores.push_back(state->cumulative[w - 1] / static_cast<float>(w));
    made.push_back(Entry{std::move(tids), std::move(state)});
  }
  // Only states used by this call survive, which bounds the cache by the number of its texts.
  entries_ = std::move(made);
  return scores;
}

std::optional<std::size_t> pick_candidate(SentenceScorer& scorer, std::string_view before,
                                          const std::vector<PickCandidate>& candidates,
                                          std::size_t input_length) {
  if (candidates.empty()) return std::nullopt;
  const PickCandidate& first = candidates[0];
  // The first candidate must cover the whole input and come from neither phrase source, otherwise
  // it keeps its place. This also makes collected[0] index 0.
  if (first.start != 0 || first.end != input_length || first.source == "phrase" ||
      first.source == "user_phrase") {
    return std::nullopt;
  }
  std::vector<std::size_t> collected;
  for (std::size_t i = 0; i < candidates.size() && collected.size() < 9; ++i) {
    if (candidates[i].start == 0 && candidates[i].end == input_length) collected.push_back(i);
  }
  if (collected.size() < 2) return std::nullopt;
  std::vector<std::string> texts;
  std::size_t max_chars = 0;
  for (std::size_t i : collected) {
    texts.push_back(candidates[i].text);
    max_chars = std::max(max_chars, support::CodePointCount(candidates[i].text));
  }
  const std::vector<float> scores = scorer.score_sequences(before, texts, max_chars);
  std::size_t best = 0;
  for (std::size_t i = 1; i < scores.size(); ++i) {
    // NaN compares false, so it never takes the lead and a NaN lead is never replaced.
    if (scores[i] > scores[best]) best = i;
  }
  if (best == 0) return std::nullopt;
  // Scores are numbered by collected position: if 0, 2 and 3 were collected, best 1 means
  // candidate 2.
  return collected[best];
}

// An empty list returns no scores, yet still updates the prefix and empties the cached entries.
std::vector<float> score_texts(SentenceScorer& scorer, std::string_view before,
                               const std::vector<std::string>& texts) {
  std::size_t max_chars = 0;
  for (const auto& t : texts) max_chars = std::max(max_chars, support::CodePointCount(t));
  return scorer.score_sequences(before, texts, max_chars);
}

}  // namespace tovami::ranker
