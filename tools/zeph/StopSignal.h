// SIGINT and SIGTERM as a readable descriptor, for the commands' poll loops.
#pragma once

// Blocks SIGINT and SIGTERM and returns a descriptor (close-on-exec) that
// becomes readable when one arrives; -1 with errno set on failure. Call on
// the main thread before any other thread exists: threads inherit the mask,
// so the signals are taken only through the descriptor, never by a thread
// that would die of them.
int OpenStopSignalFd();
