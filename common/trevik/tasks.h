// The tasks of commands run on reused threads: a task goes to an idle thread when there is
// one, else to a new thread, so no task ever waits for another to end. Threads that find no
// work stay idle for the next task, up to a bound. Go is safe from any thread.
#pragma once

#include <functional>

namespace common::trevik {

void Go(std::function<void()> task);

}  // namespace common::trevik
