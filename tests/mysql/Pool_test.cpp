// The pool and its statements against a real MariaDB: connecting, keeping idle connections,
// and what happens when a connection breaks (through a proxy that cuts connections on cue).
#include "mysql/Pool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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
using ambrel::testing::TestDb;
using namespace std::chrono_literals;

Settings poolSettings(const DbServer& server, const std::string& database) {
  return Settings{server.User, server.Password, server.Host,
                  static_cast<std::uint16_t>(server.Port), database};
}

std::unique_ptr<Pool> poolFor(const DbServer& server, const std::string& database) {
  auto pool = createPool(poolSettings(server, database));
  if (!pool)
    throw std::runtime_error(pool.error().Message);
  return std::move(*pool);
}

// A loopback port on which nothing listens.
int unusedPort() {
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
  const std::string kLine = R"(\[MySQL\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d ([^:]+): (.*))";
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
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

int connectionsTo(TestDb& db) {
  return std::stoi(*db.value("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" +
                             db.Name + "'")) -
         1;
}

TEST(PoolTest, CreatingItNeverConnectsAndARefusedConnectionNamesAddressAndReason) {
  const int port = unusedPort();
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
  EXPECT_EQ(err.finish(), "");
  EXPECT_EQ(poolCounts(*pool).Open, 0u);
}

TEST(PoolTest, ARefusedLoginIsTheServersError) {
  TestDb db;
  DbServer server = db.Server;
  server.Password += "-wrong";
  auto pool = poolFor(server, db.Name);
  auto statement = prepare(*pool, "SELECT 1");
  ASSERT_FALSE(statement);
  EXPECT_TRUE(statement.error().Message.starts_with("Error 1045: Access denied for user '" +
                                                    server.User + "'@"))
      << statement.error().Message;
}

TEST(PoolTest, LocalhostMeansTcpToThePortNotTheLocalSocket) {
  TestDb db;
  DbServer server = db.Server;
  server.Host = "localhost";
  auto pool = poolFor(server, db.Name);
  EXPECT_EQ(singleText(*pool, "SELECT 'over tcp'"), "over tcp");
}

TEST(PoolTest, ReusesIdleConnectionsAndKeepsAtMostTwo) {
  TestDb db;
  auto pool = poolFor(db.Server, db.Name);
  const std::string first = singleText(*pool, "SELECT CONNECTION_ID()");
  EXPECT_EQ(singleText(*pool, "SELECT CONNECTION_ID()"), first);

  std::vector<Statement> held;
  for (int i = 0; i < 5; ++i) {
    auto statement = prepare(*pool, "SELECT 1");
    ASSERT_TRUE(statement) << statement.error().Message;
    held.push_back(std::move(*statement));
  }
  EXPECT_EQ(poolCounts(*pool).Open, 5u);
  EXPECT_EQ(connectionsTo(db), 5);
  held.clear();
  EXPECT_EQ(poolCounts(*pool).Open, 2u);
  EXPECT_EQ(poolCounts(*pool).Idle, 2u);
  EXPECT_TRUE(ambrel::testing::eventually([&] { return connectionsTo(db) == 2; }, 10s))
      << connectionsTo(db);

  ASSERT_TRUE(closePool(*pool));
  EXPECT_EQ(poolCounts(*pool).Open, 0u);
  EXPECT_TRUE(ambrel::testing::eventually([&] { return connectionsTo(db) == 0; }, 10s));
  auto afterClose = prepare(*pool, "SELECT 1");
  ASSERT_FALSE(afterClose);
  EXPECT_EQ(afterClose.error().Message, "sql: database is closed");
  EXPECT_TRUE(closePool(*pool));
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
  EXPECT_EQ(singleText(*pool, query), expected);
}

TEST(PoolTest, SocketsAreCloseOnExecAndSigpipeIsLeftAlone) {
  TestDb db;
  struct sigaction before {};
  ::sigaction(SIGPIPE, nullptr, &before);
  auto pool = poolFor(db.Server, db.Name);
  auto a = prepare(*pool, "SELECT 1");
  auto b = prepare(*pool, "SELECT 1");
  ASSERT_TRUE(a && b);
  for (const Statement* statement : {&*a, &*b}) {
    const int fd = mysql_get_socket(statement->Connection.Handle);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "socket " << fd;
  }
  struct sigaction after {};
  ::sigaction(SIGPIPE, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

class BrokenConnectionTest : public ::testing::Test {
 protected:
  TestDb Db{{"CREATE TABLE t (id BIGINT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(20))"}};
  MySqlProxy Proxy{Db.Server};
  std::unique_ptr<Pool> ThePool = poolFor(Proxy.server(), Db.Name);

  // Leaves `count` idle connections in the pool.
  void makeIdle(int count) {
    std::vector<Statement> held;
    for (int i = 0; i < count; ++i)
      held.push_back(std::move(prepare(*ThePool, "SELECT 1").value()));
  }
  int rowCount() { return std::stoi(*Db.value("SELECT COUNT(*) FROM t")); }
};

TEST_F(BrokenConnectionTest, PrepareTriesThreeTimesTheThirdOnANewConnection) {
  makeIdle(2);
  ASSERT_EQ(poolCounts(*ThePool).Idle, 2u);
  const int accepted = Proxy.accepted();
  Proxy.setRule([](unsigned char command) {
    return command == MySqlProxy::kPrepare ? MySqlProxy::Action::CloseBeforeForwarding
                                           : MySqlProxy::Action::Forward;
  });
  CapturedStderr err;
  auto statement = prepare(*ThePool, "INSERT INTO t (v) VALUES (?)");
  const std::string lines = err.finish();
  ASSERT_FALSE(statement);
  EXPECT_EQ(statement.error().Message, "driver: bad connection");
  EXPECT_EQ(Proxy.accepted(), accepted + 1) << "the two idle connections, then one new";
  const std::string lost = "mysql_stmt_prepare: Lost connection to server during query (2013)";
  EXPECT_EQ(mysqlLines(lines), (std::vector<std::string>{lost, lost, lost}));
  EXPECT_EQ(poolCounts(*ThePool).Open, 0u);
}

TEST_F(BrokenConnectionTest, PrepareSucceedsWhenALaterAttemptWorks) {
  makeIdle(1);
  std::atomic<int> prepares{0};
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
  Proxy.cutAll();
  CapturedStderr err;
  const Param params[] = {std::string_view("x")};
  auto done = execute(*statement, params, Replay::BeforeSendOnly);
  ASSERT_TRUE(done) << done.error().Message;
  EXPECT_EQ(done->LastInsertId, 1u);
  EXPECT_EQ(mysqlLines(err.finish()),
            (std::vector<std::string>{"mysql_stmt_execute: the server closed the connection"}));
  EXPECT_EQ(rowCount(), 1);
}

TEST_F(BrokenConnectionTest, AnExecutionThatReachedTheServerIsNotRepeated) {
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
  Proxy.setCloseOnAccept(true);
  CapturedStderr err;
  auto statement = prepare(*ThePool, "SELECT 1");
  const std::string lines = err.finish();
  ASSERT_FALSE(statement);
  EXPECT_TRUE(statement.error().Message.starts_with("Error 2013: ")) << statement.error().Message;
  EXPECT_EQ(Proxy.accepted(), 1);
  EXPECT_EQ(mysqlLines(lines).size(), 1u) << lines;
}

}  // namespace
}  // namespace ambrel::mysql
