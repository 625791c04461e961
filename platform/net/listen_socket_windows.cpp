#include "platform/net/listen_socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers, which it needs.
#include <iphlpapi.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <vector>

#include "platform/net/listener.hpp"
#include "platform/net/winsock_startup.hpp"

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif
#ifndef SOMAXCONN_HINT
#define SOMAXCONN_HINT(backlog) (-(backlog))
#endif

namespace kestrin::net {

namespace listen_socket {

int startUp() noexcept { return ensureWinsockStarted(); }

// Overlapped, because Asio drives the socket through an I/O completion port.
NativeSocket create(bool ipv6) noexcept {
  return ::WSASocketW(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

bool allowIpv4Clients(NativeSocket handle) noexcept {
  DWORD off = 0;
  return ::setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off) == 0;
}

// Neither SO_REUSEADDR nor SO_EXCLUSIVEADDRUSE: Windows' default binding is already the one that
// keeps the port. Since Windows Server 2003 a socket bound without options is not shared: a bind
// of another account's socket to the port fails, SO_REUSEADDR or not, and any bind that overlaps
// ours without SO_REUSEADDR fails too; only the same account could force a share, and the service
// runs as its own virtual account. SO_REUSEADDR would let any program force a share.
// SO_EXCLUSIVEADDRUSE adds nothing against other accounts, but each connection accepted through
// it keeps every new bind of the port off until it is no longer active, its TIME_WAIT included:
// a restart would wait up to four minutes for the connections this run closed itself.
void prepareForBind(NativeSocket) noexcept {}

namespace {

using GetExtendedTcpTableFunction = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);

// iphlpapi.dll is not one of the system's known DLLs, which are always loaded from System32: an
// import of it would be looked for in the program's folder first. So it is loaded from System32
// by name, once, when the listener first asks; nullptr where it cannot be.
GetExtendedTcpTableFunction getExtendedTcpTable() noexcept {
  static const GetExtendedTcpTableFunction function = []() noexcept -> GetExtendedTcpTableFunction {
    HMODULE library = ::LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library == nullptr) return nullptr;
    return reinterpret_cast<GetExtendedTcpTableFunction>(
        reinterpret_cast<void*>(::GetProcAddress(library, "GetExtendedTcpTable")));
  }();
  return function;
}

// The system's table of listening sockets of one family (MIB_TCPTABLE_OWNER_PID or its IPv6
// form), or an empty buffer when it cannot be read. It may grow between the two calls, so the
// size is asked again a few times.
std::vector<unsigned char> listeningTable(ULONG family) {
  const GetExtendedTcpTableFunction read = getExtendedTcpTable();
  if (read == nullptr) return {};
  std::vector<unsigned char> table;
  DWORD size = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    table.resize(size);
    const DWORD status = read(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                              TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (status == NO_ERROR) return table;
    if (status != ERROR_INSUFFICIENT_BUFFER) break;
  }
  return {};
}

std::uint16_t rowPort(DWORD localPort) noexcept { return ::ntohs(static_cast<u_short>(localPort)); }

bool isWildcard(const MIB_TCPROW_OWNER_PID& row) noexcept { return row.dwLocalAddr == INADDR_ANY; }

bool isWildcard(const MIB_TCP6ROW_OWNER_PID& row) noexcept {
  return std::all_of(std::begin(row.ucLocalAddr), std::end(row.ucLocalAddr), [](UCHAR byte) { return byte == 0; });
}

// Whether the table of one family (MIB_TCPTABLE_OWNER_PID, MIB_TCP6TABLE_OWNER_PID) shows a
// listener on the port at an address of its own.
template <typename Table>
bool heldAtOneAddressIn(ULONG family, std::uint16_t port) {
  const std::vector<unsigned char> buffer = listeningTable(family);
  if (buffer.size() < sizeof(Table)) return false;
  const auto* table = reinterpret_cast<const Table*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    if (rowPort(table->table[i].dwLocalPort) == port && !isWildcard(table->table[i])) return true;
  }
  return false;
}

}  // namespace

// Our own socket is bound but not yet listening, so every listener the tables show on the port
// is another socket's. A table that cannot be read finds none: the bind's own result stands.
bool heldAtOneAddress(std::uint16_t port) noexcept {
  try {
    return heldAtOneAddressIn<MIB_TCPTABLE_OWNER_PID>(AF_INET, port) ||
           heldAtOneAddressIn<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, port);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

int addressInUseCode() noexcept { return WSAEADDRINUSE; }

// AcceptEx's sockets take nothing from the listener: each is configured once accepted.
void prepareForConnections(NativeSocket) noexcept {}

bool bindWildcard(NativeSocket handle, bool ipv6, std::uint16_t port) noexcept {
  if (ipv6) {
    sockaddr_in6 local{};  // all-zero address: in6addr_any
    local.sin6_family = AF_INET6;
    local.sin6_port = ::htons(port);
    return ::bind(handle, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = ::htons(port);
  local.sin_addr.s_addr = ::htonl(INADDR_ANY);
  return ::bind(handle, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

bool listenWithLargestBacklog(NativeSocket handle) noexcept {
  // SOMAXCONN lets the provider choose, about 200 connections; the hint asks for the largest
  // backlog it allows (65535), so a burst of a few hundred connects is queued rather than refused.
  return ::listen(handle, SOMAXCONN_HINT(65535)) == 0;
}

int lastError() noexcept { return ::WSAGetLastError(); }

// A port another program holds through SO_EXCLUSIVEADDRUSE (or an earlier version of this one,
// through its connections) is "access denied" rather than "in use".
bool isAddressTaken(int bindError) noexcept { return bindError == WSAEADDRINUSE || bindError == WSAEACCES; }

}  // namespace listen_socket

NativeSocket createAcceptSocket(bool ipv6) noexcept { return listen_socket::create(ipv6); }

std::uint16_t boundPort(NativeSocket handle) noexcept {
  sockaddr_storage local{};
  int length = sizeof local;
  if (::getsockname(handle, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  if (local.ss_family == AF_INET6) return ::ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
  if (local.ss_family == AF_INET) return ::ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  return 0;
}

void closeSocket(NativeSocket handle) noexcept {
  if (handle != INVALID_SOCKET) ::closesocket(handle);
}

}  // namespace kestrin::net
