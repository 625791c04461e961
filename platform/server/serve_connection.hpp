#pragma once
// How both servers start a connection: on the process's budget.
#include <utility>

#include "platform/http/http_exchange.hpp"
#include "platform/http/router.hpp"
#include "platform/server/connection_stream.hpp"
#include "platform/server/connection_task.hpp"
#include "platform/server/detached_task.hpp"
#include "platform/server/process_memory_budget.hpp"

namespace kestrin::server {

// The process budget outlives every thread, so each thread keeps its spare request state.
template <net::ConnectionStream Stream>
DetachedTask serveConnection(Stream stream, const http::Router& router) {
  return ConnectionTask<Stream>::serve(std::move(stream), router, processMemoryBudget(),
                                       http::HttpExchange::ThreadSpare::Kept);
}

}  // namespace kestrin::server
