// Preloaded after libfiu's POSIX wrappers (tests/faults/run.py starts the daemon so): adds the
// failure point libfiu has no wrapper for, accept4 as "posix/io/net/accept4", and counts every
// failure libfiu injects, per point, in a file that the run reads while the daemon serves.
//
// It stands in for libfiu's fiu_fail, which every wrapper calls: the real one decides, and each
// failure it returns is counted. Nothing here allocates, so it is safe inside the malloc wrapper.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The counts file: slots of a point's name and its count of failures, filled in the order the
// points first fail. A slot is claimed, then named, then marked ready.
constexpr std::size_t slotCount = 32;
constexpr std::size_t nameSize = 56;
struct Slot {
  std::atomic<std::uint32_t> state;  // 0 free, 1 being named, 2 ready
  std::uint32_t unused;
  char name[nameSize];
  std::atomic<std::uint64_t> failures;
};
static_assert(sizeof(Slot) == 72);

using FailFunction = int (*)(const char*);
using FailInfoFunction = void* (*)();
using Accept4Function = int (*)(int, sockaddr*, socklen_t*, int);

FailFunction realFail = nullptr;
FailInfoFunction realFailInfo = nullptr;
Accept4Function realAccept4 = nullptr;
Slot* slots = nullptr;

__attribute__((constructor)) void setUp() {
  realFail = reinterpret_cast<FailFunction>(dlsym(RTLD_NEXT, "fiu_fail"));
  realFailInfo = reinterpret_cast<FailInfoFunction>(dlsym(RTLD_DEFAULT, "fiu_failinfo"));
  realAccept4 = reinterpret_cast<Accept4Function>(dlsym(RTLD_NEXT, "accept4"));
  const char* path = std::getenv("KESTRIN_FAULT_COUNTS");
  if (path == nullptr || *path == '\0') return;
  const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::size_t size = slotCount * sizeof(Slot);
  if (::ftruncate(fd, static_cast<off_t>(size)) == 0) {
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped != MAP_FAILED) slots = static_cast<Slot*>(mapped);
  }
  ::close(fd);
}

void count(const char* name) noexcept {
  if (slots == nullptr) return;
  for (std::size_t i = 0; i < slotCount; ++i) {
    Slot& slot = slots[i];
    std::uint32_t state = slot.state.load(std::memory_order_acquire);
    if (state == 0) {
      if (!slot.state.compare_exchange_strong(state, 1, std::memory_order_acq_rel)) {
        --i;  // another thread took it meanwhile: look at it again
        continue;
      }
      std::strncpy(slot.name, name, nameSize - 1);
      slot.failures.fetch_add(1, std::memory_order_relaxed);
      slot.state.store(2, std::memory_order_release);
      return;
    }
    // A slot being named is skipped: a point can so take two slots, which the run adds up.
    if (state == 2 && std::strncmp(slot.name, name, nameSize - 1) == 0) {
      slot.failures.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

}  // namespace

extern "C" {

int fiu_fail(const char* name) {
  const int failing = realFail != nullptr ? realFail(name) : 0;
  if (failing != 0) count(name);
  return failing;
}

// As libfiu's socket wrappers do: a failure sets the errno given as the point's failinfo, or
// ECONNABORTED, the connection's own failure, where none was given.
int accept4(int socket, sockaddr* address, socklen_t* length, int flags) {
  if (fiu_fail("posix/io/net/accept4") != 0) {
    void* info = realFailInfo != nullptr ? realFailInfo() : nullptr;
    errno = info != nullptr ? static_cast<int>(reinterpret_cast<std::intptr_t>(info)) : ECONNABORTED;
    return -1;
  }
  return realAccept4(socket, address, length, flags);
}

}  // extern "C"
