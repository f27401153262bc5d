// The numbers the tests hand the library or read back from it, by name. The library's pinned
// interface takes and returns plain numbers; these names are the tests' own, in the words ovcat
// uses where it names the same number. Error numbers stay numbers in the tests: they check the
// library against its documented numbering.
#pragma once

#include <ovcomm/IPort.h>

namespace ovtest {

// MySocket::Create types, as GetSocketType reports them.
constexpr int kSocketTcp = 1;
constexpr int kSocketUdp = 2;

// MySocket::GetSocketState. 4 is never used.
constexpr int kStateClosed = 0;
constexpr int kStateClosing = 1;  // only while Disconnect shuts the socket down
constexpr int kStateCreated = 2;
constexpr int kStateConnected = 3;
constexpr int kStateListening = 5;

// MySocket::OnClose reasons.
constexpr int kCloseEnded = 0;           // a TCP connection ended, or the socket was closed here
constexpr int kCloseUdpReceive = 1;      // a UDP receive failed (a server goes on after a reset)
constexpr int kCloseListenerFailed = 2;  // a TCP listener stopped accepting for good

// CreatePortInstance kinds, as IPort::GetType reports them.
constexpr Orvanta::OvComm::PortKind kPortSerial = 0;
constexpr Orvanta::OvComm::PortKind kPortSerialSecond = 1;  // the same port; GetType says 0
constexpr Orvanta::OvComm::PortKind kPortSocket = 2;        // MySocket; the entry points refuse it
constexpr Orvanta::OvComm::PortKind kPortFile = 3;

// CreatePortInstance results; a port's own Open returns 0, 1 and 4 in the same sense. Any other
// number is the platform's error code after a serial device refused its configuration.
constexpr int kOpenOk = 0;
constexpr int kOpenNoFile = 1;           // file replay: the file cannot be opened
constexpr int kOpenUnsupportedKind = 2;  // nothing is made
constexpr int kOpenNotMade = 3;          // the port object cannot be made, or no place for it
constexpr int kOpenNoDevice = 4;         // serial: no configuration, or no device to open

}  // namespace ovtest
