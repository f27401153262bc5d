// ovcat's socket objects. The library's reads are polls, so the hooks, which run on the
// library's worker threads, only record what happened and wake the main thread through the
// hub; all reading and sending happens on the main thread.
#pragma once

#include <ovcomm/MySocket.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "hub.h"
#include "recording.h"

namespace ovcat {

// What a socket's hooks reported; read and written under the hub's lock.
struct LinkEvents {
  bool connect_reported = false;
  int connect_error = 0;
  bool closed = false;  // receiving ended: no hook follows
  int close_reason = 0;
  int close_error = 0;
  int close_state = 0;
  unsigned resets = 0;  // a datagram server was told of a reset and goes on
};

// A datagram a UDP server holds with its sender (hold_datagrams).
struct HeldDatagram {
  std::unique_ptr<unsigned char[]> data;
  std::size_t length = 0;
  std::string from;  // "a.b.c.d:port"
};

// A TCP client, a served TCP connection, a UDP client or a UDP server. The destructor waits
// for the read thread, whose hooks take the hub's lock: never destroy a SocketLink while holding
// it.
class SocketLink : public Orvanta::OvComm::MySocket {
 public:
  SocketLink(Hub& hub, Recorder* recorder) : hub_(hub), recorder_(recorder) {}
  // First, so that no hook runs into a half-destroyed object.
  ~SocketLink() override { DisconnectAndWait(); }

  int Open(void*) override { return 0; }
  void Close() override { Disconnect(); }

  void OnConnect(int error) override;
  bool OnReceive(unsigned char* data, int length) override;
  void OnReceive() override;
  void OnClose(int reason) override;

  LinkEvents events;  // under the hub's lock

  // A UDP server that names each datagram's sender: set before Accept, after which the
  // datagrams are held here, each with its sender, instead of in the library's queue. Up to
  // kHeldLimit bytes wait; past that a datagram is dropped and counted.
  bool hold_datagrams = false;
  static constexpr std::size_t kHeldLimit = 4 << 20;
  std::deque<HeldDatagram> held;  // under the hub's lock, as the two below
  std::size_t held_bytes = 0;
  std::uint64_t held_dropped = 0;

 private:
  Hub& hub_;
  Recorder* recorder_;
  bool full_ = false;  // the read thread's: the latest chunk filled its buffer
};

// A TCP listener. accept runs under the hub's lock on the accept thread and takes the handle
// over when it returns true; so it must not destroy a SocketLink. The destructor waits for the
// accept thread: never destroy a Listener while holding the hub's lock.
class Listener : public Orvanta::OvComm::MySocket {
 public:
  Listener(Hub& hub, std::function<bool(Orvanta::OvComm::SocketHandle)> accept)
      : hub_(hub), accept_(std::move(accept)) {}
  ~Listener() override { DisconnectAndWait(); }

  int Open(void*) override { return 0; }
  void Close() override { Disconnect(); }

  bool OnAccept(Orvanta::OvComm::SocketHandle handle) override;
  void OnClose(int reason) override;

  // Under the hub's lock.
  bool stopping = false;
  bool failed = false;
  int failure = 0;

 private:
  Hub& hub_;
  std::function<bool(Orvanta::OvComm::SocketHandle)> accept_;
};

}  // namespace ovcat
