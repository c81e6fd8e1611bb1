// A throwaway redis-server for integration tests: a free loopback port (or a
// Unix socket, or TLS with a CA and certificate made on the spot), no
// persistence, files in a private temporary directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace nesko::redis::testing {

class RedisServer {
 public:
  struct Options {
    std::vector<std::string> extra_args;
    bool unix_socket = false;  // also listen on <dir>/redis.sock
    bool tls = false;          // serve TLS instead of plain TCP on port()
    bool tls_auth_clients = false;  // with tls: require a client certificate
  };

  explicit RedisServer(Options options);
  RedisServer() : RedisServer(Options{}) {}
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Empty when the server is up; otherwise why it is not.
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string socket_path() const { return dir_ + "/redis.sock"; }
  std::string ca_file() const { return dir_ + "/ca.pem"; }
  // A client certificate and key signed by the same CA (tls only).
  std::string client_cert_file() const { return dir_ + "/client.pem"; }
  std::string client_key_file() const { return dir_ + "/client.key"; }
  // "redis://127.0.0.1:{port}" (or rediss://) followed by `rest`.
  std::string url(const std::string& rest = "") const;

  // SIGKILL, then wait for the process to end.
  void kill();
  // Starts again on the same port; returns false (and sets error()) on failure.
  bool start();

 private:
  Options options_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace nesko::redis::testing
