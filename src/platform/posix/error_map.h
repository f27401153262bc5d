// The POSIX layer reports errors in the Windows numbering. Windows numbers device and file
// errors apart from socket errors, so there is one table for each.
#pragma once

namespace Orvanta::OvComm::platform {

// ENOENT 2, EACCES and EBUSY 5, ...; 31 (ERROR_GEN_FAILURE) for anything unlisted.
int DeviceErrorFromErrno(int error);
// ECONNREFUSED 10061, ECONNRESET 10054, ...; 10022 (WSAEINVAL) for anything unlisted.
int SocketErrorFromErrno(int error);
// EAI_NONAME and EAI_NODATA 11001, EAI_AGAIN 11002, EAI_FAIL and others 11003.
int ResolverErrorFromGai(int error);

}  // namespace Orvanta::OvComm::platform
