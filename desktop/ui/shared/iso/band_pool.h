// Threads kept from frame to frame that run the bands of one frame and are joined before
// the frame returns; the calling thread takes band 0.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tovami::ui::iso {

class BandPool {
 public:
  explicit BandPool(int bands);
  ~BandPool();
  BandPool(const BandPool&) = delete;
  BandPool& operator=(const BandPool&) = delete;

  int Bands() const { return static_cast<int>(threads_.size()) + 1; }
  // Runs band(i) for every i below count (at most bands()) and returns when all are done.
  void Run(int count, const std::function<void(int)>& band);

 private:
  void Loop(int index);

  std::mutex mutex_;
  std::condition_variable start_, done_;
  std::uint64_t generation_ = 0;
  int pending_ = 0, count_ = 0;
  bool stop_ = false;
  const std::function<void(int)>* job_ = nullptr;
  std::vector<std::thread> threads_;
};

}  // namespace tovami::ui::iso
