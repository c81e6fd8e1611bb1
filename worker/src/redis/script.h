// A Lua script held as text together with its SHA-1 digest, the name Redis
// knows it by (EVALSHA). Connection::eval_script runs it.
// Thread rule: immutable; any thread.
#pragma once

#include <string>
#include <string_view>

namespace nesko::redis {

class Script {
 public:
  explicit Script(std::string text);

  const std::string& text() const { return text_; }
  // Lower-case hex SHA-1 of text(), as SCRIPT LOAD reports it.
  const std::string& sha1() const { return sha1_; }

 private:
  std::string text_;
  std::string sha1_;
};

// Lower-case hex SHA-1 of `bytes`.
std::string sha1_hex(std::string_view bytes);

}  // namespace nesko::redis
