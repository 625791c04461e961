// The stream contract (tests/support/stream_contract.hpp) over the Asio stream, on every system.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "platform/asio/asio_stream.hpp"
#include "tests/support/stream_contract.hpp"

namespace kestrin::net::stream_contract {

using namespace std::chrono_literals;

// The Asio stream over a loopback TCP connection.
class AsioPair {
 public:
  using Stream = AsioStream;
  static constexpr const char* name = "Asio";

  AsioPair() {
    AsioAcceptor acceptor(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer_.connect(acceptor.local_endpoint());
    mine_.emplace(acceptor.accept());
    mine_->non_blocking(true);
    peer_.non_blocking(true);
  }

  bool ready() const { return mine_ && mine_->is_open() && peer_.is_open(); }
  Stream stream() { return AsioStream(std::move(*mine_)); }
  // TCP acknowledges late (and a window may open late), so the stream's side is filled until a
  // pause changes nothing.
  void fillStreamSide() {
    std::string block(65536, 'f');
    for (int round = 0; round < 50; ++round) {
      std::size_t sent = 0;
      for (std::size_t size : {block.size(), std::size_t{1}}) {
        std::error_code error;
        while (!error) sent += mine_->write_some(asio::buffer(block.data(), size), error);
      }
      if (sent == 0 && round > 0) return;
      std::this_thread::sleep_for(50ms);
    }
  }

  void peerSends(const std::string& bytes) {
    std::error_code error;
    ASSERT_EQ(asio::write(peer_, asio::buffer(bytes), error), bytes.size()) << error.message();
  }
  void peerEnds() {
    std::error_code ignored;
    peer_.shutdown(AsioSocket::shutdown_send, ignored);
  }
  void peerCloses() {
    std::error_code ignored;
    peer_.close(ignored);
  }
  bool peerReads(std::string& into) {
    char buffer[65536];
    for (;;) {
      std::error_code error;
      const std::size_t got = peer_.read_some(asio::buffer(buffer), error);
      if (error) return error == asio::error::would_block || error == asio::error::try_again;
      into.append(buffer, got);
    }
  }

  void after(std::chrono::milliseconds delay, std::function<void()> move) {
    timer_.expires_after(delay);
    timer_.async_wait([move = std::move(move)](const std::error_code& error) {
      if (!error) move();
    });
  }
  bool run() {
    io_.run_for(5s);
    return stopped_;
  }
  void stop() {
    stopped_ = true;
    io_.stop();
  }

 private:
  asio::io_context io_;
  AsioSocket peer_{io_};
  std::optional<AsioSocket> mine_;
  AsioTimer timer_{io_};
  bool stopped_ = false;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Asio, ConnectionStreamTest, ::testing::Types<AsioPair>, PairName);

}  // namespace kestrin::net::stream_contract
