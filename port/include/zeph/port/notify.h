// Notices to the service manager that started this process: systemd's
// Type=notify readiness protocol, one datagram of "NAME=VALUE" lines sent to
// the AF_UNIX socket that $NOTIFY_SOCKET names (a path, or "@name" for the
// abstract namespace). No libsystemd: the protocol is this one datagram.
#pragma once

// Sends state (e.g. "READY=1", "STOPPING=1"). True when it was delivered or
// when no manager waits for it ($NOTIFY_SOCKET unset or empty: a process
// started from a shell); false, with errno set, when the socket is named but
// the datagram cannot be delivered, or the name does not fit an address.
// Any thread; the environment is only read.
bool NotifyServiceManager(const char* state);
