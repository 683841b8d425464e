// WinSock names on POSIX sockets. The BSD calls (socket, bind, sendto,
// recvfrom, select, shutdown, gethostbyname, inet_addr, htons...) are the
// system's own; this adds the WinSock start-up shims and type names.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

typedef int SOCKET;
typedef uint16_t WORD;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;
constexpr int SD_RECEIVE = SHUT_RD;
constexpr int SD_SEND = SHUT_WR;
constexpr int SD_BOTH = SHUT_RDWR;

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
int WSAGetLastError();  // errno

// WSAStartup for version 2.2, as every network user of the system starts
// it: when the start fails, an application box "\nError initializing
// WinSock\n"; when another version is granted, "\nWinSock version not
// supported\n" and WSACleanup. True when 2.2 was started (undo it with one
// WSACleanup).
bool StartWinSock22();

// Tests only: make the next WSAStartup calls fail with rc (non-zero), or
// grant another version; rc 0 and version 0x0202 restore the normal answer.
void SetWSAStartupBehaviour(int rc, WORD grantedVersion);
