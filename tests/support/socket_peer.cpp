// The platform-free half of the test peer; socket_peer_posix.cpp and socket_peer_win32.cpp
// hold the rest.
#include "support/socket_peer.h"

#include <algorithm>
#include <chrono>

#include "support/socket_peer_platform.h"

namespace ovtest {
namespace {

// Receives what is there once h is readable within timeoutMs (already scaled).
int ReceiveWithin(Handle h, void* buffer, int length, int timeoutMs) {
  // The wait comes first so that silence gives kTimedOut, apart from whatever ReceiveSome returns.
  if (!detail::WaitReadable(h, timeoutMs)) return Plain::kTimedOut;
  return detail::ReceiveSome(h, buffer, length);
}

}  // namespace

Plain& Plain::operator=(Plain&& other) noexcept {
  // Without this test, a self-move would close the very handle it should keep.
  if (this != &other) {
    Close();
    h_ = other.Release();
  }
  return *this;
}

Handle Plain::Release() {
  Handle h = h_;
  h_ = kNoHandle;
  return h;
}

void Plain::Close() {
  // Release clears h_ before the handle is closed, so this object no longer refers to a closed
  // socket.
  if (Valid()) detail::CloseSocket(Release());
}

bool Plain::SendAll(const void* data, int length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    // One send may take only part: if 4 of 10 bytes go, p moves on by 4 and 6 remain. On false,
    // earlier parts may already be sent.
    int n = detail::SendSome(h_, p, length);
    if (n <= 0) return false;
    p += n;
    length -= n;
  }
  return true;
}

int Plain::Recv(void* buffer, int length, int timeoutMs) {
  return ReceiveWithin(h_, buffer, length, timeoutMs * TimeScale());
}

std::string Plain::RecvExact(std::size_t n, int timeoutMs) {
  std::string out;
  // One deadline covers all chunks, so data that trickles in cannot stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + Ms(timeoutMs);
  char chunk[65536];
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    // Never asks for more than is missing, so later bytes stay in the socket for the next call.
    // For n = 70000, a full first chunk of 65536 leaves 4464.
    int want = static_cast<int>(std::min<std::size_t>(sizeof chunk, n - out.size()));
    int got = ReceiveWithin(h_, chunk, want, static_cast<int>(left));
    // A timeout or a failed receive returns the bytes so far; the caller tells by the size.
    if (got <= 0) break;
    out.append(chunk, static_cast<std::size_t>(got));
  }
  return out;
}

bool Plain::Quiet(int timeoutMs) { return !detail::WaitReadable(h_, timeoutMs * TimeScale()); }

bool MakeTcpPair(Plain* first, Plain* second) {
  Plain listener = Plain::Tcp();
  if (!listener.Valid() || !listener.Bind("127.0.0.1", 0) || !listener.Listen(1)) return false;
  Plain a = Plain::Tcp();
  // Connecting before Accept works on one thread because the listening socket's queue completes
  // the connection. The outputs are assigned only after every step succeeded.
  if (!a.Valid() || !a.Connect(listener.LocalPort())) return false;
  Plain b = listener.Accept(kEventMs);
  if (!b.Valid()) return false;
  *first = std::move(a);
  *second = std::move(b);
  return true;
}

std::uint16_t FreeTcpPort() {
  Plain s = Plain::Tcp();
  // Port 0 lets the system choose; a result of 0 means failure. The number is not reserved for the
  // caller.
  if (!s.Valid() || !s.Bind("0.0.0.0", 0)) return 0;
  return s.LocalPort();
}

std::uint16_t FreeUdpPort() {
  // UDP and TCP port numbers are separate, so this needs a UDP socket of its own.
  Plain s = Plain::Udp();
  if (!s.Valid() || !s.Bind("0.0.0.0", 0)) return 0;
  return s.LocalPort();
}

}  // namespace ovtest
