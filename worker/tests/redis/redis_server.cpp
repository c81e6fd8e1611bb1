/*
 * Runs a real redis-server child process for tests and cleans up after it. The constructor makes a
 * private temporary directory, writes certificates into it with the openssl command line when TLS
 * is asked for, picks a free loopback port and calls start(). start() builds the command line,
 * forks and execs, then polls until the port (and the socket file, if asked for) is ready. error_
 * carries the outcome. pid_ tracks the child so kill() and the destructor can signal and reap it,
 * and start() can be called again after kill() to reuse the same port and directory.
 */
#include "redis_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace nesko::redis::testing {

namespace {

// Binding port 0 lets the kernel choose an unused port, which getsockname reads back before the
// socket is closed; the result is 0 when bind or getsockname fails.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The command's output is discarded, and the result is true only for exit status 0, so a failing
// step in a chain joined by && makes it false.
bool run_quietly(const std::string& shell_command) {
  return std::system((shell_command + " >/dev/null 2>&1").c_str()) == 0;
}

// A CA and a server certificate for 127.0.0.1 signed by it.
bool make_certificates(const std::string& dir) {
  // P-256 EC keys written with -nodes, so they carry no passphrase and redis-server and clients
  // read them without a prompt.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  return run_quietly("cd " + dir + " && openssl req -x509 " + ec +
                     " -keyout ca.key -out ca.pem -days 2 -subj /CN=nesko-test-ca"
                     " -addext basicConstraints=critical,CA:TRUE"
                     " -addext keyUsage=critical,keyCertSign") &&
         run_quietly("cd " + dir + " && openssl req " + ec +
                     " -keyout server.key -out server.csr -subj /CN=nesko-test-server") &&
         run_quietly("cd " + dir + " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
                     "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                     " -out server.pem -days 2 -extfile ext.cnf") &&
         run_quietly("cd " + dir + " && openssl req " + ec +
                     " -keyout client.key -out client.csr -subj /CN=nesko-test-client") &&
         run_quietly("cd " + dir + " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key"
                     " -CAcreateserial -out client.pem -days 2");
}

}  // namespace

// On a mkdtemp or certificate failure it returns with error_ set and pid_ still -1, so no server
// is started or later signalled.
RedisServer::RedisServer(Options options) : options_(std::move(options)) {
  char tmpl[] = "/tmp/nesko-redis-test-XXXXXX";
  // mkdtemp rewrites the XXXXXX in tmpl itself, so tmpl holds the created path afterwards.
  if (::mkdtemp(tmpl) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  if (options_.tls && !make_certificates(dir_)) {
    error_ = "openssl could not make the test certificates";
    return;
  }
  // Chosen once: start() reuses port_, so a restart after kill() listens where existing URLs
  // already point.
  port_ = free_loopback_port();
  start();
}

RedisServer::~RedisServer() {
  // SIGTERM, then waitpid, so the child is reaped before its directory is removed.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    // Errors from remove_all go into ignored, so the destructor does not throw.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::string RedisServer::url(const std::string& rest) const {
  return std::string(options_.tls ? "rediss" : "redis") + "://127.0.0.1:" + std::to_string(port_) +
         rest;
}

void RedisServer::kill() {
  // Does nothing when no child is running; pid_ becomes -1 so the destructor and a second kill()
  // skip it.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool RedisServer::start() {
  // Cleared first so a successful restart leaves error() empty.
  error_.clear();
  // --save "" and --appendonly no turn persistence off; --daemonize no keeps the server in the
  // forked child, so pid_ is the server's own pid.
  std::vector<std::string> args = {"redis-server", "--bind", "127.0.0.1", "--save", "",
                                   "--appendonly", "no", "--dir", dir_, "--logfile",
                                   dir_ + "/redis.log", "--daemonize", "no"};
  const std::string port = std::to_string(port_);
  if (options_.tls) {
    // With TLS, --port 0 turns the plain listener off and the same port number serves TLS instead.
    for (const char* a : {"--port", "0", "--tls-port"}) args.emplace_back(a);
    args.push_back(port);
    for (const auto& [opt, file] : {std::pair{"--tls-cert-file", "server.pem"},
                                    std::pair{"--tls-key-file", "server.key"},
                                    std::pair{"--tls-ca-cert-file", "ca.pem"}}) {
      args.emplace_back(opt);
      args.push_back(dir_ + "/" + file);
    }
    args.emplace_back("--tls-auth-clients");
    args.emplace_back(options_.tls_auth_clients ? "yes" : "no");
  } else {
    args.emplace_back("--port");
    args.push_back(port);
  }
  if (options_.unix_socket) {
    args.emplace_back("--unixsocket");
    args.push_back(socket_path());
    args.emplace_back("--unixsocketperm");
    args.emplace_back("700");
  }
  for (const auto& a : options_.extra_args) args.push_back(a);

  // argv points into the strings in args, which must stay alive until execvp; the trailing nullptr
  // ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  // In the child, exit status 127 after a failed execvp reaches the parent as an early exit in the
  // loop below.
  if (pid_ == 0) {
    // Dies with the test, even when the test crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execvp("redis-server", argv.data());
    ::_exit(127);
  }
  if (pid_ < 0) {
    error_ = "cannot fork for redis-server";
    return false;
  }
  // Polls every 5 ms for at most 5 seconds.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    // With WNOHANG this returns pid_ only when the child has already ended; it is then reaped, so
    // pid_ is cleared to keep it from being signalled again.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "redis-server exited at start; see " + dir_ + "/redis.log";
      return false;
    }
    // Ready means the TCP port accepts connections and, with unix_socket, the socket file exists.
    bool socket_ready = !options_.unix_socket || std::filesystem::exists(socket_path());
    if (accepts_connections(port_) && socket_ready) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The child may still be running here; pid_ stays set, so the destructor stops it.
  error_ = "redis-server did not start listening within 5s";
  return false;
}

}  // namespace nesko::redis::testing
