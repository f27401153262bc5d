/*
 * Loads, records and prints two-way sessions kept as a data file and a timing file.
 * LoadConversation turns the two into one byte array and a list of chunks that index it;
 * LoadDeviceSide and ShowConversation build on that, and an appending ConversationWriter uses it
 * to find where the old chunks end. A writer goes from Prepare, which names and checks the files,
 * through Start or a first Write or Info, which opens them, to Finish, which closes them. One
 * mutex guards its files, clocks and first error.
 */
#include "conversation.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "output.h"
#include "platform.h"

namespace ovcat {
namespace {

const char kFirstLine[] = "Script started on ";

std::string OpenError(const std::string& path, int error) {
  return path + ": open failed: " + ErrnoText(error);
}

// The time as script writes it. UTC, so that both platforms write the offset the same way.
std::string Now() {
  std::time_t now = std::time(nullptr);
  char text[40] = "";
  if (const std::tm* utc = std::gmtime(&now))
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S+00:00", utc);
  return text;
}

double Since(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The character test shuts out signs, exponents, inf and nan, which strtod would take. A second
// point stops strtod early, so 1.2.3 fails the end test, and a number too large for a double
// becomes infinite and fails isfinite.
bool ParseDelay(const std::string& text, double& delay) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  char* end = nullptr;
  delay = std::strtod(text.c_str(), &end);
  return *end == '\0' && std::isfinite(delay);
}

bool ParseCount(const std::string& text, std::size_t& count) {
  // Fifteen digits at most, so that strtoull cannot overflow.
  if (text.empty() || text.size() > 15 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  count = static_cast<std::size_t>(std::strtoull(text.c_str(), nullptr, 10));
  return true;
}

}  // namespace

std::string EscapeBytes(const unsigned char* data, std::size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    unsigned char c = data[i];
    switch (c) {
      // Doubled, so that the text reads back one way: a real line feed gives \n, a backslash
      // followed by an n gives \\n.
      case '\\':
        text += "\\\\";
        break;
      case '\r':
        text += "\\r";
        break;
      case '\n':
        text += "\\n";
        break;
      case '\t':
        text += "\\t";
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          text += static_cast<char>(c);
        } else {
          text += "\\x";
          text += kDigits[c >> 4];
          text += kDigits[c & 15];
        }
    }
  }
  return text;
}

namespace {

// Reads the file at path into bytes. Returns an empty string or the error, after prefix.
std::string ReadWhole(const std::string& path, const std::string& prefix,
                      std::vector<unsigned char>& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return prefix + OpenError(path, errno);
  unsigned char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + got);
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  std::fclose(file);
  return failed ? prefix + path + ": read failed: " + ErrnoText(error) : "";
}

}  // namespace

std::string LoadConversation(const std::string& path, const std::string& timing_path,
                             Conversation& conversation, const std::string& prefix) {
  // The bytes are filled in last, once every entry has passed, so after an error the conversation
  // may hold chunks that point at nothing: look at the returned string first.
  conversation = Conversation();
  for (const std::string* name : {&path, &timing_path})
    if (IsDirectory(*name))
      return (name == &path ? prefix : "--timing ") + *name + ": is a directory, not a file";
  std::vector<unsigned char> bytes;
  const std::string read_error = ReadWhole(path, prefix, bytes);
  if (!read_error.empty()) return read_error;

  std::ifstream timing(timing_path, std::ios::binary);
  if (!timing) return "--timing " + OpenError(timing_path, errno);
  std::string line;
  std::size_t total = 0;
  double time = 0;
  int format = 0;        // 1 script's advanced entries, 2 the two-column form
  std::size_t skip = 0;  // the data file's first line
  std::vector<ConversationChunk>& chunks = conversation.chunks;
  for (int number = 1; std::getline(timing, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::vector<std::string> words;
    // The size is tested before a word is read, so a fourth word stays in the stream for rest: H 0
    // COMMAND ls -l gives three words and the rest "ls -l".
    for (std::string word; words.size() < 3 && fields >> word;) words.push_back(word);
    if (words.empty()) continue;
    std::string rest;
    std::getline(fields >> std::ws, rest);
    auto bad = [&](const std::string& expected) {
      return "--timing " + timing_path + ":" + std::to_string(number) + ": expected " + expected +
             ", found '" + line + "'";
    };
    const bool two_columns = std::isdigit(static_cast<unsigned char>(words[0][0])) != 0;
    if (format == 0) {
      format = two_columns ? 2 : 1;
      // Readers of script's files skip its first line whatever it holds; a two-column
      // recording of ovcat's own has none.
      const std::size_t first = sizeof kFirstLine - 1;
      if (format == 1 ||
          (bytes.size() >= first && std::equal(kFirstLine, kFirstLine + first, bytes.begin()))) {
        while (skip < bytes.size() && bytes[skip] != '\n') ++skip;
        if (skip < bytes.size()) ++skip;
      }
    }
    if (format == 2) {
      double delay = 0;
      std::size_t count = 0;
      if (words.size() != 2 || !ParseDelay(words[0], delay) || !ParseCount(words[1], count))
        return bad("'DELAY_SECONDS BYTES'");
      // From here a two-column line goes the way of the others: 0.5 12 has become O 0.5 12.
      words.insert(words.begin(), "O");
    }
    const std::string& kind = words[0];
    if (kind.size() != 1 || std::string("IOHS").find(kind[0]) == std::string::npos)
      return bad(format == 2 ? "'DELAY_SECONDS BYTES'"
                             : "an entry 'I|O DELAY BYTES', 'H DELAY NAME VALUE' or "
                               "'S DELAY SIGNAL'");
    double delay = 0;
    if (words.size() < 2 || !ParseDelay(words[1], delay))
      return bad("'" + kind + " DELAY ...' with DELAY a number of seconds");
    // The delays of H and S entries count too: after I 1 4, H 0.5 A b and O 0.25 6 the last chunk
    // has time 1.75, though its own delay is 0.25.
    time += delay;
    if (kind == "H" || kind == "S") {
      if (words.size() < 3)
        return bad("'" + kind + " DELAY " + (kind == "H" ? "NAME VALUE'" : "SIGNAL'"));
      if (kind == "H") conversation.info.emplace_back(words[2], rest);
      continue;
    }
    std::size_t count = 0;
    if (words.size() != 3 || !rest.empty() || !ParseCount(words[2], count))
      return bad("'" + kind + " DELAY BYTES'");
    // The subtraction cannot wrap, since total has passed this same test. With 100 bytes, a first
    // line of 40 and 50 bytes already covered, a count of 10 fits and 11 fails.
    if (count > bytes.size() - skip - total)
      return "--timing " + timing_path + ":" + std::to_string(number) +
             ": the chunks run past the end of " + path + ", which holds " +
             std::to_string(bytes.size() - skip) + " bytes" +
             (skip > 0 ? " after its first line" : "");
    chunks.push_back({kind[0], delay, time, total, count});
    total += count;
  }
  if (timing.bad()) return "--timing " + timing_path + ": read failed";
  if (chunks.empty()) return "--timing " + timing_path + ": no chunks in the timing file";

  // Offsets count from here, after the first line. A tail that no entry covers comes along, and
  // Prepare relies on that when it works out what to keep.
  conversation.bytes.assign(bytes.begin() + static_cast<long>(skip), bytes.end());
  return "";
}

bool IsConversationTiming(const std::string& timing_path) {
  std::ifstream timing(timing_path, std::ios::binary);
  std::string word;
  return timing >> word && word.size() == 1 &&
         std::string("IOHS").find(word[0]) != std::string::npos;
}

std::string LoadDeviceSide(const std::string& path, const std::string& timing_path, ServeData& data,
                           const std::string& prefix) {
  data = ServeData();
  Conversation conversation;
  std::string error = LoadConversation(path, timing_path, conversation, prefix);
  if (!error.empty()) return error;
  double previous = 0;
  for (const ConversationChunk& chunk : conversation.chunks) {
    if (chunk.stream != kFromDevice) continue;
    const unsigned char* bytes = conversation.bytes.data() + chunk.offset;
    data.bytes.insert(data.bytes.end(), bytes, bytes + chunk.length);
    data.timing.push_back({std::max(0.0, chunk.time - previous), chunk.length});
    previous = chunk.time;
  }
  if (data.bytes.empty())
    return "--timing " + timing_path + ": the conversation holds nothing from the device to play";
  return "";
}

std::string TimingShortfall(const std::vector<TimedChunk>& timing, std::size_t size,
                            const std::string& timing_path, const std::string& path) {
  std::size_t covered = 0;
  for (const TimedChunk& chunk : timing) covered += chunk.length;
  if (timing.empty() || covered >= size) return "";
  return "--timing " + timing_path + ": its " + std::to_string(timing.size()) + " chunks cover " +
         std::to_string(covered) + " of the " + std::to_string(size) + " bytes of " + path +
         "; the other " + std::to_string(size - covered) + " follow at once after the last chunk";
}

// Does nothing after the caller's own Finish; otherwise it closes the record with exit code 0.
ConversationWriter::~ConversationWriter() { Finish(0); }

std::string ConversationWriter::Prepare(const std::string& path, const std::string& timing_path,
                                        const std::string& command, bool append) {
  std::lock_guard<std::mutex> lock(mutex_);
  path_ = path;
  timing_path_ = timing_path;
  command_ = command;
  append_ = false;
  keep_ = 0;
  std::string error = CheckWritable(option_, path);
  if (error.empty()) error = CheckWritable(timing_option_, timing_path);
  if (!error.empty() || !append) return error;
  const std::uint64_t size = FileSize(path);
  if (size == 0 && FileSize(timing_path) == 0) return "";  // nothing yet: a new conversation
  Conversation before;
  error = LoadConversation(path, timing_path, before);
  if (!error.empty())
    return error + "; --append goes on only after a conversation and its own timing file";
  std::uint64_t covered = 0;
  for (const ConversationChunk& chunk : before.chunks) covered += chunk.length;
  // What is left after the chunks is the closing line, which no entry covers.
  append_ = true;
  // size less bytes is the length of the first line. A file of 1000 bytes with a first line of 60
  // leaves 940; with 900 covered, the file is kept up to 960 and StartLocked cuts the last 40.
  keep_ = size - before.bytes.size() + covered;
  return "";
}

std::string ConversationWriter::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  return StartLocked();
}

// The caller holds mutex_, which is not recursive; that is why Write and Info come here and not to
// Start.
std::string ConversationWriter::StartLocked() {
  if (started_ || path_.empty()) return error_;
  // Set before anything can fail, so that the files are tried once and later calls return the same
  // error.
  started_ = true;
  if (append_) {
    std::error_code failed;
    // The cut waits until here, so that a run whose channel never opens leaves the old files
    // whole. It must come before the open, whose append mode writes at the end of the file.
    std::filesystem::resize_file(path_, keep_, failed);
    if (failed)
      return error_ = option_ + " " + path_ +
                      ": cutting off its closing line failed: " + failed.message();
  }
  // Binary on both platforms: scriptreplay reads LF line ends only.
  data_ = std::fopen(path_.c_str(), append_ ? "ab" : "wb");
  if (data_ == nullptr) return error_ = option_ + " " + OpenError(path_, errno);
  timing_ = std::fopen(timing_path_.c_str(), append_ ? "ab" : "wb");
  if (timing_ == nullptr) {
    int error = errno;
    // errno is saved before fclose can change it. Clearing data_ keeps a rule that Write and
    // Finish lean on: outside this method, data_ is set only while timing_ is set too.
    std::fclose(data_);
    data_ = nullptr;
    return error_ = timing_option_ + " " + OpenError(timing_path_, error);
  }
  const std::string now = Now();
  if (append_) {
    // The run that goes on says when it started and what ran, as information entries.
    std::fprintf(timing_, "H 0.000000 START_TIME %s\nH 0.000000 COMMAND %s\n", now.c_str(),
                 command_.c_str());
  } else {
    // scriptreplay skips the data file's first line, whatever it is; script writes this one.
    std::fprintf(data_, "%s%s [COMMAND=\"%s\" <not executed on terminal>]\n", kFirstLine,
                 now.c_str(), command_.c_str());
    std::fprintf(timing_,
                 "H 0.000000 START_TIME %s\nH 0.000000 COMMAND %s\nH 0.000000 TIMING_LOG %s\n"
                 "H 0.000000 OUTPUT_LOG %s\nH 0.000000 INPUT_LOG %s\n",
                 now.c_str(), command_.c_str(), timing_path_.c_str(), path_.c_str(), path_.c_str());
  }
  if (std::fflush(data_) != 0) Fail(option_, path_, errno);
  if (std::fflush(timing_) != 0) Fail(timing_option_, timing_path_, errno);
  start_ = last_ = Clock::now();
  return error_;
}

// Keeps the first failure only. Writing goes on after it, and Finish hands the error back. The
// caller holds the lock.
void ConversationWriter::Fail(const std::string& what, const std::string& path, int error) {
  if (error_.empty()) error_ = what + " " + path + ": write failed: " + ErrnoText(error);
}

void ConversationWriter::Write(char stream, const unsigned char* data, std::size_t length) {
  if (length == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!started_) StartLocked();
  // The open failed or Finish has run: the bytes are let go without a word, and Finish returns the
  // error of a failed open.
  if (data_ == nullptr) return;
  Clock::time_point now = Clock::now();
  double delay = Since(last_, now);
  last_ = now;
  // Flushed per chunk, so that a conversation cut short keeps everything before the cut, and
  // the two files agree at every entry.
  if (std::fwrite(data, 1, length, data_) != length || std::fflush(data_) != 0)
    Fail(option_, path_, errno);
  // The entry goes out after its bytes. A run cut off between the two leaves bytes without an
  // entry, which LoadConversation accepts; an entry without its bytes would fail its length test.
  if (std::fprintf(timing_, "%c %.6f %zu\n", stream, delay, length) < 0 ||
      std::fflush(timing_) != 0)
    Fail(timing_option_, timing_path_, errno);
}

// name must be one word and neither argument may hold a line break, as LoadConversation takes the
// timing file line by line and splits entries at spaces.
void ConversationWriter::Info(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!started_) StartLocked();
  if (timing_ == nullptr) return;
  if (std::fprintf(timing_, "H 0.000000 %s %s\n", name.c_str(), value.c_str()) < 0 ||
      std::fflush(timing_) != 0)
    Fail(timing_option_, timing_path_, errno);
}

bool ConversationWriter::Mark(const std::string& note) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (timing_ == nullptr) return false;
  const std::string text = note.substr(0, note.find_first_of("\r\n"));
  if (std::fprintf(timing_, "H 0.000000 MARK %.6f%s%s\n", Since(start_, Clock::now()),
                   text.empty() ? "" : " ", text.c_str()) < 0 ||
      std::fflush(timing_) != 0)
    Fail("--timing", timing_path_, errno);
  return true;
}

std::string ConversationWriter::Finish(int exit_code) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (data_ == nullptr) return error_;
  double duration = Since(start_, Clock::now());
  // Starts with a line end, as the last chunk may not have one. No entry covers this line, which
  // is how Prepare finds where to cut when a later run appends.
  if (std::fprintf(data_, "\nScript done on %s [COMMAND_EXIT_CODE=\"%d\"]\n", Now().c_str(),
                   exit_code) < 0)
    Fail(option_, path_, errno);
  if (std::fprintf(timing_, "H 0.000000 DURATION %.6f\nH 0.000000 EXIT_CODE %d\n", duration,
                   exit_code) < 0)
    Fail(timing_option_, timing_path_, errno);
  if (std::fclose(data_) != 0) Fail(option_, path_, errno);
  if (std::fclose(timing_) != 0) Fail(timing_option_, timing_path_, errno);
  // A second Finish, such as the destructor's, now returns at once, and Write drops what comes
  // later.
  data_ = nullptr;
  timing_ = nullptr;
  return error_;
}

std::string ShowConversation(const std::string& path, const std::string& timing_path, bool hex) {
  Conversation conversation;
  std::string error = LoadConversation(path, timing_path, conversation, "--show ");
  if (!error.empty()) return error;
  std::size_t offsets[2] = {0, 0};  // within each stream, for the dump
  for (const ConversationChunk& chunk : conversation.chunks) {
    const unsigned char* data = conversation.bytes.data() + chunk.offset;
    const bool in = chunk.stream == kToDevice;
    std::string text;
    char head[64];
    std::snprintf(head, sizeof head, "%11.6f %-3s %6zu", chunk.time, in ? "in" : "out",
                  chunk.length);
    text = head;
    if (!hex) {
      text += "  " + EscapeBytes(data, chunk.length) + "\n";
    } else {
      text += "\n";
      AppendHexRows(text, data, chunk.length, offsets[in], "    ");
    }
    // Each direction numbers its own bytes: after 10 bytes out and 4 in, the next out chunk's dump
    // starts at offset 10, not 14.
    offsets[in] += chunk.length;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
      return "standard output: write failed";
  }
  // stdout is buffered, so a write that seemed to succeed may fail only now.
  if (std::fflush(stdout) != 0) return "standard output: write failed";
  return "";
}

}  // namespace ovcat
