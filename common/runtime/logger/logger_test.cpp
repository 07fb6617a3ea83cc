/*
 * Tests the logger against a frozen clock and a fixed host name. Each fixture logger is registered
 * under the running test's name plus a suffix, so the process-wide registry never hands one test
 * another test's logger. The tests cover text and JSON line layout, level filtering, defaults and
 * file naming, Create and Update, size rotation, caller depth, and closing of replaced outputs.
 * Most tests capture output by passing a MemoryWriter to SetWriter. Process-logger tests run in a
 * fresh child process, because that logger registers once per process.
 */
#include "common/runtime/logger/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "common/base/file.h"
#include "common/base/path.h"
#include "common/json/bind.h"
#include "common/runtime/logger/rotating.h"
#include "tests/support/freshrun.h"
#include "tests/support/tempfolder.h"

namespace common::runtime::logger {
namespace {

namespace fs = std::filesystem;

// A value that counts how often it was formatted.
struct Counted {
  // A pointer rather than a count, so every copy of a Counted value bumps the same caller-owned
  // counter.
  int* count;
  // Runs once for each time a %v argument is formatted, so a call that stays at zero was never
  // formatted.
  void Format(std::string& out, base::Placeholder) const {
    ++*count;
    out += "counted";
  }
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = tmp.Path(); }

  // A logger of a name of its own (the registry lives as long as the process).
  std::shared_ptr<Log> make(Config c) {
    // An empty Name yields just the test name. The suffix "-dup" in
    // CreateTwiceKeepsTheFirstAndNamesTheSecondFile registers
    // "CreateTwiceKeepsTheFirstAndNamesTheSecondFile-dup".
    c.Name = ::testing::UnitTest::GetInstance()->current_test_info()->name() + c.Name;
    auto [log, err] = Create(c);
    EXPECT_FALSE(err) << err.message();
    return log;
  }
  static loggerImpl& impl(const std::shared_ptr<Log>& log) {
    // A reference dynamic_cast, so a Log that is not a loggerImpl throws std::bad_cast instead of
    // returning null.
    return dynamic_cast<loggerImpl&>(*log);
  }
  std::string read(const std::string& name) const {
    // A missing file reads as "<missing>", so an expected empty text cannot pass by accident.
    return base::ReadWholeFile(dir + "/" + name).value_or("<missing>");
  }
  // Open descriptors of this process on the file.
  static int openCount(const std::string& path) {
    int n = 0;
    // Each entry under /proc/self/fd is a symlink to whatever that descriptor has open.
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      // The error_code overload avoids throwing on descriptors that close during the walk, such as
      // the iterator's own. A failed read yields an empty path, which never matches.
      if (fs::read_symlink(e.path(), ec) == path) ++n;
    }
    return n;
  }
  std::string prefix(std::string_view txid, int line) const {
    // With an empty txid, two spaces stand between the service name and the caller location.
    return "2025/03/01 08:15:30.250000 h1 platform-tovrin " + std::string(txid) +
           " logger/logger_test.cpp:" + std::to_string(line) + ": ";
  }

  testfiles::TempFolder tmp{"tovrin-logger"};
  std::string dir;
  // The 250 ms fraction prints as .250000 in text lines and .25Z in JSON dates. It also names
  // rotated backups ...T08-15-30.250.
  base::Time now = base::FromCivil(base::Civil{2025, 3, 1, 8, 15, 30, 250000000, 0});
  base::Hook<base::Time()>::Override clock = base::Now.override([this] { return now; });
  base::Hook<std::string(std::string_view)>::Override host =
      hostname.override([](std::string_view) { return std::string("h1"); });
};

TEST_F(LoggerTest, TextLineReachesTheLogFile) {
  auto log = make({.FileName = dir + "/a.log", .ServiceName = "platform-tovrin"});
  log->Info("T-1", "m %s", "v");
  // The Info call is one line above, and the caller location must report that line.
  const int line = __LINE__ - 1;
  // The trailing newline in the message is not doubled: the expected text has one newline.
  log->Info("", "second\n");
  EXPECT_EQ(read("a.log"),
            prefix("T-1", line) + "INFO   m v\n" + prefix("", line + 2) + "INFO   second\n");
}

TEST_F(LoggerTest, CreateTwiceKeepsTheFirstAndNamesTheSecondFile) {
  auto first = make({.Name = "-dup", .FileName = dir + "/first.log"});
  Config again{.Name = "CreateTwiceKeepsTheFirstAndNamesTheSecondFile-dup",
               .FileName = dir + "/second.log",
               .LogLevel = DEBUG};
  auto [second, err] = Create(again);
  EXPECT_EQ(second, first);
  EXPECT_EQ(err.message(),
            "LoggerAlreadyInitialized for name :: CreateTwiceKeepsTheFirstAndNamesTheSecondFile-dup"
            " and File :: " +
                dir + "/second.log");
  EXPECT_EQ(impl(first).config().FileName, dir + "/first.log");
  EXPECT_EQ(first->LogLevel(), INFO);
}

TEST_F(LoggerTest, FileNameRule) {
  const std::string process = util::ProcessName();
  const std::string folder = util::InvocationPath();
  // A Name other than the process name is appended after a hyphen, with blanks removed ("with
  // blank s" becomes "withblanks"). An empty Name, or one equal to the process name, gives
  // process.log. An explicit FileName is returned unchanged.
  struct Case {
    Config config;
    std::string want;
  } cases[] = {
      {{.Name = "downloader-service"},
       base::path::Join(folder, process + "-downloader-service.log")},
      {{.Name = "with blank s"}, base::path::Join(folder, process + "-withblanks.log")},
      {{.Name = process}, base::path::Join(folder, process + ".log")},
      {{}, base::path::Join(folder, process + ".log")},
      {{.FileName = "kept.log"}, "kept.log"},
  };
  for (Case& c : cases) EXPECT_EQ(c.config.fileName(), c.want);
  Config unnamed;
  // fileName() also fills an empty Name with the process name, a side effect checked next.
  unnamed.fileName();
  EXPECT_EQ(unnamed.Name, process);
}

TEST_F(LoggerTest, LevelFilter) {
  struct Case {
    LogLevel configured;
    std::string want;
  } cases[] = {
      {OFF, ""},      {FATAL, "F"},         {ERROR, "FE"},    {WARN, "FEW"},
      {INFO, "FEWI"}, {LogLevel{}, "FEWI"}, {DEBUG, "FEWID"}, {TRACE, "FEWIDT"},
  };
  // Each letter of want is a level that gets through. A default-constructed LogLevel filters like
  // INFO, and OFF lets nothing through.
  Config c{.Name = "levels", .Destination = DISCARD};
  auto log = make(c);
  for (const Case& k : cases) {
    // Update finds loggers by their full registered name, so the test-name prefix added by make
    // must be repeated here.
    c.Name = "LevelFilterlevels";
    c.LogLevel = k.configured;
    Update(c);
    auto mem = std::make_shared<base::MemoryWriter>();
    // Set after each Update, since Update installs the writer of the config (DISCARD here) over
    // any earlier one.
    log->SetWriter(mem);
    // Fatal and Error take a code before the format; both are empty here.
    log->Fatal("", "", "F");
    log->Error("", "", "E");
    log->Warn("", "W");
    log->Info("", "I");
    log->Debug("", "D");
    log->Trace("", "T");
    std::string written;
    std::string text = mem->text();
    // Collects the character before each newline, which is the one-letter message of each line:
    // "...INFO   I\n" adds 'I'. Starting at 1 keeps text[i - 1] inside the string.
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (text[i] == '\n') written += text[i - 1];
    }
    EXPECT_EQ(written, k.want) << k.configured.name;
  }
}

// The level is checked before any argument is formatted, so filtered Debug and Trace calls never
// touch Counted.
TEST_F(LoggerTest, FilteredCallFormatsNothing) {
  auto log = make({.LogLevel = INFO, .Destination = DISCARD});
  int count = 0;
  log->Debug("", "%v", Counted{&count});
  log->Trace("", "%v", Counted{&count});
  EXPECT_EQ(count, 0);
  log->Info("", "%v", Counted{&count});
  EXPECT_EQ(count, 1);
}

TEST_F(LoggerTest, ErrorAndFatalPutTheCodeBeforeTheFormat) {
  auto log = make({.ServiceName = "platform-tovrin", .Destination = DISCARD});
  auto mem = std::make_shared<base::MemoryWriter>();
  log->SetWriter(mem);
  // The code is followed by one space and then the formatted text. Here the text starts with a
  // blank, giving two spaces after the code.
  log->Error("tx", "TQFileDeleteError", " : file %s does not exist", "a.txt");
  const int line = __LINE__ - 1;
  // The code "50%d" is printed as is, not used as a format. The unused "extra" argument shows as
  // %!(EXTRA string=extra).
  log->Fatal("tx", "50%d", "%s: %v", "a", 1, "extra");
  bool ranOn = true;  // Fatal returned: the process goes on
  EXPECT_TRUE(ranOn);
  EXPECT_EQ(mem->text(), prefix("tx", line) +
                             "ERROR  TQFileDeleteError  : file a.txt does not exist\n" +
                             prefix("tx", line + 2) + "FATAL  50%d a: 1%!(EXTRA string=extra)\n");
}

// Create fills unset fields: FILE, MaxSize 20 (in MiB, so 20 * 1048576 bytes in the rotating
// file), 5 backups, 30 days, "Text", filler "-", and the process name as service.
TEST_F(LoggerTest, UnsetDestinationAndSizesGetTheirDefaults) {
  auto log = make({.FileName = dir + "/z.log"});
  Config c = impl(log).config();
  EXPECT_EQ(c.Destination, FILE);
  EXPECT_EQ(c.MaxSize, 20);
  EXPECT_EQ(c.MaxBackups, 5);
  EXPECT_EQ(c.MaxAge, 30);
  EXPECT_EQ(c.LogFormat, "Text");
  EXPECT_EQ(c.Filler, "-");
  EXPECT_EQ(c.ServiceName, util::ProcessName());
  auto file = std::dynamic_pointer_cast<RotatingFile>(log->GetWriter());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->options().maxBytes, 20 * 1048576);
  // RotatingFile opens the file on the first Write, so creating the logger leaves no file behind.
  EXPECT_FALSE(fs::exists(dir + "/z.log"));  // nothing is opened before the first line
}

TEST_F(LoggerTest, UpdateReplacesTheSettingsAndKeepsTheHost) {
  auto log = make({.FileName = dir + "/u.log", .LogLevel = WARN});
  // The host lookup now answers h2, yet the line written after Update still shows h1.
  auto other = hostname.override([](std::string_view) { return std::string("h2"); });
  Config c{.Name = impl(log).config().Name,
           .FileName = dir + "/u2.log",
           .MaxSize = 0,
           .MaxBackups = 2,
           .ServiceName = "platform-tovrin",
           .LogLevel = DEBUG};
  auto [same, err] = Update(c);
  EXPECT_FALSE(err);
  EXPECT_EQ(same, log);
  EXPECT_EQ(log->LogLevel(), DEBUG);
  auto file = std::dynamic_pointer_cast<RotatingFile>(log->GetWriter());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->options().maxBytes, 20 * 1048576);
  EXPECT_EQ(file->options().maxBackups, 2);
  EXPECT_EQ(impl(log).config().LogFormat, "");  // Update sets no default; text lines all the same
  log->Debug("T", "d");
  EXPECT_EQ(read("u2.log"), prefix("T", __LINE__ - 1) + "DEBUG  d\n");
}

TEST_F(LoggerTest, UpdateOfAnUnknownNameCreates) {
  // Update of a name that is not registered creates the logger and registers it.
  auto [log, err] = Update({.Name = "UpdateOfAnUnknownNameCreates", .Destination = DISCARD});
  EXPECT_FALSE(err);
  EXPECT_EQ(GetViaName("UpdateOfAnUnknownNameCreates"), log);
}

TEST_F(LoggerTest, RotationAtOneMegabyteAndLinesLongerThanThat) {
  const std::string path = dir + "/big.log";
  // The file is pre-filled to 200 bytes under the 1 MiB limit that MaxSize 1 sets.
  ASSERT_FALSE(base::WriteWholeFile(path, std::string(1048576 - 200, '.')));
  auto log = make({.FileName = path, .MaxSize = 1, .ServiceName = "platform-tovrin"});
  const std::string msg(100, 'm');
  // Adds roughly 160 bytes; 1048376 plus that stays under 1048576, so openExistingOrNew appends to
  // the existing file.
  log->Info("T", "%s", msg);  // about 160 bytes: still fits
  auto size = fs::file_size(path);
  EXPECT_GT(size, 1048576u - 200);
  // Size plus length now exceeds maxBytes, so Write moves the file aside and opens a new one
  // before writing.
  log->Info("T", "%s", msg);  // would pass the size: rotated first
  // Compression of the moved file runs on the tidying thread; WaitTidy blocks until no tidying is
  // pending or busy.
  std::dynamic_pointer_cast<RotatingFile>(log->GetWriter())->WaitTidy();
  EXPECT_LT(fs::file_size(path), 200u);
  // The backup name is stem-time.ext, taken from the frozen clock, plus .gz from compression.
  EXPECT_TRUE(fs::exists(dir + "/big-2025-03-01T08-15-30.250.log.gz"));
  auto before = fs::file_size(path);
  // A line longer than maxBytes makes Write return an error without rotating, so the line is
  // dropped.
  log->Info("T", "%s", std::string(1048576, 'x'));
  EXPECT_EQ(fs::file_size(path), before);  // lost
}

// The txid appears as Resource.CorrelationId, and the date shows trailing zeros trimmed.
TEST_F(LoggerTest, JsonLineToTheFile) {
  auto log = make({.FileName = dir + "/j.log",
                   .ServiceName = "platform-tovrin",
                   .ServiceVersion = "1.0",
                   .LogFormat = "JSON"});
  log->Info("T-1", "m");
  const int line = __LINE__ - 1;
  EXPECT_EQ(read("j.log"), R"({"Caller":"logger/logger_test.cpp:)" + std::to_string(line) +
                               R"(","Event":{"Date":"2025-03-01T08:15:30.25Z","Type":"INFO",)"
                               R"("Message":"m"},"Host":{"HostName":"h1"},)"
                               R"("Service":{"Name":"platform-tovrin","Version":"1.0"},)"
                               R"("Resource":{"CorrelationId":"T-1"}})"
                               "\n");
}

TEST_F(LoggerTest, ContextOperationsTakeTheIdentifiersFromTheContext) {
  auto ctx =
      contextutil::Context::WithData({.PartnerID = "p", .ClientID = "c", .TransactionID = "tx"});
  auto text = make({.Name = "-text", .ServiceName = "platform-tovrin", .Destination = DISCARD});
  auto mem = std::make_shared<base::MemoryWriter>();
  text->SetWriter(mem);
  // The text prefix shows no txid, even though the context carries TransactionID "tx".
  text->InfoC(ctx, "m");
  EXPECT_EQ(mem->text(), prefix("", __LINE__ - 1) + "INFO   m\n");

  auto json = make({.Name = "-json", .FileName = dir + "/c.log", .LogFormat = "JSON"});
  // A JSON logger joins code and message with a space ("E1 m") and copies client, partner and
  // transaction ids into Resource.
  json->ErrorC(ctx, "E1", "m");
  EXPECT_NE(read("c.log").find(R"("Message":"E1 m")"), std::string::npos) << read("c.log");
  EXPECT_NE(
      read("c.log").find(R"("Resource":{"ClientId":"c","PartnerId":"p","CorrelationId":"tx"}})"),
      std::string::npos)
      << read("c.log");
}

// A text logger at OFF still writes the event: the event's level name, then the event as JSON. The
// date is the zero time because the Event leaves it unset, and the key is spelled CorrelationID.
TEST_F(LoggerTest, EventsIgnoreTheLevelOfTextLoggers) {
  auto log = make({.ServiceName = "platform-tovrin", .LogLevel = OFF, .Destination = DISCARD});
  auto mem = std::make_shared<base::MemoryWriter>();
  log->SetWriter(mem);
  Event e;
  e.LogLevel = "AUDIT";
  e.Message = "done";
  log->LogEvent(contextutil::Context::WithData({.TransactionID = "tx"}), e);
  EXPECT_EQ(mem->text(), prefix("", __LINE__ - 1) +
                             R"(AUDIT {"Event":{"Date":"0001-01-01T00:00:00Z","Type":"AUDIT",)"
                             R"("Message":"done"},"Resource":{"CorrelationID":"tx"}})"
                             "\n");
}

// A JSON logger writes events at INFO: the WARN logger writes nothing. The INFO logger fills the
// date from the clock and trims " AUDIT " to "AUDIT".
TEST_F(LoggerTest, JsonEventsGoOutAtInfo) {
  Event e;
  e.LogLevel = " AUDIT ";
  for (LogLevel level : {INFO, WARN}) {
    std::string file = dir + "/" + std::string(level.name.substr(0, 4)) + ".log";
    auto log = make({.Name = std::string(level.name.substr(0, 4)),
                     .FileName = file,
                     .LogLevel = level,
                     .LogFormat = "JSON"});
    log->LogEvent({}, e);
    std::string got = base::ReadWholeFile(file).value_or("");
    if (level == WARN) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_NE(got.find(R"("Event":{"Date":"2025-03-01T08:15:30.25Z","Type":"AUDIT"})"),
                std::string::npos)
          << got;
    }
  }
}

// noinline keeps the helper a real frame, so depth 1 reports the helper's caller.
[[gnu::noinline]] void logFromHelper(const std::shared_ptr<Log>& log, int depth) {
  log->InfoWithLevel("", depth, "deep");
  asm volatile("");  // keeps the call from being the last one
}

TEST_F(LoggerTest, LocationFurtherOut) {
  auto log = make({.ServiceName = "platform-tovrin", .Destination = DISCARD});
  auto mem = std::make_shared<base::MemoryWriter>();
  log->SetWriter(mem);
  logFromHelper(log, 1);
  const int line = __LINE__ - 1;
  logFromHelper(log, 100000);
  EXPECT_EQ(mem->text(),
            prefix("", line) + "INFO   deep\n" +
                "2025/03/01 08:15:30.250000 h1 platform-tovrin  ????:0: INFO   deep\n");

  auto relative = make({.Name = "-relative",
                        .ServiceName = "platform-tovrin",
                        .Destination = DISCARD,
                        .RelativeCallDepth = 1});
  auto mem2 = std::make_shared<base::MemoryWriter>();
  relative->SetWriter(mem2);
  logFromHelper(relative, 0);
  EXPECT_EQ(mem2->text(), prefix("", __LINE__ - 1) + "INFO   deep\n");
}

TEST_F(LoggerTest, ReplacedOutputsAreClosedOnceNoLineUsesThem) {
  const std::string path = dir + "/r.log";
  Config c{.Name = "-r", .FileName = path};
  auto log = make(c);
  c.Name = "ReplacedOutputsAreClosedOnceNoLineUsesThem-r";
  constexpr int kLines = 300;
  // Lines are written while the main thread repeatedly replaces the output with Update.
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) log->Info("", "line %d", i);
  });
  for (int i = 0; i < 30; ++i) Update(c);
  writer.join();
  std::string text = read("r.log");
  // All 300 lines reach the file despite 30 output replacements.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kLines);
  // At most one descriptor remains open, belonging to the current output; every replaced one has
  // been closed.
  EXPECT_LE(openCount(path), 1);
  log->SetWriter(std::make_shared<base::MemoryWriter>());
  // Replacing the last file output closes its descriptor.
  EXPECT_EQ(openCount(path), 0);
}

// A log file that holds a write until released and notes whether it was closed meanwhile.
class HeldFile final : public base::WriteCloser {
 public:
  // entered is set when the first Write starts; release lets that Write return.
  std::promise<void> entered, release;
  std::atomic<bool> closed{false}, wroteWhileClosed{false};

  // Only the first Write blocks, because held_.exchange lets one caller through. closed is checked
  // both before and after the wait.
  base::Error Write(std::string_view) override {
    if (closed) wroteWhileClosed = true;
    if (!held_.exchange(true)) {
      entered.set_value();
      release.get_future().wait();
    }
    if (closed) wroteWhileClosed = true;
    return base::Error();
  }
  base::Error Close() override {
    closed = true;
    return base::Error();
  }

 private:
  std::atomic<bool> held_{false};
};

TEST_F(LoggerTest, ALineInFlightKeepsItsOutputOpenThroughUpdateAndSetWriter) {
  for (bool viaSetWriter : {false, true}) {
    auto held = std::make_shared<HeldFile>();
    auto fresh = std::make_shared<base::MemoryWriter>();
    int made = 0;
    // The first open hands out held, so the logger from make writes into it. Later opens, such as
    // the one after Update, get fresh.
    auto o =
        openLogFile.override([&](const RotatingFileOptions&) -> std::shared_ptr<base::WriteCloser> {
          return made++ == 0 ? std::shared_ptr<base::WriteCloser>(held) : fresh;
        });
    Config c{.Name = viaSetWriter ? "-set" : "-update", .FileName = dir + "/held.log"};
    auto log = make(c);
    std::thread writer([&] { log->Info("", "in flight"); });
    // The line must be inside Write before the output is replaced, or the test would not cover an
    // in-flight line.
    held->entered.get_future().wait();
    if (viaSetWriter) {
      log->SetWriter(std::make_shared<base::MemoryWriter>());
    } else {
      c.Name = impl(log).config().Name;
      Update(c);
    }
    EXPECT_FALSE(held->closed) << viaSetWriter;
    held->release.set_value();
    writer.join();
    // The replaced output is closed only after the held line returns, and nothing is written to it
    // after Close.
    EXPECT_TRUE(held->closed) << viaSetWriter;
    EXPECT_FALSE(held->wroteWhileClosed) << viaSetWriter;
  }
}

TEST_F(LoggerTest, DiscardLoggerIsRegistered) {
  // "Discard-Logger" is registered with a DISCARD destination without any test creating it.
  auto log = GetViaName("Discard-Logger");
  EXPECT_EQ(impl(log).config().Destination, DISCARD);
  EXPECT_THROW(GetViaName("no-such-logger"), std::logic_error);
  try {
    GetViaName("no-such-logger");
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "logger with Name: no-such-logger does not exist");
  }
}

// The process's own logger is registered once per process; these run in a child of their own.
TEST(ProcessLogger, GetBeforeCreateMakesTheDefaultLogger) {
  // Runs in a fresh child, with the result carried by its exit status. Get before Create builds
  // the default logger, and a later Create returns that logger with LoggerAlreadyInitialized.
  auto child = [] {
    auto log = Get();
    Config c = dynamic_cast<loggerImpl&>(*log).config();
    auto [again, err] = Create(Config{});
    bool ok =
        c.Name == util::ProcessName() && c.Destination == FILE && c.LogFormat == "Text" &&
        log->LogLevel() == INFO &&
        c.FileName == base::path::Join(util::InvocationPath(), util::ProcessName() + ".log") &&
        again == log && err.message().starts_with("LoggerAlreadyInitialized");
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EQ(testfiles::ExitStatusInFreshRun(child), 0);
}

TEST(ProcessLogger, CreateWithoutNameRegistersTheProcessName) {
  auto child = [] {
    // With an empty Name, Get(), GetViaName("") and GetViaName(process name) all return the same
    // logger.
    auto [log, err] = Create(Config{.Destination = DISCARD});
    bool ok =
        !err && Get() == log && GetViaName("") == log && GetViaName(util::ProcessName()) == log;
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EQ(testfiles::ExitStatusInFreshRun(child), 0);
}

// UnmarshalJSON reports no error for any input. Names match without regard to case and with blanks
// around the quotes, but any other value gives INFO.
TEST(LevelJson, ReadingNeverFails) {
  struct Case {
    std::string raw;
    LogLevel want;
  } levels[] = {
      {" \"debug\" ", DEBUG}, {"\"Trace\"", TRACE}, {"\"OFF\"", OFF},     {"\"fatal\"", FATAL},
      {"50", INFO},           {"null", INFO},       {"\"de bug\"", INFO}, {"\" debug\"", INFO},
  };
  for (const Case& c : levels) {
    LogLevel l;
    EXPECT_FALSE(l.UnmarshalJSON(c.raw));
    EXPECT_EQ(l, c.want) << c.raw;
  }
  struct DestCase {
    std::string raw;
    Destination want;
  } dests[] = {{"\"stdout\"", STDOUT},
               {"\"Discard\"", DISCARD},
               {"\"STDERR\"", STDERR},
               {"\"MEMORY\"", FILE},
               {"2", FILE},
               {"\"\"", FILE}};
  for (const DestCase& c : dests) {
    Destination d;
    EXPECT_FALSE(d.UnmarshalJSON(c.raw));
    EXPECT_EQ(d, c.want) << c.raw;
  }
  EXPECT_NE(MEMORY, STDOUT);
  EXPECT_EQ(WARN.MarshalJSON(), "\"WARN\"");
}

TEST(LevelJson, ConfigKeys) {
  // Keys bind in mixed case, and several differ from the field names: commitid sets CommitSHA,
  // environment sets CurrentEnvironment, and format sets LogFormat.
  auto doc = json::Parse(R"({"name":"n","filename":"f","maxsize":3,"MaxAge":4,"maxbackups":5,
    "servicename":"s","commitid":"c","environment":"e","filler":"?","logLevel":"warn",
    "destination":"discard","format":"JSON","RelativeCallDepth":2})");
  ASSERT_TRUE(doc);
  Config c;
  ASSERT_FALSE(json::Bind(*doc, c));
  EXPECT_EQ(c.Name, "n");
  EXPECT_EQ(c.FileName, "f");
  EXPECT_EQ(c.MaxSize, 3);
  EXPECT_EQ(c.MaxAge, 4);
  EXPECT_EQ(c.MaxBackups, 5);
  EXPECT_EQ(c.ServiceName, "s");
  EXPECT_EQ(c.CommitSHA, "c");
  EXPECT_EQ(c.CurrentEnvironment, "e");
  EXPECT_EQ(c.Filler, "?");
  EXPECT_EQ(c.LogLevel, WARN);
  EXPECT_EQ(c.Destination, DISCARD);
  EXPECT_EQ(c.LogFormat, "JSON");
  EXPECT_EQ(c.RelativeCallDepth, 2);
}

}  // namespace
}  // namespace common::runtime::logger
