// Plain loopback sockets for the MySocket tests: the peer on the other end of a connection,
// written straight against the platform's sockets so that a fault in the library cannot hide
// behind the same fault in the peer. Everything here talks to 127.0.0.x only and every wait is
// bounded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/time_bounds.h"

namespace ovtest {

using Handle = std::uintptr_t;
constexpr Handle kNoHandle = ~Handle(0);

// Starts the platform's sockets layer for the test's own sockets (idempotent).
void NetInit();

// One plain IPv4 socket, closed on destruction unless released. Every timeoutMs is a native
// bound that the call scales by TimeScale() (support/time_bounds.h).
class Plain {
 public:
  Plain() = default;
  explicit Plain(Handle h) : h_(h) {}
  Plain(Plain&& other) noexcept : h_(other.Release()) {}
  Plain& operator=(Plain&& other) noexcept;
  Plain(const Plain&) = delete;
  Plain& operator=(const Plain&) = delete;
  ~Plain() { Close(); }

  static Plain Tcp();
  static Plain Udp();

  bool Valid() const { return h_ != kNoHandle; }
  Handle Get() const { return h_; }
  Handle Release();
  void Close();

  bool Bind(const char* ip, std::uint16_t port);
  bool Listen(int backlog);
  // The bound port, 0 when unknown.
  std::uint16_t LocalPort() const;
  // Blocking connect to ip:port.
  bool Connect(std::uint16_t port, const char* ip = "127.0.0.1");
  // Waits up to timeoutMs for a connection; an invalid Plain on time-out or failure.
  Plain Accept(int timeoutMs);

  // Sends every byte; false on failure.
  bool SendAll(const void* data, int length);
  bool SendAll(const std::string& data) {
    return SendAll(data.data(), static_cast<int>(data.size()));
  }
  int SendTo(const void* data, int length, std::uint16_t port, const char* ip = "127.0.0.1");
  int SendTo(const std::string& data, std::uint16_t port, const char* ip = "127.0.0.1") {
    return SendTo(data.data(), static_cast<int>(data.size()), port, ip);
  }

  // Waits up to timeoutMs for input: the byte count, 0 on an orderly close, -1 on an error,
  // kTimedOut when nothing came.
  static constexpr int kTimedOut = -2;
  int Recv(void* buffer, int length, int timeoutMs);
  // Collects exactly n bytes, or fewer when the peer closes, fails or timeoutMs pass.
  std::string RecvExact(std::size_t n, int timeoutMs);
  // One datagram with its sender's port (and address text when wanted).
  int RecvFrom(void* buffer, int length, int timeoutMs, std::uint16_t* fromPort,
               std::string* fromIp = nullptr);
  // True when nothing can be read within timeoutMs (neither data nor an end of stream).
  bool Quiet(int timeoutMs);

  void ShutdownWrite();
  // A close after this sends a reset instead of an orderly end.
  void SetResetOnClose();

 private:
  Handle h_ = kNoHandle;
};

// A connected TCP pair over loopback: first is the connecting end, second the accepted one.
bool MakeTcpPair(Plain* first, Plain* second);

// A port that was free a moment ago (bound and released at once), for listeners whose real
// port the library does not report.
std::uint16_t FreeTcpPort();
std::uint16_t FreeUdpPort();

// A count that grows with every thread resource the process keeps: open handles on Windows,
// address-space mappings elsewhere (an ended thread that nobody joins or detaches keeps its
// stack mapped). -1 when unknown.
long long ProcessFootprint();

// The process's resident memory in bytes, -1 when unknown.
long long ResidentBytes();

// Runs fn in a child process inside a network namespace with loopback only. Returns the child's
// exit code, or -1 when this platform or user cannot do it (the caller skips).
int RunInIsolatedNetwork(const std::function<int()>& fn);

// Uses up the process's descriptors so that the next one the kernel would hand out fails
// (accept fails with "too many open files"). Supported() is false where this cannot be done.
class DescriptorFiller {
 public:
  static bool Supported();
  DescriptorFiller() = default;
  DescriptorFiller(const DescriptorFiller&) = delete;
  DescriptorFiller& operator=(const DescriptorFiller&) = delete;
  ~DescriptorFiller() { Release(); }
  bool Fill();
  void Release();

 private:
  std::vector<int> held_;
  unsigned long long oldSoft_ = 0;
  bool lowered_ = false;
};

// Breaks the process's own TCP listener on port from outside the object that owns it: the
// socket is shut down, so that an accept blocked on it, and every later one, fails with an
// error that ends listening for good (invalid argument, 10022). Where that cannot be done
// ListenerShutdownSupported() is false; ShutDownListener is false when no listener was found.
bool ListenerShutdownSupported();
bool ShutDownListener(std::uint16_t port);

}  // namespace ovtest
