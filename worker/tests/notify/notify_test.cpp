/*
 * Tests the service-manager notification helpers. These cover parsing the socket address from its
 * text form, reading the watchdog interval from environment values, building and parsing
 * notification messages, and Notifier, which reads its settings from the environment, clears them
 * and sends datagrams. ManagerSocket stands in for the manager: it binds a datagram socket of its
 * own at the address the test puts in the environment, so each sent message can be read back.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "notify/notify.h"

namespace nesko::notify {
namespace {

TEST(ParseAddress, PathsAndAbstractNames) {
  auto path = parse_address("/run/systemd/notify");
  ASSERT_TRUE(path.ok());
  EXPECT_STREQ(path->addr.sun_path, "/run/systemd/notify");
  // 19 path bytes plus the terminating NUL make 20.
  EXPECT_EQ(path->length, offsetof(sockaddr_un, sun_path) + 20) << "the path and its NUL";

  auto abstract = parse_address("@nesko/x");
  ASSERT_TRUE(abstract.ok());
  // A leading @ becomes a leading NUL, which selects the Linux abstract namespace.
  EXPECT_EQ(abstract->addr.sun_path[0], '\0');
  EXPECT_EQ(std::string(abstract->addr.sun_path + 1, 7), "nesko/x");
  EXPECT_EQ(abstract->length, offsetof(sockaddr_un, sun_path) + 8) << "no NUL after an abstract name";

  // A path may use all of sun_path but one byte, which the NUL needs; an abstract name may fill
  // sun_path entirely because it has no NUL.
  const std::string longest_path = "/" + std::string(sizeof(sockaddr_un::sun_path) - 2, 'p');
  EXPECT_TRUE(parse_address(longest_path).ok());
  const std::string longest_abstract = "@" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'a');
  EXPECT_TRUE(parse_address(longest_abstract).ok());

  // Refused inputs: empty, relative, a bare @, one byte over either limit, and a path with an
  // embedded NUL.
  for (const std::string& bad : {std::string(), std::string("relative/path"), std::string("@"),
                                longest_path + "p", longest_abstract + "a", std::string("/a\0b", 4)}) {
    EXPECT_FALSE(parse_address(bad).ok()) << bad;
  }
}

TEST(WatchdogInterval, AskedOfThisProcessOnly) {
  using std::chrono::microseconds;
  struct Case {
    const char* usec;
    const char* pid;
    std::optional<microseconds> want;
  };
  // The pid value names the process the interval is meant for; unset or empty means this one,
  // which is 4242 here. Zero, negative, suffixed or overflowing microsecond counts all yield no
  // interval.
  const Case cases[] = {
      {"30000000", nullptr, microseconds(30'000'000)},
      {"30000000", "", microseconds(30'000'000)},
      {"30000000", "4242", microseconds(30'000'000)},
      {"30000000", "4243", std::nullopt},  // another process's watchdog
      {"30000000", "x", std::nullopt},
      {nullptr, nullptr, std::nullopt},
      {"0", nullptr, std::nullopt},
      {"-5", nullptr, std::nullopt},
      {"12s", nullptr, std::nullopt},
      {"99999999999999999999", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watchdog_interval(c.usec, c.pid, 4242), c.want)
        << (c.usec ? c.usec : "(unset)") << " / " << (c.pid ? c.pid : "(unset)");
  }
}

TEST(Messages, BuiltAndParsed) {
  // Newlines and carriage returns become spaces so the status stays one field.
  EXPECT_EQ(status_message("a\nb\rc"), "STATUS=a b c");
  // An allowance of 30 seconds is sent as a 40-second timeout extension, in microseconds.
  EXPECT_EQ(stopping_message(stop_allowance(30)), "STOPPING=1\nEXTEND_TIMEOUT_USEC=40000000");
  // Huge inputs clamp to a year of seconds instead of wrapping.
  EXPECT_EQ(stop_allowance(UINT64_MAX), stop_allowance(365ull * 86400)) << "no overflow";

  Message m = parse_message("READY=1\nSTATUS=2 of 2 ready\nMAINPID=7\nWATCHDOG=1");
  EXPECT_TRUE(m.ready);
  EXPECT_TRUE(m.watchdog);
  EXPECT_FALSE(m.stopping);
  EXPECT_EQ(m.status, "2 of 2 ready");
  // Only an exact READY=1 or WATCHDOG=1 counts; other values, suffixes and empty lines set
  // nothing, and the MAINPID line above is ignored.
  Message none = parse_message("READY=0\nWATCHDOG=trigger\nREADY=1x\n\n");
  EXPECT_FALSE(none.ready || none.watchdog || none.stopping || none.status);
  EXPECT_TRUE(parse_message(stopping_message(std::chrono::seconds(5))).stopping);
}

// A socket of the test's own stands in for the service manager.
class ManagerSocket {
 public:
  // If the socket or the address fails, the constructor returns with bound_ still false, which the
  // test asserts on.
  explicit ManagerSocket(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto address = parse_address(name);
    if (fd_ < 0 || !address) return;
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address->addr), address->length) == 0;
    // A two-second receive timeout keeps a missing message from hanging the test.
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~ManagerSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  std::string receive() {
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A failed or timed-out recv yields the text "(nothing)", which never equals an expected
    // message.
    return n < 0 ? "(nothing)" : std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(Notifier, SendsToTheNamedSocketAndClearsTheEnvironment) {
  const std::string path = fmt::format("/tmp/nesko-notify-test-{}.sock", getpid());
  ::unlink(path.c_str());
  // Runs once with a filesystem path and once with an abstract name.
  for (const std::string& name : {path, fmt::format("@nesko-notify-test-{}", getpid())}) {
    ManagerSocket manager(name);
    ASSERT_TRUE(manager.bound()) << name;
    ::setenv(kSocketVar, name.c_str(), 1);
    ::setenv(kWatchdogUsecVar, "2000000", 1);
    ::setenv(kWatchdogPidVar, std::to_string(getpid()).c_str(), 1);
    // The watchdog pid is set to this process, so the interval applies to it.
    Notifier n = Notifier::from_environment();
    EXPECT_EQ(std::getenv(kSocketVar), nullptr) << "children must not inherit it";
    EXPECT_EQ(std::getenv(kWatchdogUsecVar), nullptr);
    EXPECT_EQ(std::getenv(kWatchdogPidVar), nullptr);
    ASSERT_TRUE(n.enabled()) << name;
    EXPECT_EQ(n.watchdog(), std::chrono::microseconds(2'000'000));
    ASSERT_TRUE(n.send(ready_message()).ok());
    EXPECT_EQ(manager.receive(), "READY=1") << name;
    ASSERT_TRUE(n.send(status_message("ok")).ok());
    EXPECT_EQ(manager.receive(), "STATUS=ok") << name;
  }
  ::unlink(path.c_str());
}

TEST(Notifier, OffWithoutOrWithAnUnusableSocket) {
  ::unsetenv(kSocketVar);
  EXPECT_FALSE(Notifier::from_environment().enabled());
  ::setenv(kSocketVar, "not-a-path", 1);
  Notifier bad = Notifier::from_environment();
  EXPECT_FALSE(bad.enabled());
  // A relative name fails to parse, so the notifier stays off and every send reports an error.
  EXPECT_FALSE(bad.send(ready_message()).ok());
  // A socket nobody listens on: the send fails, and nothing else happens.
  ::setenv(kSocketVar, "/tmp/nesko-notify-test-nobody.sock", 1);
  Notifier nobody = Notifier::from_environment();
  // The address parses, so the notifier counts as enabled even though nothing is bound there.
  ASSERT_TRUE(nobody.enabled());
  EXPECT_FALSE(nobody.send(ready_message()).ok());
}

}  // namespace
}  // namespace nesko::notify
