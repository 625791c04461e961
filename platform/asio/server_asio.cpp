#include "platform/server/server.hpp"

#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include <asio/post.hpp>

#include "platform/asio/asio_accepting.hpp"
#include "platform/net/listener.hpp"
#include "platform/os/processor_count.hpp"
#include "platform/os/system_error_text.hpp"
#include "platform/server/detached_task.hpp"
#include "platform/server/loop_failure.hpp"
#include "platform/server/serve_connection.hpp"
#include "platform/server/serving_listener.hpp"

namespace kestrin::server {

namespace {

using asio::ip::tcp;

// Accepts kept in flight at once: while one completion is handled, the others can already take
// the next connections from the backlog.
constexpr unsigned acceptsInFlight = 8;

// Resumes once the slot has accepted a connection and handed it over (0), or with the code of
// the failure.
struct NextAccept {
  AcceptSlot& slot;
  int code = 0;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> coroutine) { slot.start(code, coroutine); }
  int await_resume() const noexcept { return code; }
};

// One of the accepts in flight, for as long as serving lasts; a failure goes by whose it is.
DetachedTask acceptLoop(AsioListening& listening) {
  AcceptBackoff backoff(listening.episodes);
  net::AsioTimer timer(listening.acceptor.get_executor());
  AcceptSlot slot(listening);
  for (;;) {
    // Out of memory to start the accept, to name its failure or to time the pause: the accept is
    // tried again at once, as often as it takes (each try is a new allocation).
    try {
      const int code = co_await NextAccept{slot};
      if (code == 0) {
        backoff.succeeded();
        continue;
      }
      const AcceptAction action = AcceptSlot::actionFor(code);
      if (action == AcceptAction::Drop) continue;
      std::string text = acceptFailureText(listening.name, os::systemErrorText(code));
      if (action == AcceptAction::Fail) {
        listening.fail(std::move(text));
        co_return;
      }
      timer.expires_after(backoff.onShortage(text));
      co_await net::asyncOperation([&timer](auto handler) { timer.async_wait(std::move(handler)); });
    } catch (const std::bad_alloc&) {
    }
  }
}

}  // namespace

void AsioListening::fail(std::string text) {
  if (failure.empty()) failure = std::move(text);
  acceptor.get_executor().context().stop();
}

void AsioListening::serve(net::AsioSocket socket) {
  // Reads and writes are tried at once and never wait inside the system.
  std::error_code error;
  socket.non_blocking(true, error);
  if (error) return;
  auto executor = socket.get_executor();
  try {
    asio::post(executor, [socket = std::move(socket), &router = router]() mutable {
      serveConnection(net::AsioStream(std::move(socket)), router);
    });
  } catch (const std::bad_alloc&) {
    // No room to hand it to its loop: the connection closes with the handler that held it.
  }
}

std::string Server::listenAndServe() {
  net::ListenerResult listener = openServingListener(address_);
  if (!listener.ok) return listener.errorText;
  if (const int code = prepareAsioListener(listener.handle); code != 0) {
    net::closeSocket(listener.handle);
    return net::listenFailureText(listener.port, asioPreparationCall, code);
  }

  // The loops live until the process ends: the ones on other threads never stop, not even when
  // serving fails on main's.
  auto& loops = *new AsioLoops();
  const unsigned count = os::usableProcessorCount();
  for (unsigned i = 0; i < count; ++i) loops.loops.push_back(std::make_unique<asio::io_context>(1));

  asio::io_context& mainLoop = *loops.loops[0];
  // Lives until the process ends, as the accepts in flight do.
  auto& acceptor = *new net::AsioAcceptor(mainLoop);
  std::error_code error;
  acceptor.assign(listener.ipv6 ? tcp::v6() : tcp::v4(), listener.handle, error);
  if (error) {
    net::closeSocket(listener.handle);
    // Asio ties the socket to the loop's reactor: on Windows its I/O completion port.
    return net::listenFailureText(listener.port, asioRegistrationCall, error.value());
  }

  for (unsigned i = 1; i < count; ++i) {
    asio::io_context* loop = loops.loops[i].get();
    std::thread([loop] {
      auto work = asio::make_work_guard(*loop);
      runLoop(*loop);
    }).detach();
  }

  auto& listening = *new AsioListening{.acceptor = acceptor,
                                       .ipv6 = listener.ipv6,
                                       .loops = loops,
                                       .router = router_,
                                       .name = net::listenName(listener)};
  auto work = asio::make_work_guard(mainLoop);
  for (unsigned i = 0; i < acceptsInFlight; ++i) acceptLoop(listening);
  beginServing();
  runLoop(mainLoop);
  if (listening.failure.empty()) return acceptFailureText(listening.name, "serving stopped");
  return listening.failure;
}

}  // namespace kestrin::server
