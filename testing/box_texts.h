// The texts of the message boxes a CMessageBoxRecorder recorded, in the
// order they were shown.
#pragma once

#include <string>
#include <vector>

#include "zeph/port/msgbox_recorder.h"

namespace zephtest {

inline std::vector<std::string> Texts(const CMessageBoxRecorder& r) {
  std::vector<std::string> t;
  for (const RecordedBox& b : r.Boxes()) t.push_back(b.text);
  return t;
}

}  // namespace zephtest
