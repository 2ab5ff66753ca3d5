// Korvessa util: independent tasks on C++ threads, with R kept on the main
// thread.
//
// Workers take task numbers in increasing order from one counter and call
// `task(number, worker)`; they make no R call.  The main thread meanwhile
// waits and, about every `poll_ms` milliseconds and once at the end, calls
// `poll(done)` with the count of finished tasks: that is where an entry
// checks for the user's interrupt and ticks its progress bar (R calls that
// must not happen elsewhere).  `poll` returning false stops the run: no
// task starts after it, the running ones finish, every worker joins.
//
// A task that throws stops the run the same way.  The failure kept is that
// of the lowest-numbered failing task: every task below it was taken before
// it and runs to its end, so the failure named is the same for every
// number of threads.  With one thread the tasks run on the main thread, in
// order, with the same polls between them.
#ifndef KORVESSA_UTIL_POOL_H
#define KORVESSA_UTIL_POOL_H

#include <atomic>
#include <exception>
#include <functional>
#include <string>

namespace korvessa {

struct PoolOutcome {
  bool stopped = false;        // poll returned false
  long long failed_task = -1;  // the lowest failing task, or -1
  bool failure_interrupted = false;  // that task threw EngineInterrupted
  std::string message;         // its exception's text
  std::exception_ptr error;    // its exception, to rethrow on the main thread
};

// The cores this process may use (its CPU affinity where the system tells
// it, else the hardware's count; at least 1).
int usable_cores();

PoolOutcome run_pool(long long task_ct, int thread_ct,
                     const std::function<void(long long task, int worker)>& task,
                     const std::function<bool(long long done)>& poll, int poll_ms = 50);

}  // namespace korvessa

#endif
