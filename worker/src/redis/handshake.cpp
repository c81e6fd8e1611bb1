/*
 * Builds the commands a new connection sends first (AUTH, SELECT, then an optional query) and
 * checks their replies as bytes arrive. It also tracks the one-way phases of a dialled session.
 * feed() keeps parsing until every command has a reply, then maps a refused AUTH or SELECT to an
 * error wrapped in its context text.
 */
#include "redis/handshake.h"

#include "redis/errors.h"

namespace nesko::redis {

Handshake::Handshake(const Endpoint& endpoint) {
  if (endpoint.password) {
    if (endpoint.username.empty()) {
      commands_.add("AUTH", *endpoint.password);
    } else {
      commands_.add("AUTH", endpoint.username, *endpoint.password);
    }
    // contexts_ gets one entry per AUTH or SELECT, so its indices match the first replies.
    contexts_.push_back("redis AUTH failed");
  }
  if (endpoint.db != 0) {
    commands_.add("SELECT", endpoint.db);
    contexts_.push_back("redis SELECT " + std::to_string(endpoint.db) + " failed");
  }
}

Handshake::Handshake(const Endpoint& endpoint, const Command& query) : Handshake(endpoint) {
  commands_.add(query);
}

Result<bool> Handshake::feed(std::string_view bytes) {
  if (Status st = reader_.feed(bytes); !st) return std::move(st).error();
  // Drains every complete reply now buffered; a partial one waits for the next feed().
  for (;;) {
    Reply reply;
    Result<bool> more = reader_.next(reply);
    if (!more) return std::move(more).error();
    if (!*more) break;
    replies_.push_back(std::move(reply));
  }
  if (replies_.size() < commands_.size()) return false;
  // Only AUTH and SELECT are checked here; an error reply to the query stays in replies_ for
  // query_reply().
  for (std::size_t i = 0; i < contexts_.size(); ++i) {
    if (replies_[i].is_error()) return replies_[i].to_error().wrap(contexts_[i]);
  }
  // Checked after the handshake's own errors, so a refused AUTH wins over a stray extra reply.
  if (replies_.size() > commands_.size()) {
    return Error("unexpected reply from redis: " + replies_[commands_.size()].describe(), codes::protocol);
  }
  return true;
}

bool SessionLife::connect_timer_fired() {
  // Fires only while dialling; after open, a late timer changes nothing.
  if (phase_ != Phase::dialling) return false;
  phase_ = Phase::timed_out;
  return true;
}

bool SessionLife::opened() {
  if (phase_ != Phase::dialling) return false;
  phase_ = Phase::open;
  return true;
}

bool SessionLife::end() {
  // Makes end() idempotent: only the first call from dialling or open reports true.
  if (!alive()) return false;
  phase_ = Phase::ended;
  return true;
}

}  // namespace nesko::redis
