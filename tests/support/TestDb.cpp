/*
 * Provides the databases that tests run against, and ways to make them fail. TestDb creates a
 * database of its own on a server, through SqlSession, and drops it at the end; the server is the
 * shared one named by the environment or a PrivateMariaDb that a test can stop, freeze and
 * restart. MySqlProxy stands between client and server: an accept thread starts one relay thread
 * for each connection, which asks the current rule about each command and forwards, answers or
 * cuts it. SilentServer and VanishingAddress imitate a peer that does not answer, and
 * CapturedStderr collects what this process writes to standard error.
 */
#include "support/TestDb.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

#include "support/Program.h"
#include "support/Service.h"

extern char** environ;

namespace ambrel::testing {
namespace {

// Only an unset variable throws; one set to "" is returned as it is, so an empty password is
// possible.
std::string requiredEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr)
    throw std::runtime_error(std::string("the environment variable ") + name +
                             " is not set: run the tests through ./test, which starts MariaDB "
                             "and sets AMBREL_DB_USER, AMBREL_DB_PASSWORD, AMBREL_DB_HOST and "
                             "AMBREL_DB_PORT");
  return value;
}

// Without this flag a program started during the session would inherit the socket and hold the
// connection open after this process closes it.
void setCloseOnExec(int fd) {
  if (fd >= 0)
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

std::string randomWord(std::size_t length) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::mt19937 generator(device());
  // The bounds are inclusive and sizeof counts the terminating zero: 37 bytes, so the last index
  // is 35, the "9".
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  std::string word;
  for (std::size_t i = 0; i < length; ++i)
    word.push_back(kLetters[pick(generator)]);
  return word;
}

// Reads the error of the latest call on the handle, so call it before anything else uses that
// handle.
std::string sqlFailure(MYSQL* handle, std::string_view sql) {
  return "SQL failed: " + std::string(sql) + ": Error " + std::to_string(mysql_errno(handle)) +
         ": " + mysql_error(handle);
}

std::string privateMariaDbScript() {
  return sourceDir() + "/scripts/private-mariadb";
}

}  // namespace

DbServer sharedDbServer() {
  DbServer server;
  server.User = requiredEnv("AMBREL_DB_USER");
  server.Password = requiredEnv("AMBREL_DB_PASSWORD");
  server.Host = requiredEnv("AMBREL_DB_HOST");
  server.Port = std::atoi(requiredEnv("AMBREL_DB_PORT").c_str());
  return server;
}

SqlSession::SqlSession(const DbServer& server, const std::string& database) {
  Handle = mysql_init(nullptr);
  if (Handle == nullptr)
    throw std::runtime_error("mysql_init failed");
  // The client library otherwise takes the host "localhost" to mean the Unix socket and would
  // ignore the port.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(Handle, MYSQL_OPT_PROTOCOL, &protocol);
  if (mysql_real_connect(Handle, server.Host.c_str(), server.User.c_str(), server.Password.c_str(),
                         database.empty() ? nullptr : database.c_str(),
                         static_cast<unsigned>(server.Port), nullptr,
                         CLIENT_MULTI_STATEMENTS) == nullptr) {
    // The text must be built before mysql_close, which frees the handle that mysql_error reads.
    // The destructor does not run when a constructor throws, so the handle is closed here.
    std::string message = "cannot log in to MariaDB at " + server.Host + ":" +
                          std::to_string(server.Port) + ": " + mysql_error(Handle);
    mysql_close(Handle);
    throw std::runtime_error(message);
  }
  setCloseOnExec(mysql_get_socket(Handle));
}

SqlSession::~SqlSession() {
  mysql_close(Handle);
}

// Runs one or more statements separated by semicolons and discards their results. The first one
// that fails throws, and those before it stay done.
void SqlSession::exec(std::string_view sql) {
  if (mysql_real_query(Handle, sql.data(), sql.size()) != 0)
    throw std::runtime_error(sqlFailure(Handle, sql));
  for (;;) {
    // Each result has to be fetched before the connection accepts another command; a statement
    // such as CREATE has none and gives null here.
    if (MYSQL_RES* result = mysql_store_result(Handle))
      mysql_free_result(result);
    // 0 means another result follows, -1 that there is none, and a positive value that a later
    // statement failed. Such a failure shows up only here, not in mysql_real_query.
    const int more = mysql_next_result(Handle);
    if (more < 0)
      return;
    if (more > 0)
      throw std::runtime_error(sqlFailure(Handle, sql));
  }
}

// Meant for a single statement that returns rows: only the first result is read.
std::vector<SqlRow> SqlSession::rows(std::string_view sql) {
  if (mysql_real_query(Handle, sql.data(), sql.size()) != 0)
    throw std::runtime_error(sqlFailure(Handle, sql));
  MYSQL_RES* result = mysql_store_result(Handle);
  // Null stands for both a failure and a statement without a result set; the error number tells
  // them apart.
  if (result == nullptr)
    throw std::runtime_error(mysql_errno(Handle) != 0 ? sqlFailure(Handle, sql)
                                                      : "no result set: " + std::string(sql));
  std::vector<SqlRow> rows;
  const unsigned columns = mysql_num_fields(result);
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    // A value may contain zero bytes, so its size comes from here and not from a terminator.
    const unsigned long* lengths = mysql_fetch_lengths(result);
    SqlRow values;
    for (unsigned i = 0; i < columns; ++i) {
      // SQL NULL becomes nullopt and so stays distinct from an empty string.
      if (row[i] == nullptr)
        values.emplace_back(std::nullopt);
      else
        values.emplace_back(std::string(row[i], lengths[i]));
    }
    rows.push_back(std::move(values));
  }
  mysql_free_result(result);
  return rows;
}

// The first column of the first row. No row at all throws, whereas nullopt means that the row is
// there and holds NULL.
std::optional<std::string> SqlSession::value(std::string_view sql) {
  auto all = rows(sql);
  if (all.empty() || all[0].empty())
    throw std::runtime_error("no row: " + std::string(sql));
  return all[0][0];
}

unsigned long SqlSession::connectionId() {
  return mysql_thread_id(Handle);
}

TestDb::TestDb(std::vector<std::string> setup) : TestDb(sharedDbServer(), std::move(setup)) {}

namespace {

std::string freshDatabaseName() {
  // The pid keeps test processes running side by side apart, the counter the databases within one:
  // process 4711 makes ambrel_test_4711_0, then ambrel_test_4711_1.
  static std::atomic<int> counter{0};
  return "ambrel_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

}  // namespace

TestDb::TestDb(DbServer server, std::vector<std::string> setup)
    : TestDb(std::move(server), freshDatabaseName(), std::move(setup)) {}

TestDb::TestDb(DbServer server, std::string name, std::vector<std::string> setup)
    : Server(std::move(server)), Name(std::move(name)) {
  {
    // This session selects no database, as the one to use does not exist yet. The DROP clears what
    // an earlier process with the same pid may have left.
    SqlSession admin(Server);
    admin.exec("DROP DATABASE IF EXISTS `" + Name + "`; CREATE DATABASE `" + Name + "`");
  }
  Session = std::make_unique<SqlSession>(Server, Name);
  // No setup means the project's real schema. Each entry may hold several statements, since exec
  // runs them all.
  if (setup.empty())
    setup.push_back(readFile(sourceDir() + "/db/schema.sql"));
  for (const auto& statement : setup)
    Session->exec(statement);
}

TestDb::~TestDb() {
  try {
    // An exception leaving a destructor would end the test program, so a failed DROP is swallowed.
    Session->exec("DROP DATABASE IF EXISTS `" + Name + "`");
  } catch (const std::exception&) {
    // The server may be gone on purpose; its data goes with it.
  }
}

DbSettings settingsFor(const DbServer& server, const std::string& name) {
  DbSettings settings;
  settings.DbUser = server.User;
  settings.DbPassword = server.Password;
  settings.DbHost = server.Host;
  settings.DbPort = static_cast<std::uint16_t>(server.Port);
  settings.DbName = name;
  return settings;
}

DbSettings TestDb::settings() const {
  return settingsFor(Server, Name);
}

std::map<std::string, std::string> TestDb::serviceEnv() const {
  return {{"AMBREL_DB_USER", Server.User},
          {"AMBREL_DB_PASSWORD", Server.Password},
          {"AMBREL_DB_HOST", Server.Host},
          {"AMBREL_DB_PORT", std::to_string(Server.Port)},
          {"AMBREL_DB_NAME", Name}};
}

PrivateMariaDb::PrivateMariaDb(std::vector<std::string> options)
    : Password(randomWord(20)), Options(std::move(options)) {
  start();
  // The server has to be running before the account can be created. The password consists of
  // letters and digits only, so it needs no escaping inside the quotes.
  ProgramResult created = runProgram({privateMariaDbScript(), "sql", Dir.path("mariadb")},
                                     "CREATE USER 'ambrel'@'%' IDENTIFIED BY '" + Password +
                                         "';\nGRANT ALL PRIVILEGES ON *.* TO 'ambrel'@'%';\n");
  if (created.Status != 0) {
    // The destructor will not run after this throw, so the server would otherwise be left running.
    stop();
    throw std::runtime_error("cannot create the account on the private MariaDB");
  }
}

PrivateMariaDb::~PrivateMariaDb() {
  try {
    stop();
  } catch (const std::exception&) {
    // Nothing more can be done about a server that will not stop.
  }
}

void PrivateMariaDb::start() {
  std::vector<std::string> args = {privateMariaDbScript(), "start", Dir.path("mariadb")};
  // The first start leaves the port to the script, which prints it; a restart asks for the same
  // port again, so that settings handed out earlier still lead to the server.
  if (Port != 0)
    args.push_back(std::to_string(Port));
  args.insert(args.end(), Options.begin(), Options.end());
  ProgramResult started = runProgram(args, "");
  // Output without a leading number gives 0, which counts as a failed start.
  const int port = std::atoi(started.Output.c_str());
  if (started.Status != 0 || port <= 0)
    throw std::runtime_error("the private MariaDB in " + Dir.Path + " did not start");
  Port = port;
  Running = true;
}

void PrivateMariaDb::stop() {
  if (!Running)
    return;
  ProgramResult stopped = runProgram({privateMariaDbScript(), "stop", Dir.path("mariadb")}, "");
  // Cleared before the status is checked: a failed stop throws once, and the destructor does not
  // try again.
  Running = false;
  if (stopped.Status != 0)
    throw std::runtime_error("the private MariaDB in " + Dir.Path + " did not stop");
}

namespace {

pid_t serverPid(const TempDir& dir) {
  const pid_t pid = std::atoi(readFile(dir.path("mariadb/server.pid")).c_str());
  // A missing or empty file gives 0. It must not get through, because kill treats 0 and negative
  // numbers as process groups.
  if (pid <= 0)
    throw std::runtime_error("the private MariaDB in " + dir.Path + " has no pid file");
  return pid;
}

// Whether every thread of `pid` has stopped: SIGSTOP reaches a busy thread a little later.
bool allThreadsStopped(pid_t pid) {
  // The kernel lists each thread of the process as a directory here, with the thread's state in
  // its stat file.
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr)
    return false;
  bool stopped = true;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    std::string stat;
    try {
      stat = readFile(tasks + "/" + entry->d_name + "/stat");
    } catch (const std::exception&) {
      continue;  // the thread has ended
    }
    // The line looks like "17 (name) T 1 ...". The name may itself contain spaces and parentheses,
    // so the state is found two characters after the last ")". T is stopped by a signal, t stopped
    // by a tracer.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() ||
        (stat[close + 2] != 'T' && stat[close + 2] != 't'))
      stopped = false;
  }
  ::closedir(dir);
  return stopped;
}

}  // namespace

// The server's connections stay open but nothing answers on them until thaw(). kill returns before
// the threads have stopped, hence the wait; without it a busy thread could still send a reply.
void PrivateMariaDb::freeze() {
  const pid_t pid = serverPid(Dir);
  if (::kill(pid, SIGSTOP) != 0)
    throw std::runtime_error("cannot stop the private MariaDB's process");
  if (!eventually([&] { return allThreadsStopped(pid); }, std::chrono::seconds(10)))
    throw std::runtime_error("the private MariaDB's threads did not all stop");
}

void PrivateMariaDb::thaw() {
  if (::kill(serverPid(Dir), SIGCONT) != 0)
    throw std::runtime_error("cannot continue the private MariaDB's process");
}

void PrivateMariaDb::sqlAsRoot(std::string_view statements) {
  ProgramResult done = runProgram({privateMariaDbScript(), "sql", Dir.path("mariadb")}, statements);
  if (done.Status != 0)
    throw std::runtime_error("SQL as root failed on the private MariaDB: " +
                             std::string(statements));
}

DbServer PrivateMariaDb::server() const {
  return DbServer{"ambrel", Password, "127.0.0.1", Port};
}

namespace {

// A socket listening on a free port of the IPv4 `address`, which `port` receives.
int listenOn(const std::string& address, int& port, const char* who) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
  // The port is left at 0, so the kernel picks a free one, and getsockname then reads it back into
  // the same structure.
  socklen_t length = sizeof bound;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string(who) + " cannot listen on " + address);
  }
  port = ntohs(bound.sin_port);
  return fd;
}

int connectTo(const DbServer& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(target.Port));
  ::inet_pton(AF_INET, target.Host.c_str(), &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeEverything(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
    // closed peer into an error, where SIGPIPE would end the test program.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The server's error packet, as the reply (sequence number 1) to a command.
std::string errorPacket(unsigned code, std::string_view sqlState, std::string_view message) {
  // The payload is 0xff, the code with its low byte first, "#", the five-character state and the
  // text. 1047 is 0x0417, so its bytes are 17 04.
  std::string payload = "\xff";
  payload.push_back(static_cast<char>(code & 0xff));
  payload.push_back(static_cast<char>(code >> 8));
  payload.append("#").append(sqlState).append(message);
  std::string packet;
  // Three bytes of payload length, lowest first, then the sequence number. The 1047 reply has 1 +
  // 2 + 1 + 5 + 51 = 60 bytes of payload, so its header is 3c 00 00 01.
  packet.push_back(static_cast<char>(payload.size() & 0xff));
  packet.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
  packet.push_back(static_cast<char>(payload.size() >> 16));
  packet.push_back('\x01');
  return packet + payload;
}

// Relays one client connection, cutting it where the proxy's rule says.
void relay(MySqlProxy& proxy, int client, int server) {
  // Bytes collect here until they make a whole packet, because one recv may return part of a
  // packet or several at once.
  std::string fromClient;
  char buffer[65536];
  bool awaitReply = false;  // the command went to the server and the client was cut off
  while (!proxy.Stopping && !awaitReply) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    // Wakes at least every 100 ms to look at Stopping, so the proxy's destructor never waits long
    // for an idle connection.
    const int ready = ::poll(fds, 2, 100);
    if (ready < 0 && errno != EINTR)
      break;
    if (ready <= 0)
      continue;
    // Replies pass through unparsed. A hangup or error also sets revents; recv then returns 0 or
    // less and ends the relay.
    if (fds[1].revents != 0) {
      const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
      if (n <= 0 || !writeEverything(client, buffer, static_cast<std::size_t>(n)))
        break;
    }
    if (fds[0].revents == 0)
      continue;
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0)
      break;
    fromClient.append(buffer, static_cast<std::size_t>(n));
    bool cut = false;
    // Whole packets only: 3 bytes of length, 1 of sequence number, the payload.
    while (!cut && !awaitReply && fromClient.size() >= 4) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(fromClient.data());
      // The length does not count the header: 01 02 00 means 1 + 2 * 256 = 513, so the packet
      // takes 517 bytes of the buffer.
      const std::size_t length = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16);
      if (fromClient.size() < 4 + length)
        break;
      MySqlProxy::Action action = MySqlProxy::Action::Forward;
      // A command starts with sequence number 0. Login replies and continuation packets carry
      // other numbers and are forwarded without asking the rule.
      if (bytes[3] == 0 && length > 0)
        action = proxy.decide(bytes[4]);
      if (action == MySqlProxy::Action::ForwardForgotten && bytes[4] == MySqlProxy::kExecute &&
          length >= 5) {
        // The statement id: four bytes after the command, least significant first. (An id of
        // all ones would mean "the statement prepared last".)
        static const char kUnknown[4] = {'\x51', '\x51', '\x51', '\x01'};
        // Offset 5 is the 4-byte header plus the command byte. The replacement is as long as the
        // original, so the packet's length field still holds; the packet is then forwarded below.
        fromClient.replace(5, 4, kUnknown, 4);
      }
      if (action == MySqlProxy::Action::AnswerNotReady ||
          action == MySqlProxy::Action::AnswerDeadlock) {
        const std::string reply =
            action == MySqlProxy::Action::AnswerNotReady
                ? errorPacket(1047, "08S01", "WSREP has not yet prepared node for application use")
                : errorPacket(1213, "40001",
                              "Deadlock found when trying to get lock; try restarting transaction");
        // The server never sees this command. The client gets its error and can go on using the
        // connection.
        fromClient.erase(0, 4 + length);
        if (!writeEverything(client, reply.data(), reply.size())) {
          cut = true;
          break;
        }
        continue;
      }
      // With CloseBeforeForwarding the first test is already true, so writeEverything is not
      // called and the command is lost before the server gets it.
      if (action == MySqlProxy::Action::CloseBeforeForwarding ||
          !writeEverything(server, fromClient.data(), 4 + length)) {
        cut = true;
        break;
      }
      fromClient.erase(0, 4 + length);
      if (action == MySqlProxy::Action::CloseAfterForwarding) {
        ::shutdown(client, SHUT_RDWR);
        // The client loses its connection without learning the outcome, while the server already
        // has the command and may well carry it out.
        awaitReply = true;
      }
    }
    if (cut)
      break;
  }
  if (awaitReply) {
    // Let the server finish the command (its reply starts to arrive) before hanging up.
    pollfd polled{server, POLLIN, 0};
    ::poll(&polled, 1, 5000);
  }
  // The descriptors leave OpenFds and are closed under one lock. Otherwise cutAll could shut down
  // a number that the system had already given to another socket.
  std::lock_guard lock(proxy.Mutex);
  std::erase(proxy.OpenFds, client);
  std::erase(proxy.OpenFds, server);
  ::close(client);
  ::close(server);
}

}  // namespace

MySqlProxy::MySqlProxy(DbServer target, std::string listenAddress)
    : Target(std::move(target)), Address(std::move(listenAddress)) {
  // The socket must be listening before the thread starts, since the thread polls ListenFd; Port
  // is also known from here on.
  ListenFd = listenOn(Address, Port, "the proxy");
  AcceptThread = std::thread([this] {
    while (!Stopping) {
      pollfd polled{ListenFd, POLLIN, 0};
      if (::poll(&polled, 1, 100) <= 0)
        continue;
      const int client = ::accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0)
        continue;
      // Counts each accepted connection, including those closed at once or for which the target
      // cannot be reached.
      ++Accepted;
      if (CloseOnAccept) {
        ::close(client);
        continue;
      }
      const int server = connectTo(Target);
      if (server < 0) {
        ::close(client);
        continue;
      }
      // Held until the thread is stored. The relay takes the same lock before it removes its
      // descriptors, so even a connection that ends immediately is registered first.
      std::lock_guard lock(Mutex);
      OpenFds.push_back(client);
      OpenFds.push_back(server);
      Threads.emplace_back([this, client, server] { relay(*this, client, server); });
    }
  });
}

MySqlProxy::~MySqlProxy() {
  Stopping = true;
  // Joined first: once the accept thread is gone, no further relay thread can be added to Threads.
  AcceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(Mutex);
    // Moved out so that the joins happen without the lock, which each relay needs to finish;
    // joining with it held would deadlock.
    threads.swap(Threads);
  }
  for (auto& thread : threads)
    thread.join();
  ::close(ListenFd);
}

void MySqlProxy::setRule(Rule rule) {
  // Open connections follow the new rule from their next command on, as decide reads it under this
  // lock.
  std::lock_guard lock(Mutex);
  CurrentRule = std::move(rule);
}

void MySqlProxy::setCloseOnAccept(bool close) {
  CloseOnAccept = close;
}

void MySqlProxy::cutAll() {
  std::lock_guard lock(Mutex);
  // Only shut down, not closed: the relay threads own the descriptors, and this wakes them to end
  // and close them.
  for (int fd : OpenFds)
    ::shutdown(fd, SHUT_RDWR);
}

DbServer MySqlProxy::server() const {
  // Keeps the target's login and changes only where to connect.
  DbServer through = Target;
  through.Host = Address;
  through.Port = Port;
  return through;
}

MySqlProxy::Action MySqlProxy::decide(unsigned char command) {
  std::lock_guard lock(Mutex);
  // The rule runs with the lock held, so it must not call setRule or cutAll. With no rule set,
  // commands are forwarded.
  return CurrentRule ? CurrentRule(command) : Action::Forward;
}

SilentServer::SilentServer() {
  // Nothing ever accepts, yet the kernel completes connections into the backlog: a client connects
  // and then waits in vain for the server's greeting.
  ListenFd = listenOn("127.0.0.1", Port, "the silent server");
}

SilentServer::~SilentServer() {
  ::close(ListenFd);
}

VanishingAddress::VanishingAddress() {
  const pid_t pid = ::getpid();
  // The low 16 bits of the pid give test processes different addresses: 4660 is 0x1234, so
  // 127.77.18.52. A last byte of 0 or 255 is avoided below: 4608 (0x1200) gives 127.78.18.1.
  Address = "127.77." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(pid & 0xFF);
  if ((pid & 0xFF) == 0 || (pid & 0xFF) == 0xFF)
    Address = "127.78." + std::to_string((pid >> 8) & 0xFF) + ".1";
}

VanishingAddress::~VanishingAddress() {
  restore();
}

// A more specific route beside the loopback network's: packets to the address are dropped
// without a word to either side.
bool VanishingAddress::drop() {
  if (Dropping)
    return true;
  ProgramResult added = runProgram(
      {"/usr/sbin/ip", "route", "add", "blackhole", Address + "/32", "table", "local"}, "");
  // Changing routes needs privileges; without them the command fails, and the false result tells
  // the caller that nothing is being dropped.
  Dropping = added.Status == 0;
  return Dropping;
}

void VanishingAddress::restore() {
  if (!Dropping)
    return;
  (void)runProgram({"/usr/sbin/ip", "route", "del", "blackhole", Address + "/32", "table", "local"},
                   "");
  // Cleared whatever the command returned, so the destructor does not repeat a restore.
  Dropping = false;
}

CapturedStderr::CapturedStderr() {
  char pattern[] = "/tmp/ambrel-stderr-XXXXXX";
  const int fd = ::mkstemp(pattern);
  if (fd < 0)
    throw std::runtime_error("mkstemp failed");
  Path = pattern;
  // Keeps the real standard error. The redirection works on descriptor 2 itself, so it also
  // catches output from C libraries and from child processes that inherit it.
  Saved = ::dup(2);
  ::dup2(fd, 2);
  ::close(fd);
}

CapturedStderr::~CapturedStderr() {
  (void)finish();
}

std::string CapturedStderr::finish() {
  // The first call restores standard error and stores the text; later calls, and the destructor's,
  // return that copy and leave the descriptors alone.
  if (!Collected) {
    ::dup2(Saved, 2);
    ::close(Saved);
    Collected = readFile(Path);
    ::unlink(Path.c_str());
  }
  return *Collected;
}

}  // namespace ambrel::testing
