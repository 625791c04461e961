// The properties reader: lines from a byte source read in pieces of any size, white space
// trimmed, each line split at its first '='. The pieces must rebuild the input exactly and never
// exceed the line buffer, and trimming must remove white space and nothing else. The daemon's
// own reader, run over the same bytes as a file, must build the same map.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "KestrinDaemonApplication.hpp"
#include "fuzz/split_points.hpp"
#include "platform/os/line_reader.hpp"
#include "platform/text/trim_space.hpp"
#include "tests/support/invariant.hpp"

namespace {

using kestrin::os::ByteSource;
using kestrin::os::LineReader;
using kestrin::os::ReadResult;

// Hands out the bytes in reads of the sizes the seed chooses, then the end or an error.
class MemorySource final : public ByteSource {
 public:
  MemorySource(std::string_view bytes, std::uint64_t seed, bool failAtEnd) noexcept
      : bytes_(bytes), random_(seed), maxRead_(seed % 3 == 0 ? 1 : seed % 3 == 1 ? 7 : 8192), failAtEnd_(failAtEnd) {}

  ReadResult read(std::span<char> buffer) override {
    CHECK_INVARIANT(!buffer.empty());
    if (offset_ == bytes_.size()) return failAtEnd_ ? ReadResult::failure(5) : ReadResult::endOfFile();
    std::size_t size = 1 + random_.next() % maxRead_;
    size = std::min({size, buffer.size(), bytes_.size() - offset_});
    std::memcpy(buffer.data(), bytes_.data() + offset_, size);
    offset_ += size;
    return ReadResult::data(size);
  }
  std::string_view sourceName() const noexcept override { return "memory"; }

 private:
  std::string_view bytes_;
  std::size_t offset_ = 0;
  kestrin::fuzz::SplitMix random_;
  std::size_t maxRead_;
  bool failAtEnd_;
};

// The white-space characters trimming removes, as their exact bytes.
constexpr std::string_view whiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool startsWithWhiteSpace(std::string_view text) {
  for (std::string_view space : whiteSpace)
    if (text.starts_with(space)) return true;
  return false;
}

bool endsWithWhiteSpace(std::string_view text) {
  for (std::string_view space : whiteSpace)
    if (text.ends_with(space)) return true;
  return false;
}

bool isAllWhiteSpace(std::string_view text) {
  while (!text.empty()) {
    std::size_t before = text.size();
    for (std::string_view space : whiteSpace) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        break;
      }
    }
    if (text.size() == before) return false;
  }
  return true;
}

std::string_view checkedTrim(std::string_view text) {
  std::string_view trimmed = kestrin::text::trimSpace(text);
  CHECK_INVARIANT(trimmed.size() <= text.size());
  if (!trimmed.empty()) {
    CHECK_INVARIANT(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size());
  }
  std::size_t front = trimmed.empty() ? text.size() : static_cast<std::size_t>(trimmed.data() - text.data());
  CHECK_INVARIANT(isAllWhiteSpace(text.substr(0, front)));
  CHECK_INVARIANT(isAllWhiteSpace(text.substr(front + trimmed.size())));
  CHECK_INVARIANT(!startsWithWhiteSpace(trimmed) && !endsWithWhiteSpace(trimmed));
  CHECK_INVARIANT(kestrin::text::trimSpace(trimmed) == trimmed);
  return trimmed;
}

// The daemon's reader over the same bytes, through a file that lives only in memory.
std::unordered_map<std::string, std::string> readAsFile(std::string_view bytes) {
  int fd = memfd_create("fuzz-config", 0);
  CHECK_INVARIANT(fd >= 0);
  for (std::size_t written = 0; written < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    CHECK_INVARIANT(n > 0);
    written += static_cast<std::size_t>(n);
  }
  auto config = initConfig("/proc/self/fd/" + std::to_string(fd));
  close(fd);
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(std::uint64_t)) return 0;
  std::uint64_t seed;
  std::memcpy(&seed, data, sizeof seed);
  std::string_view input(reinterpret_cast<const char*>(data) + sizeof seed, size - sizeof seed);
  const bool failAtEnd = (seed >> 63) != 0;

  MemorySource source(input, seed, failAtEnd);
  LineReader reader(source);
  std::unordered_map<std::string, std::string> config;
  std::size_t at = 0;
  std::string_view piece;
  LineReader::Status status;
  for (std::size_t pieces = 0; (status = reader.readLine(piece)) == LineReader::Status::Line; ++pieces) {
    CHECK_INVARIANT(pieces <= input.size());  // every piece but a line's last one moves on by a byte at least
    CHECK_INVARIANT(piece.size() <= LineReader::bufferSize);
    CHECK_INVARIANT(input.substr(at, piece.size()) == piece);
    std::size_t after = at + piece.size();
    const bool cut = piece.size() == LineReader::bufferSize ||
                     (piece.size() == LineReader::bufferSize - 1 && after < input.size() && input[after] == '\r');
    if (cut || after == input.size()) {
      at = after;
    } else if (input[after] == '\n') {
      at = after + 1;
    } else {
      CHECK_INVARIANT(input.substr(after, 2) == "\r\n");
      at = after + 2;
    }

    std::string_view line = checkedTrim(piece);
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = checkedTrim(line.substr(0, equals));
    std::string_view value = checkedTrim(line.substr(equals + 1));
    if (key.empty() || value.empty()) continue;
    CHECK_INVARIANT(key.find('=') == std::string_view::npos);
    config.insert_or_assign(std::string(key), std::string(value));
  }
  CHECK_INVARIANT(at == input.size());
  CHECK_INVARIANT(status == (failAtEnd ? LineReader::Status::Failed : LineReader::Status::EndOfFile));
  CHECK_INVARIANT(piece.empty());
  CHECK_INVARIANT(reader.readLine(piece) == status);  // the end repeats
  CHECK_INVARIANT(reader.errorText().empty() != failAtEnd);
  if (failAtEnd) CHECK_INVARIANT(reader.errorText().starts_with("read memory: "));

  CHECK_INVARIANT(readAsFile(input) == config);
  return 0;
}
