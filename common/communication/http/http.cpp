/*
 * Builds requests, keeps header fields under canonical keys, and runs Client::Do, which sends a
 * request through its Transport and follows redirects itself under one deadline. Each redirect hop
 * is rebuilt from the first request and vetted by CheckRedirect or DefaultCheckRedirect. The
 * previous body is closed before the loop repeats or stops. Errors carry the method and the
 * redacted address.
 */
#include "common/communication/http/http.h"

#include "common/base/secret.h"
#include "common/base/strings.h"
#include "common/base/times.h"
#include "common/webClient/webClient.h"

namespace common::communication::http {

const std::set<int> successStatusCodes = {200, 201, 204};
const std::set<int> proxyErrorStatusCodes = {305, 401, 407, 504, 403};

// How long a closed response body's rest may still be read before the transport gives up its
// connection; one second by default.
base::Hook<std::chrono::milliseconds()> drainTime{[] { return std::chrono::seconds(1); }};

void Header::Set(std::string_view key, std::string value) {
  map_[base::CanonicalHeaderKey(key)] = {std::move(value)};
}

void Header::Add(std::string_view key, std::string value) {
  map_[base::CanonicalHeaderKey(key)].push_back(std::move(value));
}

std::string Header::Get(std::string_view key) const {
  auto it = map_.find(base::CanonicalHeaderKey(key));
  return it == map_.end() || it->second.empty() ? std::string() : it->second.front();
}

std::vector<std::string> Header::Values(std::string_view key) const {
  auto it = map_.find(base::CanonicalHeaderKey(key));
  return it == map_.end() ? std::vector<std::string>() : it->second;
}

bool Header::Has(std::string_view key) const {
  return map_.contains(base::CanonicalHeaderKey(key));
}

void Header::Del(std::string_view key) {
  map_.erase(base::CanonicalHeaderKey(key));
}

// Writes the map as map[Key:[v1 v2] ...]. Values of credential headers go through Secret's
// formatting instead of being written out as given.
void Header::Format(std::string& out, base::Placeholder ph) const {
  out += "map[";
  bool first = true;
  for (const auto& [key, values] : map_) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ":[";
    bool masked = webClient::IsCredentialHeader(key);
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ' ';
      if (masked) {
        base::Secret(values[i]).Format(out, ph);
      } else {
        out += values[i];
      }
    }
    out += ']';
  }
  out += ']';
}

namespace {

bool webScheme(const URL& u) {
  return u.Scheme == "http" || u.Scheme == "https";
}

// Why a request cannot go to u, or success.
Error checkTarget(const URL& u) {
  if (!webScheme(u)) return Error::Errorf("unsupported protocol scheme \"%s\"", u.Scheme);
  if (u.Host.empty()) return Error::New("no Host in request URL");
  return {};
}

// "Get" for GET: the name under which errors show the method.
std::string methodOp(std::string_view method) {
  // Lower-cases the method and raises its first character, so "GET" becomes "Get" and "delete"
  // becomes "Delete".
  std::string op = base::ToLower(method);
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void dropCredentials(Header& h) {
  for (std::string_view name : webClient::CredentialHeaders) h.Del(name);
}

}  // namespace

base::Result<Request> NewRequest(std::string_view method, std::string_view url, std::string body) {
  if (method.empty()) method = "GET";
  if (!base::ValidHeaderName(method)) {
    return std::unexpected(Error::Errorf("invalid method \"%s\"", method));
  }
  auto parsed = ParseURL(url);
  if (!parsed) return std::unexpected(parsed.error());
  if (Error err = checkTarget(*parsed)) return std::unexpected(err);
  Request req;
  req.Method = std::string(method);
  req.URL = std::move(*parsed);
  req.Body = std::move(body);
  return req;
}

bool HasBody(const Response* resp) {
  return resp != nullptr && resp->Body != nullptr;
}

Error DefaultCheckRedirect(Request&, const std::vector<Request>& via) {
  // via already holds the request that drew this redirect. So the tenth redirect answer is
  // refused, and at most ten requests go out.
  if (via.size() >= 10) return Error::New("stopped after 10 redirects");
  return {};
}

Exchange Client::Do(Request req) const {
  const std::string op = methodOp(req.Method);
  auto wrap = [&](const std::string& address, const Error& err) {
    return Error::Errorf("%s \"%s\": %w", op, address, err);
  };
  Error bad = checkTarget(req.URL);
  if (!bad && !Transport) bad = Error::New("no transport");
  if (bad) return {nullptr, wrap(req.URL.Redacted(), bad)};

  base::Deadline deadline;
  // One deadline covers every hop, so Timeout bounds the whole redirect chain rather than each
  // request. A Timeout of zero or less sets none.
  if (Timeout.count() > 0) deadline = base::Now().Add(Timeout);
  const URL origin = req.URL;
  // Each redirect starts again from the first request's header, not the previous hop's. Headers
  // that CheckRedirect added on one hop therefore do not carry over to the next.
  const Header firstHeader = req.Header;
  // Sticky: once any hop leaves the origin, credentials stay dropped even if a later hop returns
  // to it.
  bool leftOrigin = false;
  std::vector<Request> via;
  for (;;) {
    via.push_back(req);
    auto [resp, err] = Transport->RoundTrip(req, deadline);
    if (err) return {nullptr, wrap(req.URL.Redacted(), err)};
    if (!isRedirect(resp->StatusCode)) return {std::move(resp), Error()};
    std::string location = resp->Header.Get("Location");
    // A redirect status without a Location is handed back as the final response, with no error.
    if (location.empty()) return {std::move(resp), Error()};

    Request next;
    std::string shown = location;
    Error refusal;
    if (auto target = ResolveReference(req.URL, location); !target) {
      refusal =
          Error::Errorf("failed to parse Location header \"%s\": %w", location, target.error());
    } else {
      next.URL = std::move(*target);
      shown = next.URL.Redacted();
      bool keepsMethod = resp->StatusCode == 307 || resp->StatusCode == 308;
      // 301, 302 and 303 turn the method into GET and drop the body, except that HEAD stays HEAD;
      // 307 and 308 keep both.
      next.Method = keepsMethod || req.Method == "HEAD" ? req.Method : "GET";
      if (keepsMethod) next.Body = req.Body;
      next.Header = firstHeader;
      if (!SameOrigin(origin, next.URL)) leftOrigin = true;
      if (leftOrigin) dropCredentials(next.Header);
      refusal = checkTarget(next.URL);
      if (!refusal) {
        refusal = CheckRedirect ? CheckRedirect(next, via) : DefaultCheckRedirect(next, via);
      }
      // Dropped again because CheckRedirect may have put credential headers back on the next
      // request.
      if (leftOrigin) dropCredentials(next.Header);
    }
    // A refused redirect returns its response with the body already closed, along with the error.
    resp->Body->Close();
    if (refusal) return {std::move(resp), wrap(shown, refusal)};
    req = std::move(next);
  }
}

}  // namespace common::communication::http
