#include "platform/net/service_names.hpp"
#include "platform/os/system_error_text.hpp"

#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace kestrin::net {

namespace {

constexpr char tcpProtocol[] = "tcp";

// A services database entry's buffer rarely needs more than a few hundred bytes; grow on
// ERANGE up to this size before giving up.
constexpr std::size_t maxEntryBuffer = 1 << 20;

#if defined(__GLIBC__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__)

ServiceLookup querySystemDatabase(const std::string& name) {
  ServiceLookup result;
  std::vector<char> buffer(1024);
  for (;;) {
    servent entry{};
    servent* found = nullptr;
    int rc = ::getservbyname_r(name.c_str(), tcpProtocol, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < maxEntryBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr) {
      result.found = true;
      result.port = ntohs(static_cast<std::uint16_t>(found->s_port));
    } else if (rc != 0 && rc != ENOENT) {
      result.systemErrorText = os::systemErrorText(rc);
    }
    return result;
  }
}

#else

// No reentrant form here: the classic call returns static storage, so serialise it.
ServiceLookup querySystemDatabase(const std::string& name) {
  static std::mutex databaseMutex;
  std::lock_guard<std::mutex> lock(databaseMutex);
  ServiceLookup result;
  if (servent* found = ::getservbyname(name.c_str(), tcpProtocol)) {
    result.found = true;
    result.port = ntohs(static_cast<std::uint16_t>(found->s_port));
  }
  return result;
}

#endif

}  // namespace

ServiceLookup lookupSystemService(std::string_view name) {
  // The C interface ends the name at the first NUL, which could match some other service.
  if (name.empty() || name.find('\0') != std::string_view::npos) return {};
  return querySystemDatabase(std::string(name));
}

}  // namespace kestrin::net
