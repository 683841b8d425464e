// The two ways WinSock start-up fails (SetWSAStartupBehaviourForTests), each with
// the text of the box it shows: the start-up itself fails, or it grants a
// version other than 2.2. The probe and the echo service both start
// WinSock this way, so their tests share the table.
#pragma once

#include "zeph/port/socket.h"

namespace zephtest {

struct WinSockCase {
  const char* name;
  int rc;
  WORD version;
  const char* message;
};

inline constexpr WinSockCase kWinSockFailures[] = {
    {"startup fails", 10091, 0x0202, "\nError initializing WinSock\n"},
    {"other version", 0, 0x0101, "\nWinSock version not supported\n"},
};

}  // namespace zephtest
