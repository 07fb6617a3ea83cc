// The HTTP layer that every request of the system goes through: requests, responses with a
// streamed body, and the client that sends a request and follows its redirects over a
// transport (one exchange with one server, see client/client.h for the one on libcurl).
//
// A Request, Response or Body is used by one task at a time. A Client is a value; its Do may be
// called from several tasks at once when its transport allows it (the libcurl one does).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/error.h"
#include "common/base/fmt.h"
#include "common/base/hook.h"
#include "common/base/io.h"
#include "common/base/record.h"
#include "common/communication/http/url.h"

namespace common::communication::http {

using base::Error;

// Header fields under their canonical names ("x-request-id" is "X-Request-Id"). The printed
// form is map[Name:[value ...]] in name order, with the values of the credential headers of
// webClient masked.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  // The first value, or "".
  std::string Get(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Del(std::string_view key);
  const Map& map() const { return map_; }
  bool empty() const { return map_.empty(); }
  friend bool operator==(const Header&, const Header&) = default;

  void Format(std::string& out, base::Placeholder ph) const;

 private:
  Map map_;
};

struct Request {
  std::string Method = "GET";
  http::URL URL;
  http::Header Header;
  std::string Body;  // sent when not empty, and always for POST, PUT and PATCH
};
TOVRIN_RECORD(Request, field("Method", &Request::Method), field("URL", &Request::URL),
              field("Header", &Request::Header))

// A request to url: the method must be a token and the address absolute with the scheme http
// or https and a host ("unsupported protocol scheme", "no Host in request URL").
base::Result<Request> NewRequest(std::string_view method, std::string_view url,
                                 std::string body = {});

// The body of a response, read as it arrives. Close ends it: a rest of up to 64 KiB that
// arrives within drainTime is read and dropped so that the connection can serve again; a
// longer or slower rest closes the connection.
class Body : public base::Reader {
 public:
  // Closing twice is no error; a read after Close fails.
  virtual Error Close() = 0;
};

// How long closing a body waits for its rest (about a second, never past the request's own
// deadline); tests shorten it.
extern base::Hook<std::chrono::milliseconds()> drainTime;

struct Response {
  std::string Status;  // "200 OK": the code and the reason phrase
  int StatusCode = 0;
  std::string Proto;  // "HTTP/1.1"
  http::Header Header;
  std::int64_t ContentLength = -1;  // -1 when unknown
  // Always present; empty for a response without a body.
  std::unique_ptr<http::Body> Body;
  // The request that this response answers (the last one after redirects).
  http::Request Request;
};
TOVRIN_RECORD(Response, field("Status", &Response::Status),
              field("StatusCode", &Response::StatusCode), field("Proto", &Response::Proto),
              field("Header", &Response::Header), field("ContentLength", &Response::ContentLength))

using ResponsePtr = std::unique_ptr<Response>;
// A response, an error, or both (a redirect that was refused gives its response, body closed).
using Exchange = std::pair<ResponsePtr, Error>;

// True when a response is present and has a body; an empty body counts.
bool HasBody(const Response* resp);

// Closes the body of the response that resp holds when the closer goes out of scope; nothing
// when resp is empty by then (say, moved to the caller). Close drains a bounded rest.
class BodyCloser {
 public:
  explicit BodyCloser(const ResponsePtr& resp) : resp_(resp) {}
  BodyCloser(const BodyCloser&) = delete;
  BodyCloser& operator=(const BodyCloser&) = delete;
  ~BodyCloser() {
    if (HasBody(resp_.get())) resp_->Body->Close();
  }

 private:
  const ResponsePtr& resp_;
};

// Statuses of success and of a proxy that stands in the way.
extern const std::set<int> successStatusCodes;
extern const std::set<int> proxyErrorStatusCodes;

// One exchange with one server: sends req and gives the response once its head has arrived.
// Waits end at the deadline, the body's reads included.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Exchange RoundTrip(const Request& req, const base::Deadline& deadline) = 0;
};

// Decides on a redirect: next is the request about to be sent (its headers may be changed),
// via the requests made so far, oldest first. An error stops following.
using CheckRedirectFunc = std::function<Error(Request& next, const std::vector<Request>& via)>;

// The default check: "stopped after 10 redirects" once ten requests have been made.
Error DefaultCheckRedirect(Request& next, const std::vector<Request>& via);

// Sends requests and follows redirects (301, 302, 303, 307 and 308 with a Location) itself,
// so that the check sees every hop. 301, 302 and 303 turn into a GET without body (HEAD stays
// HEAD); 307 and 308 repeat method and body. Each hop carries the first request's headers; once
// a hop leaves the first request's origin the credential headers of webClient are dropped for
// good, also when the check sets them again. A hop to a scheme other than http or https is
// refused. Timeout, when positive, bounds the whole exchange: every hop and the reading of the
// body.
class Client {
 public:
  std::shared_ptr<RoundTripper> Transport;
  CheckRedirectFunc CheckRedirect;  // empty: DefaultCheckRedirect
  std::chrono::milliseconds Timeout{0};

  // Transport errors read `Get "address": reason`.
  Exchange Do(Request req) const;
};

}  // namespace common::communication::http
