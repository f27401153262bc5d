// File streams, as the library's logic sees them on every platform.
#pragma once

#include <cstdint>
#include <cstdio>

namespace Orvanta::OvComm::platform {

// Moves stream to offset bytes from the start of its file, with 64-bit offsets on every
// platform (the standard fseek takes a long, which is 32 bits on Windows). Clears the
// end-of-file indicator. Returns false when the stream cannot be positioned.
bool FileSeek(std::FILE* stream, std::uint64_t offset);

// std::fopen(path, mode); when it fails, *error is why in the Windows numbering (2 not found,
// 3 no such folder, 5 access denied, ...), captured at the call.
std::FILE* FileOpen(const char* path, const char* mode, int* error);

}  // namespace Orvanta::OvComm::platform
