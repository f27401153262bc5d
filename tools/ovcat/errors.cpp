#include "errors.h"

namespace ovcat {
namespace {

struct Meaning {
  int code;
  const char* text;
};

// Socket numbers are 10000 and above; the system codes below them are those a serial device
// or the library's own results produce.
constexpr Meaning kMeanings[] = {
    {1, "incorrect function (not a serial device)"},
    {2, "the system cannot find the file specified"},
    {3, "the system cannot find the path specified"},
    {4, "too many open files"},
    {5, "access denied (the port may be in use)"},
    {6, "invalid handle"},
    {8, "not enough memory"},
    {20, "the system cannot find the device specified"},
    {21, "the device is not ready"},
    {22, "the device does not recognise the command"},
    {31, "a device attached to the system is not functioning"},
    {50, "the request is not supported (a pseudo-terminal has no modem lines)"},
    {87, "the parameter is incorrect (a setting the device refuses)"},
    {121, "the semaphore timeout period has expired"},
    {995, "the I/O operation has been aborted"},
    {1117, "I/O device error"},
    {1167, "the device is not connected"},
    {1460, "timed out"},
    {10004, "interrupted"},
    {10009, "bad socket handle"},
    {10013, "permission denied"},
    {10014, "bad address"},
    {10022, "invalid argument"},
    {10024, "too many open sockets"},
    {10035, "operation would block"},
    {10036, "operation now in progress"},
    {10037, "operation already in progress"},
    {10038, "not a socket"},
    {10039, "destination address required"},
    {10040, "message too long"},
    {10041, "wrong protocol type"},
    {10042, "bad protocol option"},
    {10043, "protocol not supported"},
    {10045, "operation not supported"},
    {10047, "address family not supported"},
    {10048, "address already in use"},
    {10049, "address not available"},
    {10050, "network is down"},
    {10051, "network is unreachable"},
    {10052, "network dropped connection on reset"},
    {10053, "connection aborted"},
    {10054, "connection reset"},
    {10055, "no buffer space available"},
    {10056, "already connected"},
    {10057, "not connected"},
    {10058, "cannot send after shutdown"},
    {10060, "timed out"},
    {10061, "connection refused"},
    {10064, "host is down"},
    {10065, "no route to host"},
    {10091, "network subsystem is unavailable"},
    {10093, "sockets layer not started"},
    {11001, "host not found"},
    {11002, "host not found, try again"},
    {11003, "non-recoverable name server error"},
    {11004, "no address for that name"},
};

}  // namespace

std::string DescribeError(int code) {
  for (const Meaning& m : kMeanings)
    if (m.code == code) return std::to_string(code) + " " + m.text;
  return std::to_string(code) + " unknown error";
}

}  // namespace ovcat
