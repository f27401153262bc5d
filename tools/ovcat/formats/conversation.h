// Conversations: both directions of a session in one data file, in the order they happened,
// with a timing file whose entries name the stream of each chunk. The files are those of
// `script --log-io FILE --log-timing T --logging-format advanced`, so that scriptreplay plays
// what ovcat records and ovcat reads what script records:
//   data file    a first line "Script started on ...", which readers skip, then the bytes of
//                every chunk, then a last line "Script done on ..." that no entry covers
//   timing file  one entry a line: "I DELAY BYTES" (what went to the device), "O DELAY BYTES"
//                (what came from it), "H DELAY NAME VALUE" (information), "S DELAY SIGNAL ..."
//                (a signal); DELAY is the seconds since the previous entry of any kind
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "recording.h"

namespace ovcat {

// The stream letters of the timing file.
constexpr char kToDevice = 'I';
constexpr char kFromDevice = 'O';

struct ConversationChunk {
  char stream;         // kToDevice or kFromDevice
  double delay;        // seconds after the previous chunk of either stream
  double time;         // seconds since the start
  std::size_t offset;  // into Conversation::bytes
  std::size_t length;
};

struct Conversation {
  std::vector<unsigned char> bytes;  // the data file after its first line
  std::vector<ConversationChunk> chunks;
  std::vector<std::pair<std::string, std::string>> info;  // the H entries, in order
};

// Reads a conversation. The timing file may also be the two-column form --record --timing
// writes (every chunk then came from the device); its data file then starts with the first
// chunk, unless it starts with script's first line. Returns an empty string or the error, which
// names the line of the timing file at fault.
// Messages name the data file after prefix, the option that gave it.
std::string LoadConversation(const std::string& path, const std::string& timing_path,
                             Conversation& conversation,
                             const std::string& prefix = "--conversation ");

// Whether a timing file is a conversation's (its first entry names a stream, as "O 0.1 5"),
// not the two columns of a recording's.
bool IsConversationTiming(const std::string& timing_path);

// Loads the device's side of a conversation (what came from it) as a recording to play one
// way, each chunk at the time it came; what went to the device only adds its time. Messages
// name the data file after prefix. Returns an empty string or the error.
std::string LoadDeviceSide(const std::string& path, const std::string& timing_path, ServeData& data,
                           const std::string& prefix);

// A warning when the timing's chunks cover only part of a recording of size bytes (the rest
// then follows at once after the last chunk), else an empty string.
std::string TimingShortfall(const std::vector<TimedChunk>& timing, std::size_t size,
                            const std::string& timing_path, const std::string& path);

// Records a conversation as it happens. Write is safe to call from any thread: the order of
// the calls is the order of the files.
class ConversationWriter {
 public:
  ConversationWriter() = default;
  ~ConversationWriter();
  ConversationWriter(const ConversationWriter&) = delete;
  ConversationWriter& operator=(const ConversationWriter&) = delete;

  // Names the files and checks them, touching neither (see Recorder::Prepare); command is what
  // the files say ran (script names the shell command). With append a conversation already in
  // the files goes on: the previous run's closing line leaves the data file, so that the new
  // chunks follow the old ones where the timing file's entries say. Returns an empty string or
  // the error.
  std::string Prepare(const std::string& path, const std::string& timing_path,
                      const std::string& command, bool append);
  // Opens the files, once the channel is open; the first Write does it too. Returns an empty
  // string or the error.
  std::string Start();
  // Prepare and Start at once, the files started again.
  std::string Open(const std::string& path, const std::string& timing_path,
                   const std::string& command) {
    std::string error = Prepare(path, timing_path, command, false);
    return error.empty() ? Start() : error;
  }
  bool active() const { return !path_.empty(); }
  // The options that named the files, for messages (--conversation and --timing unless said).
  void Name(const std::string& option, const std::string& timing_option) {
    option_ = option;
    timing_option_ = timing_option;
  }
  void Write(char stream, const unsigned char* data, std::size_t length);
  // An information entry "H 0.000000 NAME VALUE" (an event that is not data, as a change to a
  // serial line) between the chunks; its time is folded into the next chunk's delay, so that
  // every chunk keeps the time it has.
  void Info(const std::string& name, const std::string& value);
  // A mark a person made at a moment of the run: "H 0.000000 MARK SECONDS NOTE", SECONDS since
  // the files were opened (as --show counts them, unless the run appended to a conversation),
  // note on one line. Not written, false, before the files are opened (the channel is not open
  // yet) or once they are closed.
  bool Mark(const std::string& note);
  // Writes down what goes to the device, then sends it (send() returns whether it went):
  // written first, an answer the read thread records cannot come before the request it
  // answers. The lock is not held across the send, which may block on a peer that is itself
  // blocked sending to us. Bytes of a send that fails stay in the record; that failure ends
  // the run. Returns what send() did.
  template <typename SendFn>
  bool Send(const unsigned char* data, std::size_t length, SendFn send) {
    Write(kToDevice, data, length);
    return send();
  }
  // Writes the closing entries with the exit code and closes both files. Returns an empty
  // string or the first write error.
  std::string Finish(int exit_code);

 private:
  void Fail(const std::string& what, const std::string& path, int error);
  std::string StartLocked();

  std::mutex mutex_;
  std::FILE* data_ = nullptr;
  std::FILE* timing_ = nullptr;
  std::string path_, timing_path_, command_;
  std::string option_ = "--conversation", timing_option_ = "--timing";
  bool started_ = false;
  bool append_ = false;
  std::uint64_t keep_ = 0;  // append: the data file's bytes up to the last chunk
  Clock::time_point start_, last_;
  std::string error_;
};

// Bytes as text: printable ASCII as it is, backslash, CR, LF and tab as \\ \r \n \t, anything
// else as \xHH.
std::string EscapeBytes(const unsigned char* data, std::size_t length);

// Prints a conversation on standard output, a line per chunk: its time since the start, its
// direction (in: to the device, out: from it), its size and its bytes escaped, or with hex a
// dump of them below. Returns an empty string or the error.
std::string ShowConversation(const std::string& path, const std::string& timing_path, bool hex);

}  // namespace ovcat
