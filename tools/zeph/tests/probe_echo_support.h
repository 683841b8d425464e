// Test aid for the `zeph probe` / `zeph echo` tests: programs run as child
// processes (testing/child_process.h), their lines read with time-outs.
#pragma once

#include "host_test_util.h"

class ChildProcess : public zephtest::ChildProcess {
 public:
  using zephtest::ChildProcess::ChildProcess;
  // All of stderr so far.
  std::string Stderr() { return Err(); }
};

using hosttest::ZephPath;
