// file:: a recording replayed to the mode, as fast as it is taken or at its recorded pace.
#include <ovcomm/ErrorText.h>
#include <ovcomm/IPort.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "constants.h"
#include "conversation.h"
#include "endpoint_kinds.h"
#include "names.h"
#include "platform.h"
#include "recording.h"
#include "serial_open.h"

namespace ovcat {
namespace {

using Orvanta::OvComm::IPort;

// A read buffer that starts on a page boundary. The kernel copies into an aligned buffer several
// times faster than into one that is not: 256 MiB from the page cache in 128 KiB reads took
// 0.04 s into a page-aligned buffer and 0.13 s sixteen bytes past one.
class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t size) { Reserve(size); }
  void Reserve(std::size_t size) {
    if (size <= size_) return;
    storage_.assign(size + kPage, 0);
    std::uintptr_t start = reinterpret_cast<std::uintptr_t>(storage_.data());
    data_ = storage_.data() + (kPage - start % kPage) % kPage;
    size_ = size;
  }
  unsigned char* data() { return data_; }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kPage = 4096;
  std::vector<unsigned char> storage_;
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// The most chunks one Poll hands over before the mode looks at its other work.
constexpr int kChunksPerPoll = 16;

class FileEndpoint : public EndpointBase {
 public:
  FileEndpoint(const Channel& channel, const EndpointContext& context)
      : EndpointBase(channel, context), buffer_(kFileChunk) {
    peer_.name = PeerName(0, "");
  }
  ~FileEndpoint() override { ClosePort(&port_); }

  bool Open() override;
  Event Poll(Clock::time_point& wake, Sink& sink) override;
  bool Send(const unsigned char*, std::size_t) override { return true; }  // a replay takes nothing
  bool Ready() override { return true; }
  bool Flush(std::uint64_t&, Clock::time_point) override { return true; }
  bool Close(Sink*) override {
    // Someone watching the terminal would otherwise see nothing happen at all.
    if (opened_ && !closed_ && c_.side == 0 && read_ == 0 && IsForegroundTerminal(2))
      Status("0 bytes");
    closed_ = true;
    ClosePort(&port_);
    return true;
  }

  bool can_wait() const override { return true; }
  bool takes_input() const override { return false; }

 private:
  // With a timing file (and nothing to record it into), the replay keeps the recorded pace and
  // chunks: the recording and its timing (or a conversation's device side) are loaded.
  bool LoadPaced();
  Event PollPaced(Clock::time_point& wake, Sink& sink);
  Event PollRaw(Clock::time_point& wake, Sink& sink);
  // Hands one chunk over, as it is read.
  void Hand(Sink& sink, const unsigned char* data, std::size_t length);
  Event Ended() {
    if (c_.side != 0) Status("replayed to the end");
    return Event::kEnded;
  }

  IPort* port_ = nullptr;
  ReadBuffer buffer_;
  Peer peer_;
  bool opened_ = false, closed_ = false;
  std::uint64_t read_ = 0;   // bytes handed over
  std::uint64_t total_ = 0;  // the file's size, for the progress line
  // Paced: the recording played; a chunk that is due waits in held_ while the sink takes nothing.
  ServeData recorded_;
  std::unique_ptr<Player> player_;
  bool held_ = false;
  const unsigned char* held_chunk_ = nullptr;
  std::size_t held_length_ = 0;
  Clock::time_point held_due_;
};

bool FileEndpoint::Open() {
  const std::string& path = channel_.path;
  // The library's replay opens a directory on POSIX and then reads it as an empty file.
  if (IsDirectory(path)) {
    Error("open failed: " + ErrnoText(EISDIR));
    return false;
  }
  if (CreatePortInstance(kPortFile, const_cast<char*>(path.c_str()), &port_) != 0) {
    port_ = nullptr;
    Error("open failed: " + DescribeError(GetLastPortOpenError()));
    return false;
  }
  total_ = FileSize(path);
  const Settings& s = c_.settings;
  if (!s.timing_path.empty() && s.record_path.empty() && !LoadPaced()) return false;
  opened_ = true;
  return true;
}

bool FileEndpoint::LoadPaced() {
  const std::string& timing = c_.settings.timing_path;
  std::string error;
  if (IsConversationTiming(timing)) {
    error = LoadDeviceSide(channel_.path, timing, recorded_, "file:");
  } else {
    for (std::uint32_t n;
         (n = port_->ReadData(buffer_.data(), static_cast<std::uint32_t>(buffer_.size()))) > 0;)
      recorded_.bytes.insert(recorded_.bytes.end(), buffer_.data(), buffer_.data() + n);
    error = LoadTiming(timing, channel_.path, recorded_.bytes.size(), recorded_.timing);
    if (error.empty()) {
      const std::string shortfall =
          TimingShortfall(recorded_.timing, recorded_.bytes.size(), timing, channel_.path);
      if (!shortfall.empty()) c_.out.Status(shortfall);
    }
  }
  if (!error.empty()) {
    c_.out.Error(error);
    return false;
  }
  total_ = recorded_.bytes.size();
  player_.reset(new Player(recorded_, c_.settings.play, Clock::now()));
  return true;
}

void FileEndpoint::Hand(Sink& sink, const unsigned char* data, std::size_t length) {
  if (c_.recorder != nullptr) c_.recorder->Write(data, length);
  const OutputPiece piece{data, length};
  sink.Take(peer_, &piece, 1);
  read_ += length;
  if (c_.side == 0) c_.out.Progress(channel_.text, read_, total_);
}

Event FileEndpoint::Poll(Clock::time_point& wake, Sink& sink) {
  return player_ ? PollPaced(wake, sink) : PollRaw(wake, sink);
}

Event FileEndpoint::PollRaw(Clock::time_point& wake, Sink& sink) {
  for (int chunks = 0; chunks < kChunksPerPoll; ++chunks) {
    // What is not taken waits in the file; a stop is seen after each chunk, which may have
    // waited for a slow reader.
    if (!sink.Wants() || (chunks > 0 && Stopped())) return Event::kNone;
    // Into a bridge the file goes in the pieces a device's reads would give: a broker makes a
    // message of each.
    const std::size_t want = c_.side == 0 ? kFileChunk : kReadChunk;
    std::size_t got = 0;
    while (got < want) {
      std::uint32_t n =
          port_->ReadData(buffer_.data() + got, static_cast<std::uint32_t>(want - got));
      if (n == 0) break;
      got += n;
    }
    if (got == 0) return Ended();
    Hand(sink, buffer_.data(), got);
  }
  wake = Clock::now();  // the rest of the file at once, after a look at the mode's other work
  return Event::kNone;
}

Event FileEndpoint::PollPaced(Clock::time_point& wake, Sink& sink) {
  for (int chunks = 0; chunks < kChunksPerPoll; ++chunks) {
    if (!held_ && !player_->Next(held_chunk_, held_length_, held_due_)) return Ended();
    held_ = true;
    // Not shown before its time.
    if (held_due_ > Clock::now()) {
      wake = std::min(wake, held_due_);
      return Event::kNone;
    }
    if (!sink.Wants()) return Event::kNone;
    held_ = false;
    Hand(sink, held_chunk_, held_length_);
    // A recorded delay is the least time between two chunks: after one shown late, the next
    // one's delay counts from then.
    player_->Sent(Clock::now());
  }
  wake = Clock::now();
  return Event::kNone;
}

}  // namespace

std::unique_ptr<Endpoint> MakeFileEndpoint(const Channel& channel, const EndpointContext& context) {
  return std::unique_ptr<Endpoint>(new FileEndpoint(channel, context));
}

}  // namespace ovcat
