// The log file writer: appends to one file, moves it aside when the next write would take it
// past its size, and tidies the old files on a task of its own (keeps the newest, drops the
// too old, compresses the rest with gzip).
//
// A RotatingFile is safe to use from any thread: writes, rotations and closing are serialised
// by its own lock, and the choice of an old file's name is exclusive with the last steps of a
// compression on the tidying task.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/base/error.h"
#include "common/base/hook.h"
#include "common/base/io.h"
#include "common/base/times.h"

namespace common::runtime::logger {

struct RotatingFileOptions {
  std::string path;
  std::int64_t maxBytes = 0;  // the size after which the file is rotated
  int maxBackups = 0;         // old files kept; 0 keeps all
  int maxAgeDays = 0;         // old files older than this are removed; 0 keeps all
  bool compress = true;
};

// The name an old file gets when rotated at t: the path without its extension, "-", the time
// in UTC as 2006-01-02T15-04-05.000, and the extension.
std::string BackupName(std::string_view path, const base::Time& t);

class RotatingFile final : public base::WriteCloser {
 public:
  explicit RotatingFile(RotatingFileOptions options);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes data in one piece; opens the file at the first write and rotates it first when the
  // write would take it past the size. A write longer than the size is refused.
  base::Error Write(std::string_view data) override;
  // Closes the file; the next write opens it again.
  base::Error Close() override;

  const RotatingFileOptions& options() const { return options_; }
  // Waits until the tidying asked for so far has finished.
  void WaitTidy();

 private:
  base::Error openExistingOrNew(std::size_t writeLength);
  base::Error openNew();
  void closeFile();
  void requestTidy();
  void tidyLoop();
  void tidy(const base::Time& now);

  const RotatingFileOptions options_;

  std::mutex lock_;  // the file, its size and rotation
  int fd_ = -1;
  std::int64_t size_ = 0;
  // Held while a rotation chooses the name of the old file and moves it there, and while a
  // compressed copy takes its name and its plain file is removed.
  std::mutex namesLock_;

  std::mutex tidyLock_;
  std::condition_variable tidyChanged_;
  std::thread tidyTask_;
  bool tidyPending_ = false;
  bool tidyBusy_ = false;
  bool stopping_ = false;
  base::Time tidyNow_;
};

// Compresses src into dst with gzip, keeping src's permission bits and owner; dst appears only
// once it is complete, and src is then removed. When names is given, it is held for these two
// last steps, so that a rotation choosing a name sees both of them or neither.
base::Error CompressFile(const std::string& src, const std::string& dst,
                         std::mutex* names = nullptr);

// The points of a rotation and of a compression where tests hold the writing task or the
// tidying task, to put the steps of the two in a chosen order. Called on either task.
enum class RotationPoint {
  kNameChosen,       // a rotation found a name free and is about to move the file there
  kCompressed,       // a compressed copy is complete and about to take its name
  kCompressionHeld,  // its last steps wait for a rotation that is choosing a name
  kCompressionDone,  // the copy has its name and the plain file is gone
};
inline base::Hook<void(RotationPoint)> rotationPoint{[](RotationPoint) {}};

}  // namespace common::runtime::logger
