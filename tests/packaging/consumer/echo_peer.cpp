/*
 * Accepts one TCP client on loopback and sends back what it receives. The constructor binds and
 * listens before it starts a thread on Serve, so a client can connect as soon as construction
 * returns. The listener and port are set before that thread starts and not changed afterwards, so
 * they need no lock. The destructor joins the thread before closing the listener it uses.
 */
#include "echo_peer.h"

#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
using Socket = SOCKET;
const Socket kNoSocket = INVALID_SOCKET;
void CloseSocket(Socket s) { closesocket(s); }
const int kSendFlags = 0;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
using Socket = int;
const Socket kNoSocket = -1;
void CloseSocket(Socket s) { close(s); }
// A client gone before its echo must not end the process with SIGPIPE.
const int kSendFlags = MSG_NOSIGNAL;
#endif

namespace {

// Every wait is bounded: a client that never comes or never closes must not hang the test.
const int kWaitSeconds = 10;

bool Readable(Socket s) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval timeout = {kWaitSeconds, 0};
  // Timeout (0) and error (-1) both count as not readable. End of stream counts as readable, and
  // recv then returns 0.
  return select(static_cast<int>(s) + 1, &set, nullptr, nullptr, &timeout) == 1;
}

}  // namespace

EchoPeer::EchoPeer() : listener_(static_cast<std::uintptr_t>(kNoSocket)), port_(0) {
#if defined(_WIN32)
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
#endif
  Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket) return;
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed port makes bind choose a free one, which getsockname reads back.
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 1) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    CloseSocket(s);
    return;
  }
  listener_ = static_cast<std::uintptr_t>(s);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread(&EchoPeer::Serve, this);
}

EchoPeer::~EchoPeer() {
  // No thread exists if the constructor returned early, and join would then throw.
  if (thread_.joinable()) thread_.join();
  if (listener_ != static_cast<std::uintptr_t>(kNoSocket))
    CloseSocket(static_cast<Socket>(listener_));
}

void EchoPeer::Serve() {
  Socket listener = static_cast<Socket>(listener_);
  if (!Readable(listener)) return;
  Socket client = accept(listener, nullptr, nullptr);
  if (client == kNoSocket) return;
  char buffer[512];
  while (Readable(client)) {
    int n = static_cast<int>(recv(client, buffer, static_cast<int>(sizeof buffer), 0));
    if (n <= 0) break;
    // send may take only part: after 200 of 512 bytes, the next pass sends 312 from buffer + 200.
    for (int sent = 0; sent < n;) {
      int m = static_cast<int>(send(client, buffer + sent, n - sent, kSendFlags));
      if (m <= 0) break;
      sent += m;
    }
  }
  CloseSocket(client);
}
