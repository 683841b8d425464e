// Private to port/: the core CreateThread gives its next thread (see
// PinNewThreads in affinity.h), or -1 while no pinning is set.
#pragma once

namespace zeph::port_detail {

int TakeNewThreadCore();

}  // namespace zeph::port_detail
