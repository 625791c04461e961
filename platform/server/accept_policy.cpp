#include "platform/server/accept_policy.hpp"

#include <algorithm>
#include <iterator>
#include <string>

#if defined(__linux__)
#include <cerrno>
#endif

#include "platform/os/logger.hpp"

namespace kestrin::server {

namespace {

struct AcceptErrorRule {
  int code;
  AcceptAction action;
};

template <std::size_t size>
AcceptAction lookUp(const AcceptErrorRule (&rules)[size], int code, AcceptAction otherwise) noexcept {
  const auto rule = std::find_if(std::begin(rules), std::end(rules), [code](const AcceptErrorRule& r) { return r.code == code; });
  return rule == std::end(rules) ? otherwise : rule->action;
}

using enum AcceptAction;

// What an AcceptEx reports, by whose failure it is. A code not listed here is not known to be
// one connection's, and accepting again at once could repeat it without end: it pauses, as a
// shortage does, and is logged once per episode.
constexpr AcceptErrorRule windowsRules[] = {
    // The peer reset the connection before AcceptEx completed: what Windows (and Wine) report
    // for a client that connects and at once closes with a reset.
    {59, Drop},  // ERROR_UNEXP_NET_ERR
    // The connection was reset or closed by the peer.
    {64, Drop},  // ERROR_NETNAME_DELETED
    // The connection timed out during its handshake.
    {121, Drop},  // ERROR_SEM_TIMEOUT
    // The connection's route went away while it was accepted.
    {1231, Drop},  // ERROR_NETWORK_UNREACHABLE
    {1232, Drop},  // ERROR_HOST_UNREACHABLE
    // The local system ended the connection (a reset or a retransmission time-out).
    {1236, Drop},  // ERROR_CONNECTION_ABORTED
    // An interrupted wait, or nothing to accept after all: accept again.
    {10004, Drop},  // WSAEINTR
    {10035, Drop},  // WSAEWOULDBLOCK
    // The Winsock forms of the connection's own failures above.
    {10051, Drop},  // WSAENETUNREACH
    {10052, Drop},  // WSAENETRESET
    {10053, Drop},  // WSAECONNABORTED
    {10054, Drop},  // WSAECONNRESET
    {10057, Drop},  // WSAENOTCONN: gone before its socket could be updated
    {10060, Drop},  // WSAETIMEDOUT
    {10064, Drop},  // WSAEHOSTDOWN
    {10065, Drop},  // WSAEHOSTUNREACH

    // Out of handles for the socket to accept into.
    {4, Pause},      // ERROR_TOO_MANY_OPEN_FILES
    {10024, Pause},  // WSAEMFILE
    // Out of memory, pool or quota, for the new socket or its buffers.
    {8, Pause},      // ERROR_NOT_ENOUGH_MEMORY
    {14, Pause},     // ERROR_OUTOFMEMORY
    {1450, Pause},   // ERROR_NO_SYSTEM_RESOURCES
    {1451, Pause},   // ERROR_NONPAGED_SYSTEM_RESOURCES
    {1452, Pause},   // ERROR_PAGED_SYSTEM_RESOURCES
    {1453, Pause},   // ERROR_WORKING_SET_QUOTA
    {1454, Pause},   // ERROR_PAGEFILE_QUOTA
    {1455, Pause},   // ERROR_COMMITMENT_LIMIT
    {1816, Pause},   // ERROR_NOT_ENOUGH_QUOTA
    {10055, Pause},  // WSAENOBUFS

    // The listener's I/O was cancelled or the listener closed.
    {995, Fail},  // ERROR_OPERATION_ABORTED
    // The listener's handle is not a valid handle, or not a socket.
    {6, Fail},      // ERROR_INVALID_HANDLE
    {10038, Fail},  // WSAENOTSOCK
    // The listener is not listening, or not a socket that accepts.
    {87, Fail},     // ERROR_INVALID_PARAMETER
    {10022, Fail},  // WSAEINVAL
    {10045, Fail},  // WSAEOPNOTSUPP
    // A bad buffer: our own fault, which every accept would repeat.
    {10014, Fail},  // WSAEFAULT
    // The network subsystem failed or is not started.
    {10050, Fail},  // WSAENETDOWN
    {10093, Fail},  // WSANOTINITIALISED
};

#if defined(__linux__)
// accept4 fails for the listener unless the failure is listed here.
constexpr AcceptErrorRule linuxRules[] = {
    // The connection was reset or aborted while it waited in the queue.
    {ECONNABORTED, Drop},
    {ECONNRESET, Drop},
    // Network errors of the new connection that Linux passes on through accept.
    {EPROTO, Drop},
    {ENETDOWN, Drop},
    {ENOPROTOOPT, Drop},
    {EHOSTDOWN, Drop},
    {ENONET, Drop},
    {EHOSTUNREACH, Drop},
    {EOPNOTSUPP, Drop},
    {ENETUNREACH, Drop},
    // A signal interrupted the call: accept again.
    {EINTR, Drop},

    // Out of descriptors, per process or system wide.
    {EMFILE, Pause},
    {ENFILE, Pause},
    // Out of memory for the new socket.
    {ENOBUFS, Pause},
    {ENOMEM, Pause},
};
#endif

constexpr std::chrono::milliseconds firstDelay{5};
constexpr std::chrono::milliseconds maxDelay{1000};

}  // namespace

AcceptAction windowsAcceptAction(int code) noexcept { return lookUp(windowsRules, code, Pause); }

#if defined(__linux__)
AcceptAction linuxAcceptAction(int code) noexcept { return lookUp(linuxRules, code, Fail); }
#endif

bool ShortageEpisodes::startsEpisode(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  const bool starts = !last_ || now - *last_ > gap;
  last_ = now;
  return starts;
}

std::chrono::milliseconds AcceptBackoff::onShortage(std::string_view errorText) {
  delay_ = delay_.count() == 0 ? firstDelay : std::min(delay_ * 2, maxDelay);
  if (episodes_.startsEpisode(std::chrono::steady_clock::now())) {
    os::logLine("http: Accept error: " + std::string(errorText) + "; retrying in " + std::to_string(delay_.count()) + "ms",
                os::LogEvent::AcceptShortage);
  }
  return delay_;
}

std::string acceptFailureText(std::string_view listenName, std::string_view reason) {
  std::string text = "accept tcp ";
  text.append(listenName);
  text.append(": accept: ");
  text.append(reason);
  return text;
}

}  // namespace kestrin::server
