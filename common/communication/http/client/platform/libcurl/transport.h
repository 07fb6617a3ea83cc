// The transport of the system's HTTP clients, on libcurl: one exchange per call, HTTP/1.1
// only, the proxy chosen by ProxyFor for each request, the body pulled through a fixed buffer
// as the caller reads it. Safe to use from several tasks at once.
#pragma once

#include <memory>

#include "common/communication/http/client/client.h"
#include "common/communication/http/http.h"

namespace common::communication::http::client::libcurl {

// verifyTLS false accepts any server (and proxy) certificate.
std::shared_ptr<RoundTripper> NewTransport(const ClientSettings& s, bool leaveOutProxy,
                                           bool verifyTLS);

}  // namespace common::communication::http::client::libcurl
