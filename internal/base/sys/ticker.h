// Ticker: runs a callback every period on a thread of its own until it is
// stopped or destroyed.
//
// Stop and the destructor may be called from any thread but the ticker's
// own (never from the callback), one at a time; they end the wait at once
// and return after a running callback has returned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kelbo::sys {

class Ticker {
 public:
  // Starts the thread; the first call comes one period from now, each next
  // one a period after the previous call returned.
  Ticker(std::chrono::milliseconds period, std::function<void()> fn);
  ~Ticker() { Stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // No call starts after Stop; a second Stop does nothing.
  void Stop();

 private:
  void Run(std::stop_token stop);

  const std::chrono::milliseconds period_;
  const std::function<void()> fn_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;  // last: starts after everything above exists
};

}  // namespace kelbo::sys
