// The one boundary between the engine and a component's code. A component
// is code of another library, built by someone else: whatever it throws,
// of whatever type, must end at this boundary and never unwind through an
// engine thread (an exception leaving a thread's entry ends the process).
//
// Every call the engine makes into a component (SetConfParam, SetAppParam,
// Start, Stop, the pipeline's run of Start, GetInterface, and the delete
// that releases it, and the loader's GetThisComponent and
// GetComponentDescriptor) goes through CallComponent; a host that holds a
// component itself reaches it through CallComponentGuarded
// (zeph/ComponentLoader.h). A failed call is described
// by the text a host shows for a failed pipeline ("the pipeline failed:
// REASON"), in one application message box shown by the caller once it
// holds no engine lock (ReportComponentFailure).
//
// Any thread; takes no lock of its own.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace componentcall {

// What the exception in flight says: its what() for a std::exception,
// otherwise that it is none. Only inside a catch block.
std::string DescribeCurrentException();

// Runs call(). true when it returned; false when it threw, with the
// reason in *reason (when not null).
template <class Call>
bool CallComponent(Call&& call, std::string* reason) noexcept {
  try {
    std::forward<Call>(call)();
    return true;
  } catch (...) {
    try {
      if (reason != nullptr) *reason = DescribeCurrentException();
    } catch (...) {
      // No memory for the reason: the call still counts as failed.
    }
    return false;
  }
}

// "the pipeline failed: " + reason.
std::string FailureText(const std::string& reason);

// One application message box (MB_ICONERROR) with FailureText(reason). A
// host's loop keeps running while a box on its thread is open: while one is
// open, further failures are not shown again. Never with an engine lock
// held: the box may run the host's loop, which may run the pipeline.
void ReportComponentFailure(const std::string& reason);

}  // namespace componentcall
