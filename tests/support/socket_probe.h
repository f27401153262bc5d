// A MySocket host for the tests: every hook call is recorded with its argument and thread, and
// each hook can be given a behaviour. The record and the behaviours live in a Script the test
// owns, outside the socket object, so that a worker still inside a hook while the object is
// being destroyed never touches released memory of the test's making.
#pragma once

#include <ovcomm/MySocket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/names.h"
#include "support/socket_peer.h"
#include "support/time_bounds.h"

namespace ovtest {

using Orvanta::OvComm::MySocket;
using Orvanta::OvComm::SocketHandle;

enum class Hook { kConnect, kReceiveData, kReceived, kAccept, kClose };

struct Call {
  Hook hook;
  int value;  // error, length, reason; for kAccept 0
  std::thread::id thread;
  std::string data;  // the chunk, for kReceiveData
  SocketHandle handle;
};

class Script {
 public:
  // Behaviours; set them before the socket's worker starts.
  std::function<void(MySocket&, int)> onConnect;
  std::function<bool(MySocket&, unsigned char*, int)> onData;  // return true to keep the array
  std::function<void(MySocket&)> onReceived;
  std::function<bool(MySocket&, SocketHandle)> onAccept;
  std::function<void(MySocket&, int)> onClose;

  void Record(Call c) {
    std::lock_guard<std::mutex> lock(m_);
    calls_.push_back(std::move(c));
    cv_.notify_all();
  }

  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(m_);
    return calls_;
  }
  std::vector<Call> Calls(Hook h) {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<Call> out;
    for (const Call& c : calls_)
      if (c.hook == h) out.push_back(c);
    return out;
  }
  int Count(Hook h) { return static_cast<int>(Calls(h).size()); }

  // Waits until at least n calls of hook h are recorded.
  bool WaitFor(Hook h, int n = 1, int ms = kEventMs) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, Ms(ms), [&] { return CountLocked(h) >= n; });
  }

  // Everything the data hook saw, in order.
  std::string Received() {
    std::lock_guard<std::mutex> lock(m_);
    std::string out;
    for (const Call& c : calls_)
      if (c.hook == Hook::kReceiveData) out += c.data;
    return out;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(m_);
    calls_.clear();
  }

 private:
  int CountLocked(Hook h) const {
    int n = 0;
    for (const Call& c : calls_)
      if (c.hook == h) ++n;
    return n;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

// How a Probe ends. A host must not let its part of the object go while a worker may still be
// calling its hooks, so by default the Probe first ends the workers: Disconnect, then a set-up,
// which waits for the old workers. The tests of destruction itself leave it all to MySocket.
enum class Teardown { kStopWorkers, kLeaveToMySocket };

class Probe : public MySocket {
 public:
  explicit Probe(Script& script, Teardown teardown = Teardown::kStopWorkers)
      : s_(script), teardown_(teardown) {}
  ~Probe() override {
    if (teardown_ == Teardown::kStopWorkers) StopWorkers();
  }

  void StopWorkers() { DisconnectAndWait(); }

  int Open(void*) override { return 0; }
  void Close() override {}

  void OnConnect(int error) override {
    Script& s = s_;
    if (s.onConnect) s.onConnect(*this, error);
    s.Record({Hook::kConnect, error, std::this_thread::get_id(), {}, 0});
  }
  bool OnReceive(unsigned char* data, int length) override {
    Script& s = s_;
    std::string copy(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    s.Record({Hook::kReceiveData, length, std::this_thread::get_id(), copy, 0});
    return s.onData ? s.onData(*this, data, length) : false;
  }
  void OnReceive() override {
    Script& s = s_;
    if (s.onReceived) s.onReceived(*this);
    s.Record({Hook::kReceived, 0, std::this_thread::get_id(), {}, 0});
  }
  bool OnAccept(SocketHandle handle) override {
    Script& s = s_;
    s.Record({Hook::kAccept, 0, std::this_thread::get_id(), {}, handle});
    return s.onAccept ? s.onAccept(*this, handle) : MySocket::OnAccept(handle);
  }
  void OnClose(int reason) override {
    Script& s = s_;
    if (s.onClose) s.onClose(*this, reason);
    s.Record({Hook::kClose, reason, std::this_thread::get_id(), {}, 0});
  }

 private:
  Script& s_;
  const Teardown teardown_;
};

// Drains everything queued on sock as bytes.
inline std::string ReadAll(MySocket& sock) {
  std::string out;
  unsigned char buffer[4096];
  for (;;) {
    int n = sock.Read(buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  }
  return out;
}

// Reads queued bytes until want bytes have come or the bound passes.
inline std::string ReadUntil(MySocket& sock, std::size_t want, int ms = kEventMs) {
  std::string out;
  Eventually(
      [&] {
        out += ReadAll(sock);
        return out.size() >= want;
      },
      ms);
  return out;
}

// Makes sock a listener (TCP) or a datagram server (UDP) on a port that was free a moment
// ago; returns the port, 0 when none could be had.
inline unsigned AcceptOnFreePort(MySocket& sock, bool datagram, int backlog = 8) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::uint16_t port = datagram ? FreeUdpPort() : FreeTcpPort();
    if (port != 0 && sock.Accept(port, backlog)) return port;
  }
  return 0;
}

// A plain TCP listener on 127.0.0.1 and a port of the kernel's choosing.
inline Plain PlainListener(int backlog = 8) {
  Plain l = Plain::Tcp();
  if (!l.Bind("127.0.0.1", 0) || !l.Listen(backlog)) l.Close();
  return l;
}

// A plain UDP socket bound to ip and a port of the kernel's choosing.
inline Plain PlainUdp(const char* ip = "127.0.0.1") {
  Plain u = Plain::Udp();
  if (!u.Bind(ip, 0)) u.Close();
  return u;
}

// Gives sock the served end of a fresh loopback connection (state 3, read thread running) and
// returns the other end in *peer.
// A host that only reads: no hook copies what arrives, so a test can queue a lot; it counts
// OnClose and waits for its workers before its members go.
class QuietHost : public MySocket {
 public:
  ~QuietHost() override { DisconnectAndWait(); }
  int Open(void*) override { return 0; }
  void Close() override {}
  void OnClose(int) override { ++closes; }
  std::atomic<int> closes{0};
};

inline bool Serve(MySocket& sock, Plain* peer) {
  Plain served;
  if (!MakeTcpPair(peer, &served)) return false;
  sock.AcceptServiceSocket(served.Release());
  return sock.GetSocketState() == kStateConnected;
}

}  // namespace ovtest
