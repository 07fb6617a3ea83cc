// A scoped replacement of a process-wide logger for tests: the logger globals outlive every
// test, so a test that leaves its own logger in place hands it to every later test, and one
// that puts back a logger it never saved leaves none at all.
#pragma once

#include <memory>
#include <utility>

#include "common/runtime/logger/log.h"

namespace testlog {

// Puts `with` into the slot for the guard's life and the earlier logger back when it ends.
// A fixture keeps it in a std::optional, made in SetUp and reset in TearDown.
class LoggerSwap {
 public:
  using Slot = std::shared_ptr<common::runtime::logger::Log>;

  LoggerSwap(Slot& slot, Slot with) : slot_(slot), saved_(std::exchange(slot, std::move(with))) {}
  LoggerSwap(const LoggerSwap&) = delete;
  LoggerSwap& operator=(const LoggerSwap&) = delete;
  ~LoggerSwap() { slot_ = std::move(saved_); }

 private:
  Slot& slot_;
  Slot saved_;
};

}  // namespace testlog
