/*
 * Two parts of the settings record live here: the merge mode's JSON reader, which accepts only
 * null, and the built-in download client settings.
 */
#include "src/model/config.h"

namespace model {

common::base::Error IMergeMode::UnmarshalJSON(std::string_view raw) {
  // A null member is the only value that reads without error.
  if (raw == "null") return common::base::Error();
  return common::base::Error::New("json: cannot unmarshal into Config.Mode of type IMergeMode");
}

// Used as the initial value of Config::Download.
common::webClient::ClientConfig Config::DefaultDownload() {
  common::webClient::ClientConfig c;
  c.MaxIdleConns = 20;
  c.MaxIdleConnsPerHost = 20;
  c.IdleConnTimeoutMinute = 3;
  c.TimeoutMinute = 15;
  c.TimeoutMillisecond = 0;
  c.DialTimeoutSecond = 30;
  c.DialKeepAliveSecond = 30;
  c.TLSHandshakeTimeoutSecond = 30;
  c.ExpectContinueTimeoutSecond = 1;
  c.UseIEProxy = false;
  c.ValidateSSLCertificate = true;
  return c;
}

}  // namespace model
