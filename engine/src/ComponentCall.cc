/*
 * Turns whatever a component threw into text and shows it in a message box, one at a time for the
 * whole process.
 */
#include "ComponentCall.h"

#include <atomic>

#include "zeph/port/msgbox.h"

namespace componentcall {

std::string DescribeCurrentException() {
  try {
    // Rethrows the exception in flight to sort it by type; with none in flight this would end the
    // process.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

std::string FailureText(const std::string& reason) { return "the pipeline failed: " + reason; }

void ReportComponentFailure(const std::string& reason) {
  static std::atomic<bool> s_showing{false};
  // exchange tests and claims the flag in one step, so of two threads failing together only one
  // shows a box.
  if (s_showing.exchange(true)) return;
  const std::string text = FailureText(reason);
  AfxMessageBox(text.c_str(), MB_OK | MB_ICONERROR);
  s_showing.store(false);
}

}  // namespace componentcall
