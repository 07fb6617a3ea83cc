// A logger for tests that keeps every line in memory.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/runtime/logger/log.h"

namespace common::runtime::logger {

// Every call is recorded whatever its level, under a mutex, so other threads may write while a
// test reads.
class RecordingLog : public Log {
 public:
  struct Line {
    Level level;
    std::string txid;
    std::string message;
  };

  bool Enabled(Level) const override { return true; }
  // The source location and depth arguments are ignored.
  void Write(Level level, std::string_view txid, std::string_view message,
             const std::source_location&, int) override {
    std::lock_guard<std::mutex> g(mu_);
    lines_.push_back(Line{level, std::string(txid), std::string(message)});
  }

  // Returns a copy taken under the lock, so later writes do not change it.
  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const Line& l : lines()) out.push_back(l.message);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace common::runtime::logger
