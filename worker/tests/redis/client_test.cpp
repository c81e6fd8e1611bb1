// The connection against a real redis-server: multiplexing, pipelines,
// time-outs, reconnection, AUTH, SELECT, scripts, Unix sockets and TLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "redis/connection.h"
#include "redis/errors.h"
#include "redis_server.h"

namespace nesko::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RedisServer;

// An io_context run by two threads for the life of a test.
class Runtime {
 public:
  // The work guard keeps run() from returning while no work is queued, so both threads stay up for
  // the whole test even between calls. The threads start here, which is why ctx_ and guard_ are
  // declared before threads_ and so built first.
  Runtime() : guard_(asio::make_work_guard(ctx_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Runtime() {
    // Dropping the guard lets run() return once the queued work drains; joining before the members
    // are destroyed keeps a thread from touching a context that is already gone.
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return ctx_.get_executor(); }
  asio::io_context& context() { return ctx_; }

  // Starts `work` on a new strand of the pool, or on the pool's plain
  // executor, and gives its result as a future.
  template <class T>
  std::future<T> start(asio::awaitable<T> work, bool on_strand = true) {
    // The promise is shared by the coroutine body and the completion handler, so it stays alive
    // for whichever of them runs last; only the future goes back to the caller.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // The lambda owns the awaitable and is mutable because an awaitable can be awaited only once,
    // by moving it out.
    auto body = [promise, work = std::move(work)]() mutable -> asio::awaitable<void> {
      // set_value(co_await ...) would not compile for a void result, so void work awaits first and
      // then sets an empty value.
      if constexpr (std::is_void_v<T>) {
        co_await std::move(work);
        promise->set_value();
      } else {
        promise->set_value(co_await std::move(work));
      }
    };
    // co_spawn calls this on every finish; a null pointer means the body already set the value, so
    // only a thrown exception is stored, and get() rethrows it.
    auto on_exception = [promise](std::exception_ptr e) {
      if (e) promise->set_exception(e);
    };
    // Each call makes a fresh strand, so no two started coroutines share one; with on_strand false
    // the coroutine resumes on the pool's plain executor, and tests use both kinds of caller
    // against one Connection.
    if (on_strand) {
      asio::co_spawn(asio::make_strand(ctx_), std::move(body), on_exception);
    } else {
      asio::co_spawn(ctx_, std::move(body), on_exception);
    }
    return future;
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    // Blocks the calling thread on the future, so it is meant for the test thread: blocking one of
    // the two pool threads would halve the pool. It always runs the work on a strand.
    return start(std::move(work)).get();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

Endpoint endpoint(const std::string& url) {
  auto ep = parse_url(url);
  // A URL that does not parse is a non-fatal failure; a default Endpoint is returned so the test
  // still reaches its own assertions.
  if (!ep) ADD_FAILURE() << url << ": " << ep.error().display();
  return ep ? *ep : Endpoint();
}

Config quick_config() {
  // Two seconds bound how long a hung test waits; tests that exercise a time-out shorten the field
  // they need.
  Config c;
  c.connect_timeout = 2s;
  c.response_timeout = 2s;
  return c;
}

// The reply's text, or a description of the error, for EXPECT_EQ.
template <class T>
std::string show(const Result<T>& r) {
  // An error becomes "error: " plus its text, so an EXPECT_EQ against the expected reply prints
  // the error when it fails.
  if (!r.ok()) return "error: " + r.error().display();
  if constexpr (std::is_same_v<T, Reply>) {
    // Status and bulk replies both give their bare text, so a status OK and the string "OK"
    // compare alike; others use describe(), as in the "nil" and "[1]" expected below.
    return r->is_string() || r->is_status() ? std::string(r->text()) : r->describe();
  } else {
    return "ok";
  }
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  // A timer on the coroutine's own executor suspends it instead of blocking a pool thread, as
  // std::this_thread::sleep_for would.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

class RedisClient : public ::testing::Test {
 protected:
  // One server serves every test of the suite and is started once; keys written by one test can
  // still be there for the next, hence the DELs below.
  static void SetUpTestSuite() { server_ = new RedisServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // An empty error() means the suite's server started; otherwise each test fails here rather than
  // at its first command.
  void SetUp() override { ASSERT_EQ(server_->error(), ""); }

  // Blocks the test thread until the command's result arrives.
  Result<Reply> run(Connection& conn, const Command& c) { return rt_.run(conn.command(c)); }

  static RedisServer* server_;
  // Each test gets its own Runtime and so two fresh pool threads.
  Runtime rt_;
};

RedisServer* RedisClient::server_ = nullptr;

asio::awaitable<void> set_get_echo(Connection& conn, int id) {
  for (int j = 0; j < 20; ++j) {
    // Keys and values are unique to id and j, e.g. id 7, j 3 writes "value-7-3" under "many:7:3",
    // so a reply handed to the wrong caller shows up as a mismatch.
    const std::string key = "many:" + std::to_string(id) + ":" + std::to_string(j);
    const std::string value = "value-" + std::to_string(id) + "-" + std::to_string(j);
    auto set = co_await conn.command(Command("SET", key, value));
    EXPECT_EQ(show(set), "OK");
    auto echo = co_await conn.command(Command("ECHO", value));
    EXPECT_EQ(show(echo), value);
    auto get = co_await conn.command(Command("GET", key));
    EXPECT_EQ(show(get), value);
  }
}

TEST_F(RedisClient, ManyConcurrentCoroutinesEachGetTheirOwnReplies) {
  Connection conn(rt_.executor(), endpoint(server_->url()), quick_config());
  std::vector<std::future<void>> done;
  // 150 coroutines share one Connection, 20 rounds of three commands each, so 9000 replies must
  // each reach their own caller.
  for (int id = 0; id < 150; ++id) {
    // Callers on plain executors and on strands alike.
    done.push_back(rt_.start(set_get_echo(conn, id), id % 2 == 0));
  }
  // get() also rethrows anything a coroutine threw.
  for (auto& f : done) f.get();
}

TEST_F(RedisClient, PipelineRepliesComeInOrderWithErrorRepliesInPlace) {
  Connection conn(rt_.executor(), endpoint(server_->url()), quick_config());
  // Clearing both keys makes the INCR counts start at 1 whatever an earlier run left behind.
  ASSERT_TRUE(run(conn, Command("DEL", "pl:n", "pl:s")).ok());
  Pipeline p;
  p.add("SET", "pl:s", "text");
  for (int i = 0; i < 40; ++i) p.add("INCR", "pl:n");
  p.add("LPUSH", "pl:s", "x");  // wrong type
  p.add("GET", "pl:none");
  auto replies = rt_.run(conn.pipeline(p));
  ASSERT_TRUE(replies.ok()) << replies.error().display();
  // One SET, 40 INCRs, one LPUSH and one GET give 43 replies.
  ASSERT_EQ(replies->size(), 43u);
  EXPECT_EQ((*replies)[0], Reply::make_status("OK"));
  // Reply 1 + i carries count i + 1: index 1 holds 1, index 40 holds 40.
  for (int i = 0; i < 40; ++i) EXPECT_EQ((*replies)[1 + i], Reply::make_integer(i + 1));
  // The LPUSH on a string key fails on the server, but as a reply in its own slot, index 41; the
  // pipeline as a whole still succeeds.
  EXPECT_EQ((*replies)[41].error_code(), "WRONGTYPE");
  EXPECT_TRUE((*replies)[42].is_nil());
  // first_error turns the first error reply of the vector into a failed result.
  auto st = first_error(*replies);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "WRONGTYPE");

  // A one-command pipeline is still a vector, even when its reply is an array.
  Pipeline one;
  // LRANGE on a missing key answers an empty array, which must stay one element of the vector and
  // not be flattened into it.
  one.add("LRANGE", "pl:none", 0, -1);
  auto single = rt_.run(conn.pipeline(one));
  ASSERT_TRUE(single.ok());
  ASSERT_EQ(single->size(), 1u);
  EXPECT_TRUE((*single)[0].is_array());
  // An empty pipeline sends nothing and gets nothing.
  auto none = rt_.run(conn.pipeline(Pipeline()));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// Every caller increments one counter: a pipeline of INCRs must see
// consecutive values, which it would not if another caller's command had been
// written between its commands.
asio::awaitable<void> incr_pipelines(Connection& conn) {
  for (int round = 0; round < 10; ++round) {
    Pipeline p;
    // Each round is ten pipelined INCRs and then one single INCR, 11 increments per round.
    for (int i = 0; i < 10; ++i) p.add("INCR", "atomic:n");
    auto replies = co_await conn.pipeline(p);
    EXPECT_TRUE(replies.ok());
    // Stops the round early so a failed or short pipeline is not indexed past its end.
    if (!replies.ok() || replies->size() != 10) co_return;
    for (int i = 1; i < 10; ++i) {
      // If the first reply is 57, the others must be 58 up to 66; a gap means another caller's
      // INCR landed inside the pipeline.
      EXPECT_EQ((*replies)[i].integer(), (*replies)[0].integer() + i) << "pipeline interleaved";
    }
    auto single = co_await conn.command(Command("INCR", "atomic:n"));
    EXPECT_TRUE(single.ok());
  }
}

TEST_F(RedisClient, PipelinesAreNeverInterleavedWithOtherCallersCommands) {
  Connection conn(rt_.executor(), endpoint(server_->url()), quick_config());
  ASSERT_TRUE(run(conn, Command("DEL", "atomic:n")).ok());
  std::vector<std::future<void>> done;
  for (int i = 0; i < 40; ++i) {
    // On the plain executor the 40 callers resume on either thread, which makes concurrent writes
    // to the connection most likely.
    done.push_back(rt_.start(incr_pipelines(conn), false));
  }
  for (auto& f : done) f.get();
  // 40 callers, 10 rounds, 11 increments each: 4400.
  EXPECT_EQ(show(run(conn, Command("GET", "atomic:n"))), std::to_string(40 * 10 * 11));
}

TEST_F(RedisClient, ATimedOutCommandsLateReplyGoesToNobody) {
  Connection conn(rt_.executor(), endpoint(server_->url()), quick_config());
  // Both commands run in one coroutine, so ECHO is sent only after BLPOP has timed out, while
  // BLPOP's reply is still owed.
  auto result = rt_.run([&]() -> asio::awaitable<std::pair<Result<Reply>, Result<Reply>>> {
    // BLPOP answers nil after 300 ms, long after its 50 ms time-out.
    auto slow = co_await conn.command(Command("BLPOP", "late:none", "0.3"), 50ms);
    auto mine = co_await conn.command(Command("ECHO", "mine"));
    co_return std::pair{std::move(slow), std::move(mine)};
  }());
  ASSERT_FALSE(result.first.ok());
  EXPECT_EQ(result.first.error().display(), "redis response timed out after 50ms");
  EXPECT_TRUE(is_timeout(result.first.error())) << result.first.error().display();
  // ECHO must get "mine" and not BLPOP's late nil, so the connection has to skip the abandoned
  // reply.
  EXPECT_EQ(show(result.second), "mine");
  EXPECT_EQ(show(run(conn, Command("ECHO", "after"))), "after");
}

// A server that keeps the connection open but stops answering (here a
// CLIENT PAUSE; in the field a proxy whose backend died): once a written
// command has gone unanswered for two time-outs the connection is dropped
// and the next command dials a new one, instead of timing out for ever.
TEST_F(RedisClient, AServerThatStopsAnsweringIsDialledAgain) {
  Config config = quick_config();
  // The pause below lasts 1000 ms, five response time-outs.
  config.response_timeout = 200ms;
  Connection conn(rt_.executor(), endpoint(server_->url()), config);
  Connection admin(rt_.executor(), endpoint(server_->url()), quick_config());
  auto before = run(conn, Command("CLIENT", "ID"));
  ASSERT_TRUE(before.ok()) << before.error().display();
  // PAUSE ALL holds every client's commands, so the PING that follows gets no answer within 200
  // ms.
  ASSERT_EQ(show(run(admin, Command("CLIENT", "PAUSE", "1000", "ALL"))), "OK");
  auto paused = run(conn, Command("PING"));
  ASSERT_FALSE(paused.ok());
  EXPECT_TRUE(is_timeout(paused.error())) << paused.error().display();
  // Waiting past the 1000 ms pause lets the server answer again before the next command.
  std::this_thread::sleep_for(1200ms);
  auto after = run(conn, Command("CLIENT", "ID"));
  ASSERT_TRUE(after.ok()) << after.error().display();
  // A different client ID proves a new connection was dialled rather than the paused one reused.
  EXPECT_NE(after->integer(), before->integer());
}

TEST_F(RedisClient, BlockingCommandWaitsItsBlockTimeWithoutTimingOut) {
  Config config = quick_config();
  config.response_timeout = 200ms;
  Connection fetch(rt_.executor(), endpoint(server_->url()), config);
  Connection shared(rt_.executor(), endpoint(server_->url()), config);
  ASSERT_TRUE(run(shared, Command("DEL", "fetch:s")).ok());
  // MKSTREAM creates the empty stream along with group g, so the read below has a group and
  // nothing to read.
  ASSERT_TRUE(run(shared, Command("XGROUP", "CREATE", "fetch:s", "g", "0", "MKSTREAM")).ok());
  // Dialled first, so the read's 200 ms of slack is not spent connecting on
  // a loaded machine.
  ASSERT_TRUE(rt_.run(fetch.connect()).ok());
  // Blocks 400 ms on the server: twice the response time-out.
  auto read = rt_.run(fetch.blocking_command(
      Command("XREADGROUP", "GROUP", "g", "c", "BLOCK", 400, "COUNT", 1, "STREAMS", "fetch:s", ">"),
      400ms));
  ASSERT_TRUE(read.ok()) << read.error().display();
  // Nothing arrives during the 400 ms block, so the server answers nil, not an error.
  EXPECT_TRUE(read->is_nil());

  // The fetch loop tells a lost consumer group by this code.
  auto no_group = rt_.run(fetch.blocking_command(
      Command("XREADGROUP", "GROUP", "nogroup", "c", "BLOCK", 10, "STREAMS", "fetch:s", ">"),
      10ms));
  ASSERT_FALSE(no_group.ok());
  // Reading through a group that does not exist fails at once with the server's NOGROUP code.
  EXPECT_EQ(no_group.error().code(), "NOGROUP");
}

TEST_F(RedisClient, EvalshaLoadsAnUnknownScriptAndRetriesOnce) {
  Connection conn(rt_.executor(), endpoint(server_->url()), quick_config());
  // Emptying the server's script cache makes the first call's EVALSHA answer NOSCRIPT, which
  // forces the load-and-retry path.
  ASSERT_TRUE(run(conn, Command("SCRIPT", "FLUSH")).ok());
  const Script script("\nreturn {KEYS[1], ARGV[1], #ARGV}\n");
  const std::vector<std::string_view> keys{"script:k"};
  const std::vector<std::string_view> args{"a1", "a2"};
  // The first call loads the script; the second finds it cached and runs it straight away.
  for (int call = 0; call < 2; ++call) {
    auto reply = rt_.run(conn.eval_script(script, keys, args));
    ASSERT_TRUE(reply.ok()) << reply.error().display();
    // #ARGV counts the two arguments, so the third element is 2.
    EXPECT_EQ(*reply, Reply::make_array({Reply::make_string("script:k"), Reply::make_string("a1"),
                                         Reply::make_integer(2)}));
  }
  // The SHA-1 is computed on the client; EXISTS answers [1] only if the load used the same digest.
  auto exists = run(conn, Command("SCRIPT", "EXISTS", script.sha1()));
  EXPECT_EQ(show(exists), "[1]");

  const Script failing("return redis.call('INCR', KEYS[1])");
  ASSERT_TRUE(run(conn, Command("SET", "script:text", "abc")).ok());
  const std::vector<std::string_view> text_key{"script:text"};
  // INCR on the text "abc" fails inside the script; that error comes back with code ERR and is not
  // taken for a missing script.
  auto err = rt_.run(conn.eval_script(failing, text_key, {}));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().code(), "ERR");
  EXPECT_NE(err.error().display().find("not an integer"), std::string::npos) << err.error().display();
}

TEST_F(RedisClient, SelectsTheDatabaseOfTheUrl) {
  // The URL path picks the database number, so each connection selects it after dialling.
  Connection db3(rt_.executor(), endpoint(server_->url("/3")), quick_config());
  Connection db0(rt_.executor(), endpoint(server_->url("/0")), quick_config());
  ASSERT_EQ(show(run(db3, Command("SET", "select:k", "three"))), "OK");
  EXPECT_EQ(show(run(db3, Command("GET", "select:k"))), "three");
  // Databases do not share keys, so db 0 sees nil for the key written in db 3.
  EXPECT_EQ(show(run(db0, Command("GET", "select:k"))), "nil");
}

TEST_F(RedisClient, UnreachableServerFailsWithTheConnectError) {
  const int closed_port = [] {
    // Starting a server and killing it leaves a port that was just free with nothing listening, so
    // connecting is refused.
    RedisServer probe;  // a port that was free, now with nothing on it
    int port = probe.port();
    probe.kill();
    return port;
  }();
  Connection conn(rt_.executor(), endpoint("redis://127.0.0.1:" + std::to_string(closed_port)),
                  quick_config());
  auto st = rt_.run(conn.connect());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), "connection refused");
  // A refused dial counts as a connection failure, not a time-out or a closed connection.
  EXPECT_TRUE(is_connection_failure(st.error())) << st.error().display();
}

TEST_F(RedisClient, ConnectTimeOutCoversTheHandshake) {
  // A listener that never accepts: the TCP connect succeeds, AUTH never
  // gets an answer.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port zero lets bind pick a free port, which getsockname reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes TCP handshakes into the backlog of 8 although accept is never called, so
  // the dial succeeds and only the AUTH reply never comes.
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Config config = quick_config();
  config.connect_timeout = 150ms;
  {
    // The password in the URL makes the handshake send AUTH; its wait must fall under the 150 ms
    // connect time-out.
    Connection conn(rt_.executor(),
                    endpoint("redis://:pw@127.0.0.1:" + std::to_string(ntohs(addr.sin_port))),
                    config);
    auto st = rt_.run(conn.connect());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display(), "redis connect timed out after 150ms");
    EXPECT_TRUE(is_connection_failure(st.error())) << st.error().display();
  }
  ::close(fd);
}

TEST_F(RedisClient, CloseFailsWhatIsInFlightAndEverythingAfter) {
  Connection conn(rt_.executor(), endpoint(server_->url()), quick_config());
  // Dialling first means the BLPOP below is written on a live connection and is truly in flight
  // when close runs.
  ASSERT_TRUE(rt_.run(conn.connect()).ok());
  // A one-second block on an empty list keeps the command unanswered while close runs.
  const Command blpop("BLPOP", "close:none", 1);
  auto blocked = rt_.start(conn.command(blpop));
  // The 50 ms pause on the pool gives BLPOP time to be written before close.
  rt_.run(sleep_for(50ms));
  // close is called from the test thread while a pool thread may be handling the connection.
  conn.close();
  auto in_flight = blocked.get();
  ASSERT_FALSE(in_flight.ok());
  EXPECT_EQ(in_flight.error().display(), "redis connection closed");
  EXPECT_TRUE(is_closed(in_flight.error())) << in_flight.error().display();
  // After close, a command fails as closed and is not redialled, unlike after a server-side kill.
  auto later = run(conn, Command("PING"));
  ASSERT_FALSE(later.ok());
  EXPECT_TRUE(is_closed(later.error())) << later.error().display();
}

TEST_F(RedisClient, ConnectionKilledByTheServerFailsInFlightAndReconnects) {
  Connection conn(rt_.executor(), endpoint(server_->url()), quick_config());
  Connection admin(rt_.executor(), endpoint(server_->url()), quick_config());
  auto id = run(conn, Command("CLIENT", "ID"));
  ASSERT_TRUE(id.ok());
  const Command blpop("BLPOP", "kill:none", 5);  // outlives the command in flight
  auto blocked = rt_.start(conn.command(blpop));
  rt_.run(sleep_for(50ms));
  // CLIENT KILL by the ID read above drops this connection on the server side while BLPOP waits.
  auto killed = run(admin, Command("CLIENT", "KILL", "ID", id->integer()));
  ASSERT_TRUE(killed.ok()) << killed.error().display();
  auto in_flight = blocked.get();
  ASSERT_FALSE(in_flight.ok());
  // The in-flight command fails as a connection failure, not as closed, so the connection stays
  // usable.
  EXPECT_TRUE(is_connection_failure(in_flight.error())) << in_flight.error().display();
  // The next command dials a new connection and gets its own reply.
  auto after = run(conn, Command("ECHO", "again"));
  ASSERT_TRUE(after.ok()) << after.error().display();
  EXPECT_EQ(after->text(), "again");
  auto new_id = run(conn, Command("CLIENT", "ID"));
  // A new ID shows the connection was dialled again.
  EXPECT_NE(new_id->integer(), id->integer());
}

TEST(RedisClientServers, KilledServerFailsInFlightCommandsAndRestartReconnects) {
  // This test owns its server because it kills and restarts it; the others share the suite's.
  RedisServer server(RedisServer::Options{.extra_args = {"--requirepass", "pw"}});
  ASSERT_EQ(server.error(), "");
  Runtime rt;
  // AUTH and SELECT must be sent again on the new connection.
  Connection conn(rt.executor(),
                  endpoint("redis://:pw@127.0.0.1:" + std::to_string(server.port()) + "/2"),
                  quick_config());
  ASSERT_EQ(show(rt.run(conn.command(Command("SET", "restart:k", "before")))), "OK");

  const Command blpop("BLPOP", "restart:none", 5);
  auto blocked = rt.start(conn.command(blpop));
  rt.run(sleep_for(50ms));
  // The server dies while BLPOP is still blocked on it.
  server.kill();
  auto in_flight = blocked.get();
  ASSERT_FALSE(in_flight.ok());
  EXPECT_TRUE(is_connection_failure(in_flight.error())) << in_flight.error().display();
  EXPECT_EQ(in_flight.error().text(), "redis connection lost") << in_flight.error().display();

  // With the server down, the next command tries to dial again and fails with the dial's own
  // error.
  auto while_down = rt.run(conn.command(Command("PING")));
  ASSERT_FALSE(while_down.ok());
  EXPECT_EQ(while_down.error().display(), "connection refused");

  // The endpoint's port is fixed, so the restarted server must be reachable on the same one.
  ASSERT_TRUE(server.start()) << server.error();
  auto after = rt.run(conn.command(Command("CLIENT", "INFO")));
  ASSERT_TRUE(after.ok()) << after.error().display();
  // " db=2 " in CLIENT INFO shows SELECT was sent again; without a fresh AUTH the command would
  // have failed with NOAUTH instead.
  EXPECT_NE(after->text().find(" db=2 "), std::string_view::npos) << after->text();
}

TEST(RedisClientServers, AuthenticatesWithAPasswordAndAsAnAclUser) {
  RedisServer server(RedisServer::Options{.extra_args = {"--requirepass", "s3cret"}});
  ASSERT_EQ(server.error(), "");
  Runtime rt;
  const std::string host = "@127.0.0.1:" + std::to_string(server.port());

  Connection admin(rt.executor(), endpoint("redis://:s3cret" + host), quick_config());
  ASSERT_EQ(show(rt.run(admin.command(Command("PING")))), "PONG");
  // The new user's password holds '@', ':' and '/'; the rules grant every key, channel and
  // command.
  ASSERT_EQ(show(rt.run(admin.command(
                Command("ACL", "SETUSER", "alice", "on", ">p@ss:w/rd", "~*", "&*", "+@all")))),
            "OK");

  // The password needs percent-encoding in the URL.
  Connection alice(rt.executor(), endpoint("redis://alice:p%40ss%3Aw%2Frd" + host), quick_config());
  // ACL WHOAMI names the user the connection authenticated as.
  EXPECT_EQ(show(rt.run(alice.command(Command("ACL", "WHOAMI")))), "alice");

  Connection wrong(rt.executor(), endpoint("redis://alice:nope" + host), quick_config());
  // A wrong password fails at connect, with the server's WRONGPASS code under the client's own
  // message.
  auto refused = rt.run(wrong.connect());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), "WRONGPASS");
  EXPECT_EQ(refused.error().text(), "redis AUTH failed");

  // Without credentials the connection comes up, and only the first command fails with NOAUTH.
  Connection anonymous(rt.executor(), endpoint(server.url()), quick_config());
  auto noauth = rt.run(anonymous.command(Command("GET", "k")));
  ASSERT_FALSE(noauth.ok());
  EXPECT_EQ(noauth.error().code(), "NOAUTH");
}

TEST(RedisClientServers, ConnectsThroughAUnixSocket) {
  RedisServer server(RedisServer::Options{.extra_args = {}, .unix_socket = true});
  ASSERT_EQ(server.error(), "");
  Runtime rt;
  // The server listens on TCP too; reading through TCP in db 1 checks that the socket URL's db=1
  // query took effect.
  Connection tcp_db1(rt.executor(), endpoint(server.url("/1")), quick_config());
  for (const char* scheme : {"unix://", "redis+unix://"}) {
    SCOPED_TRACE(scheme);
    Connection conn(rt.executor(), endpoint(scheme + server.socket_path() + "?db=1"),
                    quick_config());
    // The value is the scheme itself, so the second round cannot pass on the first round's write.
    ASSERT_EQ(show(rt.run(conn.command(Command("SET", "unix:k", scheme)))), "OK");
    EXPECT_EQ(show(rt.run(tcp_db1.command(Command("GET", "unix:k")))), scheme);
  }
}

TEST(RedisClientServers, TlsVerifiesTheServerCertificate) {
  RedisServer server(RedisServer::Options{.extra_args = {}, .unix_socket = false, .tls = true});
  ASSERT_EQ(server.error(), "");
  Runtime rt;
  const std::string port = std::to_string(server.port());
  {
    Connection trusted(rt.executor(), endpoint(server.url("?tls_ca_file=" + server.ca_file())),
                       quick_config());
    EXPECT_EQ(show(rt.run(trusted.command(Command("PING")))), "PONG");
    Pipeline p;
    // A 100000-byte value spans many TLS records; STRLEN confirms the server received all of it.
    p.add("SET", "tls:k", std::string(100000, 'x')).add("STRLEN", "tls:k");
    auto replies = rt.run(trusted.pipeline(p));
    ASSERT_TRUE(replies.ok()) << replies.error().display();
    EXPECT_EQ((*replies)[1], Reply::make_integer(100000));
  }
  struct Case {
    std::string url;
    // An empty error means the connect must succeed.
    std::string error;  // empty: connects
  };
  // Without a CA file the test's self-signed chain is not trusted; with it, "localhost" fails the
  // name check; tls_verify=false skips verification altogether.
  const Case cases[] = {
      {server.url(), "TLS handshake failed: certificate verify failed: self-signed certificate in certificate chain"},
      {"rediss://localhost:" + port + "?tls_ca_file=" + server.ca_file(),
       "TLS handshake failed: certificate verify failed: hostname mismatch"},
      {server.url("?tls_verify=false"), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    Connection conn(rt.executor(), endpoint(tc.url), quick_config());
    auto st = rt.run(conn.connect());
    if (tc.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().display();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().display(), tc.error);
      // Every TLS rejection counts as a connection failure.
      EXPECT_TRUE(is_connection_failure(st.error())) << st.error().display();
    }
  }
}

TEST(RedisClientServers, TlsPresentsAClientCertificateWhenTheServerAsksForOne) {
  // The server demands a client certificate during the handshake.
  RedisServer server(RedisServer::Options{
      .extra_args = {}, .unix_socket = false, .tls = true, .tls_auth_clients = true});
  ASSERT_EQ(server.error(), "");
  Runtime rt;
  const std::string trust = "?tls_ca_file=" + server.ca_file();
  {
    Connection conn(rt.executor(),
                    endpoint(server.url(trust + "&tls_cert_file=" + server.client_cert_file() +
                                        "&tls_key_file=" + server.client_key_file())),
                    quick_config());
    EXPECT_EQ(show(rt.run(conn.command(Command("PING")))), "PONG");
  }
  {
    Connection conn(rt.executor(), endpoint(server.url(trust)), quick_config());
    // Without a certificate the server refuses the client; only the failure is checked, not its
    // message.
    EXPECT_FALSE(rt.run(conn.command(Command("PING"))).ok());
  }
  {
    Connection conn(rt.executor(),
                    endpoint(server.url(trust + "&tls_cert_file=/nonexistent/c.pem&tls_key_file=" +
                                        server.client_key_file())),
                    quick_config());
    auto st = rt.run(conn.connect());
    ASSERT_FALSE(st.ok());
    // Loading the certificate fails before any dial; only the prefix naming the file is checked,
    // as the reason after it comes from the TLS library.
    EXPECT_TRUE(st.error().display().starts_with(
        "cannot load TLS client certificate /nonexistent/c.pem: "))
        << st.error().display();
  }
}

}  // namespace
}  // namespace nesko::redis
