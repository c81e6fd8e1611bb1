// Reading lines from a pipe or socket, with an optional deadline, through an
// 8 KiB buffer (see LineFramer for the line rules).
//
// Thread rule: one read at a time, from a coroutine on a strand that is also
// the only user of the stream (the deadline cancels the stream's read from
// that strand).
#pragma once

#include <array>
#include <memory>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cpu/protocol.h"

namespace nesko::cpu {

struct LineRead {
  enum class Kind : std::uint8_t { line, closed, timed_out, read_error };
  Kind kind = Kind::closed;
  std::string line;   // for line
  std::string error;  // for read_error: the system error or "line is not valid UTF-8"

  // How this read ended, for the timed-read texts (not for a line).
  ReadEnd end() const {
    return kind == Kind::timed_out ? ReadEnd::timed_out
           : kind == Kind::closed  ? ReadEnd::closed
                                   : ReadEnd::read_error;
  }
};

template <class Stream>
class LineReader {
 public:
  explicit LineReader(Stream& stream) : stream_(stream) {}

  // The next line, or how reading ended. After anything but a line the
  // reader is done.
  boost::asio::awaitable<LineRead> read_line(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    namespace asio = boost::asio;
    if (std::optional<LineFramer::Event> ready = framer_.next()) co_return from_event(std::move(*ready));
    if (eof_) co_return from_event(framer_.finish());

    // The deadline's handler may run after this read returned (it was
    // already queued when the read finished): it then finds `active` false
    // and touches nothing. Both run on the same strand.
    struct Deadline {
      bool active = true;
      bool expired = false;
    };
    auto state = std::make_shared<Deadline>();
    std::optional<asio::steady_timer> timer;
    if (deadline) {
      timer.emplace(co_await asio::this_coro::executor, *deadline);
      timer->async_wait([this, state](boost::system::error_code ec) {
        if (ec || !state->active) return;
        state->expired = true;
        boost::system::error_code ignored;
        stream_.cancel(ignored);
      });
    }
    LineRead out;
    for (;;) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf_), asio::as_tuple(asio::use_awaitable));
      if (n > 0) framer_.feed(std::string_view(buf_.data(), n));
      if (std::optional<LineFramer::Event> ev = framer_.next()) {
        out = from_event(std::move(*ev));
        break;
      }
      if (state->expired) {
        out.kind = LineRead::Kind::timed_out;
        break;
      }
      if (ec == asio::error::eof) {
        eof_ = true;
        out = from_event(framer_.finish());
        break;
      }
      if (ec) {
        out.kind = LineRead::Kind::read_error;
        out.error = ec.message();
        break;
      }
    }
    state->active = false;
    if (timer) timer->cancel();
    co_return out;
  }

 private:
  static LineRead from_event(LineFramer::Event ev) {
    LineRead r;
    if (auto* line = std::get_if<std::string>(&ev)) {
      r.kind = LineRead::Kind::line;
      r.line = std::move(*line);
    } else if (auto* err = std::get_if<Error>(&ev)) {
      r.kind = LineRead::Kind::read_error;
      r.error = err->display();
    }
    return r;
  }

  Stream& stream_;
  std::array<char, kReadBufferSize> buf_{};
  LineFramer framer_;
  bool eof_ = false;
};

}  // namespace nesko::cpu
