// A pseudo-terminal that ovcat makes for another program to open (pty:): its master side, kept
// by ovcat, and its slave's name, optionally linked at a path of the user's. POSIX only; on
// Windows there is none, and PtySupported says so.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace ovcat {

// Whether this platform can make one.
bool PtySupported();

// The line as the program on the slave side set it, read through the master.
struct PtyLine {
  int baud = 0;  // 0 for a rate the platform names no number for
  int data_bits = 8;
  int parity = 0;     // OVCOMM_PARITY_*
  int stop_bits = 0;  // OVCOMM_STOP_*: one or two
  int flow = 0;       // OVCOMM_FLOW_*
  bool operator==(const PtyLine& o) const {
    return baud == o.baud && data_bits == o.data_bits && parity == o.parity &&
           stop_bits == o.stop_bits && flow == o.flow;
  }
  bool operator!=(const PtyLine& o) const { return !(*this == o); }
};

// Makes a pseudo-terminal: its slave raw (every byte passes unchanged), its master not
// blocking. Returns the master, or -1 with why in error; slave gets the slave's name.
int OpenPty(std::string& slave, std::string& error);
void ClosePty(int master);

// What a read of the master found.
enum class PtyRead {
  kData,     // got bytes
  kNothing,  // the slave is open and has sent nothing
  kNoSlave,  // no program holds the slave open
  kFailed,   // anything else: error says what
};
PtyRead ReadPty(int master, unsigned char* buffer, std::size_t length, std::size_t& got,
                std::string& error);
// Writes all of data to the slave's program, waiting for room in steps of 100 ms while stop()
// is not set. What comes while no program holds the slave open is dropped, as a serial port
// that nobody has open loses what arrives. False on a failure, said in error.
bool WritePty(int master, const unsigned char* data, std::size_t length,
              const std::atomic<bool>& stop, std::string& error);
// Whether a program holds the slave open now.
bool PtyHeld(int master);
// The bytes written to the slave that its program has not read yet (0 when it cannot be
// told).
std::size_t PtyUnread(const std::string& slave);
// The line the slave's program set; false when it cannot be read.
bool ReadPtyLine(int master, PtyLine& line);

// Links path to the slave (a symbolic link). A link left at path by an earlier run that ended
// without removing it (one to a pseudo-terminal's slave) is replaced; anything else there is
// left alone and refused. False with why in error.
bool LinkPty(const std::string& path, const std::string& slave, std::string& error);
// Removes path when it is still the link to slave.
void UnlinkPty(const std::string& path, const std::string& slave);

}  // namespace ovcat
