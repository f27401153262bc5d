// The sizes and times ovcat's channels share, each said once.
#pragma once

#include <chrono>
#include <cstddef>

namespace ovcat {

// A socket receives up to 64 KiB at a time, as a bulk copy reads; above the largest IPv4
// datagram, so that none ends receiving.
constexpr int kSocketBuffer = 65536;
// The receive queue of a TCP peer: room for a few dozen receives, so that a fast stream is taken
// from the queue in batches instead of the read thread stopping every few chunks.
constexpr int kTcpReceiveLimit = 4 << 20;
// A serial device or a file is read up to this much at a time.
constexpr std::size_t kReadChunk = 65536;
// A replayed file is read as a copy program reads: in pieces large enough that the calls cost
// little beside copying the bytes.
constexpr std::size_t kFileChunk = 1 << 17;
// Standard input read ahead of the channel.
constexpr std::size_t kInputLimit = 1 << 20;
// The received chunks one gathered write to standard output takes at most.
constexpr std::size_t kOutputBatch = 64;

// A serial device has no hook that says data came: it is looked at this often.
constexpr auto kSerialPoll = std::chrono::milliseconds(5);
// The longest wait when nothing is due: only an event ends it.
constexpr auto kIdle = std::chrono::hours(1);
// How long a closing link's last hook is waited for.
constexpr auto kEndWait = std::chrono::seconds(5);
// A loss is said at most this often per destination.
constexpr auto kReport = std::chrono::seconds(1);
// A sending thread still in a send is waited for this long before it is left to the end.
constexpr auto kSettle = std::chrono::milliseconds(500);
// A peer accepted with no read thread started is taken for gone after this long.
constexpr auto kOrphan = std::chrono::seconds(2);

}  // namespace ovcat
