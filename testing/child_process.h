// A program run as a child process of a test, as a user runs it: its
// stdout and stderr are read into memory by a thread of its own, so the
// child never blocks on a full pipe whatever the test does meanwhile; the
// test waits for its lines or its end with time-outs, signals it, and reads
// its exit status. A child still running when the object goes is killed.
//
// Thread contract: one test thread uses the object. The reader thread only
// appends to the buffers and marks the end of output, under m_mutex.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zephtest {

// How a child is started: ChildOptions().Env("NAME=VALUE").Cwd(dir).
struct ChildOptions {
  // NAME=VALUE, in place of the test's own NAME or beside its environment.
  ChildOptions& Env(const std::string& entry) {
    env.push_back(entry);
    return *this;
  }
  // The child's working directory (by default, the test's).
  ChildOptions& Cwd(const std::string& dir) {
    cwd = dir;
    return *this;
  }
  // stderr goes where stdout goes, in the order the child writes them (as
  // a shell's 2>&1); Err() is then empty.
  ChildOptions& MergeErr() {
    mergeErr = true;
    return *this;
  }

  std::vector<std::string> env;
  std::string cwd;
  bool mergeErr = false;
};

class ChildProcess {
 public:
  // argv[0] is looked up on PATH when it has no '/'.
  explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {}) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (std::string& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      bool replaced = false;
      for (const std::string& mine : options.env) {
        const std::string name = mine.substr(0, mine.find('=') + 1);  // with its '='
        replaced = replaced || entry.rfind(name, 0) == 0;
      }
      if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), options.env.begin(), options.env.end());
    std::vector<char*> cenv;
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, options.mergeErr ? out[1] : err[1], 2);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    // The test may have signals blocked; the child must take SIGINT.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    if (posix_spawnp(&m_pid, cargv[0], &actions, &attributes, cargv.data(), cenv.data()) != 0) {
      m_pid = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (m_pid <= 0) {
      close(out[0]);
      close(err[0]);
      return;
    }
    m_reader = std::thread([this, fdOut = out[0], fdErr = err[0]] { Read(fdOut, fdErr); });
  }
  ~ChildProcess() {
    if (m_pid > 0 && !m_exited) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    m_stop = true;
    if (m_reader.joinable()) m_reader.join();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }

  // All of stdout (stderr) so far.
  std::string Out() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_out;
  }
  std::string Err() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_err;
  }

  // The next line of stdout (without its line break) that ReadLine has not
  // given yet, within ms; false at the end of output or at the time-out.
  bool ReadLine(std::string* pLine, int ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const bool ready = m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      return m_out.find('\n', m_taken) != std::string::npos || m_ended;
    });
    const size_t nl = m_out.find('\n', m_taken);
    if (!ready || nl == std::string::npos) return false;
    *pLine = m_out.substr(m_taken, nl - m_taken);
    m_taken = nl + 1;
    return true;
  }
  // Every line ReadLine would give, up to the end of output; each within ms.
  std::vector<std::string> ReadAll(int ms) {
    std::vector<std::string> lines;
    std::string line;
    while (ReadLine(&line, ms)) lines.push_back(line);
    return lines;
  }
  // Waits until stdout holds text (true) or ms pass.
  bool WaitForOutput(const std::string& text, int ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms),
                              [&] { return m_out.find(text) != std::string::npos; });
  }

  void Signal(int sig) {
    if (m_pid > 0 && !m_exited) kill(m_pid, sig);
  }

  // The exit status within ms, or -1 (still running, or ended by a signal).
  // Once the child has ended, its output is read to the end before this
  // returns (a grandchild that keeps the output open is waited for only
  // until ms pass).
  int Wait(int ms) {
    if (m_pid <= 0) return -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!m_exited) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_exited = true;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_until(lock, end, [&] { return m_ended; });
    return m_status;
  }

 private:
  // On the reader thread: both pipes until both end or the object goes.
  void Read(int fdOut, int fdErr) {
    pollfd fds[2] = {{fdOut, POLLIN, 0}, {fdErr, POLLIN, 0}};
    std::string* buffers[2] = {&m_out, &m_err};
    int open = 2;
    while (open > 0 && !m_stop) {
      if (poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (n > 0) {
          buffers[i]->append(buf, static_cast<size_t>(n));
        } else {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
        m_changed.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (pollfd& p : fds) {
      if (p.fd >= 0) close(p.fd);
    }
    m_ended = true;
    m_changed.notify_all();
  }

  pid_t m_pid = -1;
  bool m_exited = false;
  int m_status = -1;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::string m_out;    // guarded by m_mutex
  std::string m_err;    // guarded by m_mutex
  size_t m_taken = 0;   // guarded by m_mutex: how much of m_out ReadLine gave
  bool m_ended = false;  // guarded by m_mutex: both pipes have ended
  std::thread m_reader;
};

}  // namespace zephtest
