// Helpers of fork tests. InChild runs a test's code in a forked child and
// reports how it ended, within a bounded wait (StartChild and ChildStatus
// are its two halves, for a test that acts on the child meanwhile); the
// child leaves with _exit, so that nothing of the test's process runs there
// at exit.
// EndProcessAfter bounds a test that may hang in fork() itself: it runs in
// a process of its own (a death test), which this ends after a limit.
// OtherThreadsSleep waits until a fork would find every other thread of the
// process waiting.
#ifndef NIVORA_TESTS_FORKED_CHILD_H_
#define NIVORA_TESTS_FORKED_CHILD_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace nivora::testing {

// Runs child() in a forked child and returns the child's process id; the
// child's exit status is 0 when child() returned true.
template <typename Child>
pid_t StartChild(const Child& child) {
  const pid_t pid = fork();
  if (pid == 0) _exit(child() ? 0 : 1);
  return pid;
}

// The exit status of the child `pid`, or -1 when it did not finish within
// `limit` (it is killed) or did not exit by itself.
inline int ChildStatus(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs child() in a forked child and returns its exit status (0: it
// returned true), or -1 when it did not finish within `limit` (it is
// killed).
template <typename Child>
int InChild(const Child& child, std::chrono::seconds limit = std::chrono::seconds(30)) {
  return ChildStatus(StartChild(child), limit);
}

// Ends the process with `status` (_exit) unless it ended within `limit`.
inline void EndProcessAfter(std::chrono::seconds limit, int status) {
  std::thread([limit, status] {
    std::this_thread::sleep_for(limit);
    _exit(status);
  }).detach();
}

// True once every thread of the process but the caller sleeps (state S in
// /proc: blocked in a wait); false when one still runs after `limit`.
inline bool OtherThreadsSleep(std::chrono::seconds limit = std::chrono::seconds(30)) {
  const std::string self = std::to_string(gettid());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    bool all_asleep = true;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      if (task.path().filename() == self) continue;
      std::string stat;
      std::getline(std::ifstream(task.path() / "stat"), stat);
      // "tid (name) state ...": the name may hold spaces and parentheses.
      const size_t name_end = stat.rfind(')');
      all_asleep = all_asleep && name_end != std::string::npos && name_end + 2 < stat.size() &&
                   stat[name_end + 2] == 'S';
    }
    if (all_asleep) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace nivora::testing

#endif  // NIVORA_TESTS_FORKED_CHILD_H_
