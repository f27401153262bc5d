// What only the POSIX layer does: the socket and resolver numbers hosts compare with the
// Windows values, and a failed name lookup in a network namespace that reaches no resolver.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/errors.h"
#include "platform/net.h"
#include "platform/posix/error_map.h"

namespace {

namespace p = Orvanta::OvComm::platform;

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
  EXPECT_EQ(p::SocketErrorFromErrno(0), 10022);
  EXPECT_EQ(p::SocketErrorFromErrno(EDOM), 10022);
}

// Whatever errno a call fails with, the number a host sees has a message.
TEST(ErrorMaps, EveryNumberTheyGiveHasAMessage) {
  namespace oc = Orvanta::OvComm;
  for (int e = 0; e < 200; ++e) {
    EXPECT_NE(oc::ErrorMessage(p::DeviceErrorFromErrno(e)), nullptr) << "errno " << e;
    EXPECT_NE(oc::ErrorMessage(p::SocketErrorFromErrno(e)), nullptr) << "errno " << e;
  }
  for (int e : {EAI_NONAME, EAI_AGAIN, EAI_FAIL, EAI_MEMORY, EAI_FAMILY, EAI_SERVICE, EAI_SYSTEM})
    EXPECT_NE(oc::ErrorMessage(p::ResolverErrorFromGai(e)), nullptr) << "gai " << e;
}

TEST(SocketErrorMap, GivesTheWindowsResolverNumbers) {
  EXPECT_EQ(p::ResolverErrorFromGai(EAI_NONAME), 11001);  // WSAHOST_NOT_FOUND
  EXPECT_EQ(p::ResolverErrorFromGai(EAI_AGAIN), 11002);   // WSATRY_AGAIN
  EXPECT_EQ(p::ResolverErrorFromGai(EAI_FAIL), 11003);    // WSANO_RECOVERY
}

// The lookup runs in a child moved into a network namespace of its own, where only a loopback
// that is down exists: nothing can reach the machine's resolver. Needs root; skipped otherwise.
TEST(PosixResolver, UnknownNameFailsWithAResolverNumber) {
  constexpr int kNoNamespace = 100;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(kNoNamespace);
    std::uint32_t address = 0;
    int error = p::ResolveIPv4("no-such-host.invalid", &address);
    _exit(error >= 11001 && error <= 11004 ? error - 11000 : 0);
  }
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 3000 && ended == 0; ++i) {
    ended = waitpid(child, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the lookup did not end";
  }
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no network namespace without root";
  EXPECT_GE(WEXITSTATUS(status), 1) << "resolved, or failed with a number outside 11001-11004";
  EXPECT_LE(WEXITSTATUS(status), 4);
}

}  // namespace
