// The relay of the text service's ranking lines to the fast and settled stages.
#include <chrono>

#include "desktop/infrastructure/imebridge/ime.h"

namespace tovami::imebridge {

using namespace std::chrono_literals;

struct IME::Answer {
  bool fast = false;
  std::shared_ptr<application::KeyboardRanking> stage;
  std::shared_ptr<platform::ipc::Connection> conn;
  std::string activation;
  std::uint64_t revision = 0;
  std::uint64_t count = 0;
  application::KeyboardRankAnswer queue;
};

Err IME::ConfigureKeyboardRanking(std::shared_ptr<ports::KeyboardRanker> ranker) {
  return ConfigureKeyboardRankingStages(nullptr, std::move(ranker));
}

Err IME::ConfigureKeyboardRankingStages(std::shared_ptr<ports::KeyboardRanker> fast,
                                        std::shared_ptr<ports::KeyboardRanker> settled) {
  std::shared_ptr<application::KeyboardRanking> new_fast, new_settled;
  if (fast) {
    auto stage = application::KeyboardRanking::New(std::move(fast), 100ms, 0ms);
    if (!stage) return stage.error();
    new_fast = std::move(*stage);
  }
  if (settled) {
    auto stage = application::KeyboardRanking::New(std::move(settled), 12s, 150ms);
    if (!stage) {
      if (new_fast) new_fast->Close();
      return stage.error();
    }
    new_settled = std::move(*stage);
  }
  std::shared_ptr<application::KeyboardRanking> old_fast, old_settled;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      if (new_fast) new_fast->Close();
      if (new_settled) new_settled->Close();
      return ErrOwnershipChanged();
    }
    old_fast = std::move(ranking_fast_);
    old_settled = std::move(ranking_);
    if (old_fast) old_fast->Close();
    if (old_settled) old_settled->Close();
    ranking_fast_ = std::move(new_fast);
    ranking_ = std::move(new_settled);
    ranking_settled_revision_ = 0;
  }
  // The old stages end (and wait for their workers) outside the lock.
  return nullptr;
}

void IME::OnKeyboardRankingDiagnostic(std::function<void(const std::string&, std::uint64_t)> callback) {
  std::lock_guard lock(mu_);
  on_ranking_diagnostic_ = std::move(callback);
}

void IME::InvalidateRankingLocked() {
  ranking_proposal_revision_ = 0;
  if (ranking_fast_) ranking_fast_->Freeze();
  if (ranking_) ranking_->Freeze();
}

void IME::ReportRanking(const std::vector<std::pair<std::string, std::uint64_t>>& reports) {
  if (reports.empty()) return;
  std::function<void(const std::string&, std::uint64_t)> callback;
  {
    std::lock_guard lock(mu_);
    callback = on_ranking_diagnostic_;
  }
  if (!callback) return;
  for (const auto& [reason, count] : reports) callback(reason, count);
}

void IME::HandleRankingLocked(const Message& m, std::vector<std::pair<std::string, std::uint64_t>>& reports) {
  if (m.Activation.empty() || m.Activation != activation_ || !ranking_capable_ || !ClientTrustedLocked() ||
      updating_ || !token_.empty() || closed_) {
    return;
  }
  if (m.Op == "keyboard_rank_applied") {
    if (m.Revision != 0 && m.Revision == ranking_revision_ && m.Revision == ranking_proposal_revision_) {
      ranking_proposal_revision_ = 0;
      reports.emplace_back("proposal_applied", 0);
    }
    return;
  }
  if (m.Revision == 0 || m.Revision <= ranking_revision_) {
    reports.emplace_back("stale_revision", 0);
    return;
  }
  ranking_revision_ = m.Revision;
  ranking_proposal_revision_ = 0;
  if (!ranking_fast_ && !ranking_) {
    reports.emplace_back("ranking_disabled", 0);
    return;
  }
  auto freeze = [this] {
    if (ranking_fast_) ranking_fast_->Freeze();
    if (ranking_) ranking_->Freeze();
  };
  if (m.Op == "keyboard_rank_skipped") {
    freeze();
    static const char* const kReasons[] = {"navigation", "non_chinese", "input_bounds", "caret_not_at_end",
                                           "no_comparable_candidates"};
    if (m.EligibleCount && *m.EligibleCount <= 1) {
      for (const char* reason : kReasons) {
        if (m.RankingReason == reason) reports.emplace_back(reason, *m.EligibleCount);
      }
    }
    return;
  }
  if (m.Op == "keyboard_freeze") {
    reports.emplace_back("freeze", 0);
    freeze();
    return;
  }
  if (!m.RankRequest || m.RankRequest->Identity.SessionID != m.Activation || m.RankRequest->Identity.Generation != 1 ||
      m.RankRequest->Revision != m.Revision) {
    reports.emplace_back("invalid_request", 0);
    freeze();
    return;
  }
  contracts::KeyboardRankRequest request = *m.RankRequest;
  request.AllowOrdering = ordering_capable_;
  request.Application = client_;
  request.AllowCompletion = request.AllowCompletion && completion_capable_;
  for (const auto& stage : {ranking_fast_, ranking_}) {
    if (!stage) continue;
    auto answer = std::make_shared<Answer>();
    answer->fast = stage == ranking_fast_;
    answer->stage = stage;
    answer->conn = conn_;
    answer->activation = activation_;
    answer->revision = m.Revision;
    answer->count = request.Candidates.size();
    contracts::KeyboardRankRequest copy = request;
    if (answer->fast) copy.AllowCompletion = false;
    answer->queue = stage->Submit(copy);
    tasks_.Go([this, answer] { RunAnswer(answer); });
  }
}

void IME::RunAnswer(std::shared_ptr<Answer> answer) {
  auto outcome = answer->queue->Pop(Context::Background());
  std::vector<std::pair<std::string, std::uint64_t>> reports;
  {
    std::lock_guard lock(mu_);
    auto& installed = answer->fast ? ranking_fast_ : ranking_;
    const bool superseded = !outcome || closed_ || installed != answer->stage || conn_ != answer->conn ||
                            activation_ != answer->activation || ranking_revision_ != answer->revision || updating_ ||
                            !token_.empty() || !ClientTrustedLocked() ||
                            (answer->fast && ranking_settled_revision_ == answer->revision);
    if (superseded) {
      reports.emplace_back("superseded", answer->count);
    } else {
      const std::string& decision = outcome->Result.Decision;
      const bool abstained = !answer->fast && !outcome->Err &&
                             (decision == "abstained_uncertain" || decision == "abstained_no_context" ||
                              decision == "abstained_no_comparable_candidates");
      std::optional<Message> line;
      if (!abstained) {
        if (!outcome->Err && answer->stage->CanApply(*outcome)) {
          Message m;
          m.Op = "keyboard_ranked";
          m.Revision = answer->revision;
          m.Status = "ok";
          m.RankResult = outcome->Result;
          m.RankResult->Identity = contracts::Identity{answer->activation, 1};
          m.RankResult->Revision = answer->revision;
          if (!answer->fast) ranking_settled_revision_ = answer->revision;
          line = std::move(m);
        } else if (!answer->fast) {
          Message m;
          m.Op = "keyboard_ranked";
          m.Revision = answer->revision;
          m.Status = "unavailable";
          line = std::move(m);
        }
      }
      if (line) {
        auto [ctx, cancel] = support::WithTimeout(Context::Background(), support::Clock::Real(), 100ms);
        if (SendLocked(ctx, *line)) {
          reports.emplace_back("delivery_failed", answer->count);
        } else if (line->Status == "ok") {
          ranking_proposal_revision_ = answer->revision;
          reports.emplace_back("proposal_sent", answer->count);
        }
        cancel();
      }
    }
  }
  ReportRanking(reports);
}

}  // namespace tovami::imebridge
