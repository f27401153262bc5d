// How long a host waits in DisconnectAndWait: a connected client whose read thread is blocked
// in its receive is disconnected and its worker awaited, against a raw baseline thread blocked
// in recv on its own connection that is shut down and joined. Both are measured in turns, in
// the same process.
//   socket_teardown_bench [ROUNDS]      default 200
#include <sys/socket.h>

#include "socket_common.h"

namespace {

using bench::Clock;

double RawMicroseconds(int listener) {
  const int client = bench::TcpConnect(bench::LocalPort(listener));
  const int served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (served < 0) bench::Fail("accept");
  std::atomic<bool> inside{false};
  std::thread reader([&] {
    unsigned char buffer[1024];
    inside = true;
    while (recv(client, buffer, sizeof buffer, 0) > 0) {
    }
  });
  while (!inside) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // well inside recv by now
  const auto start = Clock::now();
  shutdown(client, SHUT_RDWR);
  reader.join();
  const double us = bench::Seconds(start, Clock::now()) * 1e6;
  close(client);
  close(served);
  return us;
}

double LibraryMicroseconds(int listener) {
  bench::HostSocket host(bench::WaitMode::kSpin);
  bench::ConnectHost(host, 0, bench::LocalPort(listener));
  const int served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (served < 0) bench::Fail("accept");
  while (host.connectError.load() == -1) std::this_thread::yield();
  if (host.connectError.load() != 0) bench::Fail("connect");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto start = Clock::now();
  if (!host.DisconnectAndWait()) bench::Fail("DisconnectAndWait");
  const double us = bench::Seconds(start, Clock::now()) * 1e6;
  close(served);
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  std::uint16_t port = 0;
  const int listener = bench::TcpListener(&port);
  std::vector<double> raw, library;
  for (int i = 0; i < rounds; ++i) {
    raw.push_back(RawMicroseconds(listener));
    library.push_back(LibraryMicroseconds(listener));
  }
  close(listener);
  std::sort(raw.begin(), raw.end());
  std::sort(library.begin(), library.end());
  const auto at = [](const std::vector<double>& v, double q) {
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
  };
  std::printf("teardown of a blocked reader, %d rounds (microseconds)\n", rounds);
  std::printf("  %-22s min %8.1f  median %8.1f  p99 %8.1f  max %8.1f\n", "raw shutdown+join",
              at(raw, 0), at(raw, 0.5), at(raw, 0.99), at(raw, 1));
  std::printf("  %-22s min %8.1f  median %8.1f  p99 %8.1f  max %8.1f\n", "DisconnectAndWait",
              at(library, 0), at(library, 0.5), at(library, 0.99), at(library, 1));
  std::printf("ratio (DisconnectAndWait / raw, medians): %.2f\n", at(library, 0.5) / at(raw, 0.5));
  return 0;
}
