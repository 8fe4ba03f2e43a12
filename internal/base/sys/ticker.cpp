#include "sys/ticker.h"

#include <utility>

namespace kelbo::sys {

Ticker::Ticker(std::chrono::milliseconds period, std::function<void()> fn)
    : period_(period), fn_(std::move(fn)), thread_([this](std::stop_token stop) { Run(std::move(stop)); }) {}

void Ticker::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void Ticker::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    // The stop request wakes the wait. Its result is not trusted: libstdc++
    // answers false for a stop that lands while the wait begins, which
    // reads like a time-out, so the stop is tested on its own.
    (void)cv_.wait_for(lock, stop, period_, [&stop] { return stop.stop_requested(); });
    if (stop.stop_requested()) return;
    lock.unlock();
    fn_();
    lock.lock();
  }
}

}  // namespace kelbo::sys
