// Runs build/bin/zeph as a user does: a real process with its stdout and
// stderr captured in files of a temporary folder, and its own
// XDG_RUNTIME_DIR (so the status board's shared area is private to the
// test). Everything runs on the test's thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "trace.h"

extern char** environ;

namespace hosttest {

using zephtest::TempDir;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// One zeph process. Output goes to NAME.out / NAME.err in dir.
class Zeph {
 public:
  Zeph(const TempDir& dir, const std::string& name, const std::vector<std::string>& args,
       const std::string& cwd = "")
      : m_out(dir.Path() + "/" + name + ".out"), m_err(dir.Path() + "/" + name + ".err") {
    std::vector<std::string> argv = {std::string(ZEPH_BIN_DIR) + "/zeph"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("XDG_RUNTIME_DIR=", 0) != 0) env.emplace_back(*e);
    }
    env.push_back("XDG_RUNTIME_DIR=" + dir.Path());
    // These tests run without a session bus; the bus tests give one.
    if (std::getenv("ZEPH_NO_BUS") == nullptr) env.push_back("ZEPH_NO_BUS=1");
    std::vector<char*> cenv;
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::string target = argv[0];
    if (!cwd.empty()) {
      // posix_spawn_file_actions_addchdir_np (glibc 2.29).
      posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }
    if (posix_spawn(&m_pid, target.c_str(), &actions, nullptr, cargv.data(), cenv.data()) != 0) {
      m_pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Zeph() {
    if (m_pid > 0 && !m_done) {
      kill(m_pid, SIGKILL);
      Wait(5000);
    }
  }
  Zeph(const Zeph&) = delete;
  Zeph& operator=(const Zeph&) = delete;

  bool Spawned() const { return m_pid > 0; }
  void Signal(int sig) { kill(m_pid, sig); }
  // Exit status, or -1 after timeoutMs (or a death by signal).
  int Wait(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!m_done) {
      int status = 0;
      pid_t r = waitpid(m_pid, &status, WNOHANG);
      if (r == m_pid) {
        m_done = true;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_status;
  }
  std::string Out() const { return ReadFile(m_out); }
  std::string Err() const { return ReadFile(m_err); }
  // Waits until stdout holds text (true) or timeoutMs pass.
  bool WaitForOutput(const std::string& text, int timeoutMs) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Out().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  std::string m_out;
  std::string m_err;
  pid_t m_pid = -1;
  bool m_done = false;
  int m_status = -1;
};

inline std::string Plugin(const char* name) {
  return std::string(ZEPH_LIB_DIR) + "/test/lib" + name + ".so";
}

using zephtest::Trace;

// Low bandwidth doubles, high bandwidth adds one then doubles; the trace
// file is named relative to the policy.
inline std::string TwoRulePolicy(const std::string& trace) {
  const std::string scale = Plugin("engine_scale");
  return "<policy><Awareness><s n=\"bw\"><category>Awareness.NetworkAware.Velbin</category>"
         "<dataloc>File</dataloc><param k=\"fileDir\">" + trace +
         "</param><param k=\"fileArea\">trace</param></s></Awareness><Components>"
         "<c n=\"double\"><location>" + scale + "</location><param k=\"factor\">2</param></c>"
         "<c n=\"inc\"><location>" + scale + "</location><param k=\"offset\">1</param></c>"
         "</Components><Rules>"
         "<r><condition><comparison op=\"SMALLER\"><awareness>bw</awareness><upperbound>100"
         "</upperbound></comparison></condition><Action><s c=\"double\"/></Action></r>"
         "<r><condition><comparison op=\"BIGGER\"><awareness>bw</awareness><lowerbound>500"
         "</lowerbound></comparison></condition><Action><s c=\"inc\"/><s c=\"double\"/></Action>"
         "</r></Rules></policy>\n";
}

}  // namespace hosttest
