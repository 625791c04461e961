#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kestrin::testing_support {

// A fresh directory under the system's temporary directory, removed with everything in it
// when the object goes.
class TempDirectory {
 public:
  // The name is the same in a death test's child process, which on Windows runs the test again
  // from its start: the run's stamp comes through the environment, then the test's name and how
  // many directories the test made before this one.
  TempDirectory() {
    static std::string lastTest;
    static unsigned counter = 0;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "none";
    if (name != lastTest) {
      lastTest = name;
      counter = 0;
    }
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path_ = std::filesystem::temp_directory_path() /
            ("kestrin_test_" + runStamp() + "_" + name + "_" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes the bytes, exactly, to a file below the directory (creating its folders) and
  // returns the file's path with "/" separators.
  std::string write(const std::string& relative, std::string_view bytes) const {
    std::filesystem::path file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good()) << "could not write " << file;
    return file.generic_string();
  }

 private:
  static std::string runStamp() {
    constexpr const char* variable = "KESTRIN_TEST_RUN_STAMP";
    static const std::string stamp = [] {
      if (const char* inherited = std::getenv(variable)) return std::string(inherited);
      std::string made = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
#if defined(_WIN32)
      _putenv_s(variable, made.c_str());
#else
      setenv(variable, made.c_str(), 1);
#endif
      return made;
    }();
    return stamp;
  }

  std::filesystem::path path_;
};

}  // namespace kestrin::testing_support
