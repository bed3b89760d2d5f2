// A stream layer that can be told to swallow everything written through it:
// while its switch is on, writes report success and send nothing. Under a
// WebSocket stream it silences replies and pongs alike (the WebSocket layer
// answers pings by itself), which is how the simulator plays an appliance
// that has stopped answering. Reads pass through. Used on one strand, like
// the stream it wraps; the switch itself may be flipped from any thread.
#pragma once

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <utility>

namespace sim {

template <class Next>
class Muffle {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit Muffle(const std::atomic<bool>& silent, Args&&... args)
      : next_(std::forward<Args>(args)...), silent_(&silent) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (!silent_->load()) {
            next_.async_write_some(b, std::move(handler));
            return;
          }
          std::size_t n = boost::beast::buffer_bytes(b);
          boost::asio::post(next_.get_executor(),
                            boost::beast::bind_front_handler(std::move(handler), boost::beast::error_code{}, n));
        },
        token, buffers);
  }

 private:
  Next next_;
  const std::atomic<bool>* silent_;
};

// The WebSocket layer's closing hooks, passed on to the wrapped stream.
template <class Next>
void teardown(boost::beast::role_type role, Muffle<Next>& stream, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, Muffle<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace sim
