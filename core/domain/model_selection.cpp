/*
 * Picks one model option for a platform from a list of options and their measured runs. A single
 * adopted, eligible option wins outright; otherwise the usable runs of eligible options compete on
 * error rate, then latency, size and ID. Runs made on the policy's platform take precedence, and
 * runs from other hardware compete only when no option has a local run at all.
 */
#include "core/domain/model_selection.h"

#include <algorithm>
#include <cmath>

#include "core/domain/errors.h"

namespace tovami::domain {

namespace {

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

SelectionPolicy DefaultSelectionPolicy(std::string platform) {
  return SelectionPolicy{std::move(platform), {"zh", "en", "mixed"}, 1000, 1.0, 20};
}

ScoreResult SelectionPolicy::Score(const ModelEvaluation& evaluation) const {
  if (RequiredLanguages.empty()) return {};
  double sum = 0;
  for (const std::string& lang : RequiredLanguages) {
    auto it = evaluation.ErrorRates.find(lang);
    // One bad rate makes the whole run unusable, so a missing language cannot flatter the mean. A
    // NaN let through would also break the ordering that the sort in SelectDefaultModel relies on.
    if (it == evaluation.ErrorRates.end() || !std::isfinite(it->second) || it->second < 0) {
      return {};
    }
    sum += it->second;
  }
  return {true, sum / static_cast<double>(RequiredLanguages.size())};
}

bool SelectionPolicy::Eligible(const ModelOption& option) const {
  if (!Contains(option.Platforms, Platform)) return false;
  return std::all_of(RequiredLanguages.begin(), RequiredLanguages.end(),
                     [&](const std::string& lang) { return Contains(option.Languages, lang); });
}

bool SelectionPolicy::MeasuredLocally(const std::vector<ModelOption>& options) const {
  for (const ModelOption& option : options) {
    for (const ModelEvaluation& e : option.Evaluation) {
      // Eligibility, score and gates are not looked at, so a single failed local run is enough to
      // rule out the remote ones.
      if (e.Hardware == Platform) return true;
    }
  }
  return false;
}

support::Result<Selection> SelectDefaultModel(const std::vector<ModelOption>& options,
                                              const SelectionPolicy& policy) {
  std::vector<const ModelOption*> adopted;
  for (const ModelOption& option : options) {
    if (option.Adopted && policy.Eligible(option)) adopted.push_back(&option);
  }
  if (adopted.size() > 1) {
    return support::Fail(
        Fail(ErrorCode::kModelUnsupported, "multiple adopted models for platform"));
  }
  if (adopted.size() == 1) {
    // The option is returned even if no run qualifies; the evaluation, score and latency flag then
    // keep their defaults. The first qualifying local run is taken, not the best one, and the
    // latency limits are not applied.
    Selection s;
    s.Option = *adopted.front();
    for (const ModelEvaluation& e : s.Option.Evaluation) {
      ScoreResult r = policy.Score(e);
      if (r.usable && e.Hardware == policy.Platform &&
          e.Observations >= policy.MinObservations) {
        s.Evaluation = e;
        s.Score = r.score;
        s.LatencyMeasured = true;
        break;
      }
    }
    return s;
  }

  std::vector<Selection> local, remote;
  for (const ModelOption& option : options) {
    if (!policy.Eligible(option)) continue;
    for (const ModelEvaluation& e : option.Evaluation) {
      ScoreResult r = policy.Score(e);
      if (!r.usable || e.Observations < policy.MinObservations) continue;
      if (e.Hardware == policy.Platform) {
        // The first limit is inclusive, the second strict: under the default policy 1000 ms passes
        // and a factor of 1.0 does not.
        if (e.StopToReviewP95Ms <= policy.MaxStopToReviewP95Ms &&
            e.RealTimeFactor < policy.MaxRealTimeFactor) {
          local.push_back(Selection{option, e, r.score, true});
        }
      } else {
        remote.push_back(Selection{option, e, r.score, false});
      }
    }
  }
  std::vector<Selection>* competing = nullptr;
  if (!local.empty()) {
    competing = &local;
  } else if (!policy.MeasuredLocally(options)) {
    competing = &remote;
  }
  // The pointer is null when local runs exist but none passed, and the list is empty when no run
  // was usable.
  if (competing == nullptr || competing->empty()) {
    return support::Fail(Fail(ErrorCode::kEvaluationUnavailable,
                              "no evaluated bundle passes the gates for " + policy.Platform));
  }
  // Lower is better for every key, and a later key counts only when the earlier ones are exactly
  // equal.
  std::stable_sort(competing->begin(), competing->end(), [](const Selection& a, const Selection& b) {
    if (a.Score != b.Score) return a.Score < b.Score;
    if (a.Evaluation.StopToReviewP95Ms != b.Evaluation.StopToReviewP95Ms) {
      return a.Evaluation.StopToReviewP95Ms < b.Evaluation.StopToReviewP95Ms;
    }
    if (a.Option.SizeBytes != b.Option.SizeBytes) return a.Option.SizeBytes < b.Option.SizeBytes;
    return a.Option.ID < b.Option.ID;
  });
  return competing->front();
}

}  // namespace tovami::domain
