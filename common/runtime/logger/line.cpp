/*
 * Builds one log output as a string: a plain text line, a JSON line with caller, event, host,
 * service and resource, or the JSON of a LogContent. ObjectWriter appends "{" when made and "}"
 * when destroyed, and key returns the same string, so a nested writer made on key's result writes
 * straight into its parent. Each nested object therefore sits in its own block, which must close
 * before the parent writes its next member. Empty texts and zero numbers are left out; raw JSON
 * values and the date are always written.
 */
#include "common/runtime/logger/line.h"

#include <utility>

#include "common/json/value.h"
#include "common/runtime/logger/texts.h"

namespace common::runtime::logger {

namespace {

// Writes the members of one JSON object; members with empty values can be left out.
class ObjectWriter {
 public:
  // The closing brace comes from the destructor, so callers end an object by ending its scope.
  ObjectWriter(std::string& out, bool htmlSafe) : out_(out), htmlSafe_(htmlSafe) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }

  // A comma goes before every member but the first. The string is returned so the caller appends
  // the value right after the colon.
  std::string& key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    json::AppendQuoted(out_, k, htmlSafe_);
    out_ += ':';
    return out_;
  }
  // Pass false to write the key even for an empty value, as Date does.
  void text(std::string_view k, std::string_view v, bool omitEmpty = true) {
    if (omitEmpty && v.empty()) return;
    json::AppendQuoted(key(k), v, htmlSafe_);
  }
  // Zero counts as empty and writes nothing.
  void number(std::string_view k, std::int64_t v) {
    if (v != 0) key(k) += std::to_string(v);
  }
  // Appends already serialised JSON as it is, and is written even when empty.
  void raw(std::string_view k, std::string_view json) { key(k) += json; }
  bool htmlSafe() const { return htmlSafe_; }

 private:
  std::string& out_;
  bool htmlSafe_;
  bool first_ = true;
};

// Strips spaces only; a padded level name such as "INFO  " becomes "INFO".
std::string trimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// The error part; idKey is "ID" in JSON lines and "Id" in event texts.
void writeError(std::string& out, const logger::Error& e, std::string_view idKey, bool htmlSafe) {
  ObjectWriter o(out, htmlSafe);
  o.text(idKey, e.ID);
  o.text("Message", e.Message);
  o.text("Type", e.Type);
  o.text("StackTrace", e.StackTrace);
}

// The members of an event shared by both forms up to "Duration".
void writeEventHead(ObjectWriter& o, const Event& e) {
  // Always written, even when formatting the date gives an empty text.
  o.text("Date", base::FormatRFC3339Nano(e.Date), false);
  o.text("Source", e.Source);
  o.text("Type", e.LogLevel);
  o.text("Message", e.Message);
  o.text("Id", e.ID);
  o.text("Description", e.Description);
  o.number("Duration", e.Duration);
}

}  // namespace

std::string shortLocation(std::string_view file, int line) {
  int slashes = 0;
  // Walks back to the second slash from the end and keeps what follows it: "a/b/c/f.cpp", 42 gives
  // "c/f.cpp:42". Index 0 is never checked, and a path with fewer than two slashes is kept whole.
  for (std::size_t i = file.size(); i-- > 1;) {
    if (file[i] == '/' && ++slashes == 2) {
      file.remove_prefix(i + 1);
      break;
    }
  }
  std::string out(file);
  out += ':';
  out += std::to_string(line);
  return out;
}

std::string textLine(const base::Time& time, std::string_view host, std::string_view service,
                     std::string_view txid, const std::optional<std::string>& location,
                     std::string_view level, std::string_view message) {
  std::string out;
  // 64 covers the formatted time and the separators.
  out.reserve(64 + host.size() + service.size() + txid.size() + message.size() +
              (location ? location->size() : 0));
  out += base::FormatLogTime(time);
  out += ' ';
  out += host;
  out += ' ';
  out += service;
  out += ' ';
  out += txid;
  out += ' ';
  // Without a location the fixed unknown-location text fills its place.
  out += location ? *location : std::string(texts::kUnknownLocation);
  out += ": ";
  out += level;
  out += ' ';
  out += message;
  // A newline is added only when missing, so "done\n" is not doubled and an empty message still
  // ends its line.
  if (message.empty() || message.back() != '\n') out += '\n';
  return out;
}

std::string jsonLine(const std::optional<std::string>& location, const Event& event,
                     const Host& host, const Service& service, const Resource& r) {
  std::string out;
  {
    // JSON lines leave HTML characters unescaped.
    ObjectWriter line(out, false);
    if (location) line.text("Caller", *location);
    {
      ObjectWriter o(line.key("Event"), false);
      // A copy, so trimming the padded level leaves the caller's event as it was.
      Event e = event;
      e.LogLevel = trimBlanks(e.LogLevel);
      writeEventHead(o, e);
      if (e.Error) writeError(o.key("Error"), *e.Error, "ID", false);
      if (e.Data) {
        // Each Data entry becomes a member of the event object itself, not of a nested "Data"
        // object.
        for (const auto& [k, v] : *e.Data) o.raw(k, v.dump());
      }
      if (e.Audit) o.raw("Audit", e.Audit->dump());
    }
    {
      ObjectWriter o(line.key("Host"), false);
      o.text("HostName", host.Name);
    }
    {
      ObjectWriter o(line.key("Service"), false);
      o.text("Name", service.Name);
      o.text("Version", service.Version);
      o.text("Owner", service.Owner);
      o.text("BuildNumber", service.BuildNumber);
      o.text("CommitId", service.CommitSHA);
      o.text("BuildVersion", service.BuildVersion);
      o.text("Environment", service.Environment);
    }
    {
      ObjectWriter o(line.key("Resource"), false);
      o.text("ClientId", r.ClientID);
      o.text("PartnerId", r.PartnerID);
      o.text("CorrelationId", r.CorrelationID);
      o.text("UserId", r.UserID);
      o.text("CompanyId", r.CompanyID);
      o.text("SiteId", r.SiteID);
      o.text("AgentId", r.AgentID);
      o.text("EndpointId", r.EndpointID);
      // RequestId comes last here, unlike in logContentJSON.
      o.text("RequestId", r.RequestID);
    }
  }
  // Appended after the outer block so the closing brace is written first.
  out += '\n';
  return out;
}

std::string logContentJSON(const LogContent& content) {
  std::string out;
  {
    // This form escapes HTML characters, keeps the level name padded and ends with no newline.
    ObjectWriter top(out, true);
    {
      const Event& e = content.Event;
      ObjectWriter o(top.key("Event"), true);
      writeEventHead(o, e);
      if (e.Error) writeError(o.key("Error"), *e.Error, "Id", true);
      // An empty Data map writes nothing instead of "{}".
      if (e.Data && !e.Data->empty()) {
        ObjectWriter data(o.key("Data"), true);
        for (const auto& [k, v] : *e.Data) data.raw(k, v.dump());
      }
      if (e.Audit) o.raw("Audit", e.Audit->dump());
    }
    {
      const Resource& r = content.Resource;
      ObjectWriter o(top.key("Resource"), true);
      o.text("ClientID", r.ClientID);
      o.text("PartnerID", r.PartnerID);
      o.text("CorrelationID", r.CorrelationID);
      o.text("RequestID", r.RequestID);
      o.text("UserID", r.UserID);
      o.text("CompanyID", r.CompanyID);
      o.text("SiteID", r.SiteID);
      o.text("AgentID", r.AgentID);
      o.text("EndpointID", r.EndpointID);
    }
  }
  return out;
}

}  // namespace common::runtime::logger
