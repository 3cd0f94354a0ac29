// Reads shared-weights files into their buffers on two threads each while the caller sets up the rest
// of the model. Every thread is joined by join() or, on any other way out of the load, by the
// destructor, so none outlives a failed load.
#pragma once

#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace qel {

class WeightsLoaders {
 public:
  WeightsLoaders() = default;
  ~WeightsLoaders() { join(); }
  WeightsLoaders(const WeightsLoaders&) = delete;
  WeightsLoaders& operator=(const WeightsLoaders&) = delete;

  // Starts two threads filling `dst` with the first `size` bytes of `path`: the first half and the rest.
  // A part whose thread the system refuses is logged and makes join() fail.
  void start(char* dst, const std::string& path, int size);
  // Joins every thread started; true when each read its part.
  bool join();

 private:
  std::vector<std::thread> threads_;
  std::deque<int> results_;  // one per thread, at addresses that stay put while threads write them
};

}  // namespace qel
