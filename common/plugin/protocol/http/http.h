// The plugin protocol's one client: a request goes out as one HTTP/1.1 request message onto a
// byte sink, the answer comes back as one HTTP/1.x response message from a byte source.
#pragma once

#include <memory>
#include <string>

#include "common/base/io.h"
#include "common/plugin/protocol/protocol.h"

namespace common::plugin::protocol::http {

// The agent text of requests that name none.
inline constexpr std::string_view kDefaultUserAgent = "Tovrin-http-client/1.1";
// Limits on what a peer may make the reader hold in memory.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
inline constexpr std::size_t kMaxBodyBytes = 64 << 20;

// The two streams belong to the caller; the client never closes them.
class clientHTTP : public Client {
 public:
  clientHTTP(base::Writer& reqStream, base::Reader& resStream)
      : reqStream_(reqStream), resStream_(resStream) {}
  std::pair<Response, Error> ReceiveResponse() override;
  Error SendRequest(const Request& req) override;
  // The bytes that SendRequest writes for req.
  static base::Result<std::string> CreateHTTPRequest(const Request& req);

 private:
  base::Writer& reqStream_;
  base::Reader& resStream_;
};

class ClientHTTPFactory {
 public:
  std::unique_ptr<Client> GetClient(base::Writer& reqStream, base::Reader& resStream) const {
    return std::make_unique<clientHTTP>(reqStream, resStream);
  }
};

}  // namespace common::plugin::protocol::http
