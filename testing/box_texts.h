// What a CMessageBoxRecorder recorded, in the forms tests compare: the
// boxes' texts, or their captions and texts, in the order they were shown.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zeph/port/msgbox_recorder.h"

namespace zephtest {

inline std::vector<std::string> Texts(const CMessageBoxRecorder& r) {
  std::vector<std::string> t;
  for (const RecordedBox& b : r.Boxes()) t.push_back(b.text);
  return t;
}

// Each box as (caption, text), in the order shown.
inline std::vector<std::pair<std::string, std::string>> CaptionsAndTexts(
    const CMessageBoxRecorder& r) {
  std::vector<std::pair<std::string, std::string>> t;
  for (const RecordedBox& b : r.Boxes()) t.emplace_back(b.caption, b.text);
  return t;
}

}  // namespace zephtest
