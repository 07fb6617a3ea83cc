/*
 * Turns a Request into the bytes of one HTTP/1.1 POST and reads one HTTP/1.x response back into a
 * Response. Writing first checks the path with requestTarget, then writes Host, User-Agent and the
 * body framing, and then the other headers in sorted order. Reading goes through a Buffered over
 * the response stream. The status line, the header lines and any trailer lines all draw on one
 * shared header Budget, a chunked body gets its own Budget in readChunked, and any other body is
 * capped at kMaxBodyBytes. Bytes the Buffered read ahead past the message are dropped when
 * ReceiveResponse returns, as with "hiEXTRA" giving the body "hi".
 */
#include "common/plugin/protocol/http/http.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/base/strings.h"

namespace common::plugin::protocol::http {

namespace {

// Target and host of a request path: an absolute path, or an absolute URI whose path (with
// its query) becomes the target and whose host becomes the host.
base::Result<std::pair<std::string, std::string>> requestTarget(std::string_view path) {
  auto invalid = [&] {
    return std::unexpected(Error::Errorf("invalid request path %s", std::string(path)));
  };
  // An empty path is refused, and so is any space, control byte or DEL anywhere in it, so a path
  // can never split the request line; "/in stall" and "/a\tb" both fail here.
  if (path.empty()) return invalid();
  for (unsigned char c : path) {
    if (c <= 0x20 || c == 0x7f) return invalid();
  }
  // A plain absolute path is used whole and leaves the host empty, so the request then carries a
  // blank "Host: " line.
  if (path.front() == '/') return std::make_pair(std::string(path), std::string());
  std::size_t colon = path.find("://");
  // A scheme must come before "://", so "install" and "://x" are refused.
  if (colon == std::string_view::npos || colon == 0) return invalid();
  for (std::size_t i = 0; i < colon; ++i) {
    char c = path[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return invalid();
  }
  std::string_view rest = path.substr(colon + 3);
  std::size_t end = rest.find_first_of("/?#");
  // The host is everything up to the first '/', '?' or '#', port included: "example.test:8080".
  std::string host(rest.substr(0, end));
  if (host.empty()) return invalid();
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The fragment is dropped: "/install?x=1#frag" becomes "/install?x=1".
  tail = tail.substr(0, tail.find('#'));
  std::string target(tail);
  if (target.empty() || target.front() == '?') target.insert(target.begin(), '/');
  return std::make_pair(target, host);
}

// CR and LF become spaces so that a value cannot end its header line early; the result is then
// trimmed, so " agent\r\nx " becomes "agent  x".
std::string cleanValue(std::string_view v) {
  std::string out(v);
  std::replace(out.begin(), out.end(), '\r', ' ');
  std::replace(out.begin(), out.end(), '\n', ' ');
  return std::string(base::Trim(out, " \t"));
}

// These are the names CreateHTTPRequest writes itself or refuses to forward. The match is
// exact-case, so "user-agent" still goes out as an ordinary header.
bool excluded(const std::string& key) {
  return key == "Host" || key == "User-Agent" || key == "Content-Length" ||
         key == "Transfer-Encoding" || key == "Trailer";
}

// What a peer may still make the reader take for one part of a response, and the error once
// that is used up.
struct Budget {
  // Bytes that may still be taken before the read fails.
  std::size_t left;
  // The message of the error returned once a read needs more than left.
  std::string_view exceeded;
};

constexpr std::string_view kHeaderTooLarge = "header too large";
constexpr std::string_view kBodyTooLarge = "response body too large";

// Reads from a source through a buffer of 4096 bytes.
class Buffered {
 public:
  // Every read of in_ goes through fill, so the source must outlive this object.
  explicit Buffered(base::Reader& in) : in_(in) {}

  // One line without its line end ("\r\n" or "\n"); an error when the stream ends first or
  // the line is longer than what is left of the budget.
  base::Result<std::string> line(Budget& budget) {
    std::string out;
    for (;;) {
      // When fill returns false, error_ tells a failed read apart from a clean end of the stream.
      if (pos_ == len_ && !fill()) {
        if (error_) return std::unexpected(error_);
        return std::unexpected(Error::New("unexpected EOF"));
      }
      char* start = buf_ + pos_;
      char* nl = static_cast<char*>(std::memchr(start, '\n', len_ - pos_));
      // Takes up to the newline if this buffer holds one, or else everything buffered, and then
      // loops to refill.
      std::size_t take = nl ? static_cast<std::size_t>(nl - start) : len_ - pos_;
      // Each piece is charged before it is appended, so a line can never grow past the budget. The
      // '\r' counts and the '\n' does not, so "3\r\n" costs 2.
      if (take > budget.left) return std::unexpected(Error::New(std::string(budget.exceeded)));
      budget.left -= take;
      out.append(start, take);
      pos_ += take;
      if (nl) {
        ++pos_;
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return out;
      }
    }
  }

  // Exactly n bytes appended to out.
  Error exact(std::size_t n, std::string& out) {
    while (n > 0) {
      // If the stream ends early, the bytes already appended stay in out. There is no budget here,
      // so callers check n first.
      if (pos_ == len_ && !fill()) return error_ ? error_ : Error::New("unexpected EOF");
      std::size_t take = std::min(n, len_ - pos_);
      out.append(buf_ + pos_, take);
      pos_ += take;
      n -= take;
    }
    return Error();
  }

  // Everything up to the end of the stream, at most limit bytes.
  Error rest(std::string& out, std::size_t limit) {
    for (;;) {
      // At a clean end error_ is empty, so this returns no error.
      if (pos_ == len_ && !fill()) return error_;
      std::size_t take = len_ - pos_;
      // out only grows while it stays within limit, so limit - out.size() cannot wrap.
      if (take > limit - out.size()) return Error::New(std::string(kBodyTooLarge));
      out.append(buf_ + pos_, take);
      pos_ = len_;
    }
  }

 private:
  bool fill() {
    // Resetting first means a failed or empty read never exposes stale bytes.
    pos_ = len_ = 0;
    auto got = in_.Read(buf_, sizeof buf_);
    if (!got) {
      error_ = got.error();
      return false;
    }
    len_ = *got;
    return len_ > 0;
  }

  base::Reader& in_;
  char buf_[4096];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  Error error_;
};

// "HTTP/1.1 2" fails because the code is shorter than three characters. The code must be followed
// by a space or by the end of the line, and it must be at least 100, with no upper bound.
bool parseStatus(std::string_view line, int& status) {
  // "HTTP/1.x 200 OK"
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view proto = line.substr(0, sp);
  if (proto.size() != 8 || proto.substr(0, 7) != "HTTP/1." || proto[7] < '0' || proto[7] > '9')
    return false;
  std::string_view code = line.substr(sp + 1, 3);
  if (code.size() != 3 || (line.size() > sp + 4 && line[sp + 4] != ' ')) return false;
  auto r = std::from_chars(code.data(), code.data() + 3, status);
  return r.ec == std::errc() && r.ptr == code.data() + 3 && status >= 100;
}

// The chunk-size lines, the chunks and their line ends all count against the body's budget;
// the trailer lines against what is left of the header's.
Error readChunked(Buffered& in, std::string& body, Budget& header) {
  Budget budget{kMaxBodyBytes, kBodyTooLarge};
  for (;;) {
    auto size = in.line(budget);
    if (!size) return size.error();
    std::string_view hex = *size;
    // Chunk extensions are dropped, so "2;x=y" is read as size 2.
    hex = hex.substr(0, hex.find(';'));
    hex = base::Trim(hex, " \t");
    // A size beyond 64 bits is out of range here and refused.
    std::size_t n = 0;
    // from_chars refuses a value that overflows, and that is reported as malformed instead of
    // being wrapped.
    auto r = std::from_chars(hex.data(), hex.data() + hex.size(), n, 16);
    if (hex.empty() || r.ec != std::errc() || r.ptr != hex.data() + hex.size()) {
      return Error::New("malformed chunked encoding");
    }
    if (n == 0) break;
    // The size is compared before it is subtracted, so "ffffffffffffffff" is refused here instead
    // of wrapping the budget.
    if (n > budget.left) return Error::New(std::string(kBodyTooLarge));
    budget.left -= n;
    if (Error e = in.exact(n, body)) return e;
    auto end = in.line(budget);
    if (!end) return end.error();
    // The chunk data must be followed by an empty line; "abc" given a size of 2 leaves "c" and
    // fails.
    if (!end->empty()) return Error::New("malformed chunked encoding");
  }
  // Trailer lines up to the empty line.
  for (;;) {
    // Trailer lines are read only to reach the end of the message; they never reach the Response.
    auto trailer = in.line(header);
    if (!trailer) return trailer.error();
    if (trailer->empty()) return Error();
  }
}

}  // namespace

base::Result<std::string> clientHTTP::CreateHTTPRequest(const Request& req) {
  auto target = requestTarget(req.Path);
  if (!target) return std::unexpected(target.error());
  // The method is always POST, whatever the path.
  std::string out = "POST " + target->first + " HTTP/1.1\r\n";
  out += "Host: " + target->second + "\r\n";
  std::string agent(kDefaultUserAgent);
  // Only the exact key "User-Agent" replaces the default. A present but empty value list, or a
  // first value that cleans to nothing, leaves out the User-Agent line altogether.
  auto it = req.Headers.map().find("User-Agent");
  if (it != req.Headers.map().end())
    agent = it->second.empty() ? "" : cleanValue(it->second.front());
  if (!agent.empty()) out += "User-Agent: " + agent + "\r\n";
  // A body that is present but empty goes out chunked, with just the closing "0" chunk. An absent
  // body is sent as "Content-Length: 0".
  bool chunked = req.Body && req.Body->empty();
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else {
    out += "Content-Length: " + std::to_string(req.Body ? req.Body->size() : 0) + "\r\n";
  }
  // The keys are sorted because unordered_map order is unspecified; byte order puts "B" before "b"
  // before "user-agent".
  std::vector<const std::string*> keys;
  for (const auto& [key, values] : req.Headers.map()) {
    // Names that fail ValidHeaderName, such as "bad key", are dropped without an error.
    if (!excluded(key) && base::ValidHeaderName(key)) keys.push_back(&key);
  }
  std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
  for (const std::string* key : keys) {
    // Each value of a key becomes its own header line.
    for (const std::string& v : req.Headers.map().at(*key))
      out += *key + ": " + cleanValue(v) + "\r\n";
  }
  out += "\r\n";
  if (chunked) {
    out += "0\r\n\r\n";
  } else if (req.Body) {
    out += *req.Body;
  }
  return out;
}

Error clientHTTP::SendRequest(const Request& req) {
  auto bytes = CreateHTTPRequest(req);
  // A bad path returns before anything is written to the stream.
  if (!bytes) return bytes.error();
  return reqStream_.Write(*bytes);
}

std::pair<Response, Error> clientHTTP::ReceiveResponse() {
  Buffered in(resStream_);
  // The status line, the headers and any chunked trailers together may take at most
  // kMaxHeaderBytes.
  Budget budget{kMaxHeaderBytes, kHeaderTooLarge};
  auto fail = [](Error e) { return std::make_pair(Response{}, std::move(e)); };
  auto statusLine = in.line(budget);
  if (!statusLine) return fail(statusLine.error());
  int status = 0;
  if (!parseStatus(*statusLine, status)) {
    return fail(Error::Errorf("malformed HTTP response %s", *statusLine));
  }
  Response res;
  res.Status = 200;
  // The fields are gathered here first, because a continuation line must extend the last value and
  // Headers can only append.
  std::vector<std::pair<std::string, std::string>> fields;
  for (;;) {
    auto line = in.line(budget);
    if (!line) return fail(line.error());
    if (line->empty()) break;
    if ((line->front() == ' ' || line->front() == '\t') && !fields.empty()) {
      // a continuation of the previous value
      fields.back().second += ' ';
      fields.back().second += base::Trim(*line, " \t");
      continue;
    }
    std::size_t colon = line->find(':');
    if (colon == std::string::npos || colon == 0) {
      return fail(Error::Errorf("malformed MIME header line: %s", *line));
    }
    std::string key = line->substr(0, colon);
    if (!base::ValidHeaderName(key))
      return fail(Error::Errorf("malformed MIME header line: %s", *line));
    // Keys are canonicalised, so "set-COOKIE" and "Set-Cookie" merge into one list in wire order.
    fields.emplace_back(base::CanonicalHeaderKey(key),
                        std::string(base::Trim(line->substr(colon + 1), " \t")));
  }
  for (auto& [k, v] : fields) res.Headers.Add(k, v);

  bool chunked = false;
  std::optional<std::size_t> length;
  for (const std::string& te : res.Headers.GetKeyValues("Transfer-Encoding")) {
    // Any "chunked" value, in any case, selects chunked framing, and chunked framing wins over
    // Content-Length.
    if (base::EqualFold(te, "chunked")) chunked = true;
  }
  for (const std::string& cl : res.Headers.GetKeyValues("Content-Length")) {
    std::size_t n = 0;
    auto r = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    // Repeated Content-Length values must parse and must agree; "x" fails here.
    if (cl.empty() || r.ec != std::errc() || r.ptr != cl.data() + cl.size() ||
        (length && *length != n)) {
      return fail(Error::Errorf("bad Content-Length %s", cl));
    }
    length = n;
  }
  std::string body;
  // 1xx, 204 and 304 responses read no body even when a length is given, and they get an empty
  // body.
  bool noBody = (status >= 100 && status < 200) || status == 204 || status == 304;
  if (!noBody) {
    Error err;
    if (chunked) {
      err = readChunked(in, body, budget);
    } else if (length) {
      // The length is checked against the cap before any of the body is read.
      if (*length > kMaxBodyBytes) return fail(Error::New(std::string(kBodyTooLarge)));
      err = in.exact(*length, body);
    } else {
      // With neither chunked framing nor a length, the body runs to the end of the stream, as in
      // the HTTP/1.0 case.
      err = in.rest(body, kMaxBodyBytes);
    }
    if (err) return fail(err);
  }
  res.Body = std::move(body);
  res.Status = status;
  // The first key equal to "X-Request-Id", ignoring case, gives the transaction ID.
  for (const auto& [k, values] : res.Headers.map()) {
    if (base::EqualFold(k, "X-Request-Id") && !values.empty()) {
      res.TransactionID = values.front();
      break;
    }
  }
  return {std::move(res), Error()};
}

}  // namespace common::plugin::protocol::http
