// An asynchronous Redis connection shared by any number of coroutines.
//
// Commands from all callers go out on one socket in the order they were
// submitted and are answered first-in first-out; commands queued while a
// write is in progress leave together in the next write. A pipeline's
// commands are written together, never interleaved with other callers'
// commands, and answered together.
//
// Dialling is lazy: the first command (or connect()) opens the connection,
// sending AUTH and SELECT as the endpoint asks. An endpoint reached through
// Sentinel is found anew at every dial: the sentinels are asked in turn for
// the primary, whose ROLE must say master, tried again for the connect
// time-out while a failover names none or a replica; a READONLY or
// NOREPLICAS reply (a primary demoted, or cut off from its replicas, under
// the connection) drops the connection after it is answered, so the next
// command finds the new primary. When the connection is lost,
// every command in flight or waiting to be written fails with the connection
// error, and the next command dials again. Nothing is retried.
//
// Every command and pipeline has a response time-out (Config, or a per-call
// override): on expiry its caller gets an error with code codes::timeout; a
// command not yet written is then never sent, and the reply of one already
// written is read and discarded when it comes, so later callers still get
// their own replies. A written command still unanswered a second time-out
// after its deadline means the server stalled with the connection open: the
// connection is then dropped (everything queued on it fails) and the next
// command dials again. Operations do not support cancellation: each ends
// with its reply, its time-out, the connection's loss or close().
//
// Commands that change the reply flow (SUBSCRIBE, MONITOR, CLIENT REPLY) are
// not supported. Use a Connection of its own for blocking commands
// (XREADGROUP ... BLOCK), with blocking_command().
//
// Thread safety: any coroutine on any thread may call the operations
// concurrently; each caller is resumed on its own executor. Internally all
// state lives on one strand. The Connection must outlive the operations in
// progress; destroying it closes the connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "redis/command.h"
#include "redis/reply.h"
#include "redis/reply_reader.h"
#include "redis/script.h"
#include "redis/sentinel.h"
#include "redis/url.h"

namespace nesko::redis {

struct Config {
  // Dialling, the TLS handshake, AUTH and SELECT together.
  std::chrono::milliseconds connect_timeout{5000};
  // The default response time-out of every command and pipeline.
  std::chrono::milliseconds response_timeout{5000};
  // What one reply may keep in memory (see ReplyReader).
  ReadLimits read_limits;
  // For an endpoint reached through sentinels: the roster the connections
  // of a process share (one report per failover, the sentinel that answered
  // asked first by all). Null: the connection keeps one of its own.
  std::shared_ptr<SentinelRoster> sentinel_roster;
};

class Connection {
 public:
  template <class T>
  using Awaitable = boost::asio::awaitable<T>;

  Connection(boost::asio::any_io_executor executor, Endpoint endpoint, Config config);
  ~Connection();  // close()
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;

  // Opens the connection now, if it is not open, and checks it with PING.
  Awaitable<Status> connect();

  // One command. An error reply becomes an Error whose code is the reply's
  // first word ("WRONGTYPE", "NOGROUP", ...).
  Awaitable<Result<Reply>> command(const Command& command);
  Awaitable<Result<Reply>> command(const Command& command, std::chrono::milliseconds timeout);
  // A command that blocks on the server for up to `block` (XREADGROUP BLOCK):
  // its time-out is `block` plus the configured response time-out.
  Awaitable<Result<Reply>> blocking_command(const Command& command, std::chrono::milliseconds block);

  // Several commands, sent together; one reply per command, in order. Error
  // replies stay in the vector (see first_error()); the Result fails only for
  // the connection, the time-out or close(). An empty pipeline sends nothing.
  Awaitable<Result<std::vector<Reply>>> pipeline(const Pipeline& pipeline);
  Awaitable<Result<std::vector<Reply>>> pipeline(const Pipeline& pipeline,
                                                 std::chrono::milliseconds timeout);

  // EVALSHA of the script; when Redis does not know it (NOSCRIPT), SCRIPT LOAD
  // of its text and EVALSHA once more.
  Awaitable<Result<Reply>> eval_script(const Script& script, std::span<const std::string_view> keys,
                                       std::span<const std::string_view> args);

  // Through sentinels: drops the connection when it is open on another
  // node than `primary` (the sentinels named a new one), so the next command
  // dials the new primary; what is in flight on it fails as on any loss.
  // Does nothing for other endpoints, or when not connected.
  void leave_unless(const SentinelAddress& primary);

  // Closes the connection: everything in flight fails with "redis connection
  // closed" (code codes::closed), and so does every later operation.
  void close();

  const Endpoint& endpoint() const;
  const Config& config() const;

  // Whether a session is open now, and how many were opened after the
  // first. Any thread.
  bool connected() const;
  std::uint64_t reconnections() const;
  // Whether the server sent anything on this connection within `window`:
  // an open session can still sit on a server that stopped answering.
  bool heard_within(std::chrono::milliseconds window) const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace nesko::redis
