// Descriptors the hosts wait on, the stop signals as one of them, and the
// small system files the engine samples. Any thread may call these.
#pragma once

#include <cstddef>

// Waits until one of the count descriptors is readable, at most timeoutMs
// (-1: without limit); an interrupted wait counts as a wait that ended with
// nothing. readable[i] (may be null) tells which are. Returns the number
// readable (0: the time ran out), or -1 with errno set when the wait failed.
int WaitForReadable(const int* fds, int count, int timeoutMs, bool* readable = nullptr);

// Blocks SIGINT and SIGTERM and returns a descriptor (close-on-exec) that
// becomes readable when one arrives; -1 with errno set on failure. Call on
// the main thread before any other thread exists: threads inherit the mask,
// so the signals are taken only through the descriptor, never by a thread
// that would die of them.
int OpenStopSignalFd();

// Closes a descriptor these functions returned (-1 is ignored).
void CloseDescriptor(int fd);

// Reads the first size-1 bytes (at most) of a file at path, such as
// /proc/stat, with plain descriptor calls (no stdio stream, whose one lock
// of open streams threads sampling at the same instant would meet on), and
// terminates them. False when the file cannot be opened or read.
bool ReadFileStart(const char* path, char* buffer, size_t size);
