// "Execute": runs an installer program that the package delivers, optionally talks to it over
// its standard streams with the plugin protocol, and waits for it at most the configured time.
// That time counts from the program's start and bounds every wait of the run: writing the
// request, the answer, and the program's end after its answer. Past it the run ends as a
// time-out, whichever of these it was waiting for.
//
// Each run has one waiting task at a time: the response reader when an answer is asked for
// (then the exit waiter once the answer is in), else the exit waiter. Output that the exchange does
// not read is read and dropped by tasks of its own, so an installer that writes a lot never blocks.
// A program left running (time-out in a vendor package, or an answer that could not be used) keeps
// its output drained and is reaped in the background when it ends; tasks that outlive the run hold
// shared ownership of what they use.
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/base/handover.h"
#include "common/base/path.h"
#include "common/base/times.h"
#include "common/json/json.h"
#include "common/plugin/protocol/http/http.h"
#include "common/process/process.h"
#include "src/config/config.h"
#include "src/fileutils/fileutils.h"
#include "src/model/config.h"
#include "src/tovrin/operator/file/internal/action/action.h"
#include "src/util/globals.h"

namespace tovrin::operators::file::action {

namespace process = common::process;
namespace protocol = common::plugin::protocol;
namespace path = common::base::path;
using common::autoupdate::PackageInstallationStatus;
using tovrin::manifest::Operation;

namespace {

// The texts of the action.
constexpr std::string_view kVendorPackageType = "package-vendor";
constexpr std::string_view kTimeoutCode = "TQExecuteTimeoutError";
constexpr std::string_view kHandleResponseCode = "TQExecuteHandleResponseError";
constexpr std::string_view kStartingExecution = "Starting execution (%s) for manifest path : %s";
constexpr std::string_view kExistingCwd = "Command existing CWD %s";
constexpr std::string_view kNewCwd = "Command new CWD %s";
constexpr std::string_view kFailedToStart = "ErrorFailedToStartCommand %+v";
constexpr std::string_view kTimeoutExceeded =
    "%s : Timeout of %d seconds Exceeded while executing file %s";
constexpr std::string_view kFailedToDecode = "%s : Failed to Decode Response with Error : %v";
constexpr std::string_view kWaitingForCommand =
    "Waiting for Command to complete execution for operation : %+v ";
constexpr std::string_view kTryingToKill =
    "Trying to kill the process of File %s using Kill Command";
constexpr std::string_view kFailedToKill = "Failed to Kill Process, Error: %v";
constexpr std::string_view kTerminated =
    "The file %s execeeded its runtime and hence was terminated forcefully";

// The "/install" request.
constexpr std::string_view kInstallPath = "/install";
constexpr std::string_view kUserAgent = "Tovrin";
constexpr std::string_view kMessageTypeHeader = "Halvex-Plugin-Message-Type";
constexpr std::string_view kMessageType = "Execute";
constexpr std::string_view kContentType = "text/plain";
constexpr int kStatusOK = 200;

// Longer time-outs are taken as this one, which keeps the deadline arithmetic in range.
constexpr std::int64_t kLongestTimeoutSeconds = 1'000'000'000;

// The one deadline of a run: the configured time-out from the program's start. It bounds
// writing the request, the wait for the answer and the wait for the end after it.
struct RunDeadline {
  explicit RunDeadline(std::int64_t timeoutSeconds)
      : seconds(timeoutSeconds),
        at(common::base::Now().Add(
            std::chrono::seconds(std::clamp<std::int64_t>(seconds, 0, kLongestTimeoutSeconds)))) {}
  std::int64_t seconds;  // as configured, for the texts
  common::base::Time at;
};

// A started program with the parent's ends of its three standard streams.
struct Execution {
  std::shared_ptr<process::Pipe> stdinWriter;
  std::shared_ptr<process::Pipe> stdoutReader;
  std::shared_ptr<process::Pipe> stderrReader;
  std::shared_ptr<process::Command> cmd;
};

template <class T>
using Handover = common::base::Handover<T>;

// The result, or none once the deadline has passed by the clock (common::base::Now); none at
// once for a time-out of zero or less.
template <class T>
std::optional<T> await(const Handover<T>& handover, const RunDeadline& deadline) {
  if (deadline.seconds <= 0) return std::nullopt;
  return handover.AwaitUntil(deadline.at);
}

using ResponseAndError = std::pair<protocol::Response, Error>;

// Reads a stream to its end (or until it is closed here) and drops what it reads.
void drain(process::Pipe& pipe) {
  char buf[16 * 1024];
  for (;;) {
    auto got = pipe.Read(buf, sizeof buf);
    if (!got || *got == 0) return;
  }
}

void startDraining(std::shared_ptr<process::Pipe> pipe) {
  if (!pipe) return;
  std::thread([pipe = std::move(pipe)] { drain(*pipe); }).detach();
}

// The program path as it is meant from the working folder of this process, so that the
// child's own working folder does not change which file runs.
std::string absoluteProgram(const std::string& program) {
  if (path::IsAbs(program)) return program;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return program;  // the start reports the failure
  return path::Join(cwd, program);
}

// Closes standard input, output and error, in that order.
void closeReaderWriter(const Execution& run) {
  for (const auto* pipe : {&run.stdinWriter, &run.stdoutReader, &run.stderrReader}) {
    if (*pipe) (*pipe)->Close();
  }
}

// What happens to a run on every way out of the action: its streams are closed, except the
// output of a program that is left running, which stays drained; a program that was not
// waited for is reaped in the background once it ends.
struct RunEnd {
  Execution& run;
  bool leftRunning = false;
  bool reapInBackground = false;

  ~RunEnd() {
    if (leftRunning) {
      if (run.stdinWriter) run.stdinWriter->Close();
    } else {
      closeReaderWriter(run);
    }
    if (reapInBackground && run.cmd && run.cmd->Started() && !run.cmd->Reaped()) {
      std::thread([cmd = run.cmd] { (void)cmd->Wait(); }).detach();
    }
  }
};

std::pair<Execution, Error> startExecution(const std::string& txid, const std::string& manifestPath,
                                           const Operation& op) {
  auto& log = util::processLogger;
  const std::string program = path::Join(manifestPath, op.Name);
  log->Info(txid, kStartingExecution, program, manifestPath);

  Execution run;
  run.cmd = std::make_shared<process::Command>(absoluteProgram(program), op.Arguments);
  log->Info(txid, kExistingCwd, run.cmd->Dir);
  run.cmd->Dir = manifestPath;
  log->Info(txid, kNewCwd, run.cmd->Dir);

  auto out = run.cmd->StdoutPipe();
  if (!out) return {Execution{}, out.error()};
  auto in = run.cmd->StdinPipe();
  if (!in) {
    (*out)->Close();
    return {Execution{}, in.error()};
  }
  auto err = run.cmd->StderrPipe();
  if (!err) {
    (*out)->Close();
    (*in)->Close();
    return {Execution{}, err.error()};
  }
  run.stdoutReader = *out;
  run.stdinWriter = *in;
  run.stderrReader = *err;
  Error started = fileutils::StartCommand(*run.cmd);
  return {std::move(run), started};
}

protocol::Request constructRequest(const Operation& op) {
  protocol::Request req = protocol::NewRequest();
  req.Path = std::string(kInstallPath);
  req.Headers.SetKeyValues("User-Agent", {std::string(kUserAgent)});
  req.Headers.SetKeyValues(std::string(kMessageTypeHeader), {std::string(kMessageType)});
  req.Headers.SetKeyValues("Content-Type", {std::string(kContentType)});
  req.Body = op.Input;
  return req;
}

// The task that reads the program's one response. Once it has handed that over it goes on
// reading and dropping the program's output until the stream ends or is closed.
// The client's streams are the run's pipes, which the task keeps alive with it.
std::shared_ptr<Handover<ResponseAndError>> createResponseAndErrorChannel(
    std::shared_ptr<protocol::Client> client, const Execution& run) {
  auto channel = std::make_shared<Handover<ResponseAndError>>();
  std::thread([channel, client = std::move(client), sink = run.stdinWriter,
               source = run.stdoutReader] {
    channel->Put(client->ReceiveResponse());
    drain(*source);
  }).detach();
  return channel;
}

// The task that waits for the program's exit.
std::shared_ptr<Handover<Error>> createErrorChannel(std::shared_ptr<process::Command> cmd) {
  auto channel = std::make_shared<Handover<Error>>();
  // The wait is taken now, on the calling task, so that the task never reads the hook while
  // it may be replaced.
  auto wait = fileutils::WaitCommand.current();
  std::thread([channel, cmd = std::move(cmd), wait = std::move(wait)] {
    channel->Put(wait(*cmd));
  }).detach();
  return channel;
}

void killCommand(process::Command& cmd, const Operation& op) {
  auto& log = util::processLogger;
  log->Info("", kTryingToKill, op.Name);
  if (Error err = fileutils::KillCommand(cmd)) log->Error("", "", kFailedToKill, err);
  log->Info("", kTerminated, op.Name);
}

// The end of a run that took too long: a vendor program goes on, any other is killed.
Error timedOut(const std::string& txid, RunEnd& end, const PackageInstallationStatus& row,
               const Operation& op, std::int64_t seconds) {
  util::processLogger->Error(txid, kTimeoutCode, kTimeoutExceeded, kTimeoutCode, seconds, op.Name);
  if (row.Type == kVendorPackageType) {
    end.leftRunning = true;
    return Error();
  }
  killCommand(*end.run.cmd, op);
  return Error::Errorf(kTimeoutExceeded, kTimeoutCode, seconds, op.Name);
}

Error saveResponseToDB(const protocol::Response& resp, PackageInstallationStatus& row,
                       const Operation&) {
  const std::string body = resp.Body.value_or(std::string());
  std::map<std::string, std::string> values;
  if (Error err = common::json::NewDeserializer()->ReadString(&values, body)) return err;
  auto& variables = row.InstallationVariables.ensure();
  for (auto& [key, value] : values) variables[key] = std::move(value);
  return Error();
}

// Takes the answer, then waits for the program's end up to the run's deadline.
Error handleResponse(const std::string& txid, const protocol::Response& resp,
                     PackageInstallationStatus& row, RunEnd& end, const Operation& op,
                     const RunDeadline& deadline) {
  if (resp.Status == kStatusOK && resp.Body) {
    if (Error err = saveResponseToDB(resp, row, op))
      return Error::Errorf(kFailedToDecode, kHandleResponseCode, err);
  }
  util::processLogger->Debug(txid, kWaitingForCommand, op);
  auto exited = createErrorChannel(end.run.cmd);
  end.reapInBackground = false;  // the exit waiter reaps it
  if (auto result = await(*exited, deadline)) return *result;
  return timedOut(txid, end, row, op, deadline.seconds);
}

// The run without the exchange.
Error execute(const std::string& txid, const std::string& manifestPath,
              PackageInstallationStatus& row, const Operation& op, const model::Config& cfg) {
  auto [run, startErr] = startExecution(txid, manifestPath, op);
  RunEnd end{run};
  if (startErr) return Error::Errorf(kFailedToStart, startErr);
  startDraining(run.stdoutReader);
  startDraining(run.stderrReader);

  const RunDeadline deadline(cfg.FileExecutionTimeoutInSeconds);
  auto exited = createErrorChannel(run.cmd);
  if (auto result = await(*exited, deadline)) return *result;
  return timedOut(txid, end, row, op, deadline.seconds);
}

}  // namespace

Error executeAction(const std::string& txid, const std::string& manifestPath,
                    PackageInstallationStatus& row, const Operation& op) {
  const model::Config cfg = config::CurrentConfig();
  if (!op.ReadResult) return execute(txid, manifestPath, row, op, cfg);

  auto [run, startErr] = startExecution(txid, manifestPath, op);
  RunEnd end{run};
  if (startErr) return startErr;
  end.reapInBackground = true;
  startDraining(run.stderrReader);

  const RunDeadline deadline(cfg.FileExecutionTimeoutInSeconds);
  auto client = std::make_shared<protocol::http::clientHTTP>(*run.stdinWriter, *run.stdoutReader);
  if (!op.Input.empty()) {
    // A program that does not read a request larger than its input pipe holds must not hold
    // the run past its time-out.
    Error err = run.stdinWriter->SetDeadline(deadline.at);
    if (!err) err = client->SendRequest(constructRequest(op));
    if (err.Is(common::base::ErrDeadlineExceeded)) {
      Error result = timedOut(txid, end, row, op, deadline.seconds);
      // Left running, it is drained like any program whose answer is no longer read.
      if (end.leftRunning) startDraining(run.stdoutReader);
      return result;
    }
    if (err) return err;
  }
  auto responses = createResponseAndErrorChannel(client, run);
  auto got = await(*responses, deadline);
  if (!got) return timedOut(txid, end, row, op, deadline.seconds);
  auto& [resp, readErr] = *got;
  if (readErr) return readErr;
  return handleResponse(txid, resp, row, end, op, deadline);
}

}  // namespace tovrin::operators::file::action
