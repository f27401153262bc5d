// A plain TCP echo peer on 127.0.0.1, written against the platform's own sockets: the device end
// of the consumer's socket check, with nothing of the library in it.
#ifndef OVCOMM_CONSUMER_ECHO_PEER_H
#define OVCOMM_CONSUMER_ECHO_PEER_H

#include <cstdint>
#include <thread>

class EchoPeer {
 public:
  // Listens on 127.0.0.1 on a port the system picks; Port() is 0 if that failed.
  EchoPeer();
  // Waits for the serving thread, which ends at the client's end of stream or after a bounded
  // wait.
  ~EchoPeer();
  EchoPeer(const EchoPeer&) = delete;
  EchoPeer& operator=(const EchoPeer&) = delete;

  unsigned Port() const { return port_; }

 private:
  void Serve();

  std::uintptr_t listener_;
  unsigned port_;
  std::thread thread_;
};

#endif  // OVCOMM_CONSUMER_ECHO_PEER_H
