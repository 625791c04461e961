#include "platform/os/file.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

#include "platform/os/line_reader.hpp"
#include "tests/support/temp_directory.hpp"

namespace {

using kestrin::os::File;
using kestrin::os::LineReader;
using kestrin::os::ReadResult;
using kestrin::testing_support::TempDirectory;

#ifdef __linux__
size_t openDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}
#endif

// Reads everything with the given buffer size; bounded by the expected size.
std::string readToEnd(File& file, size_t expectedSize) {
  std::string bytes;
  std::array<char, 1000> buffer{};
  for (size_t round = 0; round <= expectedSize + 1; ++round) {
    ReadResult result = file.read(buffer);
    if (result.kind != ReadResult::Kind::Data) {
      EXPECT_EQ(result.kind, ReadResult::Kind::EndOfFile);
      return bytes;
    }
    EXPECT_GT(result.bytes, 0u);
    bytes.append(buffer.data(), result.bytes);
  }
  ADD_FAILURE() << "no end of file";
  return bytes;
}

TEST(FileOpen, MissingFileIsReportedAndNotCreated) {
  TempDirectory dir;
  std::string path = (dir.path() / "absent.properties").generic_string();
  File file;
  auto error = file.openForReading(path);
  ASSERT_TRUE(error.has_value());
  std::string prefix = "open " + path + ": ";
  EXPECT_EQ(error->substr(0, prefix.size()), prefix);
  EXPECT_GT(error->size(), prefix.size()) << "the system's message is missing";
  EXPECT_FALSE(file.isOpen());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FileOpen, PathWithNulByteNeverOpensTheFileBeforeIt) {
  TempDirectory dir;
  std::string path = dir.write("real", "data");
  File file;
  auto error = file.openForReading(path + std::string("\0.extra", 7));
  EXPECT_TRUE(error.has_value());
  EXPECT_FALSE(file.isOpen());
}

TEST(FileRead, DeliversTheBytesExactlyThenEndOfFile) {
  TempDirectory dir;
  std::string contents = std::string("line\r\n\0\xff", 8) + std::string(3000, 'z');
  std::string path = dir.write("data.bin", contents);
  File file;
  ASSERT_EQ(file.openForReading(path), std::nullopt);
  EXPECT_TRUE(file.isOpen());
  EXPECT_EQ(file.path(), path);
  EXPECT_EQ(readToEnd(file, contents.size()), contents);
  std::array<char, 8> buffer{};
  EXPECT_EQ(file.read(buffer).kind, ReadResult::Kind::EndOfFile);
}

TEST(FileRead, DirectoryOpensAndItsFirstReadFails) {
  TempDirectory dir;
  std::string path = dir.path().generic_string();
  File file;
  ASSERT_EQ(file.openForReading(path), std::nullopt);
  LineReader reader(file);
  std::string_view piece;
  EXPECT_EQ(reader.readLine(piece), LineReader::Status::Failed);
  std::string prefix = "read " + path + ": ";
  EXPECT_EQ(reader.errorText().substr(0, prefix.size()), prefix);
  EXPECT_GT(reader.errorText().size(), prefix.size());
}

TEST(FileRead, ReadAfterCloseFails) {
  TempDirectory dir;
  File file;
  ASSERT_EQ(file.openForReading(dir.write("f", "abc")), std::nullopt);
  file.close();
  file.close();
  EXPECT_FALSE(file.isOpen());
  std::array<char, 8> buffer{};
  EXPECT_EQ(file.read(buffer).kind, ReadResult::Kind::Error);
}

TEST(FileLifetime, MoveHandsOverTheOpenFile) {
  TempDirectory dir;
  std::string path = dir.write("f", "abc");
  File first;
  ASSERT_EQ(first.openForReading(path), std::nullopt);
  File second(std::move(first));
  EXPECT_FALSE(first.isOpen());
  ASSERT_TRUE(second.isOpen());
  File third;
  third = std::move(second);
  EXPECT_FALSE(second.isOpen());
  EXPECT_EQ(third.path(), path);
  EXPECT_EQ(readToEnd(third, 3), "abc");
}

#ifdef __linux__
TEST(FileLifetime, NoDescriptorOutlivesItsFile) {
  TempDirectory dir;
  std::string path = dir.write("f", "abc");
  size_t before = openDescriptors();
  {
    File file;
    ASSERT_EQ(file.openForReading(path), std::nullopt);
    ASSERT_EQ(file.openForReading(path), std::nullopt);  // the first descriptor is closed
    EXPECT_EQ(openDescriptors(), before + 1);
    File moved;
    moved = std::move(file);
    File other;
    ASSERT_EQ(other.openForReading(path), std::nullopt);
    moved = std::move(other);  // the one held before is closed
    EXPECT_EQ(openDescriptors(), before + 1);
  }
  EXPECT_EQ(openDescriptors(), before);
}
#endif

}  // namespace
