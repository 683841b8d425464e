// Test aid for the `zeph probe` / `zeph echo` tests: runs a program as a
// child process with its stdout and stderr on pipes, reads its lines with
// time-outs, interrupts it and collects its exit status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

class ChildProcess {
 public:
  // argv[0] is looked up on PATH when it has no '/'.
  explicit ChildProcess(const std::vector<std::string>& argv) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      // The test may have signals blocked; the child must take SIGINT.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    m_out = out[0];
    m_err = err[0];
  }
  ~ChildProcess() {
    if (m_pid > 0 && !m_exited) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) close(m_out);
    if (m_err >= 0) close(m_err);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return m_pid > 0; }

  // The next line of stdout (without its line break) within ms; false at
  // end of output or time-out.
  bool ReadLine(std::string* pLine, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const size_t nl = m_outBuf.find('\n');
      if (nl != std::string::npos) {
        *pLine = m_outBuf.substr(0, nl);
        m_outBuf.erase(0, nl + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now()).count();
      if (left <= 0 || !Fill(m_out, &m_outBuf, static_cast<int>(left))) return false;
    }
  }

  // Every remaining line of stdout up to its end (or ms).
  std::vector<std::string> ReadAll(int ms) {
    std::vector<std::string> lines;
    std::string line;
    while (ReadLine(&line, ms)) lines.push_back(line);
    return lines;
  }

  // All of stderr seen so far, after the process has ended.
  std::string Stderr() {
    while (Fill(m_err, &m_errBuf, 0)) {
    }
    return m_errBuf;
  }

  void Signal(int sig) {
    if (m_pid > 0 && !m_exited) kill(m_pid, sig);
  }

  // The exit status within ms, or -1 (still running or killed by a signal).
  int Wait(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!m_exited) {
      int status = 0;
      const pid_t r = waitpid(m_pid, &status, WNOHANG);
      if (r == m_pid) {
        m_exited = true;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      // Keep the pipes drained so the child never blocks on a full pipe.
      Fill(m_out, &m_outBuf, 0);
      Fill(m_err, &m_errBuf, 0);
      usleep(10000);
    }
    return m_status;
  }

 private:
  static bool Fill(int fd, std::string* pBuf, int ms) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    pBuf->append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t m_pid = -1;
  int m_out = -1, m_err = -1;
  std::string m_outBuf, m_errBuf;
  bool m_exited = false;
  int m_status = -1;
};

inline std::string ZephPath() { return std::string(ZEPH_BIN_DIR) + "/zeph"; }
