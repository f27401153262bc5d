// A host built outside the library's tree: replays a recorded file through CreatePortInstance,
// reads lines from a plain TCP echo peer through a class derived from MySocket, and uses the
// exported list instance.
#include <ovcomm/IPort.h>
#include <ovcomm/MySocket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ovcomm/containers>
#include <string>
#include <thread>
#include <vector>

#include "echo_peer.h"

namespace oc = Orvanta::OvComm;

namespace {

int failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    ++failures;
  }
}

// The smallest host socket: the library leaves Open and Close to the host.
class HostSocket : public oc::MySocket {
 public:
  int Open(void*) override { return 0; }
  void Close() override { Disconnect(); }
};

// A line client whose hooks the library's read thread calls from inside the DLL. Its hooks
// write its members, so it waits for the workers before they are destroyed.
class LineClient : public HostSocket {
 public:
  ~LineClient() override { DisconnectAndWait(); }
  using oc::MySocket::OnReceive;
  std::atomic<int> connectResult{-1};
  std::atomic<int> chunks{0};
  void OnConnect(int error) override { connectResult = error; }
  void OnReceive() override { ++chunks; }
};

template <typename Done>
bool WaitFor(Done done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace

int main() {
  // A scale's weight lines, CR LF terminated, with a byte a text-mode stream would stop at.
  const std::string recording =
      "ST,GS,+  12.345kg\r\nST,GS,+  12.350kg\r\n\x1a\r\nUS,GS,+   0.000kg\r\n";
  const char* path = "consumer-recording.bin";
  std::FILE* f = std::fopen(path, "wb");
  if (!f || std::fwrite(recording.data(), 1, recording.size(), f) != recording.size() ||
      std::fclose(f) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path);
    return 1;
  }

  oc::IPort* port = nullptr;
  Check(CreatePortInstance(3, const_cast<char*>(path), &port) == 0, "CreatePortInstance(3)");
  if (!port) return 1;
  Check(port->GetType() == 3, "GetType() == 3");
  std::string replayed;
  unsigned char chunk[16];
  for (int guard = 0; guard < 1000; ++guard) {
    std::uint32_t n = port->ReadData(chunk, sizeof chunk);
    if (n == 0 || n > sizeof chunk) break;
    replayed.append(reinterpret_cast<const char*>(chunk), n);
  }
  Check(replayed == recording, "the replay delivers the file byte for byte");
  Check(port->WriteData(chunk, 1) == 0, "WriteData on a replay takes nothing");
  port->Close();
  ExitPortInstance(&port);
  Check(port == nullptr, "ExitPortInstance clears the reference");

  {
    EchoPeer peer;
    Check(peer.Port() != 0, "the echo peer listens");
    LineClient client;
    Check(client.Create(1, 0) && client.Connect("127.0.0.1", peer.Port()), "Create and Connect");
    Check(WaitFor([&] { return client.connectResult != -1; }) && client.connectResult == 0,
          "OnConnect(0) from the read thread");
    const char* sent[] = {"$GPGGA,123519,4807.038,N", "", "$GPRMC,123519,A"};
    for (const char* line : sent)
      Check(client.SendLine(line) == static_cast<int>(std::strlen(line)) + 2, "SendLine");
    std::vector<std::string> lines;
    WaitFor([&] {
      std::string line;
      while (client.ReadString(line)) lines.push_back(line);
      return lines.size() >= 3;
    });
    Check(lines.size() == 3, "three CR LF lines come back");
    for (std::size_t i = 0; i < lines.size() && i < 3; ++i)
      Check(lines[i] == std::string(sent[i]) + "\r\n", "each line whole, terminator included");
    Check(client.chunks > 0, "OnReceive() ran for the queued chunks");
    Check(client.DisconnectAndWait(), "DisconnectAndWait: the read thread has ended");
    const int chunksAfterWait = client.chunks;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Check(client.chunks == chunksAfterWait, "no hook runs after DisconnectAndWait");
  }

  HostSocket socket;
  Check(socket.GetType() == 2, "MySocket::GetType() == 2");
  Check(socket.Create(1, 0), "Create(1, 0)");
  Check(socket.GetSocketState() == 2, "a created socket is in state 2");
  Check(socket.GetSocketType() == 1, "Create(1, ...) makes a stream socket");
  socket.Disconnect();
  Check(socket.GetSocketState() == 0, "Disconnect closes the socket");

  // Every member of the list instance comes from the library (the header declares the
  // instantiation extern), so this links only if the library exports them all.
  oc::MySocket::DataPacket first = {3, nullptr, nullptr};
  oc::MySocket::DataPacket second = {5, nullptr, nullptr};
  CTList<oc::MySocket::DataPacket*> queue;
  queue.AddTail(&first);
  queue.AddTail(&second);
  int total = 0;
  for (oc::MySocket::DataPacket** p = &queue.GetHead();; p = &queue.GetNext()) {
    total += (*p)->remaining;
    if (queue.IsLast()) break;
  }
  Check(queue.GetNumEntries() == 2 && total == 8, "walking the exported list instance");
  CTList<oc::MySocket::DataPacket*> copy(queue);
  Check(copy.GetTail() == &second && copy.GetPrev() == &first && copy.IsFirst(), "its copy");
  Check(queue.RemoveHead() == &first && queue.RemoveTail() == &second && queue.IsEmpty(),
        "RemoveHead and RemoveTail empty it");

  if (failures != 0) return 1;
  std::printf("consumer: replayed %u bytes, echoed three lines over TCP, used the list\n",
              static_cast<unsigned>(replayed.size()));
  return 0;
}
