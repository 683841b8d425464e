// WinSock start-up on POSIX: there is nothing to start, but the start count
// and the granted version behave as callers of WinSock expect. Any thread
// may call these; one mutex guards the count and the test behaviour.
#include "zeph/port/socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "zeph/port/msgbox.h"
#include "zeph/port/mutex.h"

namespace {

constexpr int kWsaEfault = 10014;  // WinSock's WSAEFAULT: no WSADATA to fill
constexpr WORD kGrantedVersion = MAKEWORD(2, 2);

CMutex g_lock;
int g_starts ZEPH_GUARDED_BY(g_lock) = 0;
int g_failWith ZEPH_GUARDED_BY(g_lock) = 0;
WORD g_grantedVersion ZEPH_GUARDED_BY(g_lock) = kGrantedVersion;

}  // namespace

int WSAStartup(WORD /*wVersionRequested*/, WSADATA* lpWSAData) {
  CMutexLock hold(&g_lock);
  if (g_failWith != 0) return g_failWith;
  if (lpWSAData == nullptr) return kWsaEfault;
  lpWSAData->wVersion = g_grantedVersion;
  lpWSAData->wHighVersion = kGrantedVersion;
  ++g_starts;
  return 0;
}

int WSACleanup() {
  CMutexLock hold(&g_lock);
  if (g_starts == 0) {
    errno = EINVAL;  // a cleanup without a start
    return SOCKET_ERROR;
  }
  --g_starts;
  return 0;
}

int closesocket(SOCKET s) { return close(s) == 0 ? 0 : SOCKET_ERROR; }

void SetWSAStartupBehaviourForTests(int rc, WORD grantedVersion) {
  CMutexLock hold(&g_lock);
  g_failWith = rc;
  g_grantedVersion = grantedVersion;
}

bool StartWinSock22() {
  WSADATA data{};
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    AfxMessageBox("\nError initializing WinSock\n", MB_OK);
    return false;
  }
  if (data.wVersion != MAKEWORD(2, 2)) {
    AfxMessageBox("\nWinSock version not supported\n", MB_OK);
    WSACleanup();
    return false;
  }
  return true;
}

static_assert(SD_RECEIVE == SHUT_RD && SD_SEND == SHUT_WR && SD_BOTH == SHUT_RDWR,
              "the WinSock shutdown names are the system's");
