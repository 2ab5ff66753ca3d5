// Independent tasks on C++ threads; see pool.h.
#include "util/pool.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

#include "util/base.h"

namespace korvessa {

// Runs numbered tasks on worker threads that share one state block on the caller's stack. Workers
// draw numbers from an atomic counter, run_one turns whatever a task throws into a recorded
// failure, and a stop flag ends further drawing. The calling thread sleeps on a condition variable
// between polls and reads the outcome after joining every worker. With one thread the same state
// and run_one serve a plain loop.
int usable_cores() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

namespace {

struct Shared {
  std::mutex mu;
  std::condition_variable finished;
  std::atomic<long long> next{0};
  std::atomic<long long> done{0};
  std::atomic<bool> stop{false};
  int running = 0;  // under mu
  PoolOutcome out;  // failure fields under mu
};

// Keeps the smallest failing number whatever the order of arrival: if 7 fails and then 5, 5
// replaces 7, and a later 9 changes nothing but stop.
void record_failure(Shared& sh, long long t, bool interrupted, const char* what) {
  std::lock_guard<std::mutex> lock(sh.mu);
  if (sh.out.failed_task < 0 || t < sh.out.failed_task) {
    sh.out.failed_task = t;
    sh.out.failure_interrupted = interrupted;
    sh.out.message = what;
    sh.out.error = std::current_exception();  // called inside run_one's handlers
  }
  sh.stop = true;
}

// Runs task t, catching what it throws.
void run_one(Shared& sh, const std::function<void(long long, int)>& task, long long t, int worker) {
  try {
    task(t, worker);
  } catch (const EngineInterrupted&) {
    record_failure(sh, t, true, "interrupted");
  } catch (const std::bad_alloc&) {
    record_failure(sh, t, false, "not enough memory for the working tables");
  } catch (const std::exception& e) {
    record_failure(sh, t, false, e.what());
  } catch (...) {
    record_failure(sh, t, false, "internal failure");
  }
  // Failed tasks count too, so poll sees tasks ended, not tasks that succeeded.
  ++sh.done;
}

}  // namespace

PoolOutcome run_pool(long long task_ct, int thread_ct,
                     const std::function<void(long long, int)>& task,
                     const std::function<bool(long long)>& poll, int poll_ms) {
  Shared sh;
  if (thread_ct < 1) thread_ct = 1;
  // 3 tasks with 8 threads give 3 threads; 0 tasks give one, so the serial branch still makes its
  // final poll.
  if (task_ct < thread_ct) thread_ct = static_cast<int>(task_ct < 1 ? 1 : task_ct);
  const auto period = std::chrono::milliseconds(poll_ms);
  if (thread_ct == 1) {
    auto last = std::chrono::steady_clock::now();
    for (long long t = 0; t < task_ct && !sh.stop; ++t) {
      run_one(sh, task, t, 0);
      const auto now = std::chrono::steady_clock::now();
      if (now - last >= period) {
        last = now;
        if (!sh.stop && !poll(sh.done.load())) {
          sh.out.stopped = true;
          sh.stop = true;
        }
      }
    }
    if (!sh.stop && !poll(sh.done.load())) sh.out.stopped = true;
    return sh.out;
  }
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(thread_ct));
  // Set to the full number before any launch, so that an early finisher cannot bring it to 0 while
  // others are yet to start.
  sh.running = thread_ct;
  for (int w = 0; w < thread_ct; ++w) {
    try {
      workers.emplace_back([&sh, &task, task_ct, w] {
        for (;;) {
          if (sh.stop.load()) break;
          const long long t = sh.next++;
          if (t >= task_ct) break;
          run_one(sh, task, t, w);
        }
        std::lock_guard<std::mutex> lock(sh.mu);
        if (--sh.running == 0) sh.finished.notify_all();
      });
    } catch (...) {
      // no thread could start: the ones running do the work
      std::lock_guard<std::mutex> lock(sh.mu);
      // If 8 were wanted and the launch at w = 3 fails, 5 are taken off, leaving the 3 that
      // started; without this the wait below would never see 0.
      sh.running -= thread_ct - w;
      break;
    }
  }
  if (workers.empty()) {
    // not even one: run here
    return run_pool(task_ct, 1, task, poll, poll_ms);
  }
  bool asked_stop = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(sh.mu);
      sh.finished.wait_for(lock, period, [&] { return sh.running == 0; });
      if (sh.running == 0) break;
    }
    // The mutex is released by now, so a slow poll does not hold up workers that are recording a
    // failure or leaving. After one false answer the loop just waits.
    if (!asked_stop && !poll(sh.done.load())) {
      asked_stop = true;
      sh.stop = true;
    }
  }
  for (std::thread& t : workers) t.join();
  if (asked_stop) sh.out.stopped = true;
  else if (!sh.stop && !poll(sh.done.load())) sh.out.stopped = true;
  return sh.out;
}

}  // namespace korvessa
