// The few socket calls whose spelling differs between the platforms, for socket_peer.cpp. Each
// platform's socket_peer_<platform>.cpp defines them beside the rest of its half of the peer.
#pragma once

#include "support/socket_peer.h"

namespace ovtest {
namespace detail {

void CloseSocket(Handle h);
// Waits up to timeoutMs (already scaled) until h is readable, or has an error or an end of
// stream pending.
bool WaitReadable(Handle h, int timeoutMs);
// One recv of up to length bytes: the count, 0 at an orderly end, -1 on an error.
int ReceiveSome(Handle h, void* buffer, int length);
// One send of up to length bytes, never raising a signal; an interrupted call is retried. The
// count, or a value <= 0 on failure.
int SendSome(Handle h, const void* data, int length);

}  // namespace detail
}  // namespace ovtest
