// The recent dictations per place (the scene key of the target), kept for a limited time and
// at most five per place, so that a later rewrite in the same place can use them as context.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/application/collaborators.h"
#include "core/support/clock.h"

namespace tovami::application {

class History : public DictationHistory {
 public:
  static constexpr std::size_t kPerPlace = 5;

  // The shell's has a time to live of 30 minutes and the real clock.
  History(support::Duration ttl, support::Clock& clock);

  // Nothing for an empty place or text. Also forgets every expired entry, so places never read
  // again do not keep their texts for the life of the process.
  void Add(const std::string& place, const std::string& text) override;
  // The unexpired texts of the place, oldest first; a place left without any is forgotten.
  std::vector<std::string> Recent(const std::string& place) override;
  void Clear();

  // Places remembered now.
  std::size_t Places();

 private:
  struct Item {
    std::string text;
    support::TimePoint at;
  };
  bool Expired(const Item& item, support::TimePoint now) const { return now - item.at > ttl_; }

  std::mutex mu_;
  const support::Duration ttl_;
  support::Clock& clock_;
  std::map<std::string, std::deque<Item>> items_;
};

}  // namespace tovami::application
