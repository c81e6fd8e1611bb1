// The commands a new connection sends before any caller's (AUTH, SELECT)
// and the check of their replies, without I/O: the connection writes
// request() and feeds what it reads until feed() says the handshake is over.
// Owned by one dial (not thread-safe).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "redis/command.h"
#include "redis/protocol.h"
#include "redis/url.h"

namespace nesko::redis {

class Handshake {
 public:
  // AUTH (with the user name when one is given) when the endpoint has a
  // password, SELECT when its database is not 0.
  explicit Handshake(const Endpoint& endpoint);
  // The same, then `query`, whose reply is kept for the caller (an error
  // reply too): a question asked before the connection is handed out.
  Handshake(const Endpoint& endpoint, const Command& query);

  // Whether there is anything to send; when not, the handshake is over.
  bool needed() const { return !commands_.empty(); }
  // The bytes to write, all commands at once.
  std::string_view request() const { return commands_.encoded(); }

  // Bytes read from the server. False while replies are missing; true once
  // every command was answered with success. Errors: a refused command
  // ("redis AUTH failed: ...", "redis SELECT 3 failed: ..."), bytes that are
  // not RESP2, or a reply no command asked for.
  Result<bool> feed(std::string_view bytes);

  // The reply to the query, once feed() returned true.
  const Reply& query_reply() const { return replies_.back(); }

 private:
  Pipeline commands_;
  std::vector<std::string> contexts_;  // the failure text of each command but the query
  ReplyReader reader_;
  std::vector<Reply> replies_;
};

// The life of one dialled connection. It starts dialling and ends once; the
// end is told apart from the start: a dial the connect time-out ended, and
// one ended by close() or by losing it, read differently in its error.
class SessionLife {
 public:
  enum class Phase : unsigned char { dialling, open, timed_out, ended };

  Phase phase() const { return phase_; }
  // Dialling or open: its socket may still be used.
  bool alive() const { return phase_ == Phase::dialling || phase_ == Phase::open; }
  bool dialling() const { return phase_ == Phase::dialling; }
  // Its socket was closed by us (time-out, close() or loss): pending socket
  // operations end with an error that is not the server's doing.
  bool aborted() const { return !alive(); }

  // The connect time-out fired: true when the socket must now be closed
  // (only while dialling).
  bool connect_timer_fired();
  // The dial (and handshake) succeeded; false when the session ended
  // meanwhile and must not be used.
  bool opened();
  // Ended by close(), by a failed dial or by losing the connection: true the
  // first time (the caller closes the socket and fails what waits).
  bool end();

 private:
  Phase phase_ = Phase::dialling;
};

}  // namespace nesko::redis
