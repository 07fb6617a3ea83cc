/*
 * Keeps named loggers in a process-wide registry and writes their lines. Each loggerImpl holds an
 * immutable State (config, host, service record, outputs, extra value, context) behind an atomic
 * shared pointer. Create, Update and GetViaName work under the registry lock, and Update swaps a
 * freshly opened State into the registered logger, so every holder sees it. A write loads the
 * State once, works out the source location, then builds a text or JSON line and writes it to that
 * State's output. SetWriter, setData, setContext and reconfigure copy the State under the logger's
 * mutex and publish the copy.
 */
#include "common/runtime/logger/logger.h"

#include <unistd.h>

#include <map>
#include <stdexcept>

#include "common/base/path.h"
#include "common/base/times.h"
#include "common/exception/exception.h"
#include "common/runtime/logger/line.h"
#include "common/runtime/logger/rotating.h"
#include "common/runtime/logger/texts.h"

namespace common::runtime::logger {

namespace {

// MaxSize is given in megabytes; the default 20 becomes 20 * 1048576 = 20971520 bytes before
// rotation.
constexpr std::int64_t kMegabyte = 1048576;
// Used whenever the config value is 0 or less.
constexpr int kDefaultMaxSize = 20;
constexpr int kDefaultMaxBackups = 5;
constexpr int kDefaultMaxAge = 30;

// The process facts are read once and kept for the whole process.
const std::string& processName() {
  // Allocated and never deleted, so the name outlives static destruction and stays readable by
  // lines written while the process ends.
  static const auto* name = new std::string(util::ProcessName());
  return *name;
}

const std::string& invocationPath() {
  static const auto* dir = new std::string(util::InvocationPath());
  return *dir;
}

// An output whose writer is closed once the last line that uses it has been written: a line
// in flight while Update or SetWriter replaces the output keeps the old one open until done.
struct Output {
  // The destructor runs when the last State or in-flight write drops its pointer. Wrapping a
  // writer in nopCloser turns that close into nothing.
  explicit Output(std::shared_ptr<base::WriteCloser> w) : writer(std::move(w)) {}
  ~Output() { (void)writer->Close(); }
  std::shared_ptr<base::WriteCloser> writer;
};

// Keeps a writer that the logger does not own from being closed by it.
class nopCloser final : public base::WriteCloser {
 public:
  explicit nopCloser(std::shared_ptr<base::Writer> w) : w_(std::move(w)) {}
  base::Error Write(std::string_view data) override { return w_->Write(data); }
  base::Error Close() override { return base::Error(); }

 private:
  std::shared_ptr<base::Writer> w_;
};

class discardWriter final : public base::Writer {
 public:
  base::Error Write(std::string_view) override { return base::Error(); }
};

// Levels of JSON lines.
enum class JsonLevel { Debug = -1, Info = 0, Warn = 1, Error = 2, AboveError = 3 };

// Trace and Debug share one JSON level, and Off counts as Info. With a configured level of WARN
// the minimum becomes Warn, so Info and Debug JSON lines are dropped.
JsonLevel jsonLevelOf(Level level) {
  switch (level) {
    case Level::Trace:
    case Level::Debug:
      return JsonLevel::Debug;
    case Level::Warn:
      return JsonLevel::Warn;
    case Level::Error:
      return JsonLevel::Error;
    case Level::Fatal:
      return JsonLevel::AboveError;
    case Level::Info:
    case Level::Off:
      return JsonLevel::Info;
  }
  return JsonLevel::Info;
}

// The effective level of a Config: INFO when unset.
logger::LogLevel effectiveLevel(const Config& c) {
  return c.LogLevel.unset() ? INFO : c.LogLevel;
}

// Relies on the level orders being exactly the Level values. Any other order gives an unnamed
// Level, which jsonLevelOf treats as Info.
Level rankOf(const logger::LogLevel& l) {
  return static_cast<Level>(l.order);
}

// On the standard streams, JSON lines of equal level are thinned out within each second: the
// first 100 are written, then every 100th.
class Sampler {
 public:
  bool allow(JsonLevel level, const base::Time& now) {
    std::lock_guard<std::mutex> guard(lock_);
    if (now.UnixSeconds() != second_) {
      second_ = now.UnixSeconds();
      counts_.clear();
    }
    // std::map default-constructs a missing count to 0, so the first line of a level in a second
    // counts as 1.
    std::int64_t n = ++counts_[static_cast<int>(level)];
    return n <= kFirst || (n - kFirst) % kThereafter == 0;
  }

 private:
  static constexpr std::int64_t kFirst = 100;
  static constexpr std::int64_t kThereafter = 100;
  std::mutex lock_;
  std::int64_t second_ = 0;
  std::map<int, std::int64_t> counts_;
};

// Where JSON lines go.
struct JsonSink {
  // Shares the text output when the format is JSON; it stays null for text format and for
  // destinations without an output.
  std::shared_ptr<Output> out;  // null: no output
  JsonLevel minimum = JsonLevel::Info;
  std::shared_ptr<Sampler> sampler;  // on the standard streams only
  std::string streamName;            // for reports of failed writes on a standard stream
};

// The context's transaction id becomes the correlation id; the other identifiers keep their names.
Resource resourceOf(const contextutil::Context& ctx) {
  contextutil::contextData d = ctx.Data();
  Resource r;
  r.ClientID = d.ClientID;
  r.PartnerID = d.PartnerID;
  r.CorrelationID = d.TransactionID;
  r.RequestID = d.RequestID;
  r.UserID = d.UserID;
  r.CompanyID = d.CompanyID;
  r.SiteID = d.SiteID;
  r.AgentID = d.AgentID;
  r.EndpointID = d.EndpointID;
  return r;
}

}  // namespace

// Never changed once published; every change builds and publishes a new copy, so a writer that
// loaded one sees consistent settings for the whole line.
struct loggerImpl::State {
  Config config;
  std::string hostName;
  Host host;
  Service service;
  std::shared_ptr<Output> text;  // text lines
  JsonSink json;                 // JSON lines
  std::optional<eventData> data;
  contextutil::Context ctx;
};

namespace {

// Opens the outputs and derives the service record and the JSON settings from s.config;
// fills in the defaults that the config lacks.
void openOutputs(loggerImpl::State& s) {
  // The defaults are written back into s.config, so config() later reports the filled-in values.
  Config& c = s.config;
  // An invalid or unset destination falls back to FILE.
  if (!c.Destination.valid()) c.Destination = FILE;
  if (c.ServiceName.empty()) c.ServiceName = processName();
  s.service = Service{c.ServiceName, c.ServiceVersion, c.ServiceOwner,      c.BuildNumber,
                      c.CommitSHA,   c.BuildVersion,   c.CurrentEnvironment};

  // Only an exact match selects JSON; any other text, empty included, gives text lines.
  const bool json = c.LogFormat == texts::kJsonFormat;
  s.json = JsonSink{};
  s.json.minimum = jsonLevelOf(rankOf(effectiveLevel(c)));
  if (c.Destination == FILE) {
    RotatingFileOptions o;
    o.path = c.fileName();
    if (c.MaxSize <= 0) c.MaxSize = kDefaultMaxSize;
    if (c.MaxBackups <= 0) c.MaxBackups = kDefaultMaxBackups;
    if (c.MaxAge <= 0) c.MaxAge = kDefaultMaxAge;
    // Widened before multiplying so that a large MaxSize cannot overflow int.
    o.maxBytes = static_cast<std::int64_t>(c.MaxSize) * kMegabyte;
    o.maxBackups = c.MaxBackups;
    o.maxAgeDays = c.MaxAge;
    o.compress = true;
    s.text = std::make_shared<Output>(openLogFile(o));
    // JSON lines and text lines share the same Output, so it closes only when both drop it.
    if (json) s.json.out = s.text;
  } else if (c.Destination == STDOUT || c.Destination == STDERR) {
    const bool out = c.Destination == STDOUT;
    // File descriptor 1 or 2, wrapped so that replacing the output never closes the standard
    // stream.
    s.text = std::make_shared<Output>(
        std::make_shared<nopCloser>(std::make_shared<base::FdWriter>(out ? 1 : 2)));
    if (json) {
      s.json.out = s.text;
      s.json.sampler = std::make_shared<Sampler>();
      s.json.streamName = out ? "stdout" : "stderr";
    }
  } else {
    // DISCARD and any other destination write nowhere; json.out stays null, so JSON lines are
    // dropped before formatting.
    s.text =
        std::make_shared<Output>(std::make_shared<nopCloser>(std::make_shared<discardWriter>()));
  }
}

struct Registry {
  std::mutex lock;
  // std::less<> allows lookup by string_view without building a key string.
  std::map<std::string, std::shared_ptr<loggerImpl>, std::less<>> loggers;
};

// The caller holds r.lock; registry() alone calls this before the registry is shared. A taken name
// returns the registered logger with an error and leaves it untouched.
std::pair<std::shared_ptr<Log>, base::Error> createLocked(Registry& r, Config c) {
  if (c.LogFormat.empty()) c.LogFormat = texts::kTextFormat;
  if (c.Name.empty()) c.Name = processName();
  if (auto it = r.loggers.find(c.Name); it != r.loggers.end()) {
    return {it->second, base::Error::Errorf(texts::kAlreadyInitialized, c.Name, c.fileName())};
  }
  if (c.Filler.empty()) c.Filler = texts::kDefaultFiller;
  auto s = std::make_shared<loggerImpl::State>();
  // Read once when the logger is made; reconfigure keeps this host name.
  s->hostName = hostname(c.Filler);
  s->host = Host{s->hostName};
  s->config = std::move(c);
  openOutputs(*s);
  auto log = std::make_shared<loggerImpl>(s);
  r.loggers.emplace(s->config.Name, log);
  return {log, base::Error()};
}

// The registry is made on first use with "Discard-Logger" in it, and never destroyed: the
// signal task may still log while the process ends.
Registry& registry() {
  // Static initialization runs this once, even with concurrent first callers, so the discard
  // logger is registered without the lock.
  static Registry* r = [] {
    auto* reg = new Registry;
    Config discard;
    discard.Name = texts::kDiscardLoggerName;
    discard.Destination = DISCARD;
    createLocked(*reg, std::move(discard));
    return reg;
  }();
  return *r;
}

}  // namespace

std::shared_ptr<base::WriteCloser> newRotatingFile(const RotatingFileOptions& options) {
  return std::make_shared<RotatingFile>(options);
}

// Cached in FileName, so later changes to Name do not alter the path. With process "svc" and Name
// "my job" the stem is "svc-myjob", giving "svc-myjob.log" in the invocation folder; with Name
// "svc" it is "svc.log".
std::string Config::fileName() {
  if (!FileName.empty()) return FileName;
  const std::string& process = processName();
  if (Name.empty()) Name = process;
  std::string stem = process;
  if (Name != process) {
    stem += '-';
    for (char ch : Name) {
      if (ch != ' ') stem += ch;
    }
  }
  FileName = base::path::Join(invocationPath(), stem + ".log");
  return FileName;
}

std::pair<std::shared_ptr<Log>, base::Error> Create(const Config& cfg) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  return createLocked(r, cfg);
}

// Name is defaulted before the lookup, so an empty name updates the process's own logger rather
// than creating a second one.
std::pair<std::shared_ptr<Log>, base::Error> Update(const Config& cfg) {
  Config c = cfg;
  if (c.Name.empty()) c.Name = processName();
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.loggers.find(c.Name);
  if (it == r.loggers.end()) return createLocked(r, std::move(c));
  it->second->reconfigure(std::move(c));
  return {it->second, base::Error()};
}

// Only the process name is created on demand; Get therefore never throws.
std::shared_ptr<Log> GetViaName(std::string_view name) {
  std::string key(name.empty() ? std::string_view(processName()) : name);
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  if (auto it = r.loggers.find(key); it != r.loggers.end()) return it->second;
  if (key != processName()) throw std::logic_error(base::Sprintf(texts::kNoSuchLogger, key));
  return createLocked(r, Config{}).first;
}

std::shared_ptr<Log> Get() {
  return GetViaName(processName());
}

namespace {
class DiscardLog final : public Log {
 public:
  bool Enabled(Level) const override { return false; }
  void Write(Level, std::string_view, std::string_view, const std::source_location&, int) override {
  }
};
}  // namespace

// Allocated and never deleted for the same reason as processName: it stays usable while the
// process ends.
std::shared_ptr<Log> Discard() {
  static auto* log = new std::shared_ptr<Log>(std::make_shared<DiscardLog>());
  return *log;
}

loggerImpl::loggerImpl(std::shared_ptr<const State> state) : state_(std::move(state)) {}

// Readers holding the previous State keep it alive until they finish, and its Outputs close when
// the last of them lets go.
void loggerImpl::publish(std::shared_ptr<const State> next) {
  state_.store(std::move(next));
}

// Compares the configured order with the rank. Under WARN (30), Fatal 10, Error 20 and Warn 30
// pass, while Info 40 does not.
bool loggerImpl::Enabled(Level level) const {
  return effectiveLevel(state_.load()->config).order >= static_cast<int>(level);
}

// The depth is extraDepth plus RelativeCallDepth, each counted only when positive. At zero the
// location comes straight from source_location, with no stack walk.
std::optional<std::string> loggerImpl::locate(const State& s, const std::source_location& where,
                                              int extraDepth) const {
  int depth = extraDepth > 0 ? extraDepth : 0;
  if (s.config.RelativeCallDepth > 0) depth += s.config.RelativeCallDepth;
  if (depth == 0) return shortLocation(where.file_name(), static_cast<int>(where.line()));
  // Further out than the calling statement: walk the stack past the logger's own frames.
  static constexpr std::string_view kOwnFiles[] = {"runtime/logger/log.h",
                                                   "runtime/logger/logger.cpp"};
  auto own = [](std::string_view file) {
    for (std::string_view f : kOwnFiles) {
      if (file.size() >= f.size() && file.substr(file.size() - f.size()) == f) return true;
    }
    return false;
  };
  std::vector<exception::Frame> frames = exception::CallerFrames(64 + depth);
  std::size_t i = 0;
  while (i < frames.size() && own(frames[i].file)) ++i;
  i += static_cast<std::size_t>(depth);
  if (i >= frames.size() || frames[i].line <= 0 || frames[i].file == "unknown") return std::nullopt;
  return shortLocation(frames[i].file, frames[i].line);
}

// Drops a line that has no output, sits below the minimum or is sampled out, and then builds the
// event from the current time.
void loggerImpl::writeJson(const State& s, Level level, const Resource& resource,
                           std::string_view message, const std::optional<std::string>& location) {
  const JsonSink& sink = s.json;
  const JsonLevel jl = jsonLevelOf(level);
  if (!sink.out || jl < sink.minimum) return;
  const base::Time now = base::Now();
  if (sink.sampler && !sink.sampler->allow(jl, now)) return;
  Event e;
  e.Date = now;
  e.LogLevel = std::string(levelOf(level).name);
  e.Message = std::string(message);
  if (s.data) e.Data = std::map<std::string, json::Value>{{s.data->key, s.data->value}};
  std::string line = jsonLine(location, e, s.host, s.service, resource);
  // Failures are reported on descriptor 2 only for the standard streams; failed writes to a file
  // are dropped.
  if (base::Error err = sink.out->writer->Write(line); err && !sink.streamName.empty()) {
    base::FdWriter(2).Write(base::Sprintf(texts::kJsonWriteFailed, sink.streamName, err));
  }
}

// The State is loaded once, so a concurrent reconfigure cannot mix old and new settings within one
// line.
void loggerImpl::Write(Level level, std::string_view txid, std::string_view message,
                       const std::source_location& where, int extraDepth) {
  std::shared_ptr<const State> s = state_.load();
  std::optional<std::string> location = locate(*s, where, extraDepth);
  if (s->config.LogFormat == texts::kJsonFormat) {
    Resource r;
    // A context set through an option supplies all JSON identifiers and overrides txid; otherwise
    // txid becomes the correlation id.
    if (s->ctx.HasData())
      r = resourceOf(s->ctx);
    else
      r.CorrelationID = std::string(txid);
    writeJson(*s, level, r, message, location);
    return;
  }
  std::string line = textLine(base::Now(), s->hostName, s->config.ServiceName, txid, location,
                              levelOf(level).name, message);
  (void)s->text->writer->Write(line);
}

// The context's identifiers reach JSON lines only; text lines get an empty transaction id.
void loggerImpl::WriteC(Level level, const contextutil::Context& ctx, std::string_view message,
                        const std::source_location& where) {
  std::shared_ptr<const State> s = state_.load();
  std::optional<std::string> location = locate(*s, where, 0);
  if (s->config.LogFormat == texts::kJsonFormat) {
    writeJson(*s, level, resourceOf(ctx), message, location);
    return;
  }
  std::string line = textLine(base::Now(), s->hostName, s->config.ServiceName, "", location,
                              levelOf(level).name, message);
  (void)s->text->writer->Write(line);
}

// Not filtered by Enabled. In JSON format it counts as Info for the minimum and for sampling, and
// the event's date is replaced by the current time. In text format the event and its identifiers
// become the message, and the level column is the event's own LogLevel.
void loggerImpl::LogEvent(const contextutil::Context& ctx, const logger::Event& event,
                          std::source_location where) {
  std::shared_ptr<const State> s = state_.load();
  std::optional<std::string> location = locate(*s, where, 0);
  if (s->config.LogFormat == texts::kJsonFormat) {
    const JsonSink& sink = s->json;
    // Under a configured WARN or stricter, JSON format drops every event, while text format writes
    // them all.
    if (!sink.out || JsonLevel::Info < sink.minimum) return;
    const base::Time now = base::Now();
    if (sink.sampler && !sink.sampler->allow(JsonLevel::Info, now)) return;
    Event e = event;
    e.Date = now;
    std::string line = jsonLine(location, e, s->host, s->service, resourceOf(ctx));
    (void)sink.out->writer->Write(line);
    return;
  }
  std::string message = logContentJSON(LogContent{event, resourceOf(ctx)});
  std::string line = textLine(base::Now(), s->hostName, s->config.ServiceName, "", location,
                              event.LogLevel, message);
  (void)s->text->writer->Write(line);
}

logger::LogLevel loggerImpl::LogLevel() const {
  return effectiveLevel(state_.load()->config);
}

// For the standard streams and for SetWriter outputs this is the nopCloser, so closing it leaves
// the stream or the caller's writer open.
std::shared_ptr<base::WriteCloser> loggerImpl::GetWriter() {
  return state_.load()->text->writer;
}

// The mutex orders copy-and-publish steps, so concurrent changes cannot overwrite each other.
void loggerImpl::SetWriter(std::shared_ptr<base::Writer> w) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto next = std::make_shared<State>(*state_.load());
  next->text = std::make_shared<Output>(std::make_shared<nopCloser>(std::move(w)));
  publish(std::move(next));
}

base::Error loggerImpl::Sync() {
  return base::Error();
}

// The copy starts from the current State but is not registered, so a later Update of the
// registered logger does not reach it. Options change only the copy, through setData and
// setContext.
std::shared_ptr<Log> loggerImpl::With(const std::vector<std::shared_ptr<const Option>>& options) {
  auto copy = std::make_shared<loggerImpl>(state_.load());
  for (const auto& o : options) {
    if (o) o->apply(*copy);
  }
  return copy;
}

Config loggerImpl::config() const {
  return state_.load()->config;
}

std::string loggerImpl::hostName() const {
  return state_.load()->hostName;
}

void loggerImpl::setData(eventData data) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto next = std::make_shared<State>(*state_.load());
  next->data = std::move(data);
  publish(std::move(next));
}

void loggerImpl::setContext(contextutil::Context ctx) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto next = std::make_shared<State>(*state_.load());
  next->ctx = std::move(ctx);
  publish(std::move(next));
}

// The host name, the extra value and the context carry over; the service record and the outputs
// are rebuilt from cfg.
void loggerImpl::reconfigure(Config cfg) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::shared_ptr<const State> old = state_.load();
  auto next = std::make_shared<State>();
  next->hostName = old->hostName;
  next->host = old->host;
  next->data = old->data;
  next->ctx = old->ctx;
  next->config = std::move(cfg);
  old.reset();
  // The old State is still published here, so for FILE the new file is opened while the old one is
  // still open.
  openOutputs(*next);
  // The old output closes as the new one takes its place, or once a line still being written
  // to it is done.
  publish(std::move(next));
}

}  // namespace common::runtime::logger
