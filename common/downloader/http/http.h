// The downloader over the HTTP client services: one GET through the configured proxy, one
// more without it after a proxy error, the file named and written, the expected checksum
// fetched from a side file when none is given, and the file checked before it takes its
// place.
//
// A downloader is used by one task at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/base/hook.h"
#include "common/communication/http/http.h"
#include "common/downloader/downloader.h"
#include "common/webClient/service.h"
#include "common/webClient/webClient.h"

namespace common::downloader::http {

namespace chttp = communication::http;

// A downloader over a new, unbuilt client service of that type (the TLS one for
// ClientTypeTLS) and those settings.
std::unique_ptr<Service> GetDownloader(webClient::ClientType clientType,
                                       const webClient::ClientConfig& clientConf);

class serviceImpl : public Service {
 public:
  serviceImpl(std::unique_ptr<webClient::HTTPClientService> client,
              webClient::ClientConfig clientConf, webClient::ClientType clientType);

  // The file goes to a hidden temporary file beside its destination and is renamed into
  // place only once it arrived whole and passed its check; whatever fails before leaves the
  // destination as it was. An existing file keeps its mode, a new one gets 0666 less the
  // file-creation mask, and a symbolic link at the destination is replaced, not written
  // through.
  Response Download(Config& cfg) override;

 private:
  struct Outcome;
  struct Written;

  Outcome downloadFile(Config& cfg, bool check);
  Outcome handleResponse(Config& cfg, chttp::Response* resp, bool check);
  Outcome createFile(Config& cfg, chttp::Body& body, bool check);
  Response validate(Config& cfg, const Written& written);
  Response downloadWithMirrors(Config& cfg);

  std::unique_ptr<webClient::HTTPClientService> client_;
  webClient::ClientConfig clientConf_;
  webClient::ClientType clientType_;
};

// The redirect check that every attempt installs: "stopped after 10 redirects" once ten
// requests have been made, else every entry of header set again on the next request.
chttp::CheckRedirectFunc defaultRedirectPolicy(const Header& header);
inline base::Hook<chttp::CheckRedirectFunc(const Header&)> redirectPolicy{defaultRedirectPolicy};

// The name for a file that came without one. The candidate is the address of the last
// request without its query, or the non-empty "filename" of a Content-Disposition that reads
// as a media type. With keepOriginalName the name is the candidate's last element; else the
// MD5 digest (lower-case hexadecimal) of the whole address, query included, followed by the
// candidate's extension.
std::string chooseFileName(const chttp::URL& last, std::string_view contentDisposition,
                           bool keepOriginalName);

}  // namespace common::downloader::http
