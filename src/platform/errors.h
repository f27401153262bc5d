// Every error number the library reports, on every platform in the Windows numbering: the
// system's codes below 10000 (devices, files) and the Windows Sockets codes from 10000 on. One
// list gives each its name, its number and its message; the names below, the POSIX
// translation tables and OvCommErrorText all come from it.
#pragma once

// X(name, number, message)
#define OVCOMM_ERROR_LIST(X)                                                               \
  X(kErrInvalidFunction, 1, "not a serial device (incorrect function)")                    \
  X(kErrFileNotFound, 2, "the system cannot find the file specified")                      \
  X(kErrPathNotFound, 3, "the system cannot find the path specified")                      \
  X(kErrTooManyOpenFiles, 4, "too many open files")                                        \
  X(kErrAccessDenied, 5, "access denied (the port may be in use)")                         \
  X(kErrInvalidHandle, 6, "invalid handle")                                                \
  X(kErrNotEnoughMemory, 8, "not enough memory")                                           \
  X(kErrBadUnit, 20, "the system cannot find the device specified")                        \
  X(kErrNotReady, 21, "the device is not ready")                                           \
  X(kErrBadCommand, 22, "the device does not recognise the command")                       \
  X(kErrGenFailure, 31, "a device attached to the system is not functioning")              \
  X(kErrSharingViolation, 32, "in use by another program")                                 \
  X(kErrRequestNotSupported, 50, "the request is not supported (not by this device)")      \
  X(kErrInvalidParameter, 87, "the parameter is incorrect (a setting the device refuses)") \
  X(kErrSemTimeout, 121, "the semaphore timeout period has expired")                       \
  X(kErrOperationAborted, 995, "the I/O operation has been aborted")                       \
  X(kErrIoPending, 997, "overlapped I/O operation is in progress")                         \
  X(kErrIoDevice, 1117, "I/O device error")                                                \
  X(kErrDeviceNotConnected, 1167, "the device is not connected")                           \
  X(kErrTimeout, 1460, "timed out")                                                        \
  X(kErrInterrupted, 10004, "interrupted")                                                 \
  X(kErrBadSocket, 10009, "bad socket handle")                                             \
  X(kErrAccess, 10013, "permission denied")                                                \
  X(kErrFault, 10014, "bad address")                                                       \
  X(kErrInvalid, 10022, "invalid argument")                                                \
  X(kErrTooManyFiles, 10024, "too many open sockets")                                      \
  X(kErrWouldBlock, 10035, "operation would block")                                        \
  X(kErrInProgress, 10036, "operation now in progress")                                    \
  X(kErrAlready, 10037, "operation already in progress")                                   \
  X(kErrNotSocket, 10038, "not a socket")                                                  \
  X(kErrDestinationRequired, 10039, "destination address required")                        \
  X(kErrMessageSize, 10040, "message too long")                                            \
  X(kErrProtocolType, 10041, "wrong protocol type")                                        \
  X(kErrProtocolOption, 10042, "bad protocol option")                                      \
  X(kErrProtocolNotSupported, 10043, "protocol not supported")                             \
  X(kErrSocketTypeNotSupported, 10044, "socket type not supported")                        \
  X(kErrNotSupported, 10045, "operation not supported")                                    \
  X(kErrProtocolFamilyNotSupported, 10046, "protocol family not supported")                \
  X(kErrAddressFamilyNotSupported, 10047, "address family not supported")                  \
  X(kErrAddressInUse, 10048, "address already in use")                                     \
  X(kErrAddressNotAvailable, 10049, "address not available")                               \
  X(kErrNetworkDown, 10050, "network is down")                                             \
  X(kErrNetworkUnreachable, 10051, "network is unreachable")                               \
  X(kErrNetworkReset, 10052, "network dropped connection on reset")                        \
  X(kErrConnAborted, 10053, "connection aborted")                                          \
  X(kErrConnReset, 10054, "connection reset")                                              \
  X(kErrNoBuffers, 10055, "no buffer space available")                                     \
  X(kErrIsConnected, 10056, "already connected")                                           \
  X(kErrNotConnected, 10057, "not connected")                                              \
  X(kErrShutdown, 10058, "cannot send after shutdown")                                     \
  X(kErrTooManyReferences, 10059, "too many references")                                   \
  X(kErrTimedOut, 10060, "timed out")                                                      \
  X(kErrConnRefused, 10061, "connection refused")                                          \
  X(kErrLoop, 10062, "cannot translate name")                                              \
  X(kErrNameTooLong, 10063, "name too long")                                               \
  X(kErrHostDown, 10064, "host is down")                                                   \
  X(kErrHostUnreachable, 10065, "no route to host")                                        \
  X(kErrSystemNotReady, 10091, "network subsystem is unavailable")                         \
  X(kErrNotInitialised, 10093, "sockets layer not started")                                \
  X(kErrHostNotFound, 11001, "host not found")                                             \
  X(kErrTryAgain, 11002, "host not found, try again")                                      \
  X(kErrNoRecovery, 11003, "non-recoverable name server error")                            \
  X(kErrNoData, 11004, "no address for that name")

namespace Orvanta::OvComm {

// Turns one list entry into a constant and drops its message: X(kErrTimeout, 1460, "timed out")
// becomes inline constexpr int kErrTimeout = 1460; with the semicolon supplied here, so the
// expansion below needs none. The inline lets every source file that includes this header share
// one definition. The constants are plain int, so they can be returned directly as error numbers,
// used as case labels and stored in constexpr tables.
#define OVCOMM_ERROR_NAME(name, number, message) inline constexpr int name = number;
// Defines the constants in Orvanta::OvComm, so code in the nested platform namespace can use them
// unqualified. A name listed twice stops the build here as a redefinition, but a number listed
// twice would pass. A new error needs only a new entry in the list: each entry line except the
// last must end in a backslash, and a // comment between entries would swallow everything after
// it, because lines are joined before comments are removed. Only the helper macro is undefined
// afterwards; the list stays defined, so a file that includes this header can expand it again with
// another X, for instance to reach the messages.
OVCOMM_ERROR_LIST(OVCOMM_ERROR_NAME)
#undef OVCOMM_ERROR_NAME

// The message of number, or null when the list does not have it.
const char* ErrorMessage(int number);

}  // namespace Orvanta::OvComm
