/*
 * Translates errno values and getaddrinfo results into the library's Windows numbering. Device and
 * socket errors each have a table, because the same errno needs a different number on each side:
 * EBADF becomes 6 for a device and 10009 for a socket. Both tables go through one search that
 * takes the fallback from its caller, while resolver codes, which are not errno values, go through
 * a switch. Nothing here reads errno or keeps state, so the caller must capture the error before
 * another call can change it.
 */
#include "platform/posix/error_map.h"

#include <netdb.h>

#include <cerrno>

#include "platform/errors.h"

namespace Orvanta::OvComm::platform {
namespace {

// One translation, from the platform's errno value to the library's number.
struct ErrorPair {
  int posix;
  int windows;
};

// Several errno values may share one number, so the translation cannot be reversed: EACCES, EPERM,
// EBUSY and EWOULDBLOCK all come out as 5.
constexpr ErrorPair kDeviceErrors[] = {
    {ENOENT, kErrFileNotFound},
    {ENOTDIR, kErrPathNotFound},
    {EMFILE, kErrTooManyOpenFiles},
    {ENFILE, kErrTooManyOpenFiles},
    {EACCES, kErrAccessDenied},
    {EPERM, kErrAccessDenied},
    {EBUSY, kErrAccessDenied},        // a device another process holds exclusively
    {EWOULDBLOCK, kErrAccessDenied},  // flock refused: the device is in use
    {EBADF, kErrInvalidHandle},
    {ENOMEM, kErrNotEnoughMemory},
    {ENODEV, kErrBadUnit},
    {ENXIO, kErrBadUnit},
    {EIO, kErrIoDevice},
    {EINVAL, kErrInvalidParameter},
    {ENOTTY, kErrInvalidFunction},  // not a serial device
    {ETIMEDOUT, kErrTimeout},
};

// EWOULDBLOCK and EAGAIN are the same value on Linux; the search then stops at the first, and the
// second matters only where they differ. EPIPE, a send on a broken connection, is reported as a
// reset, 10054.
constexpr ErrorPair kSocketErrors[] = {
    {EINTR, kErrInterrupted},
    {EBADF, kErrBadSocket},
    {EACCES, kErrAccess},
    {EFAULT, kErrFault},
    {EINVAL, kErrInvalid},
    {EMFILE, kErrTooManyFiles},
    {ENFILE, kErrTooManyFiles},
    {EWOULDBLOCK, kErrWouldBlock},
    {EAGAIN, kErrWouldBlock},
    {EINPROGRESS, kErrInProgress},
    {EALREADY, kErrAlready},
    {ENOTSOCK, kErrNotSocket},
    {EDESTADDRREQ, kErrDestinationRequired},
    {EMSGSIZE, kErrMessageSize},
    {EPROTOTYPE, kErrProtocolType},
    {ENOPROTOOPT, kErrProtocolOption},
    {EPROTONOSUPPORT, kErrProtocolNotSupported},
    {ESOCKTNOSUPPORT, kErrSocketTypeNotSupported},
    {EOPNOTSUPP, kErrNotSupported},
    {EPFNOSUPPORT, kErrProtocolFamilyNotSupported},
    {EAFNOSUPPORT, kErrAddressFamilyNotSupported},
    {EADDRINUSE, kErrAddressInUse},
    {EADDRNOTAVAIL, kErrAddressNotAvailable},
    {ENETDOWN, kErrNetworkDown},
    {ENETUNREACH, kErrNetworkUnreachable},
    {ENETRESET, kErrNetworkReset},
    {ECONNABORTED, kErrConnAborted},
    {ECONNRESET, kErrConnReset},
    {EPIPE, kErrConnReset},
    {ENOBUFS, kErrNoBuffers},
    {ENOMEM, kErrNoBuffers},
    {EISCONN, kErrIsConnected},
    {ENOTCONN, kErrNotConnected},
    {ESHUTDOWN, kErrShutdown},
    {ETOOMANYREFS, kErrTooManyReferences},
    {ETIMEDOUT, kErrTimedOut},
    {ECONNREFUSED, kErrConnRefused},
    {ELOOP, kErrLoop},
    {ENAMETOOLONG, kErrNameTooLong},
    {EHOSTDOWN, kErrHostDown},
    {EHOSTUNREACH, kErrHostUnreachable},
};

// A template so that the table's length comes with its type and the loop can cover arrays of
// different sizes.
template <typename Table>
int Lookup(const Table& table, int error, int fallback) {
  // The first match wins, so of two entries with the same errno value only the earlier counts.
  for (const ErrorPair& pair : table)
    if (pair.posix == error) return pair.windows;
  return fallback;
}

}  // namespace

// Zero is not in the table, so errno 0 gives 31 rather than success; callers must test for failure
// first.
int DeviceErrorFromErrno(int error) { return Lookup(kDeviceErrors, error, kErrGenFailure); }

// Here too 0 gives an error, 10022, which is why FinishConnect tests SO_ERROR for 0 before
// translating it.
int SocketErrorFromErrno(int error) { return Lookup(kSocketErrors, error, kErrInvalid); }

int ResolverErrorFromGai(int error) {
  switch (error) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    // Guarded because not every platform defines it. It gives 11001; the 11004 comes from
    // ResolveIPv4 itself, when a lookup succeeds without an IPv4 entry.
    case EAI_NODATA:
#endif
    case EAI_FAMILY:
      return kErrHostNotFound;
    case EAI_AGAIN:
      return kErrTryAgain;
    case EAI_FAIL:
      return kErrNoRecovery;
    // The only case that leaves the 11001 to 11003 range: it gives 10055, as ENOMEM does for
    // sockets.
    case EAI_MEMORY:
      return kErrNoBuffers;
    // Includes EAI_SYSTEM, whose cause is in errno and is not looked at here.
    default:
      return kErrNoRecovery;
  }
}

}  // namespace Orvanta::OvComm::platform
