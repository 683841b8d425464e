// WinSock start-up on POSIX sockets: the shims and type names its users
// expect. The sockets themselves are made and used in port/ (zeph/port/udp.h);
// this header hands no system header to its includers.
#pragma once

#include <cstdint>

typedef int SOCKET;
typedef uint16_t WORD;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;
constexpr int SD_RECEIVE = 0;  // SHUT_RD
constexpr int SD_SEND = 1;     // SHUT_WR
constexpr int SD_BOTH = 2;     // SHUT_RDWR

#ifndef MAKEWORD
#define MAKEWORD(low, high) static_cast<WORD>((static_cast<unsigned>(high) << 8) | (low))
#endif

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
};

// Grants version 2.2 and returns 0 (counted; WSACleanup undoes one start).
int WSAStartup(WORD wVersionRequested, WSADATA* lpWSAData);
int WSACleanup();
int closesocket(SOCKET s);

// WSAStartup for version 2.2, as every network user of the system starts
// it: when the start fails, an application box "\nError initializing
// WinSock\n"; when another version is granted, "\nWinSock version not
// supported\n" and WSACleanup. True when 2.2 was started (undo it with one
// WSACleanup).
bool StartWinSock22();

// Tests only: make the next WSAStartup calls fail with rc (non-zero), or
// grant another version; rc 0 and version 0x0202 restore the normal answer.
void SetWSAStartupBehaviourForTests(int rc, WORD grantedVersion);
