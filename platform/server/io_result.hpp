#pragma once
#include <cstddef>
#include <cstdint>

namespace kestrin::net {

// What one non-blocking read or write on a stream socket did.
enum class IoStatus : std::uint8_t {
  Done,        // size bytes moved (a write may have taken only part)
  WouldBlock,  // nothing to read, or no room to write, just now
  EndOfInput,  // the peer ended its sending side (reads only)
  Failed,      // the connection is broken
};

// Eight bytes: a connection's coroutine keeps one for each of its sends in its frame. One read or
// write never moves 4 GiB.
struct IoResult {
  std::uint32_t size;
  IoStatus status;
};

// The most one read or write is asked to move, so that its count fits IoResult::size.
inline constexpr std::size_t maxIoSize = UINT32_MAX;

}  // namespace kestrin::net
