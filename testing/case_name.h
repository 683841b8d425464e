// Names for the cases of a parameterised test. Each case struct carries a
// `name` (letters, digits, underscores), and the suite names its cases by
// it: the test list is then the same in every run, short, and reads as the
// case it runs. A case type also gets a PrintTo of its own, so a failure
// shows the case rather than the bytes of its fields.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace zephtest {

struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return std::string(info.param.name);
  }
};

}  // namespace zephtest
