// File streams, as the library's logic sees them on every platform.
#pragma once

#include <cstdint>
#include <cstdio>

namespace Orvanta::OvComm::platform {

// Moves stream to offset bytes from the start of its file, with 64-bit offsets on every
// platform (the standard fseek takes a long, which is 32 bits on Windows). Clears the
// end-of-file indicator. Returns false when the stream cannot be positioned.
bool FileSeek(std::FILE* stream, std::uint64_t offset);

}  // namespace Orvanta::OvComm::platform
