#include "core/application/history.h"

namespace tovami::application {

History::History(support::Duration ttl, support::Clock& clock) : ttl_(ttl), clock_(clock) {}

void History::Add(const std::string& place, const std::string& text) {
  if (place.empty() || text.empty()) return;
  std::lock_guard lock(mu_);
  const support::TimePoint now = clock_.Now();
  for (auto it = items_.begin(); it != items_.end();) {
    auto& list = it->second;
    while (!list.empty() && Expired(list.front(), now)) list.pop_front();
    it = list.empty() ? items_.erase(it) : std::next(it);
  }
  auto& list = items_[place];
  list.push_back({text, now});
  while (list.size() > kPerPlace) list.pop_front();
}

std::vector<std::string> History::Recent(const std::string& place) {
  if (place.empty()) return {};
  std::lock_guard lock(mu_);
  auto it = items_.find(place);
  if (it == items_.end()) return {};
  const support::TimePoint now = clock_.Now();
  std::deque<Item> kept;
  for (Item& item : it->second) {
    if (!Expired(item, now)) kept.push_back(std::move(item));
  }
  std::vector<std::string> texts;
  for (const Item& item : kept) texts.push_back(item.text);
  if (kept.empty()) {
    items_.erase(it);
  } else {
    it->second = std::move(kept);
  }
  return texts;
}

void History::Clear() {
  std::lock_guard lock(mu_);
  items_.clear();
}

std::size_t History::Places() {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace tovami::application
