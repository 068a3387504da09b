#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store/Store.h"
#include "support/TempDir.h"

typedef struct st_mysql MYSQL;

// Real MariaDB servers and databases for tests. Every helper throws std::runtime_error with a
// message that names what failed, which fails the current test.
namespace ambrel::testing {

// A MariaDB server and an account on it, reached over TCP.
struct DbServer {
  std::string User;
  std::string Password;
  std::string Host = "127.0.0.1";
  int Port = 0;
};

// The server that ./test started, from AMBREL_DB_USER, AMBREL_DB_PASSWORD, AMBREL_DB_HOST and
// AMBREL_DB_PORT.
[[nodiscard]] DbServer sharedDbServer();

// One row of a query: a value per column, nullopt for NULL.
using SqlRow = std::vector<std::optional<std::string>>;

// A client session for setting up and checking a test's data (not the code under test).
struct SqlSession {
  MYSQL* Handle = nullptr;

  // Logs in to `server`, into `database` when it is not empty.
  explicit SqlSession(const DbServer& server, const std::string& database = "");
  ~SqlSession();
  SqlSession(const SqlSession&) = delete;
  SqlSession& operator=(const SqlSession&) = delete;

  // Runs one or more statements separated by semicolons, discarding any results.
  void exec(std::string_view sql);
  [[nodiscard]] std::vector<SqlRow> rows(std::string_view sql);
  // The first column of the first row; throws when there is no row.
  [[nodiscard]] std::optional<std::string> value(std::string_view sql);
  [[nodiscard]] unsigned long connectionId();
};

// A fresh database on a server, dropped again at the end of the test. Without setup
// statements it holds the `snapshots` table of db/schema.sql.
struct TestDb {
  DbServer Server;
  std::string Name;
  std::unique_ptr<SqlSession> Session;  // logged in to the database

  explicit TestDb(std::vector<std::string> setup = {});
  TestDb(DbServer server, std::vector<std::string> setup);
  // The database `name` on `server` (the same name as another server's, say).
  TestDb(DbServer server, std::string name, std::vector<std::string> setup);
  ~TestDb();
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  void exec(std::string_view sql) { Session->exec(sql); }
  [[nodiscard]] std::vector<SqlRow> rows(std::string_view sql) { return Session->rows(sql); }
  [[nodiscard]] std::optional<std::string> value(std::string_view sql) {
    return Session->value(sql);
  }

  // The store's settings for this database.
  [[nodiscard]] DbSettings settings() const;
  // The environment that points the service at this database (for ServiceOptions::Env).
  [[nodiscard]] std::map<std::string, std::string> serviceEnv() const;
};

// The settings of `server` for the database `name`.
[[nodiscard]] DbSettings settingsFor(const DbServer& server, const std::string& name);

// A MariaDB server of the test's own (scripts/private-mariadb) in a temporary directory,
// with an account that has every privilege. Stopped at the end; the shared server of
// ./test is never touched.
struct PrivateMariaDb {
  TempDir Dir;
  int Port = 0;
  std::string Password;
  std::vector<std::string> Options;  // further mariadbd options, kept across restarts
  bool Running = false;

  // Installs and starts the server, with `options` such as "--max-connections=40".
  explicit PrivateMariaDb(std::vector<std::string> options = {});
  ~PrivateMariaDb();
  PrivateMariaDb(const PrivateMariaDb&) = delete;
  PrivateMariaDb& operator=(const PrivateMariaDb&) = delete;

  // Stops the server and waits for its end.
  void stop();
  // Starts it again on the same port with the same data.
  void start();
  // Stops the server's process (SIGSTOP) without closing anything: a hung database, whose
  // connections stay open and whose port still accepts connections. thaw() lets it go on.
  void freeze();
  void thaw();
  // Runs `statements` as the server's root, who may grant rights (the account may not).
  void sqlAsRoot(std::string_view statements);
  [[nodiscard]] DbServer server() const;
};

// A TCP proxy in front of a MariaDB server that breaks connections on cue.
struct MySqlProxy {
  enum class Action {
    Forward,
    CloseBeforeForwarding,  // close both sides; the server never sees the command
    CloseAfterForwarding,   // the server gets the command; the client never gets the reply
    // An execution (0x17) forwarded with a statement id that the server does not know, as
    // after the server has forgotten the statement: it answers with error 1243.
    ForwardForgotten,
    // The command is not forwarded; the proxy answers it with the error of a cluster node, as
    // the node would: 1047 from a node that is not ready for use (without quorum), 1213 from
    // a certification conflict at commit.
    AnswerNotReady,
    AnswerDeadlock,
  };
  // Decides for every command that a client sends (the first byte of a packet with sequence
  // number 0, for example 0x16 prepare, 0x17 execute, 0x03 query).
  using Rule = std::function<Action(unsigned char command)>;

  static constexpr unsigned char kQuery = 0x03;
  static constexpr unsigned char kPrepare = 0x16;
  static constexpr unsigned char kExecute = 0x17;

  // Listens on `address`, a loopback address (127.x.y.z).
  explicit MySqlProxy(DbServer target, std::string address = "127.0.0.1");
  ~MySqlProxy();
  MySqlProxy(const MySqlProxy&) = delete;
  MySqlProxy& operator=(const MySqlProxy&) = delete;

  void setRule(Rule rule);
  // Connections accepted from now on are closed at once, before the server's greeting.
  void setCloseOnAccept(bool close);
  // Ends every connection now: both sides see the end of the stream.
  void cutAll();
  // How many client connections the proxy has accepted.
  [[nodiscard]] int accepted() const { return Accepted.load(); }
  // The target as reached through the proxy.
  [[nodiscard]] DbServer server() const;

  DbServer Target;
  std::string Address;
  int ListenFd = -1;
  int Port = 0;
  std::atomic<bool> Stopping{false};
  std::atomic<int> Accepted{0};
  std::atomic<bool> CloseOnAccept{false};
  std::mutex Mutex;
  Rule CurrentRule;
  std::vector<int> OpenFds;
  std::vector<std::thread> Threads;
  std::thread AcceptThread;

  [[nodiscard]] Action decide(unsigned char command);
};

// A TCP port that accepts connections (the kernel completes them) but never answers: a
// server that never sends its greeting.
struct SilentServer {
  int ListenFd = -1;
  int Port = 0;

  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
};

// A loopback address of this test process's own (127.77.x.y) whose packets can be dropped on
// cue, as when a peer vanishes without a reset: nothing sent to the address arrives and nothing
// says so. Needs the right to change routes (root); restored at the end.
struct VanishingAddress {
  std::string Address;
  bool Dropping = false;

  VanishingAddress();
  ~VanishingAddress();
  VanishingAddress(const VanishingAddress&) = delete;
  VanishingAddress& operator=(const VanishingAddress&) = delete;

  // Starts dropping; false when this process may not change routes.
  [[nodiscard]] bool drop();
  void restore();
};

// Collects what is written to standard error (fd 2) while it lives.
struct CapturedStderr {
  int Saved = -1;
  std::string Path;
  std::optional<std::string> Collected;

  CapturedStderr();
  ~CapturedStderr();
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // Ends the capture (once) and returns what was written.
  std::string finish();
};

}  // namespace ambrel::testing
