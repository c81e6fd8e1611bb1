// Codes of the errors the client makes itself (Error::code()). Errors that
// Redis sends keep their own first word as code ("ERR", "NOGROUP", ...), which
// is always upper case, so these lower-case codes never collide with them.
// Thread rule: pure predicates; any thread.
#pragma once

#include <string_view>

#include "base/result.h"

namespace nesko::redis::codes {

inline constexpr const char* timeout = "timeout";        // no reply within the response time-out
inline constexpr const char* connection = "connection";  // connect failed, or the connection was lost
inline constexpr const char* protocol = "protocol";      // bytes that are not RESP2, or an unsolicited reply
inline constexpr const char* closed = "closed";          // the Connection object was closed
inline constexpr const char* bad_url = "bad_url";        // the URL does not parse
inline constexpr const char* unexpected_reply = "unexpected_reply";  // a reply of another shape
inline constexpr const char* unknown_master = "unknown_master";  // no sentinel knows the master's name

}  // namespace nesko::redis::codes

namespace nesko::redis {

// The client's own failures, told apart by their code.
inline bool is_timeout(const Error& e) { return e.code() == codes::timeout; }
inline bool is_connection_failure(const Error& e) { return e.code() == codes::connection; }
inline bool is_protocol_failure(const Error& e) { return e.code() == codes::protocol; }
inline bool is_closed(const Error& e) { return e.code() == codes::closed; }
inline bool is_bad_url(const Error& e) { return e.code() == codes::bad_url; }
inline bool is_unexpected_reply(const Error& e) { return e.code() == codes::unexpected_reply; }
inline bool is_unknown_master(const Error& e) { return e.code() == codes::unknown_master; }

// The replies of Redis the worker reacts to, told apart by their error word
// (the code), never by their text.
inline bool is_no_group(const Error& e) { return e.code() == "NOGROUP"; }          // the consumer group is gone
inline bool is_no_script(const Error& e) { return e.code() == "NOSCRIPT"; }        // EVALSHA of an unloaded script
inline bool is_cross_slot(const Error& e) { return e.code() == "CROSSSLOT"; }      // keys of two hash slots (a cluster)
inline bool is_exec_abort(const Error& e) { return e.code() == "EXECABORT"; }      // a transaction refused as queued
inline bool is_busy_group(const Error& e) { return e.code() == "BUSYGROUP"; }      // XGROUP CREATE of an existing group
inline bool is_read_only(const Error& e) { return e.code() == "READONLY"; }        // a write sent to a replica

}  // namespace nesko::redis
