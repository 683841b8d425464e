// Runs build/bin/zeph as a user does: a real process (testing/
// child_process.h) with its own XDG_RUNTIME_DIR, so the status board's
// shared area is private to the test. Everything runs on the test's thread.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "policy.h"
#include "temp_dir.h"
#include "trace.h"

namespace hosttest {

using zephtest::ReadFile;
using zephtest::TempDir;

inline std::string ZephPath() { return std::string(ZEPH_BIN_DIR) + "/zeph"; }

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// One zeph process, in the runtime folder dir (so the status board's shared
// area is the test's own) and, when cwd is given, in that working folder.
// name names the run; a test that fails shows what each of its runs wrote.
// These tests run without a session bus unless the caller's environment says
// otherwise; the bus tests give one.
inline std::string NoBus() {
  const char* value = std::getenv("ZEPH_NO_BUS");
  return std::string("ZEPH_NO_BUS=") + (value != nullptr ? value : "1");
}

class Zeph : public zephtest::ChildProcess {
 public:
  Zeph(const TempDir& dir, const std::string& name, const std::vector<std::string>& args,
       const std::string& cwd = "")
      : ChildProcess(Argv(args), zephtest::ChildOptions()
                                     .Env("XDG_RUNTIME_DIR=" + dir.Path())
                                     .Env(NoBus())
                                     .Cwd(cwd)),
        m_name(name) {}
  ~Zeph() {
    if (::testing::Test::HasFailure() && Started()) {
      std::fprintf(stderr, "-- zeph %s wrote:\n%s-- and on stderr:\n%s", m_name.c_str(),
                   Out().c_str(), Err().c_str());
    }
  }
  Zeph(const Zeph&) = delete;
  Zeph& operator=(const Zeph&) = delete;

  bool Spawned() const { return Started(); }

 private:
  static std::vector<std::string> Argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ZephPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  std::string m_name;
};

// build/lib/test/libNAME.so.
inline std::string Plugin(const char* name) { return zephtest::PluginPath(name); }

using zephtest::Trace;
using zephtest::TwoRulePolicy;

}  // namespace hosttest
