#include "platform/posix/error_map.h"

#include <netdb.h>

#include <cerrno>

namespace Orvanta::OvComm::platform {
namespace {

struct ErrorPair {
  int posix;
  int windows;
};

constexpr ErrorPair kDeviceErrors[] = {
    {ENOENT, 2},        // ERROR_FILE_NOT_FOUND
    {ENOTDIR, 3},       // ERROR_PATH_NOT_FOUND
    {EMFILE, 4},        // ERROR_TOO_MANY_OPEN_FILES
    {ENFILE, 4},        //
    {EACCES, 5},        // ERROR_ACCESS_DENIED
    {EPERM, 5},         //
    {EBUSY, 5},         // a device another process holds exclusively
    {EWOULDBLOCK, 5},   // flock refused: the device is in use
    {EBADF, 6},         // ERROR_INVALID_HANDLE
    {ENOMEM, 8},        // ERROR_NOT_ENOUGH_MEMORY
    {ENODEV, 20},       // ERROR_BAD_UNIT
    {ENXIO, 20},        //
    {EIO, 1117},        // ERROR_IO_DEVICE
    {EINVAL, 87},       // ERROR_INVALID_PARAMETER
    {ENOTTY, 1},        // ERROR_INVALID_FUNCTION: not a serial device
    {ETIMEDOUT, 1460},  // ERROR_TIMEOUT
};

constexpr ErrorPair kSocketErrors[] = {
    {EINTR, 10004},         {EBADF, 10009},        {EACCES, 10013},
    {EFAULT, 10014},        {EINVAL, 10022},       {EMFILE, 10024},
    {EWOULDBLOCK, 10035},   {EINPROGRESS, 10036},  {EALREADY, 10037},
    {ENOTSOCK, 10038},      {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},    {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043},
    {EOPNOTSUPP, 10045},    {EAFNOSUPPORT, 10047}, {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},     {ENETUNREACH, 10051},
    {ENETRESET, 10052},     {ECONNABORTED, 10053}, {ECONNRESET, 10054},
    {EPIPE, 10054},         {ENOBUFS, 10055},      {ENOMEM, 10055},
    {EISCONN, 10056},       {ENOTCONN, 10057},     {ESHUTDOWN, 10058},
    {ETIMEDOUT, 10060},     {ECONNREFUSED, 10061}, {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065},  {EAGAIN, 10035},       {ESOCKTNOSUPPORT, 10044},
    {EPFNOSUPPORT, 10046},  {ETOOMANYREFS, 10059}, {ELOOP, 10062},
    {ENAMETOOLONG, 10063},  {ENFILE, 10024},
};

template <typename Table>
int Lookup(const Table& table, int error, int fallback) {
  for (const ErrorPair& pair : table)
    if (pair.posix == error) return pair.windows;
  return fallback;
}

}  // namespace

int DeviceErrorFromErrno(int error) { return Lookup(kDeviceErrors, error, 31); }

int SocketErrorFromErrno(int error) { return Lookup(kSocketErrors, error, 10022); }

int ResolverErrorFromGai(int error) {
  switch (error) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
    case EAI_FAMILY:
      return 11001;  // WSAHOST_NOT_FOUND
    case EAI_AGAIN:
      return 11002;  // WSATRY_AGAIN
    case EAI_FAIL:
      return 11003;  // WSANO_RECOVERY
    case EAI_MEMORY:
      return 10055;
    default:
      return 11003;
  }
}

}  // namespace Orvanta::OvComm::platform
