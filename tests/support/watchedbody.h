// A response body for tests that reports its closing through a flag the test keeps.
#pragma once

#include <memory>

#include "common/communication/http/http.h"

namespace testhttp {

class WatchedBody : public common::communication::http::Body {
 public:
  WatchedBody(std::unique_ptr<common::communication::http::Body> inner,
              std::shared_ptr<bool> closed)
      : inner_(std::move(inner)), closed_(std::move(closed)) {}
  common::base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    return inner_->Read(buf, n);
  }
  common::base::Error Close() override {
    *closed_ = true;
    return inner_->Close();
  }
  bool closed() const { return *closed_; }

 private:
  std::unique_ptr<common::communication::http::Body> inner_;
  std::shared_ptr<bool> closed_;
};

}  // namespace testhttp
