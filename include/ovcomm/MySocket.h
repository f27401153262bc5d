// MySocket: one IPv4 TCP or UDP endpoint, as a client or a server, with its own worker threads
// and a receive queue. A host derives from it, supplies Open and Close, overrides the hooks it
// needs and calls the operations below.
#ifndef OVCOMM_MYSOCKET_H
#define OVCOMM_MYSOCKET_H

#include <ovcomm/IPort.h>
#include <ovcomm/export.h>

#include <cstdint>
#include <ovcomm/containers>
#include <string>

namespace Orvanta {
namespace OvComm {

// The platform's socket handle: a SOCKET on Windows, a descriptor elsewhere. None is all bits
// set.
using SocketHandle = std::uintptr_t;

// Socket states (GetSocketState):
//   0 closed, 1 closing, 2 created, 3 connected, 5 listening.
// Error numbers (GetLastError) are Windows Sockets numbers on every platform, for example
//   10013 Create on an object that already has a socket
//   10014 Send with no data or a length of 0 or less
//   10022 bad socket type, buffer size, port number or host name
//   10036 a set-up called from inside one of this object's own worker hooks while that worker
//         still has to end (a set-up on another thread waits for the previous socket's
//         workers to end)
//   10037 a TCP Connect while this socket's previous connection attempt is still under way
//   10038 Connect or Accept without a socket
//   10040 a datagram longer than the receive buffer was dropped
//   10056 already connected or listening
//   10057 Send before the socket is connected or listening, or on a TCP listener
//   10061 connection refused, 10054 connection reset, 10060 timed out, 11001 host not found
class OVCOMM_API MySocket : protected IPort {
 public:
  // Its underlying type is int, so SetEolFormat may store any number a host passes.
  enum eolFormat : int { eolNull = 0, eolCrLf = 1, eolLf = 2 };

  // One received chunk. remaining counts the unread bytes from cursor on; buffer is the start of
  // the array the library allocated with new[].
  struct DataPacket {
    int remaining;
    unsigned char* buffer;
    unsigned char* cursor;
  };

  MySocket();
  MySocket(const MySocket&) = delete;
  MySocket& operator=(const MySocket&) = delete;

  // The port interface. The library never calls Open or Close on a socket.
  int Open(void* parameter) override = 0;
  void Close() override = 0;
  // True while connected (state 3).
  bool IsOpen() override;
  // The same as Read.
  std::uint32_t ReadData(unsigned char* buffer, std::uint32_t length) override;
  // The same as Send; a failure comes back as 0xFFFFFFFF.
  std::uint32_t WriteData(const unsigned char* data, std::uint32_t length) override;
  // Always 2.
  std::uint32_t GetType() const override;

  // Closes the socket and waits (bounded) for the worker threads to end. By then the host's
  // part of the object is already destroyed, and a worker may still be inside one of its
  // hooks or about to call one through the object's virtual table while the host's destructors
  // rewrite it, whatever the hook does. So every host class that overrides a hook calls
  // DisconnectAndWait first in its destructor. Hooks called while this runs reach MySocket's
  // own do-nothing hooks.
  virtual ~MySocket();

  // Outcome of a connection attempt: 0, or the error number. Runs on the read thread (TCP) or
  // inside Connect (UDP).
  virtual void OnConnect(int error);
  // A chunk has just been queued. Read thread.
  virtual void OnReceive();
  // Every received chunk before it is queued. Return true to take the array over (release it
  // with delete[]); false lets the library queue it. Read thread.
  virtual bool OnReceive(unsigned char* data, int length);
  // A TCP listener accepted handle. Return true to keep it (normally by handing it to another
  // object's AcceptServiceSocket); false closes it. Accept thread.
  virtual bool OnAccept(SocketHandle handle);
  // Receiving or accepting ended, or a UDP receive failed. Read or accept thread.
  //   0  a TCP connection ended, or the socket was closed locally.
  //   1  a UDP receive failed; GetLastError tells which way:
  //      10040  a datagram longer than the receive buffer was dropped; receiving goes on, the
  //             state stays 3 or 5 and replies still go where they went;
  //      10054  a UDP server (state 5) was told of a reset; receiving goes on, and Send has
  //             nobody to send to until the next datagram arrives;
  //      other  receiving has ended; the socket stays, state 2.
  //   2  a TCP listener stopped accepting for good; GetLastError holds the reason.
  virtual void OnClose(int reason);

  // Makes a socket: type 1 TCP, 2 UDP. A buffer size of 0 selects 1024 (TCP) or 2048 (UDP).
  // Fails with 10013 when the object already has a socket and 10022 for another type or a
  // negative size.
  bool Create(int type, int bufferSize);
  // Shuts the socket down and closes it; state 0, last error 0. Does not wait for the workers:
  // they end soon after, calling OnClose from their own threads.
  void Disconnect();
  // Disconnects, then waits until no worker of this object is inside a hook or can still
  // enter one, bounded as destruction is (a worker ends within milliseconds of the close; a
  // hook that does not return is given about 6 seconds). Returns true when the workers have
  // ended. Every host class that overrides a hook calls it first in its destructor, also when
  // its hooks touch none of its members (a class derived from it that overrides a hook again
  // calls it in its own; a second call finds nothing left to wait for):
  //   ~Link() override { DisconnectAndWait(); }
  // Never call it while holding a lock that one of this object's hooks takes: the hook would
  // wait for the lock and this call for the hook. Called from one of this object's own hooks
  // it only disconnects, sets 10036 and returns false.
  bool DisconnectAndWait();
  // A size above 0 applies to every receive buffer allocated from now on.
  void SetBufferSize(int size);
  // Bounds the memory of the receive queue. Each queued chunk counts its receive buffer plus 64
  // bytes of bookkeeping; a chunk that fills less than an eighth of its buffer is queued in a
  // copy of its own size and counts that. Once the queued chunks reach the limit, a TCP socket
  // stops receiving (it looks before each receive, so the last chunk may pass the limit by up
  // to one receive buffer) until the host has read the queue down to half the limit: the peer
  // is held back by TCP's own flow control and nothing is lost. A ReadString that finds no line in
  // a queue above half the limit lets the socket receive past the limit until the host consumes
  // something, so a line of any length still arrives. A UDP socket drops each datagram that does
  // not fit and counts it (GetDroppedDatagrams). 0 lifts the bound. The default, 256 KiB (262144),
  // keeps a host that falls behind on many sockets within a fraction of a MiB per socket without
  // slowing a single fast stream; a UDP server whose host reads in bursts may want more (at the
  // default 2048-byte buffer it holds 128 datagrams). Applies at once, also to a read thread
  // waiting for room. Fails with 10022 for a negative size.
  bool SetReceiveLimit(int bytes);
  int GetReceiveLimit();
  // Datagrams dropped because the receive queue was full, since Create.
  long long GetDroppedDatagrams();
  // A UDP server: the latest sender, where Send replies, as "a.b.c.d:port"; empty before the
  // first datagram and for every other socket. Inside OnReceive it names the sender of the
  // datagram at hand.
  std::string GetLatestSender();
  // Line terminator for SendLine and ReadString. Stored unchecked: with a number outside the
  // three, SendLine sends nothing and returns the line's length plus 2.
  void SetEolFormat(eolFormat format);
  int GetLastError();
  int GetSocketState();
  int GetSocketType();

  // Copies up to length queued bytes into buffer and returns how many (0 when nothing waits).
  int Read(unsigned char* buffer, int length);
  // Takes one whole line, terminator included (in NUL mode the NUL is consumed but not part of
  // the text). Returns false and an empty line when no complete line is queued.
  bool ReadString(std::string& line);
  // The unread size of the oldest chunk, 0 when nothing is queued.
  int GetPacketSize();
  // Hands out the oldest chunk's unread bytes as an array the host releases with delete[].
  bool GetPacket(unsigned char*& data, int* length);
  // Chunks queued. With GetDataSize it may be asked from any thread, a hook included: neither is
  // ever negative nor below what the readers then find, though either may briefly count a chunk
  // the read thread is still queueing.
  int GetNumPackets();
  // Unread bytes queued; INT_MAX when more than that are queued.
  int GetDataSize();
  // Blocks the calling host thread until something is queued, receiving ends (the peer
  // closed, a receive failed, Disconnect) or milliseconds pass; returns whether something is
  // queued. With 0 it only looks. The read thread wakes a host only while one waits here, so
  // a host that polls the readers instead costs it nothing. Not from a hook of this object.
  bool WaitForData(int milliseconds);

  // TCP: starts connecting on the read thread; the outcome arrives through OnConnect. UDP: sets
  // the destination and calls OnConnect(0) at once. The host string is read up to its first
  // NUL and left unchanged.
  bool Connect(const std::string& host, unsigned int port);
  // Binds to port on every local address. TCP: listens and accepts on the accept thread. UDP:
  // receives on the read thread; Send replies to the latest sender.
  bool Accept(unsigned int port, int backlog);
  // As Accept, bound to port on one local address only: an IPv4 address or a name, resolved as
  // Connect resolves its host (10022 for a name too long, 11001 and the other resolver numbers
  // for one that does not resolve). 10049 when the address is not one of this machine's.
  // "0.0.0.0" is every local address, as with Accept.
  bool AcceptOn(const std::string& address, unsigned int port, int backlog);
  // Serves a connection a listener accepted; takes the handle over. A handle whose peer cannot
  // be queried is closed and the object left as it was; a value that cannot be a handle of
  // this platform at all (on Linux, one wider than a descriptor) is refused with 10038 and
  // left alone.
  void AcceptServiceSocket(SocketHandle handle);

  // Sends every byte; returns length, 0 when a UDP socket has nobody to send to, -1 on failure.
  int Send(const unsigned char* data, int length);
  int Send(const std::string& data);
  // Sends line and the terminator chosen by SetEolFormat.
  int SendLine(const std::string& line);

 private:
  struct Core;
  Core* m_core;
  // A set reaches its members' receive state (<ovcomm/ReadySet.h>).
  friend class ReadySet;
};

}  // namespace OvComm
}  // namespace Orvanta

// The receive queue's list type is part of the library's exported interface: one translation
// unit of the library instantiates it, everything else uses that instance.
#if !defined(OVCOMM_LIST_INSTANCE)
extern template class OVCOMM_API CTList<Orvanta::OvComm::MySocket::DataPacket*>;
#endif

#endif  // OVCOMM_MYSOCKET_H
