// The pool and its statements against a real MariaDB: connecting, the bound and the waiting
// it brings, keeping connections and their statements, servers that never answer or vanish,
// and what happens when a connection breaks (through a proxy that cuts connections on cue).
#include "mysql/Pool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <mysql.h>

#include "mysql/Rows.h"
#include "mysql/Statement.h"
#include "support/Pattern.h"
#include "support/Service.h"
#include "support/TestDb.h"

namespace ambrel::mysql {
namespace {

using ambrel::testing::CapturedStderr;
using ambrel::testing::DbServer;
using ambrel::testing::MySqlProxy;
using ambrel::testing::SilentServer;
using ambrel::testing::TestDb;
using ambrel::testing::VanishingAddress;
using namespace std::chrono_literals;

// Only the five leading fields are filled in. The bound, the timeouts, the keep-alive and the host
// list keep the defaults of Settings until a test sets them on the returned value.
Settings poolSettings(const DbServer& server, const std::string& database) {
  return Settings{server.User, server.Password, server.Host,
                  static_cast<std::uint16_t>(server.Port), database};
}

// Throws instead of asserting: a gtest ASSERT cannot be used in a function that returns a value,
// and this one also runs in fixture member initializers. An exception there still fails the test,
// with the pool's message.
PoolPtr poolWith(Settings settings) {
  auto pool = createPool(std::move(settings));
  if (!pool)
    throw std::runtime_error(pool.error().Message);
  return std::move(*pool);
}

PoolPtr poolFor(const DbServer& server, const std::string& database) {
  return poolWith(poolSettings(server, database));
}

// The bound is the most connections the pool may have open at once. Tests that count connections
// or need statements to queue set it, so that they do not depend on the default.
PoolPtr poolFor(const DbServer& server, const std::string& database, std::size_t bound) {
  Settings settings = poolSettings(server, database);
  settings.MaxConnections = bound;
  return poolWith(std::move(settings));
}

// Measured on the steady clock, so a change of the wall clock during a test cannot distort the
// limits checked.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A loopback port on which nothing listens.
int unusedPort() {
  // The port in the zeroed address is 0, which asks the kernel to choose a free one. getsockname
  // reads the chosen number back, and closing the socket leaves that port without a listener, so
  // connecting to it is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The lines of `text` that are "[MySQL]" lines, checked for their shape.
std::vector<std::string> mysqlLines(const std::string& text) {
  // The first group is the failing call, up to the first colon, and the second is the rest, which
  // may hold more colons. The time stamp is checked but dropped, so a test can compare
  // "mysql_stmt_prepare: Lost connection..." exactly.
  const std::string kLine = R"(\[MySQL\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d ([^:]+): (.*))";
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text; `start` then becomes size + 1 and
    // ends the loop. Empty text gives no lines at all.
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(start, end - start);
    if (auto match = ambrel::testing::matchWhole(line, kLine))
      lines.push_back((*match)[1] + ": " + (*match)[2]);
    else
      ADD_FAILURE() << "not a [MySQL] line: " << line;
    start = end + 1;
  }
  return lines;
}

// Errors come back as text too, so a comparison that fails shows the reason, and the function can
// be used from any thread without asserting. Only the first column of the first row is read.
std::string singleText(Pool& pool, const std::string& sql) {
  auto rows = queryText(pool, sql, Replay::Always);
  if (!rows)
    return "error: " + rows.error().Message;
  auto more = next(*rows);
  if (!more || !*more)
    return "no row";
  auto text = scanText(*rows, 0);
  return text ? *text : "error: " + text.error().Message;
}

// One is taken off for the connection that runs this count, which is listed on the same database.
// With four pool connections the query gives 5 and the result is 4.
int connectionsTo(TestDb& db) {
  return std::stoi(*db.value("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" +
                             db.Name + "'")) -
         1;
}

TEST(PoolTest, CreatingItNeverConnectsAndARefusedConnectionNamesAddressAndReason) {
  const int port = unusedPort();
  // poolFor throws when creation fails, so getting a pool for a port without a listener already
  // shows that creation does not need the server.
  auto pool = poolFor(DbServer{"nobody", "", "127.0.0.1", port}, "none");
  EXPECT_EQ(poolCounts(*pool).Open, 0u);
  CapturedStderr err;
  const std::string expected =
      "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused";
  auto statement = prepare(*pool, "SELECT 1");
  ASSERT_FALSE(statement);
  EXPECT_EQ(statement.error().Message, expected);
  auto rows = queryText(*pool, "SELECT 1", Replay::Always);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Message, expected);
  // A refused connection is told by the returned error alone. An opening that times out is logged
  // as well, as the test with the silent server expects.
  EXPECT_EQ(err.finish(), "");
  EXPECT_EQ(poolCounts(*pool).Open, 0u);
}

TEST(PoolTest, ARefusedLoginIsTheServersError) {
  TestDb db;
  DbServer server = db.Server;
  // Appending to the real password makes it wrong whatever it is, even when it is empty.
  server.Password += "-wrong";
  auto pool = poolFor(server, db.Name);
  auto statement = prepare(*pool, "SELECT 1");
  ASSERT_FALSE(statement);
  EXPECT_TRUE(statement.error().Message.starts_with("Error 1045: Access denied for user '" +
                                                    server.User + "'@"))
      << statement.error().Message;
  EXPECT_EQ(errorCode(statement.error(), ErrorSystem::MySql), 1045)
      << "the server's number travels with the message";
}

TEST(PoolTest, LocalhostMeansTcpToThePortNotTheLocalSocket) {
  TestDb db;
  DbServer server = db.Server;
  // The MySQL client library takes the name "localhost" to mean the Unix socket and then ignores
  // the port. The pool has to override that, or it could reach a different server from the one the
  // settings name.
  server.Host = "localhost";
  auto pool = poolFor(server, db.Name);
  EXPECT_EQ(singleText(*pool, "SELECT 'over tcp'"), "over tcp");
}

TEST(PoolTest, KeepsConnectionsOpenUpToTheBoundAndReusesThem) {
  TestDb db;
  auto pool = poolFor(db.Server, db.Name, 4);
  // CONNECTION_ID() is assigned by the server at login, so the same number twice proves that one
  // connection was used again, not replaced by a new one.
  const std::string first = singleText(*pool, "SELECT CONNECTION_ID()");
  EXPECT_EQ(singleText(*pool, "SELECT CONNECTION_ID()"), first);

  // A Statement keeps its connection lent for as long as it lives. Holding four at once forces
  // four different connections, while preparing and dropping them in turn would use one over and
  // over.
  std::vector<Statement> held;
  std::set<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    auto statement = prepare(*pool, "SELECT 1");
    ASSERT_TRUE(statement) << statement.error().Message;
    held.push_back(std::move(*statement));
    // The client's thread id is the number CONNECTION_ID() returns, so the ids collected here can
    // be compared with those the queries below report.
    ids.insert(std::to_string(mysql_thread_id(held.back().Lent.Conn->Handle)));
  }
  EXPECT_EQ(poolCounts(*pool).Open, 4u);
  EXPECT_EQ(connectionsTo(db), 4);
  // Destroying the statements hands their connections back: Open stays at 4 and all four count as
  // idle.
  held.clear();
  EXPECT_EQ(poolCounts(*pool).Open, 4u);
  EXPECT_EQ(poolCounts(*pool).Idle, 4u);
  // Later statements, even many at once, log in no more.
  std::vector<std::thread> threads;
  std::mutex seenMutex;
  std::set<std::string> seen;
  // Eight threads share four connections, so some of the 80 queries may have to wait. An id
  // outside `ids` would mean that the pool logged in again instead of lending what it had.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        const std::string id = singleText(*pool, "SELECT CONNECTION_ID()");
        // Taken after the query has finished: the lock guards only the set, and holding it during
        // the query would make the threads run one at a time.
        std::lock_guard lock(seenMutex);
        seen.insert(id);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  for (const std::string& id : seen)
    EXPECT_EQ(ids.count(id), 1u) << "a new connection: " << id;
  EXPECT_EQ(connectionsTo(db), 4);

  ASSERT_TRUE(closePool(*pool));
  EXPECT_EQ(poolCounts(*pool).Open, 0u);
  // The server drops a session from its process list a little after the client has closed it, so
  // the count is polled, not read once.
  EXPECT_TRUE(ambrel::testing::eventually([&] { return connectionsTo(db) == 0; }, 10s));
  auto afterClose = prepare(*pool, "SELECT 1");
  ASSERT_FALSE(afterClose);
  EXPECT_EQ(afterClose.error().Message, "sql: database is closed");
  // Closing a pool that is already closed succeeds and does nothing more.
  EXPECT_TRUE(closePool(*pool));
}

TEST(PoolTest, ClosesConnectionsLeftIdleBeyondTheLimitAndKeepsTheOnesInUse) {
  TestDb db;
  Settings settings = poolSettings(db.Server, db.Name);
  settings.MaxConnections = 4;
  settings.IdleTimeout = 300ms;
  auto pool = poolWith(std::move(settings));
  {
    // The three statements live together, so three connections are opened, and the end of the
    // block returns them all as idle.
    std::vector<Statement> held;
    for (int i = 0; i < 3; ++i) {
      auto statement = prepare(*pool, "SELECT 1");
      ASSERT_TRUE(statement) << statement.error().Message;
      held.push_back(std::move(*statement));
    }
  }
  ASSERT_EQ(poolCounts(*pool).Idle, 3u);
  // One connection stays in use, as under the sampler's steady readings; the two others sit.
  const std::string warm = singleText(*pool, "SELECT CONNECTION_ID()");
  // Six rounds of 100 ms make 600 ms, twice the idle limit, while the connection in use rests for
  // only about 100 ms at a time. Seeing the same id each round also shows that the pool lends the
  // connection returned last; taking turns would keep all three from growing old.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(singleText(*pool, "SELECT CONNECTION_ID()"), warm);
  }
  EXPECT_EQ(poolCounts(*pool).Open, 1u);
  EXPECT_EQ(poolCounts(*pool).Idle, 1u);
  EXPECT_TRUE(ambrel::testing::eventually([&] { return connectionsTo(db) == 1; }, 10s));
}

TEST(PoolTest, AFullPoolMakesStatementsWaitInTheOrderTheyCame) {
  TestDb db;
  auto pool = poolFor(db.Server, db.Name, 2);
  std::vector<Statement> held;
  for (int i = 0; i < 2; ++i)
    held.push_back(std::move(prepare(*pool, "SELECT 1").value()));
  std::mutex orderMutex;
  std::vector<int> order;
  std::vector<std::thread> waiting;
  for (int i = 0; i < 4; ++i) {
    // `i` is captured by value because the loop changes it while the threads run. Everything else
    // is shared by reference and outlives them.
    waiting.emplace_back([&, i] {
      auto statement = prepare(*pool, "SELECT 2");
      {
        std::lock_guard lock(orderMutex);
        // A failed prepare is recorded as -1, so it cannot pass for a waiter's number in the
        // comparison at the end.
        order.push_back(statement ? i : -1);
      }
      // Each holds its connection a moment, so that the next waiter gets it only after.
      std::this_thread::sleep_for(20ms);
    });
    // The next thread starts only once this one is counted as waiting: thread 0 brings the count
    // to 1, thread 1 to 2, and so on. Without this step the order of arrival would be up to the
    // scheduler.
    ASSERT_TRUE(ambrel::testing::eventually(
        [&] { return poolCounts(*pool).Waiting == static_cast<std::size_t>(i + 1); }, 10s));
  }
  EXPECT_EQ(poolCounts(*pool).Open, 2u);
  {
    std::lock_guard lock(orderMutex);
    EXPECT_TRUE(order.empty());
  }
  // One connection is released, not both. It then goes through the queue alone, and each waiter
  // records its number before the next is served. With two free, two waiters could record in
  // either order.
  held.pop_back();
  // The second connection is let go only after the queue is empty, so it cannot serve a waiter and
  // disturb the order.
  ASSERT_TRUE(ambrel::testing::eventually([&] { return poolCounts(*pool).Waiting == 0; }, 10s));
  held.clear();
  for (auto& thread : waiting)
    thread.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(poolCounts(*pool).Open, 2u);
  EXPECT_EQ(connectionsTo(db), 2);
}

TEST(PoolTest, AStatementWaitingForAConnectionTakesThePlaceOfABrokenOne) {
  TestDb db;
  MySqlProxy proxy(db.Server);
  auto pool = poolFor(proxy.server(), db.Name, 1);
  auto holder = prepare(*pool, "SELECT 1");
  ASSERT_TRUE(holder) << holder.error().Message;
  // Taken after the first connection is up, so that the comparison below counts just the logins
  // that follow.
  const int logins = proxy.accepted();
  std::string waited;
  std::thread waiter([&] { waited = singleText(*pool, "SELECT 'opened anew'"); });
  ASSERT_TRUE(ambrel::testing::eventually([&] { return poolCounts(*pool).Waiting == 1; }, 10s));
  // Marked by hand, as a failed call would leave it. Closing the statement then discards the
  // connection instead of keeping it, and the place it frees under the bound of 1 lets the waiter
  // open its own.
  holder->Lent.Broken = true;
  holder->close();
  waiter.join();
  EXPECT_EQ(waited, "opened anew");
  // One more login proves that the waiter was not handed the connection marked as broken.
  EXPECT_EQ(proxy.accepted(), logins + 1);
  EXPECT_EQ(poolCounts(*pool).Open, 1u);
}

TEST(PoolTest, ClosingThePoolEndsTheWaitOfWaitingStatements) {
  TestDb db;
  auto pool = poolFor(db.Server, db.Name, 1);
  auto holder = prepare(*pool, "SELECT 1");
  ASSERT_TRUE(holder) << holder.error().Message;
  std::string failure;
  std::thread waiter([&] {
    auto statement = prepare(*pool, "SELECT 1");
    failure = statement ? "prepared" : statement.error().Message;
  });
  ASSERT_TRUE(ambrel::testing::eventually([&] { return poolCounts(*pool).Waiting == 1; }, 10s));
  // The only connection is still lent to `holder` here, so the waiter can be released by the
  // closing alone and not by a connection becoming free.
  ASSERT_TRUE(closePool(*pool));
  waiter.join();
  EXPECT_EQ(failure, "sql: database is closed");
  // A connection that comes back after the pool was closed must be closed as well, not kept as
  // idle, or Open would stay at 1.
  holder->close();
  EXPECT_EQ(poolCounts(*pool).Open, 0u);
}

TEST(PoolTest, AStatementWaitsForAConnectionAtMostTheWaitLimit) {
  TestDb db;
  Settings settings = poolSettings(db.Server, db.Name);
  settings.MaxConnections = 1;
  // Nobody returns the connection in this time, so the waiter can end only by running into the
  // limit. The limit is also quoted in the error, as "300ms".
  settings.WaitTimeout = 300ms;
  auto pool = poolWith(std::move(settings));
  auto holder = prepare(*pool, "SELECT 1");
  ASSERT_TRUE(holder) << holder.error().Message;
  std::string failure;
  std::thread waiter([&] {
    auto statement = prepare(*pool, "SELECT 2");
    failure = statement ? "prepared" : statement.error().Message;
  });
  ASSERT_TRUE(ambrel::testing::eventually([&] { return poolCounts(*pool).Waiting == 1; }, 10s));
  waiter.join();
  EXPECT_EQ(failure, "no database connection free within 300ms");
  EXPECT_EQ(poolCounts(*pool).Waiting, 0u);
  // The one that gave up left no trace: the connection goes on to the next user.
  holder->close();
  EXPECT_TRUE(prepare(*pool, "SELECT 3"));
  EXPECT_EQ(poolCounts(*pool).Open, 1u);
}

TEST(PoolTest, LongReadsHoldAtMostHalfThePoolAndOthersPassThem) {
  TestDb db;
  Settings settings = poolSettings(db.Server, db.Name);
  settings.MaxConnections = 4;
  // Long enough that the waiting read does not give up while the other statements below come and
  // go.
  settings.WaitTimeout = 20s;
  auto pool = poolWith(std::move(settings));
  std::vector<Statement> reads;
  // Share::Half limits such statements to half the bound, here 2 of 4. These two use up that
  // share, so a third has to wait although two more connections may still be opened.
  for (int i = 0; i < 2; ++i)
    reads.push_back(std::move(prepare(*pool, "SELECT 1", Share::Half).value()));
  std::atomic<bool> thirdRead = false;
  std::thread waiting([&] {
    auto statement = prepare(*pool, "SELECT 1", Share::Half);
    thirdRead = statement.has_value();
  });
  ASSERT_TRUE(ambrel::testing::eventually([&] { return poolCounts(*pool).Waiting == 1; }, 10s));
  // Any other statement passes the waiting read and takes the places left, idle ones too.
  std::vector<Statement> others;
  // Two reads and two others make four, the full bound. The others get their places although the
  // read has waited longer, because the read is held back by its share and not by a lack of
  // places.
  for (int i = 0; i < 2; ++i) {
    auto other = prepare(*pool, "SELECT 2");
    ASSERT_TRUE(other) << other.error().Message;
    others.push_back(std::move(*other));
  }
  // This returns two connections as idle, and the third read must still not take one: its share is
  // used up until one of the first two reads ends.
  others.clear();
  EXPECT_TRUE(prepare(*pool, "SELECT 2"));
  EXPECT_FALSE(thirdRead);
  EXPECT_EQ(poolCounts(*pool).Waiting, 1u);
  EXPECT_GT(poolCounts(*pool).LongestWait, 0ms);
  // The end of a read lets the waiting one in.
  reads.pop_back();
  waiting.join();
  EXPECT_TRUE(thirdRead);
  // The longest wait is that of the statements still waiting, so it falls back to zero when the
  // queue is empty.
  EXPECT_EQ(poolCounts(*pool).LongestWait, 0ms);
  EXPECT_LE(poolCounts(*pool).Open, 4u);
}

TEST(PoolTest, ManyThreadsAtOnceNeverOpenMoreThanTheBound) {
  TestDb db{{"CREATE TABLE t (id BIGINT AUTO_INCREMENT PRIMARY KEY, v INT)"}};
  auto pool = poolFor(db.Server, db.Name, 3);
  std::atomic<bool> done{false};
  std::atomic<std::size_t> mostOpen{0};
  // Samples the pool every millisecond while the inserts run. It is the only thread that writes
  // `mostOpen`, so a plain compare and store is enough to keep the maximum.
  std::thread watcher([&] {
    while (!done) {
      const std::size_t open = poolCounts(*pool).Open;
      if (open > mostOpen)
        mostOpen = open;
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto statement = prepare(*pool, "INSERT INTO t (v) VALUES (?)");
        // Param holds a view into this string and does not own the text, so the string has to live
        // until execute has returned.
        const std::string value = std::to_string(t);
        const Param params[] = {std::string_view(value)};
        // An insert must not run twice, so it may be repeated only if it was not yet sent. The row
        // count below shows both kinds of slip: 24 threads with 10 inserts each must give exactly
        // 240.
        if (!statement || !execute(*statement, params, Replay::BeforeSendOnly))
          ++failures;
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  done = true;
  watcher.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*db.value("SELECT COUNT(*) FROM t"), "240");
  EXPECT_LE(mostOpen.load(), 3u);
  EXPECT_LE(connectionsTo(db), 3);
  EXPECT_EQ(poolCounts(*pool).Waiting, 0u);
}

TEST(PoolTest, AServerThatNeverGreetsFailsTheStatementWithinTheOpeningLimit) {
  SilentServer silent;
  Settings settings = poolSettings(DbServer{"nobody", "", "127.0.0.1", silent.Port}, "none");
  // With room for one connection the two attempts follow each other, so together they take about 2
  // x 500 ms = 1 s. The lower limit of 0.9 s below would catch them running side by side or
  // sharing one failure.
  settings.OpenTimeout = 500ms;
  settings.MaxConnections = 1;
  auto pool = poolWith(settings);
  const std::string expected =
      "dial tcp 127.0.0.1:" + std::to_string(silent.Port) + ": i/o timeout";
  CapturedStderr err;
  // The second waits for the first's place and then fails on its own.
  std::vector<std::string> failures(2);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (auto& failure : failures) {
    // `failure` is itself a reference, so capturing it by reference binds the element of the
    // vector, which is still there after the loop has moved on.
    threads.emplace_back([&] {
      auto statement = prepare(*pool, "SELECT 1");
      failure = statement ? "prepared" : statement.error().Message;
    });
  }
  for (auto& thread : threads)
    thread.join();
  const double seconds = secondsSince(start);
  // Unlike a refused connection, a time-out is logged, once for each of the two attempts, and the
  // same text is returned to the caller.
  EXPECT_EQ(mysqlLines(err.finish()),
            (std::vector<std::string>{"mysql_real_connect: " + expected,
                                      "mysql_real_connect: " + expected}));
  EXPECT_EQ(failures, (std::vector<std::string>{expected, expected}));
  EXPECT_GE(seconds, 0.9);
  EXPECT_LT(seconds, 10.0);
  EXPECT_EQ(poolCounts(*pool).Open, 0u);
}

TEST(PoolTest, ConnectionsUseTheServersDefaultCharacterSet) {
  TestDb db;
  auto pool = poolFor(db.Server, db.Name);
  const std::string server = *db.value("SELECT @@character_set_server");
  const std::string query =
      "SELECT CONCAT_WS(',', @@character_set_client, @@character_set_connection, "
      "@@character_set_results)";
  const std::string expected = server + "," + server + "," + server;
  // The first connection learns it from the greeting, a second one is opened with it.
  auto first = queryText(*pool, query, Replay::Always);
  ASSERT_TRUE(first) << first.error().Message;
  ASSERT_TRUE(next(*first).value_or(false));
  EXPECT_EQ(scanText(*first, 0).value_or("?"), expected);
  // `first` still holds its rows and with them its connection, so this query has to open a second
  // one.
  EXPECT_EQ(singleText(*pool, query), expected);
}

TEST(PoolTest, SocketsAreCloseOnExecWithKeepAliveAndSigpipeIsLeftAlone) {
  TestDb db;
  // With a null new action sigaction only reads the present one. SIGPIPE's handling belongs to the
  // whole process, and the pool must not change it for the rest of the program.
  struct sigaction before {};
  ::sigaction(SIGPIPE, nullptr, &before);
  auto pool = poolFor(db.Server, db.Name);
  // Both statements are held, so two separate connections are checked: the first one opened and a
  // later one, which are set up differently as to the character set.
  auto a = prepare(*pool, "SELECT 1");
  auto b = prepare(*pool, "SELECT 1");
  ASSERT_TRUE(a && b);
  auto option = [](int fd, int level, int name) {
    // Starts at -1, a value none of the checks accept, so a getsockopt that fails cannot pass for
    // the right setting.
    int value = -1;
    socklen_t length = sizeof value;
    ::getsockopt(fd, level, name, &value, &length);
    return value;
  };
  for (const Statement* statement : {&*a, &*b}) {
    const int fd = mysql_get_socket(statement->Lent.Conn->Handle);
    // Without the flag a program started by this process would inherit the socket and could keep
    // the connection open after the pool has closed it.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "socket " << fd;
    // A vanished peer is given up within about a minute, idle or not.
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // Idle for 15 s, then three probes 15 s apart: 15 + 3 x 15 = 60 s until a silent peer is given
    // up. Probes cover a connection at rest; TCP_USER_TIMEOUT sets the same 60000 ms for data that
    // was sent and not acknowledged.
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 60000);
  }
  struct sigaction after {};
  ::sigaction(SIGPIPE, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

class BrokenConnectionTest : public ::testing::Test {
 protected:
  // The members depend on each other in this order: the proxy needs the server, and the pool needs
  // the proxy and the database. They are destroyed in reverse, so the pool closes its connections
  // while both are still there.
  TestDb Db{{"CREATE TABLE t (id BIGINT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(20))"}};
  MySqlProxy Proxy{Db.Server};
  PoolPtr ThePool = poolFor(Proxy.server(), Db.Name);

  // Leaves `count` idle connections in the pool.
  void makeIdle(int count) {
    // Held together on purpose: dropping each statement before the next prepare would leave a
    // single connection, whatever the count.
    std::vector<Statement> held;
    for (int i = 0; i < count; ++i)
      held.push_back(std::move(prepare(*ThePool, "SELECT 1").value()));
  }
  // Asks the server directly and not through the proxy, so rules and cuts do not affect the count.
  int rowCount() { return std::stoi(*Db.value("SELECT COUNT(*) FROM t")); }
};

TEST_F(BrokenConnectionTest, PrepareTriesThreeTimesTheThirdOnANewConnection) {
  makeIdle(2);
  ASSERT_EQ(poolCounts(*ThePool).Idle, 2u);
  const int accepted = Proxy.accepted();
  // Every prepare is cut off before the server sees it, while logins pass. The first two attempts
  // use up the idle connections, and the third opens a new one, hence a single further login.
  Proxy.setRule([](unsigned char command) {
    return command == MySqlProxy::kPrepare ? MySqlProxy::Action::CloseBeforeForwarding
                                           : MySqlProxy::Action::Forward;
  });
  CapturedStderr err;
  auto statement = prepare(*ThePool, "INSERT INTO t (v) VALUES (?)");
  const std::string lines = err.finish();
  ASSERT_FALSE(statement);
  // The caller gets this general message once the attempts are used up; the client library's own
  // reason is in the log, one line for each attempt.
  EXPECT_EQ(statement.error().Message, "driver: bad connection");
  EXPECT_EQ(Proxy.accepted(), accepted + 1) << "the two idle connections, then one new";
  const std::string lost = "mysql_stmt_prepare: Lost connection to server during query (2013)";
  EXPECT_EQ(mysqlLines(lines), (std::vector<std::string>{lost, lost, lost}));
  EXPECT_EQ(poolCounts(*ThePool).Open, 0u);
}

TEST_F(BrokenConnectionTest, PrepareSucceedsWhenALaterAttemptWorks) {
  makeIdle(1);
  std::atomic<int> prepares{0};
  // The counter is read only for prepares, because && stops at other commands. The first prepare
  // sees 0 and is cut, and later ones see 1 or more and pass.
  Proxy.setRule([&](unsigned char command) {
    if (command == MySqlProxy::kPrepare && prepares++ == 0)
      return MySqlProxy::Action::CloseBeforeForwarding;
    return MySqlProxy::Action::Forward;
  });
  CapturedStderr err;
  auto statement = prepare(*ThePool, "INSERT INTO t (v) VALUES (?)");
  ASSERT_TRUE(statement) << statement.error().Message;
  EXPECT_EQ(mysqlLines(err.finish()).size(), 1u);
  const Param params[] = {std::string_view("x")};
  auto done = execute(*statement, params, Replay::BeforeSendOnly);
  ASSERT_TRUE(done) << done.error().Message;
  EXPECT_EQ(rowCount(), 1);
}

TEST_F(BrokenConnectionTest, AnExecutionSeenBrokenBeforeSendingMovesToANewConnection) {
  auto statement = prepare(*ThePool, "INSERT INTO t (v) VALUES (?)");
  ASSERT_TRUE(statement) << statement.error().Message;
  // The statement is prepared and its connection is cut while nothing is under way. The loss is
  // noticed before the insert is sent, so even BeforeSendOnly allows another try, on a new
  // connection where the statement is prepared again.
  Proxy.cutAll();
  CapturedStderr err;
  const Param params[] = {std::string_view("x")};
  auto done = execute(*statement, params, Replay::BeforeSendOnly);
  ASSERT_TRUE(done) << done.error().Message;
  // The first id of an empty table: the insert that was given up had not used one.
  EXPECT_EQ(done->LastInsertId, 1u);
  EXPECT_EQ(mysqlLines(err.finish()),
            (std::vector<std::string>{"mysql_stmt_execute: the server closed the connection"}));
  EXPECT_EQ(rowCount(), 1);
}

TEST_F(BrokenConnectionTest, AnExecutionThatReachedTheServerIsNotRepeated) {
  // The server receives the insert but its answer is lost. The client cannot tell whether it ran,
  // so repeating it could add the row twice; BeforeSendOnly makes it return the error instead.
  Proxy.setRule([](unsigned char command) {
    return command == MySqlProxy::kExecute ? MySqlProxy::Action::CloseAfterForwarding
                                           : MySqlProxy::Action::Forward;
  });
  auto statement = prepare(*ThePool, "INSERT INTO t (v) VALUES (?)");
  ASSERT_TRUE(statement) << statement.error().Message;
  CapturedStderr err;
  const Param params[] = {std::string_view("once")};
  auto done = execute(*statement, params, Replay::BeforeSendOnly);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message, "driver: bad connection");
  EXPECT_EQ(mysqlLines(err.finish()).size(), 1u);
  // The client gave up at once; the server may still be running the insert.
  EXPECT_TRUE(ambrel::testing::eventually([&] { return rowCount() != 0; }, 10s));
  EXPECT_EQ(rowCount(), 1) << "the server ran it once and it was not sent again";
}

TEST_F(BrokenConnectionTest, AQueryThatMayRunTwiceIsRepeatedAfterTheServerGotIt) {
  // The same cut as in the test before, but for a query marked Replay::Always: the first execution
  // reaches the server and loses its answer, and the second goes through. Reading twice changes
  // nothing.
  std::atomic<int> executes{0};
  Proxy.setRule([&](unsigned char command) {
    if (command == MySqlProxy::kExecute && executes++ == 0)
      return MySqlProxy::Action::CloseAfterForwarding;
    return MySqlProxy::Action::Forward;
  });
  CapturedStderr err;
  auto rows = queryPrepared(*ThePool, "SELECT 'again'", {}, Replay::Always);
  ASSERT_TRUE(rows) << rows.error().Message;
  ASSERT_TRUE(next(*rows).value_or(false));
  EXPECT_EQ(scanText(*rows, 0).value_or("?"), "again");
  EXPECT_EQ(mysqlLines(err.finish()).size(), 1u);
}

TEST_F(BrokenConnectionTest, AConnectionLostDuringLoginIsNotTriedAgain) {
  // The proxy closes every connection as soon as it has accepted it, so the login fails before any
  // statement is involved.
  Proxy.setCloseOnAccept(true);
  CapturedStderr err;
  auto statement = prepare(*ThePool, "SELECT 1");
  const std::string lines = err.finish();
  ASSERT_FALSE(statement);
  // A failed login returns the client's own error with its number, not "driver: bad connection".
  // That general message is for connections that were lost after they had been opened.
  EXPECT_TRUE(statement.error().Message.starts_with("Error 2013: ")) << statement.error().Message;
  EXPECT_EQ(Proxy.accepted(), 1);
  EXPECT_EQ(mysqlLines(lines).size(), 1u) << lines;
}

// The statements a connection keeps, counted as the server receives them.
class KeptStatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first connection logs in twice: again in the character set the server announced.
    ASSERT_EQ(singleText(*ThePool, "SELECT 'ready'"), "ready");
    // Noted after the first query and before the rule is set, so the logins of the warm-up are not
    // held against a test and the counters start at zero.
    Logins = Proxy.accepted();
    Proxy.setRule([this](unsigned char command) {
      if (command == MySqlProxy::kPrepare)
        ++Prepares;
      if (command == kStatementClose)
        ++Closes;
      // `Forget` is the number of coming executions that shall find their statement unknown to the
      // server. It goes down with each one, and at 0 executions pass unchanged.
      if (command == MySqlProxy::kExecute && Forget > 0) {
        --Forget;
        return MySqlProxy::Action::ForwardForgotten;
      }
      return MySqlProxy::Action::Forward;
    });
  }
  // Prepares anew on each call and drops the Statement on return. A prepare that does not show up
  // in the count was therefore served from what the connection keeps.
  Result<ExecOutcome> insert(std::string_view value) {
    auto statement = prepare(*ThePool, "INSERT INTO t (v) VALUES (?)");
    if (!statement)
      return std::unexpected(statement.error());
    const Param params[] = {value};
    return execute(*statement, params, Replay::BeforeSendOnly);
  }
  std::vector<std::string> listed() {
    std::vector<std::string> values;
    auto rows = queryPrepared(*ThePool, "SELECT v FROM t ORDER BY id", {}, Replay::Always);
    if (!rows)
      return {"error: " + rows.error().Message};
    // An error while reading ends the loop just like the last row. It shows as a list that is too
    // short, which the comparisons then reject.
    while (next(*rows).value_or(false))
      values.push_back(scanText(*rows, 0).value_or("?"));
    return values;
  }

  TestDb Db{{"CREATE TABLE t (id BIGINT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(20))"}};
  MySqlProxy Proxy{Db.Server};
  // With a bound of 1 everything runs over the same connection, so the counts are for one set of
  // kept statements. It also means that a test must drop its rows or statement before the next
  // call, which would otherwise wait for the connection.
  PoolPtr ThePool = poolFor(Proxy.server(), Db.Name, 1);
  int Logins = 0;
  std::atomic<int> Prepares{0};
  std::atomic<int> Closes{0};
  std::atomic<int> Forget{0};
  static constexpr unsigned char kStatementClose = 0x19;
};

TEST_F(KeptStatementTest, AStatementIsPreparedOncePerConnectionAndReused) {
  for (const char* value : {"a", "b", "c", "d"}) {
    auto done = insert(value);
    ASSERT_TRUE(done) << done.error().Message;
  }
  // Four inserts with the same text and different values need one prepare between them. The
  // listing below has its own text and brings the count to 2, and listing again adds nothing.
  EXPECT_EQ(Prepares.load(), 1);
  EXPECT_EQ(listed(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(listed(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(Prepares.load(), 2);
  EXPECT_EQ(Closes.load(), 0);
  EXPECT_EQ(Proxy.accepted(), Logins);
}

TEST_F(KeptStatementTest, AStatementTheServerForgotIsPreparedAgainAndRunOnce) {
  // Prepares the insert and leaves it kept on the connection, so that the next insert goes
  // straight to executing it, which is where the server refuses.
  ASSERT_TRUE(insert("before"));
  Forget = 1;
  CapturedStderr err;
  auto done = insert("once");
  ASSERT_TRUE(done) << done.error().Message;
  // Preparing again is an ordinary recovery on a healthy connection, so nothing is logged.
  EXPECT_EQ(err.finish(), "");
  EXPECT_EQ(Forget.load(), 0);
  // One prepare for "before" and one after the refusal. Checked ahead of listed(), which would add
  // its own.
  EXPECT_EQ(Prepares.load(), 2);
  EXPECT_EQ(listed(), (std::vector<std::string>{"before", "once"}));
  // Forgotten again at once: the second refusal is the server's error, and nothing ran.
  Forget = 2;
  auto twice = insert("never");
  ASSERT_FALSE(twice);
  // 1243 is the server's number for an unknown prepared statement. After the statement has been
  // prepared again once, a second refusal goes to the caller instead of starting another round.
  EXPECT_TRUE(twice.error().Message.starts_with("Error 1243: ")) << twice.error().Message;
  EXPECT_EQ(listed(), (std::vector<std::string>{"before", "once"}));
}

TEST_F(KeptStatementTest, RowsLeftUnreadDoNotSpoilTheStatementForItsNextUse) {
  for (const char* value : {"a", "b", "c"})
    ASSERT_TRUE(insert(value));
  {
    // Reads one of three rows and drops the rest at the end of the block. The leftovers have to be
    // cleared before the connection is lent again, since in the MySQL protocol a new command
    // cannot start while a result is still pending.
    auto rows = queryPrepared(*ThePool, "SELECT v FROM t ORDER BY id", {}, Replay::Always);
    ASSERT_TRUE(rows) << rows.error().Message;
    ASSERT_TRUE(next(*rows).value_or(false));
  }
  // The same text as above, so this runs the very statement that was left half read, and it has to
  // start again from the first row.
  EXPECT_EQ(listed(), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(insert("d"));
  EXPECT_EQ(listed(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(Proxy.accepted(), Logins);
}

TEST_F(KeptStatementTest, ManyDifferentStatementsMakeRoomByClosingTheLeastUsed) {
  for (int i = 0; i < 40; ++i) {
    const std::string text = std::to_string(i);
    EXPECT_EQ(singleText(*ThePool, "SELECT '" + text + "'"), text);  // not prepared
    // The text differs each time, so each round prepares a new statement. The text query above is
    // sent as it is and adds nothing to the count.
    auto rows = queryPrepared(*ThePool, "SELECT " + text + " AS n", {}, Replay::Always);
    ASSERT_TRUE(rows) << rows.error().Message;
    ASSERT_TRUE(next(*rows).value_or(false));
    EXPECT_EQ(scanText(*rows, 0).value_or("?"), text);
    // value_or(true) makes an error fail the check too, so this accepts only a proper end of the
    // rows.
    EXPECT_FALSE(next(*rows).value_or(true));
  }
  EXPECT_EQ(Prepares.load(), 40);
  EXPECT_EQ(Closes.load(), 40 - 16) << "the connection keeps 16 statements";
  // Comes after the counts, because this listing prepares a statement of its own and has to push
  // out another. The table is empty, so an error text would show up as an unexpected element.
  EXPECT_EQ(listed(), std::vector<std::string>{});
  EXPECT_EQ(Proxy.accepted(), Logins);
}

TEST(VanishingPeerTest, AStatementToAPeerThatVanishedFailsWithinTheKeepAliveWindow) {
  VanishingAddress vanishing;
  TestDb db{{"CREATE TABLE t (id BIGINT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(20))"}};
  // The proxy listens on the address that can be made to vanish, while `db` talks to the server
  // directly. The table can thus still be checked when the pool has lost its peer.
  MySqlProxy proxy(db.Server, vanishing.Address);
  Settings settings = poolSettings(proxy.server(), db.Name);
  // Gives the window used below: 1 s idle plus 2 probes 1 s apart makes 3 s.
  settings.KeepAliveIdle = 1s;
  settings.KeepAliveInterval = 1s;
  settings.KeepAliveProbes = 2;
  settings.OpenTimeout = 2s;
  auto pool = poolWith(settings);
  auto insert = [&](std::string_view value) -> Result<ExecOutcome> {
    auto statement = prepare(*pool, "INSERT INTO t (v) VALUES (?)");
    if (!statement)
      return std::unexpected(statement.error());
    const Param params[] = {value};
    return execute(*statement, params, Replay::BeforeSendOnly);
  };
  ASSERT_TRUE(insert("before"));
  if (!vanishing.drop())
    GTEST_SKIP() << "this process may not change routes, so it cannot make a peer vanish";

  CapturedStderr err;
  // The insert goes out and nothing comes back: given up with the window (3 s), not repeated.
  auto start = std::chrono::steady_clock::now();
  auto lost = insert("lost");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message, "driver: bad connection");
  // Far above the 3 s window, to leave room for a slow machine, but well below the 60 s of the
  // default settings.
  EXPECT_LT(secondsSince(start), 20.0);
  // A read may be repeated: it moves to a new connection, which cannot be opened.
  start = std::chrono::steady_clock::now();
  auto rows = queryText(*pool, "SELECT 1", Replay::Always);
  ASSERT_FALSE(rows);
  // The network's own words: "i/o timeout" where packets vanish on the way, "invalid
  // argument" for the local route that drops them here.
  const std::string address = vanishing.Address + ":" + std::to_string(proxy.Port);
  EXPECT_TRUE(rows.error().Message == "dial tcp " + address + ": i/o timeout" ||
              rows.error().Message == "dial tcp " + address + ": connect: invalid argument")
      << rows.error().Message;
  EXPECT_LT(secondsSince(start), 20.0);
  vanishing.restore();
  // Ends the first capture and drops its lines, before the second one starts further down.
  err.finish();
  EXPECT_EQ(poolCounts(*pool).Open, 0u);

  // An idle connection whose peer vanished is found dead once the probes went unanswered.
  ASSERT_TRUE(insert("after"));
  ASSERT_TRUE(vanishing.drop());
  // Longer than the 3 s window, so by now the kernel has given up the idle connection. The address
  // is restored before the next insert, which finds the old connection dead but can open a new
  // one.
  std::this_thread::sleep_for(4s);
  vanishing.restore();
  CapturedStderr idle;
  auto again = insert("again");
  ASSERT_TRUE(again) << again.error().Message;
  EXPECT_EQ(mysqlLines(idle.finish()),
            (std::vector<std::string>{"idle connection check: connection timed out"}));
  // "lost" is missing because it did not reach the server, and "again" is there once although its
  // first connection was dead.
  EXPECT_EQ(*db.value("SELECT GROUP_CONCAT(v ORDER BY id) FROM t"), "before,after,again");
}

// Several hosts, as the nodes of a cluster: here a proxy as the first host (refusing or
// answering for a node on cue) and the server itself as the second, both reaching one database.
class HostListTest : public ::testing::Test {
 protected:
  TestDb Db{{"CREATE TABLE t (id BIGINT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(20))"}};
  MySqlProxy First{Db.Server};
  std::atomic<int> Executes{0};  // executions that reached the proxy

  static Endpoint endpointOf(const DbServer& server) {
    return Endpoint{server.Host, static_cast<std::uint16_t>(server.Port)};
  }
  PoolPtr poolOver(std::vector<DbServer> hosts) {
    // The single host set here gives way to the list: when both listed hosts fail, the error names
    // those two and no third. The login and the database are the same for all hosts.
    Settings settings = poolSettings(Db.Server, Db.Name);
    for (const DbServer& host : hosts)
      settings.Hosts.push_back(endpointOf(host));
    // Short, so that tests can wait for its end. It doubles with each further failure, 1 s and
    // then 2 s, up to the 8 s below.
    settings.HostBackoff = 1s;
    settings.HostBackoffMax = 8s;
    return poolWith(std::move(settings));
  }
  // The proxy answers executions with `answer`, the first `times` ones or all of them (-1).
  void answerExecutions(MySqlProxy::Action answer, int times = -1) {
    First.setRule([this, answer, times](unsigned char command) {
      if (command != MySqlProxy::kExecute)
        return MySqlProxy::Action::Forward;
      // The count before this execution decides. With `times` 1 the first sees 0 and gets
      // `answer`, and the second sees 1 and is forwarded; with -1 all get `answer`.
      const int before = Executes++;
      return times < 0 || before < times ? answer : MySqlProxy::Action::Forward;
    });
  }
  // Leaves one idle connection in `pool` (the first login also learns the character set).
  void warmUp(Pool& pool) { ASSERT_TRUE(prepare(pool, "SELECT 1")); }
  // An insert on `pool`; the place in the list of the host that ran it, or the error.
  std::string insertOn(Pool& pool) {
    auto statement = prepare(pool, "INSERT INTO t (v) VALUES (?)");
    if (!statement)
      return "error: " + statement.error().Message;
    const Param params[] = {std::string_view("x")};
    auto done = execute(*statement, params, Replay::BeforeSendOnly);
    if (!done)
      return "error: " + done.error().Message;
    // Read after the execution, because execute may have moved the statement to another connection
    // and so to another host.
    return "host " + std::to_string(statement->Lent.Conn->Host);
  }
  int rowCount() { return std::stoi(*Db.value("SELECT COUNT(*) FROM t")); }
};

TEST_F(HostListTest, AFailedHostIsPassedOverForItsBackoffThenTriedAgainAndReturnedTo) {
  auto pool = poolOver({First.server(), Db.Server});
  First.setCloseOnAccept(true);
  // Gives the error text in place of the host's number, so a failed prepare shows its reason in
  // the comparison.
  auto hostOf = [](const Result<Statement>& statement) {
    return statement ? std::to_string(statement->Lent.Conn->Host) : statement.error().Message;
  };
  CapturedStderr err;
  auto one = prepare(*pool, "SELECT 1");
  EXPECT_EQ(hostOf(one), "1");
  EXPECT_EQ(First.accepted(), 1);
  const std::vector<std::string> lines = mysqlLines(err.finish());
  ASSERT_EQ(lines.size(), 2u) << "the lost greeting, and the move to the next host";
  EXPECT_NE(lines[1].find("; trying " + Db.Server.Host + ":" + std::to_string(Db.Server.Port)),
            std::string::npos)
      << lines[1];
  // While its back-off lasts, new connections go straight to the second host.
  auto two = prepare(*pool, "SELECT 1");
  EXPECT_EQ(hostOf(two), "1");
  EXPECT_EQ(First.accepted(), 1);
  // Assigning an error destroys the Statement inside, which returns its connection. Both are then
  // idle on the second host.
  one = std::unexpected(Error{});
  two = std::unexpected(Error{});
  ASSERT_EQ(poolCounts(*pool).Idle, 2u);

  // Its back-off over, one connection tries it again; it still fails, and the back-off doubles.
  std::this_thread::sleep_for(1100ms);
  // The first host is tried again although two idle connections to the second one are there. It
  // fails once more, and the statement still succeeds on the second host.
  one = prepare(*pool, "SELECT 1");
  EXPECT_EQ(hostOf(one), "1");
  EXPECT_EQ(First.accepted(), 2);
  // The back-off started again with the failure just before, now at 2 s, so this statement does
  // not try the first host.
  two = prepare(*pool, "SELECT 1");
  EXPECT_EQ(hostOf(two), "1");
  EXPECT_EQ(First.accepted(), 2) << "one try per back-off";
  one = std::unexpected(Error{});
  two = std::unexpected(Error{});

  // Once it answers, the connections move back to it one by one.
  First.setCloseOnAccept(false);
  // Just over the doubled back-off of 2 s; the 1100 ms used before would be too short here.
  std::this_thread::sleep_for(2100ms);
  one = prepare(*pool, "SELECT 1");
  EXPECT_EQ(hostOf(one), "0");
  two = prepare(*pool, "SELECT 1");
  EXPECT_EQ(hostOf(two), "0");
  // Two tries that failed while it was closing connections, and now one login for each of the two
  // statements.
  EXPECT_EQ(First.accepted(), 4);
  EXPECT_EQ(poolCounts(*pool).Open, 2u) << "the connections to the second host were closed";
}

TEST_F(HostListTest, WhenEveryHostFailsTheErrorNamesEachOne) {
  const int first = unusedPort();
  const int second = unusedPort();
  // The second host is an IPv6 address, which the error writes in brackets to keep it apart from
  // the port.
  auto pool = poolOver({DbServer{"", "", "127.0.0.1", first}, DbServer{"", "", "::1", second}});
  const std::string expected =
      "dial tcp 127.0.0.1:" + std::to_string(first) +
      ": connect: connection refused; dial tcp [::1]:" + std::to_string(second) +
      ": connect: connection refused";
  CapturedStderr err;
  // Being in back-off puts a host last but does not rule it out: with no other host left both are
  // tried again, and the error is the same as in the first round.
  for (int round = 0; round < 2; ++round) {  // the second time both are in their back-off
    auto statement = prepare(*pool, "SELECT 1");
    ASSERT_FALSE(statement);
    EXPECT_EQ(statement.error().Message, expected) << "round " << round;
  }
  // One line per round, for the move from the first host to the second. The failure of the last
  // host is in the returned error and is not logged.
  EXPECT_EQ(mysqlLines(err.finish()).size(), 2u) << "each move to the next host";
  EXPECT_EQ(poolCounts(*pool).Open, 0u);
}

TEST_F(HostListTest, ANodeNotReadyForUseHandsTheInsertToTheNextHost) {
  auto pool = poolOver({First.server(), Db.Server});
  answerExecutions(MySqlProxy::Action::AnswerNotReady);
  CapturedStderr err;
  // The insert reached a server and still moves on, even under BeforeSendOnly: error 1047 says
  // that the node refused the statement, so running it elsewhere cannot add a second row.
  EXPECT_EQ(insertOn(*pool), "host 1");
  EXPECT_EQ(mysqlLines(err.finish()),
            (std::vector<std::string>{"mysql_stmt_execute: Error 1047: WSREP has not yet prepared "
                                      "node for application use; trying another host"}));
  // Counts only executions that came through the proxy, so the one on the second host, which is
  // reached directly, is not in it.
  EXPECT_EQ(Executes, 1);
  EXPECT_EQ(rowCount(), 1) << "the proxy answered for the first host, which ran nothing";
  // The node stays passed over; statements go to the next host without trying it.
  EXPECT_EQ(insertOn(*pool), "host 1");
  EXPECT_EQ(Executes, 1);
  EXPECT_EQ(rowCount(), 2);
}

TEST_F(HostListTest, WithOneHostANodeNotReadyFailsTheStatementAtOnce) {
  auto pool = poolOver({First.server()});
  answerExecutions(MySqlProxy::Action::AnswerNotReady);
  CapturedStderr err;
  // There is no other host to hand the insert to, so the node's error goes to the caller without a
  // further try and without a log line.
  EXPECT_EQ(insertOn(*pool),
            "error: Error 1047: WSREP has not yet prepared node for application use");
  EXPECT_EQ(err.finish(), "");
  EXPECT_EQ(Executes, 1);
  EXPECT_EQ(rowCount(), 0);
}

TEST_F(HostListTest, ACommitConflictRunsTheInsertAgainOnANewConnection) {
  auto pool = poolOver({First.server()});
  // The first login may be followed by a second one in the server's character set. Doing that here
  // keeps it out of the count of connections below.
  warmUp(*pool);
  const int accepted = First.accepted();
  answerExecutions(MySqlProxy::Action::AnswerDeadlock, 1);
  CapturedStderr err;
  // A deadlock means that the server rolled the transaction back, so the insert may run again even
  // under BeforeSendOnly. It does so on a new connection, as the further login below shows.
  EXPECT_EQ(insertOn(*pool), "host 0");
  EXPECT_EQ(mysqlLines(err.finish()),
            (std::vector<std::string>{"mysql_stmt_execute: Error 1213: Deadlock found when trying "
                                      "to get lock; try restarting transaction; trying again on a "
                                      "new connection"}));
  EXPECT_EQ(First.accepted(), accepted + 1);
  EXPECT_EQ(rowCount(), 1);
}

TEST_F(HostListTest, AConflictAtEveryTryEndsWithTheConflictAfterThreeTries) {
  auto pool = poolOver({First.server()});
  warmUp(*pool);
  const int accepted = First.accepted();
  answerExecutions(MySqlProxy::Action::AnswerDeadlock);
  CapturedStderr err;
  EXPECT_EQ(insertOn(*pool),
            "error: Error 1213: Deadlock found when trying to get lock; try "
            "restarting transaction");
  EXPECT_EQ(mysqlLines(err.finish()).size(), 2u) << "a line for each try that is followed by one";
  // Two of the three conflicts are followed by another try and logged; the third is returned to
  // the caller.
  EXPECT_EQ(Executes, 3);
  EXPECT_EQ(First.accepted(), accepted + 2) << "the idle connection, then two new ones";
  EXPECT_EQ(rowCount(), 0);
}

TEST_F(HostListTest, AQueryRefusedByANodeNotReadyMovesToTheNextHost) {
  auto pool = poolOver({First.server(), Db.Server});
  // This refuses text queries, which do not pass through prepare and execute, so moving to another
  // host has to work on that path too.
  First.setRule([](unsigned char command) {
    return command == MySqlProxy::kQuery ? MySqlProxy::Action::AnswerNotReady
                                         : MySqlProxy::Action::Forward;
  });
  CapturedStderr err;
  EXPECT_EQ(singleText(*pool, "SELECT 'listed'"), "listed");
  EXPECT_EQ(mysqlLines(err.finish()).size(), 1u);
}

}  // namespace
}  // namespace ambrel::mysql
