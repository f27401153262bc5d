// ReadySet: one host thread waiting for any of many sockets at once. A host adds the sockets it
// serves, then loops: Wait, and read each socket it returns until its readers find nothing. A
// few host threads with a set each serve many sockets without a poll per socket; a member's
// read thread tells its set once per burst of chunks, touching nothing the other members share.
//
// A member has stopped receiving when it has no read thread running: its connection ended, a
// receive failed, it was disconnected, or it never started receiving (a socket not yet
// connected, a TCP listener). Such a member is returned by every Wait until the host removes
// it or it receives again. Wait is meant for one host thread per set; Add, Remove and Wake may
// come from any thread. A socket that is destroyed leaves its set; a set that is destroyed
// lets go of its members. There is no bound on the number of members.
#ifndef OVCOMM_READYSET_H
#define OVCOMM_READYSET_H

#include <ovcomm/MySocket.h>
#include <ovcomm/export.h>

namespace Orvanta {
namespace OvComm {
class OVCOMM_API ReadySet {
 public:
  ReadySet();
  ~ReadySet();
  ReadySet(const ReadySet&) = delete;
  ReadySet& operator=(const ReadySet&) = delete;
  // A socket belongs to at most one set: false when it is in another (its GetLastError 10056).
  bool Add(MySocket& socket);
  bool Remove(MySocket& socket);
  // Blocks until at least one member has queued data or has stopped receiving, or milliseconds
  // pass (0 only looks, -1 waits without a bound); writes up to max members into ready and
  // returns how many. A member stays ready while it has unread data.
  int Wait(MySocket** ready, int max, int milliseconds);
  // Makes a Wait in progress (or the next one) return 0 at once.
  void Wake();

 private:
  struct Impl;
  Impl* m_impl;
};
}  // namespace OvComm
}  // namespace Orvanta

#endif  // OVCOMM_READYSET_H
