/*
 * Sends host data on the caller's thread, with the string, counted and line forms all ending in
 * the one Send that checks state, takes a link and loops over platform calls. A stream send needs
 * a connection; a datagram send needs a known peer and may also start the read worker.
 */
#include <climits>
#include <string>

#include "socket/socket_core.h"

namespace Orvanta::OvComm {

int MySocket::Send(const unsigned char* data, int length) {
  Core& c = *m_core;
  if (!SocketLayerStarted()) return -1;
  const int state = c.state.load();
  const int type = c.type.load();
  if (state < kConnected || (state == kListening && type == kStream)) {
    c.lastError.store(kErrNotConnected);
    return -1;
  }
  if (!data || length <= 0) {
    c.lastError.store(kErrFault);
    return -1;
  }
  const LinkRef link = c.links.Acquire();
  if (!link) {
    c.lastError.store(kErrNotConnected);
    return -1;
  }

  if (type == kStream) {
    // A call may take only part: if 600 of 1000 bytes go, the next starts at data + 600 with 400
    // left. An error midway returns -1, without telling how much already went.
    for (int sent = 0; sent < length;) {
      int error = 0;
      const int n = platform::SocketSend(link->handle, data + sent, length - sent, &error);
      if (n < 0) {
        c.lastError.store(error);
        return -1;
      }
      sent += n;
    }
    return length;
  }

  if (!c.peerKnown.load()) return 0;
  const platform::SocketAddress to =
      state == kListening ? UnpackSender(c.latestSender.load()) : c.remote;
  for (int sent = 0; sent < length;) {
    int error = 0;
    const int n = platform::SocketSendTo(link->handle, data + sent, length - sent, to, &error);
    if (n < 0) {
      c.lastError.store(error);
      return -1;
    }
    sent += n;
  }
  // The first datagram sent starts receiving, so that replies arrive.
  WorkerSlot& reader = c.workers.reader;
  if (reader.phase.load() == Phase::kIdle && !c.workers.CalledFromOwn()) {
    platform::LockGuard setup(c.workers.setupLock);
    // Looked at again under the lock, since another sender may have started the reader meanwhile.
    if (reader.phase.load() == Phase::kIdle) {
      // A worker turns idle shortly before its thread ends, so its old handle is waited for and
      // cleared before StartWorker overwrites it.
      c.workers.Await(reader);
      if (!c.StartWorker(reader, link.get(), false)) c.lastError.store(kErrNoBuffers);
    }
  }
  return length;
}

int MySocket::Send(const std::string& data) {
  return Send(reinterpret_cast<const unsigned char*>(data.data()),
              data.size() > INT_MAX ? INT_MAX : static_cast<int>(data.size()));
}

std::uint32_t MySocket::WriteData(const unsigned char* data, std::uint32_t length) {
  const int sent = Send(data, length > INT_MAX ? INT_MAX : static_cast<int>(length));
  return sent < 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sent);
}

int MySocket::SendLine(const std::string& line) {
  const int n = static_cast<int>(line.size());
  std::string out(line);
  switch (m_core->eol.load()) {
    case eolNull:
      out.push_back('\0');
      break;
    case eolCrLf:
      out.append("\r\n");
      break;
    case eolLf:
      out.push_back('\n');
      break;
    default:
      return n + 2;
  }
  return Send(out);
}

}  // namespace Orvanta::OvComm
