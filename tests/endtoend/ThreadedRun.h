// What the threaded end-to-end tests share: a watchdog for the steps of a
// run that may hang, its time limit, and the shelf sweeps they run.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "endtoend/SweepRun.h"

namespace endtoend {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Ends the process when `step` does not return in time: a hung join must
// fail the test, not the test run's time limit.
inline void WithWatchdog(const char* what, const std::function<void()>& step, std::chrono::seconds limit) {
  std::packaged_task<void()> task(step);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "watchdog: %s did not return within %lld s\n", what, static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(3);
  }
  runner.join();
  done.get();
}

constexpr std::chrono::seconds kRunLimit{kSanitized ? 900 : 240};

inline ShelfSweep MakeSweep(bool colour, int frames, int jpegQuality = 0) {
  SweepOptions options;
  options.frameCount = frames;
  options.colour = colour;
  options.jpegQuality = jpegQuality;
  return ShelfSweep(ShelfSceneOptions{}, options);
}

}  // namespace endtoend
