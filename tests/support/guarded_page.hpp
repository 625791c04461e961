#pragma once
// Code that reads ahead (the bulk scans sixteen bytes at a time, the parser's word-at-a-time
// compares) must never read past its input. A short string's bytes sit inside the string
// object, where AddressSanitizer cannot see an over-read, so tests place inputs to end exactly
// where an inaccessible page begins: a read of one byte too many faults.
#include <cstddef>
#include <cstring>
#include <string_view>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kestrin::test_support {

// Readable pages followed by one that cannot be touched; place() copies bytes so that they end
// at the boundary, growing the readable part when they do not fit.
class GuardedPage {
 public:
  GuardedPage() { map(1); }
  ~GuardedPage() { unmap(); }
  GuardedPage(const GuardedPage&) = delete;
  GuardedPage& operator=(const GuardedPage&) = delete;

  bool ready() const { return base_ != nullptr; }
  std::size_t capacity() const { return readable_; }

  // The bytes, ending where the inaccessible page begins; what was placed before is overwritten.
  // Without a guard page (the system refused one) the bytes are returned where they are.
  const char* place(std::string_view bytes) {
    if (bytes.size() > readable_) {
      unmap();
      map((bytes.size() + page() - 1) / page());
    }
    if (base_ == nullptr) return bytes.data();
    char* start = base_ + readable_ - bytes.size();
    if (!bytes.empty()) std::memmove(start, bytes.data(), bytes.size());
    return start;
  }

 private:
  static std::size_t page() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
#endif
  }

  void map(std::size_t pages) {
    readable_ = pages * page();
    const std::size_t whole = readable_ + page();
#if defined(_WIN32)
    base_ = static_cast<char*>(::VirtualAlloc(nullptr, whole, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    if (base_ != nullptr && !::VirtualProtect(base_ + readable_, page(), PAGE_NOACCESS, &old)) unmap();
#else
    void* memory = ::mmap(nullptr, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = memory == MAP_FAILED ? nullptr : static_cast<char*>(memory);
    if (base_ != nullptr && ::mprotect(base_ + readable_, page(), PROT_NONE) != 0) unmap();
#endif
    if (base_ == nullptr) readable_ = 0;
  }

  void unmap() {
    if (base_ == nullptr) return;
#if defined(_WIN32)
    ::VirtualFree(base_, 0, MEM_RELEASE);
#else
    ::munmap(base_, readable_ + page());
#endif
    base_ = nullptr;
  }

  std::size_t readable_ = 0;
  char* base_ = nullptr;
};

// The thread's guarded page, for the exchange driver: one mapping for every piece it feeds, so
// that guarding them all costs a copy each and no system call. Whatever was placed there before
// is overwritten, so its users hold nothing placed there across a call to the driver.
inline GuardedPage& threadGuardedPage() {
  thread_local GuardedPage page;
  return page;
}

}  // namespace kestrin::test_support
