#include "platform/http/http_exchange.hpp"

#include "platform/text/ascii.hpp"
#include "platform/http/response_format.hpp"

namespace kestrin::http {

namespace {

bool holdsCloseToken(const ResponseWriter::Field* connection) noexcept {
  if (connection == nullptr) return false;
  std::string_view value = connection->value;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find_first_of(" ,\t", start);
    if (end == std::string_view::npos) end = value.size();
    if (text::ascii::equalsIgnoringCase(value.substr(start, end - start), "close")) return true;
    start = end + 1;
  }
  return false;
}

// HTTP/1.1 keeps the connection unless the peer asks to close it; HTTP/1.0 closes it unless the
// peer asks to keep it.
bool peerCloses(const RequestHead& head) noexcept {
  return head.atLeast11() ? head.connectionClose : (head.connectionClose || !head.connectionKeepAlive);
}

Request requestOf(const RequestHead& head) noexcept {
  Request request;
  request.method = head.method;
  request.target = head.target;
  request.form = head.parsedTarget.form;
  request.path = head.parsedTarget.path;
  request.rawQuery = head.parsedTarget.rawQuery;
  request.versionMajor = head.versionMajor;
  request.versionMinor = head.versionMinor;
  return request;
}

// One writer per thread: answers are built and formatted without yielding, so it is never shared
// by two requests at once, and its storage is reused from request to request.
ResponseWriter& threadResponseWriter() {
  thread_local ResponseWriter writer;
  return writer;
}

// Clears the thread's writer once its answer is formatted, or formatting threw: what a long
// redirect grew goes back then, not whenever this thread next answers, which may be never.
class WriterUse {
 public:
  WriterUse() noexcept : writer_(threadResponseWriter()) {}
  ~WriterUse() { writer_.reset(); }
  WriterUse(const WriterUse&) = delete;
  WriterUse& operator=(const WriterUse&) = delete;
  ResponseWriter& writer() noexcept { return writer_; }

 private:
  ResponseWriter& writer_;
};

}  // namespace

HttpExchange::HttpExchange(const Router& router, MemoryBudget& budget, ThreadSpare spare)
    : router_(router), budget_(budget), keepsSpare_(spare == ThreadSpare::Kept) {}

HttpExchange::~HttpExchange() = default;

// One spare request state per thread: a thread serving many keep-alive connections in turn hands
// the same one from connection to connection instead of allocating. Only exchanges whose caller
// said their budget outlives the thread keep one, so a spare never outlives the budget it charges,
// and only an exchange on that same budget takes it.
std::unique_ptr<HttpExchange::RequestState>& HttpExchange::threadSpare() noexcept {
  thread_local std::unique_ptr<RequestState> spare;
  return spare;
}

HttpExchange::RequestState& HttpExchange::request() {
  if (request_ == nullptr) {
    std::unique_ptr<RequestState>& spare = threadSpare();
    if (spare != nullptr && keepsSpare_ && &spare->parser.budget() == &budget_) {
      request_ = std::move(spare);
    } else {
      request_ = std::make_unique<RequestState>(budget_);
    }
    request_->parser.reset(afterPost_);
  }
  return *request_;
}

void HttpExchange::releaseMemory() noexcept {
  if (request_ == nullptr) return;
  RequestParser& parser = request_->parser;
  // A parser partway through the line breaks it skips cannot be made again from afterPost_.
  if (phase_ != Phase::Head || !parser.untouched()) {
    parser.releaseMemory();
    return;
  }
  afterPost_ = parser.skipsLineBreaks();
  parser.reset(false);  // gives back what a large request left charged
  std::unique_ptr<RequestState>& spare = threadSpare();
  if (spare == nullptr && keepsSpare_) {
    parser.releaseMemory();
    spare = std::move(request_);
  } else {
    request_.reset();
  }
}

unsigned HttpExchange::takeSemicolonWarnings() noexcept {
  unsigned count = semicolonWarnings_;
  semicolonWarnings_ = 0;
  return count;
}

bool HttpExchange::optionsStar() const noexcept {
  const RequestHead& head = parser().head();
  return head.parsedTarget.form == TargetForm::Asterisk && head.method == "OPTIONS";
}

bool HttpExchange::contentLengthTooLarge() const noexcept {
  const std::uint64_t length = parser().head().contentLength;
  return optionsStar() ? length > optionsBodyLimit : length >= drainLimit;
}

bool HttpExchange::endsAfterAnswer() const noexcept {
  const RequestHead& head = parser().head();
  return peerCloses(head) || Router::refusesAndCloses(requestOf(head));
}

void HttpExchange::nextRequest() noexcept {
  parser().reset(parser().head().method == "POST");
  phase_ = Phase::Head;
}

HttpExchange::Next HttpExchange::refuse(RequestError error, std::string& out) {
  out.append(errorResponse(error));
  phase_ = Phase::Closed;
  return Next::CloseAfterLinger;
}

HttpExchange::Next HttpExchange::closeAfterAnswer(bool bodyUnread) noexcept {
  phase_ = Phase::Closed;
  return bodyUnread ? Next::CloseAfterLinger : Next::Close;
}

HttpExchange::Step HttpExchange::onInput(const char* data, std::size_t size, std::string& out) {
  std::size_t used = 0;
  while (used < size) {
    if (out.size() >= flushThreshold) return {used, Next::Read};
    switch (phase_) {
      case Phase::Head: {
        ParseResult result = request().parser.feed(data + used, size - used);
        used += result.consumed;
        if (result.status == ParseStatus::Failed) return {used, refuse(result.error, out)};
        if (result.status == ParseStatus::Complete) {
          Next next = beginRequest(out);
          if (next != Next::Read) return {used, next};
        }
        break;
      }
      case Phase::SkipBody: {
        std::uint64_t& bodyLeft = request_->bodyLeft;
        std::uint64_t take = bodyLeft < size - used ? bodyLeft : size - used;
        used += static_cast<std::size_t>(take);
        bodyLeft -= take;
        if (bodyLeft == 0) nextRequest();
        break;
      }
      case Phase::ReadChunkedBody: {
        ChunkedBodyReader::Result result = request_->chunked.feed(data + used, size - used);
        used += result.consumed;
        switch (result.status) {
          case ChunkedBodyReader::Status::NeedMore:
            break;
          case ChunkedBodyReader::Status::Malformed:
            return {used, refuse(RequestError::MalformedChunkedBody, out)};
          case ChunkedBodyReader::Status::TooLarge:
            respond(out, true);
            return {used, closeAfterAnswer(true)};
          case ChunkedBodyReader::Status::Done:
            if (respond(out, false)) return {used, closeAfterAnswer(false)};
            nextRequest();
            break;
        }
        break;
      }
      case Phase::Closed:
        return {size, Next::Close};
    }
  }
  return {size, Next::Read};
}

HttpExchange::Next HttpExchange::beginRequest(std::string& out) {
  const RequestHead& head = parser().head();
  const bool hasBody = head.framing != BodyFraming::None;

  if (head.expectOther) {
    respond(out, false);
    return closeAfterAnswer(hasBody);
  }
  // The peer waits for a 100 (Continue) that is never sent, so whether and when the body
  // follows is unknown: the connection cannot be reused.
  if (head.expectContinue && head.atLeast11() && hasBody) {
    respond(out, true);
    return closeAfterAnswer(true);
  }

  // HTTP/1.0 knows no transfer codings, so the Content-Length frames this request; but a front
  // end that honoured the Transfer-Encoding would split the stream elsewhere, so what follows
  // cannot be trusted to start the next request. The answer stays as it is; the connection ends.
  if (head.transferEncodingDropped && !peerCloses(head)) {
    respond(out, head.framing == BodyFraming::ContentLength && contentLengthTooLarge());
    return closeAfterAnswer(true);
  }

  switch (head.framing) {
    case BodyFraming::None:
      if (respond(out, false)) return closeAfterAnswer(false);
      nextRequest();
      return Next::Read;
    case BodyFraming::ContentLength: {
      if (respond(out, contentLengthTooLarge())) return closeAfterAnswer(true);
      request_->bodyLeft = head.contentLength;
      phase_ = Phase::SkipBody;
      return Next::Read;
    }
    case BodyFraming::Chunked:
      // An answer that ends the connection anyway goes out at once and leaves the body unread.
      // Otherwise whether the body fits decides the Connection header, so it is read first, as
      // is the body of OPTIONS *, which its answer reads up to its own limit.
      if (!optionsStar() && endsAfterAnswer()) {
        respond(out, false);
        return closeAfterAnswer(true);
      }
      request_->chunked.reset(optionsStar() ? optionsBodyLimit : chunkedDrainLimit);
      phase_ = Phase::ReadChunkedBody;
      return Next::Read;
  }
  return Next::Read;
}

bool HttpExchange::respond(std::string& out, bool bodyTooLarge) {
  const RequestHead& head = parser().head();
  const bool atLeast11 = head.atLeast11();
  WriterUse use;
  ResponseWriter& response = use.writer();

  if (head.expectOther) {
    // An expectation the server cannot meet: the responder is not called, and the answer's own
    // Connection header closes the connection whatever the peer asked for.
    response.setHeader("Connection", "close");
    response.writeHeader(417);
  } else if (optionsStar()) {
    response.setHeader("Content-Length", "0");
    if (bodyTooLarge) response.setHeader("Connection", "close");
  } else {
    const Request request = requestOf(head);
    router_.serve(response, request);
    if (request.rawQuery.find(';') != std::string_view::npos) ++semicolonWarnings_;
  }

  const bool handlerCloses = holdsCloseToken(response.findHeader("Connection"));
  const bool closing = peerCloses(head);
  // A body too large to read past forces a close, which is said only where the connection would
  // otherwise stay open: an HTTP/1.0 peer that did not ask to keep it is told nothing.
  std::string_view connection;
  if ((atLeast11 && head.connectionClose) || (bodyTooLarge && !closing)) {
    connection = "close";
  } else if (!atLeast11 && !closing) {
    connection = "keep-alive";
  }
  appendResponse(out, response, {atLeast11, head.method == "HEAD", connection});
  return bodyTooLarge || handlerCloses || closing;
}

HttpExchange::Next HttpExchange::onEndOfInput(std::string& out) {
  // A peer that stops in the middle of a request line or header block is told so; one that
  // stops between requests or inside a body just loses the connection.
  if (phase_ == Phase::Head && request_ != nullptr && request_->parser.started()) out.append(errorResponse(RequestError::IncompleteHeaderBlock));
  phase_ = Phase::Closed;
  return Next::Close;
}

}  // namespace kestrin::http
