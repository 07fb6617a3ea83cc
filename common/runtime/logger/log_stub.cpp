// Interim logger until the logging package lands: writes nothing.
#include "common/runtime/logger/log.h"

namespace common::runtime::logger {

namespace {
class DiscardLog : public Log {
 public:
  bool Enabled(Level) const override { return false; }
  void Write(Level, std::string_view, std::string_view, const std::source_location&, int) override {}
};
}  // namespace

std::shared_ptr<Log> Discard() {
  static auto log = std::make_shared<DiscardLog>();
  return log;
}

std::shared_ptr<Log> Get() { return Discard(); }

}  // namespace common::runtime::logger
