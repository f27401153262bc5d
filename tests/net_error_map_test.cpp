// The POSIX layer's socket and resolver numbers, which hosts compare with the Windows values.
#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>

#include "platform/posix/error_map.h"

namespace {

namespace p = Orvanta::OvComm::platform;

// The mapping is not one to one: EPIPE and ECONNRESET both give 10054, so a host sees one number
// for a lost connection whichever call noticed it.
TEST(SocketErrorMap, GivesTheWindowsSocketsNumbers) {
  struct Case {
    int posix;
    int windows;
  } cases[] = {
      {ECONNREFUSED, 10061}, {ECONNRESET, 10054},      {EPIPE, 10054},
      {EADDRINUSE, 10048},   {ETIMEDOUT, 10060},       {EMSGSIZE, 10040},
      {ENOTCONN, 10057},     {EISCONN, 10056},         {ENOTSOCK, 10038},
      {EINTR, 10004},        {EWOULDBLOCK, 10035},     {EAGAIN, 10035},
      {EINPROGRESS, 10036},  {EHOSTUNREACH, 10065},    {ENETUNREACH, 10051},
      {ECONNABORTED, 10053}, {EADDRNOTAVAIL, 10049},   {EACCES, 10013},
      {EMFILE, 10024},       {ENOBUFS, 10055},         {ELOOP, 10062},
      {ENAMETOOLONG, 10063}, {ESOCKTNOSUPPORT, 10044}, {EPFNOSUPPORT, 10046},
  };
  for (const Case& c : cases) EXPECT_EQ(p::SocketErrorFromErrno(c.posix), c.windows) << c.posix;
  // Anything without a row of its own, 0 included, falls back to 10022. The result is therefore
  // never a sign of success, and callers should convert only after a call has failed.
  EXPECT_EQ(p::SocketErrorFromErrno(0), 10022);
  EXPECT_EQ(p::SocketErrorFromErrno(EDOM), 10022);
}

TEST(SocketErrorMap, GivesTheWindowsResolverNumbers) {
  // Resolver codes are a numbering separate from errno, hence a function of their own.
  EXPECT_EQ(p::ResolverErrorFromGai(EAI_NONAME), 11001);  // WSAHOST_NOT_FOUND
  EXPECT_EQ(p::ResolverErrorFromGai(EAI_AGAIN), 11002);   // WSATRY_AGAIN
  EXPECT_EQ(p::ResolverErrorFromGai(EAI_FAIL), 11003);    // WSANO_RECOVERY
}

}  // namespace
