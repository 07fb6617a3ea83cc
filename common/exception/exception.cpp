/*
 * Builds error values that carry a code, an inner error, optional data and the caller's stack as
 * return addresses, and turns those addresses into function, file and line for printing. New,
 * NewWithData and CurrentStack each capture the stack starting at their own caller. Symbolize and
 * CallerFrames share one libbacktrace state, created on first use, and every lookup holds the same
 * mutex; when libbacktrace finds nothing, Symbolize falls back to dladdr for a symbol name alone.
 * format prints only the code for %s, and for %v or %w it adds the data, one frame or, with the
 * plus flag, all frames, then the inner error.
 */
#include "common/exception/exception.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <mutex>

namespace common::exception {

namespace {

// The cap on kept frames; capture asks for 16 more so that frames dropped before the caller still
// leave up to 32.
constexpr int kMaxFrames = 32;

// Returns the name unchanged when it is not a mangled name (status nonzero), and frees the buffer
// that __cxa_demangle allocates.
std::string demangle(const char* name) {
  if (name == nullptr) return "";
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string text = out;
  std::free(out);
  return text;
}

// Created once with threading enabled; errors are ignored, and a null state makes the callers skip
// libbacktrace.
backtrace_state* symbolState() {
  static backtrace_state* state = backtrace_create_state(
      nullptr, 1, [](void*, const char*, int) {}, nullptr);
  return state;
}

std::mutex& symbolLock() {
  // Allocated and never destroyed, so the lock stays usable even during static destruction.
  static auto* lock = new std::mutex;
  return *lock;
}

// The stack from the caller of New, NewWithData or CurrentStack on: they hand in their own
// return address (which lies in their caller), and every frame before the one that returns
// there is dropped. Finding the frame by its address rather than by a count keeps the stack
// right whatever frames instrumentation or inlining put in between.
[[gnu::noinline]] Stack capture(void* callerReturn) {
  void* frames[kMaxFrames + 16];
  const int n = backtrace(frames, kMaxFrames + 16);
  int first = 0;
  while (first < n && frames[first] != callerReturn) ++first;
  // Worked case: frames[0] lies in capture, frames[1] in New, and frames[2] is normally the
  // caller's return address, so first is 2; with n = 1 nothing is kept.
  if (first == n) first = n > 2 ? 2 : n;  // not found: skip the capture and the constructor
  Stack stack;
  for (int i = first; i < n && static_cast<int>(stack.size()) < kMaxFrames; ++i) {
    stack.push_back(reinterpret_cast<std::uintptr_t>(frames[i]));
  }
  return stack;
}

Error make(std::string code, Error inner, Stack stack, std::shared_ptr<const Data> data) {
  return Error(std::make_shared<Exception>(std::move(code), std::move(inner), std::move(stack),
                                           std::move(data)));
}

void appendFrame(std::string& out, std::uintptr_t address) {
  Frame f = Symbolize(address);
  // Two tabs and the function, then a tab and file:line on the next line.
  out += "\t\t";
  out += f.function;
  out += "\n\t";
  out += f.file;
  out += ':';
  out += std::to_string(f.line);
  out += '\n';
}

}  // namespace

Frame Symbolize(std::uintptr_t address) {
  Frame frame{"unknown", "unknown", 0};
  // A return address points after the call; the call itself is one byte earlier.
  std::uintptr_t pc = address > 0 ? address - 1 : address;
  struct Found {
    Frame* frame;
    bool done;
  } found{&frame, false};
  if (backtrace_state* state = symbolState()) {
    std::lock_guard<std::mutex> guard(symbolLock());
    backtrace_pcinfo(
        state, pc,
        [](void* data, std::uintptr_t, const char* file, int line, const char* function) -> int {
          auto* f = static_cast<Found*>(data);
          // Only the first report with a function or a file is used; later reports for inlined
          // frames are ignored, and returning 1 stops the walk.
          if (f->done) return 0;
          if (function != nullptr) f->frame->function = demangle(function);
          if (file != nullptr) {
            f->frame->file = file;
            f->frame->line = line;
          }
          f->done = function != nullptr || file != nullptr;
          return f->done ? 1 : 0;
        },
        [](void*, const char*, int) {}, &found);
  }
  // dladdr gives only a symbol name, so file and line stay unknown.
  if (frame.function == "unknown") {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr) {
      frame.function = demangle(info.dli_sname);
    }
  }
  return frame;
}

// Skip 1 drops this function's own frame. The walk stops once max frames are collected, checked
// after each push, so a max of 0 or less still returns one frame when any is found.
[[gnu::noinline]] std::vector<Frame> CallerFrames(int max) {
  struct Walk {
    std::vector<Frame>* frames;
    int max;
  };
  std::vector<Frame> frames;
  Walk walk{&frames, max};
  if (backtrace_state* state = symbolState()) {
    std::lock_guard<std::mutex> guard(symbolLock());
    backtrace_full(
        state, 1,
        [](void* data, std::uintptr_t, const char* file, int line, const char* function) -> int {
          auto* w = static_cast<Walk*>(data);
          Frame f{function ? demangle(function) : "unknown", file ? file : "unknown",
                  file ? line : 0};
          w->frames->push_back(std::move(f));
          return static_cast<int>(w->frames->size()) >= w->max ? 1 : 0;
        },
        [](void*, const char*, int) {}, &walk);
  }
  return frames;
}

void Exception::format(std::string& out, base::Placeholder ph) const {
  if (ph.verb == 's') {
    out += errorCode_;
    out += '\n';
    return;
  }
  if (ph.verb != 'v' && ph.verb != 'w') return;  // %w prints like %v
  // The data and the inner error are printed with %v, keeping the plus flag.
  base::Placeholder inner{'v', ph.plus, 0};
  out += errorCode_;
  out += '\n';
  if (data_ && !data_->empty()) {
    out += "\tdata-";
    base::formatValue(out, *data_, inner);
    out += '\n';
  }
  if (ph.plus) {
    for (std::uintptr_t a : callers_) appendFrame(out, a);
  } else if (!callers_.empty()) {
    appendFrame(out, callers_.front());
  }
  if (inner_) {
    inner_.Format(out, inner);
    out += '\n';
  }
}

// Must not be inlined: __builtin_return_address(0) then lies in the caller, which capture uses to
// find where the kept stack begins.
[[gnu::noinline]] Error New(std::string code, Error inner) {
  Stack stack = capture(__builtin_return_address(0));
  return make(std::move(code), std::move(inner), std::move(stack), nullptr);
}

[[gnu::noinline]] Error NewWithData(std::string code, Error inner, Data data) {
  Stack stack = capture(__builtin_return_address(0));
  return make(std::move(code), std::move(inner), std::move(stack),
              std::make_shared<const Data>(std::move(data)));
}

[[gnu::noinline]] std::string CurrentStack() {
  Stack stack = capture(__builtin_return_address(0));
  std::string out;
  for (std::uintptr_t a : stack) appendFrame(out, a);
  return out;
}

const Exception* AsException(const Error& err) {
  // Null when the error's detail is not an Exception.
  return dynamic_cast<const Exception*>(err.detail());
}

std::string FailureText(std::exception_ptr failure) {
  if (!failure) return "unknown failure";
  // std::exception is caught before Error, so an Error that is also a std::exception gives what()
  // rather than message(); a null const char* gives "unknown failure".
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Error& e) {
    return e.message();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? s : "unknown failure";
  } catch (...) {
  }
  return "unknown failure";
}

}  // namespace common::exception
