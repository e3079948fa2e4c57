// Choosing the default recognition model from the catalogue's options.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/support/error.h"

namespace tovami::domain {

struct ModelEvaluation {
  std::string RunID;
  std::string Hardware;  // a platform name, e.g. "windows-amd64"
  std::map<std::string, double> ErrorRates;  // per language; lower is better
  double StopToReviewP95Ms = 0;
  double FirstPartialP95Ms = 0;
  double RealTimeFactor = 0;
  int Observations = 0;

  friend bool operator==(const ModelEvaluation&, const ModelEvaluation&) = default;
};

struct ModelOption {
  std::string ID;
  bool Adopted = false;
  std::vector<std::string> Platforms;
  std::vector<std::string> Languages;
  std::int64_t SizeBytes = 0;
  std::vector<ModelEvaluation> Evaluation;

  friend bool operator==(const ModelOption&, const ModelOption&) = default;
};

struct ScoreResult {
  bool usable = false;
  double score = 0;
};

struct SelectionPolicy {
  std::string Platform;
  std::vector<std::string> RequiredLanguages;
  double MaxStopToReviewP95Ms = 0;
  double MaxRealTimeFactor = 0;
  int MinObservations = 0;

  // The mean error rate over the required languages; unusable without required languages or
  // when a rate is missing, not finite or negative.
  ScoreResult Score(const ModelEvaluation& evaluation) const;
  // Supports the platform and every required language.
  bool Eligible(const ModelOption& option) const;
  // Whether any evaluation of any option was made on the platform.
  bool MeasuredLocally(const std::vector<ModelOption>& options) const;
};

// The given platform (the catalogue's id of this build); zh, en, mixed; 1000 ms; 1.0;
// 20 observations.
SelectionPolicy DefaultSelectionPolicy(std::string platform);

struct Selection {
  ModelOption Option;
  ModelEvaluation Evaluation;  // empty when none applies
  double Score = 0;
  bool LatencyMeasured = false;
};

// The adopted eligible option when there is exactly one; else the best gated candidate.
// Fails with MODEL_UNSUPPORTED ("multiple adopted models for platform") or
// EVALUATION_UNAVAILABLE ("no evaluated bundle passes the gates for <platform>").
support::Result<Selection> SelectDefaultModel(const std::vector<ModelOption>& options,
                                              const SelectionPolicy& policy);

}  // namespace tovami::domain
