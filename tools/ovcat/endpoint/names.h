// The numbers ovcat hands the library or reads back from it, by name. The library's pinned
// interface takes and returns plain ints; these names are ovcat's own.
#pragma once

namespace ovcat {

// MySocket::Create types.
constexpr int kSocketTcp = 1;
constexpr int kSocketUdp = 2;

// MySocket::GetSocketState.
constexpr int kStateConnected = 3;
constexpr int kStateListening = 5;

// MySocket::OnClose reasons.
constexpr int kCloseUdpReceive = 1;      // a UDP receive failed (a server goes on after a reset)
constexpr int kCloseListenerFailed = 2;  // a TCP listener stopped accepting for good

// CreatePortInstance kinds and the result that says the device is not there.
constexpr int kPortSerial = 0;
constexpr int kPortFile = 3;
constexpr int kOpenNoDevice = 4;    // the device cannot be opened: GetLastPortOpenError says why
constexpr int kErrorNotSerial = 1;  // GetLastPortOpenError: not a serial device

// Windows Sockets numbers ovcat reports for what it checks itself.
constexpr int kErrorAccessDenied = 10013;
constexpr int kErrorInvalidArgument = 10022;
constexpr int kErrorTooManySockets = 10024;
constexpr int kErrorAddressNotAvailable = 10049;
constexpr int kErrorNotInitialised = 10093;

}  // namespace ovcat
