// Faults around the real binary: the database going away and coming back, pooled connections
// closed by the server, a burst beyond the database's connection limit, a database that never
// answers, sensor scripts that hang, flood, crash or are replaced, descriptors
// running out, and clients that leave in the middle of a request or a reply.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "mysql/Pool.h"
#include "support/HttpClient.h"
#include "support/Pattern.h"
#include "support/Posts.h"
#include "support/Service.h"
#include "support/TestDb.h"

namespace ambrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPostFailure =
    "Internal Server Error! Happened during POST request for pattern '/': ";

std::string postBody(int humidity, int co2) {
  return R"({"Timestamp":"2021-03-01 12:00:00","Temp":1,"Humidity":)" + std::to_string(humidity) +
         R"(,"Co2":)" + std::to_string(co2) + "}";
}

std::string requestBytes(std::string_view method, std::string_view target,
                         std::string_view body = "") {
  std::string raw(method);
  raw.append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost:8001\r\n");
  raw.append("Connection: close\r\n");
  if (method == "POST")
    raw.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  raw.append("\r\n").append(body);
  return raw;
}

// A connection to the service whose reads and writes give up after `wait`.
int connectBounded(std::chrono::seconds wait) {
  int fd = connectTcp(servicePort());
  if (fd < 0)
    return fd;
  timeval limit{static_cast<time_t>(wait.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

// One request on a new connection; status 0 when no whole reply came within `wait`.
HttpReply boundedRequest(std::string_view method, std::string_view target,
                         std::string_view body = "", std::chrono::seconds wait = 30s) {
  HttpConnection connection(connectBounded(wait));
  if (connection.Fd < 0 || !connection.send(requestBytes(method, target, body)))
    return {};
  return connection.readReply();
}

// The process ids of the children of `parent`, zombies included, from /proc.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr)
    return children;
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const std::string stat = readFile("/proc/" + name + "/stat");
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent)
      children.push_back(std::stoi(name));
  }
  ::closedir(proc);
  return children;
}

// The number in a field of /proc/PID/status ("VmRSS" in KiB, "Threads"); -1 without it.
long statusNumber(pid_t pid, const std::string& field) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0)
      return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

long residentKiB(pid_t pid) {
  return statusNumber(pid, "VmRSS");
}

// A connection with a small receive window, so that a large reply cannot all be buffered.
int connectSmallReceiver() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(servicePort()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool processExists(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

int threadCount(pid_t pid) {
  return static_cast<int>(statusNumber(pid, "Threads"));
}

// The thread count once it has stayed the same for 100 ms: connection threads of requests just
// answered take a moment to end.
int settledThreadCount(pid_t pid) {
  int last = threadCount(pid);
  int same = 0;
  eventually(
      [&] {
        const int now = threadCount(pid);
        same = now == last ? same + 1 : 0;
        last = now;
        return same >= 10;
      },
      5s);
  return last;
}

std::size_t descriptorCount(pid_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++count;
  return count;
}

class FaultsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Scripts run in process groups of their own, which stopping the service does not reach.
    for (pid_t pid : Leftovers)
      ::kill(pid, SIGKILL);
  }

  // Installs tavrik.py; "WORK" in `body` stands for the working directory.
  void script(std::string body) {
    for (std::size_t at; (at = body.find("WORK")) != std::string::npos;)
      body.replace(at, 4, Work.Path);
    const std::string next = Bin.path("tavrik.py.new");
    writeFile(next, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body + "\n", 0755);
    std::filesystem::rename(next, Bin.path("tavrik.py"));
  }
  ServiceOptions options(const std::map<std::string, std::string>& dbEnv) const {
    ServiceOptions options{.WorkDir = Work.Path, .Env = dbEnv};
    options.Env["PATH"] = Bin.Path;
    return options;
  }
  pid_t pidIn(const std::string& file) {
    const pid_t pid = std::stoi(readFile(Work.path(file)));
    Leftovers.push_back(pid);
    return pid;
  }

  TempDir Bin;
  TempDir Work;
  std::vector<pid_t> Leftovers;
};

TEST_F(FaultsTest, ADatabaseRestartUnderPostsLosesNothingAndDoublesNothing) {
  PrivateMariaDb server;
  TestDb db(server.server(), {});
  // The sampler's first reading waits for the test's signal, given after the restart; its
  // humidity -1 tells its row from the clients'.
  script(R"(i=0
while [ ! -e WORK/go ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done
echo run >> WORK/runs
printf '2021-03-01 12:00:00\n1\n-1\n0')");
  Service service = startService(options(db.serviceEnv()));

  // Phases: 0 up, 1 stopping, 2 stopped, 3 started again.
  std::atomic<int> phase{0};
  std::atomic<bool> done{false};
  constexpr int kClients = 4;
  constexpr int kMaxRequests = 20000;
  std::array<std::vector<PostOutcome>, kClients> outcomes;
  std::array<std::atomic<int>, kClients> okAfterRestart{};
  std::array<std::atomic<int>, kClients> okBefore{};
  std::array<std::atomic<int>, kClients> failedWhileStopped{};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kMaxRequests && !done; ++i) {
        const int sentIn = phase;
        HttpReply reply = boundedRequest("POST", "/", postBody(c, i));
        if (reply.Status == 200 && sentIn == 0)
          ++okBefore[c];
        if (reply.Status == 200 && sentIn == 3)
          ++okAfterRestart[c];
        if (reply.Status == 500 && sentIn == 2)
          ++failedWhileStopped[c];
        outcomes[c].push_back({sentIn, i, std::move(reply)});
      }
    });
  }
  auto allOf = [&](auto& counts, int least) {
    for (auto& count : counts) {
      if (count < least)
        return false;
    }
    return true;
  };
  EXPECT_TRUE(eventually([&] { return allOf(okBefore, 5); }, 20s));
  phase = 1;
  server.stop();
  phase = 2;
  EXPECT_TRUE(eventually([&] { return allOf(failedWhileStopped, 3); }, 20s));
  server.start();
  phase = 3;
  writeFile(Work.path("go"), "");
  EXPECT_TRUE(eventually([&] { return allOf(okAfterRestart, 5); }, 30s))
      << "inserts do not succeed again after the restart";
  done = true;
  for (auto& client : clients)
    client.join();

  SqlSession session(server.server(), db.Name);  // the test's own session died with the server
  // The sampler's reading is taken after the restart, so it is stored.
  EXPECT_TRUE(eventually(
      [&] { return session.value("SELECT COUNT(*) FROM snapshots WHERE humidity = -1") == "1"; },
      20s));
  EXPECT_EQ(readFile(Work.path("runs")), "run\n");
  EXPECT_FALSE(waitForExit(service, 0ms)) << service.stderrText();

  // Every row, the sampler's too: its humidity -1 is no client's marker.
  StoredPosts stored;
  addStoredPosts(stored, session.rows("SELECT id, humidity, co2 FROM snapshots"));
  auto failed = [](const PostOutcome& outcome, bool wasStored, const std::string& label) {
    ASSERT_EQ(outcome.Reply.Status, 500) << "no reply in time: " << label;
    EXPECT_EQ(outcome.Reply.Body.rfind(
                  std::string(kPostFailure) + "couldn't submit snapshot into the database: ", 0),
              0u)
        << label;
    // Only a connection lost after the insert went out leaves its outcome open: the server,
    // shutting down, may commit an insert in flight and close the connection before its
    // reply. The pool must not send it again, and the reply must say the connection broke.
    if (wasStored) {
      EXPECT_LE(outcome.Phase, 1) << "stored, but answered with a failure: " << label;
      EXPECT_NE(outcome.Reply.Body.find("couldn't execute query to write snapshot to db: "
                                        "driver: bad connection\n"),
                std::string::npos)
          << "stored, but answered with a failure: " << label;
    }
  };
  PostCounts counts;
  ASSERT_NO_FATAL_FAILURE(counts = expectAnsweredPostsStoredOnce(outcomes, stored, failed));
  EXPECT_EQ(session.value("SELECT COUNT(*) FROM snapshots"),
            std::to_string(counts.Answered + 1 + counts.StoredAfterFailure));
  RecordProperty("StoredWithTheReplyLost", static_cast<int>(counts.StoredAfterFailure));
}

// Two servers in AMBREL_DB_HOST, standing for the nodes of a cluster: the first one stops and
// starts again while clients post. The inserts move to the second and come back to the first.
TEST_F(FaultsTest, InsertsMoveToTheNextHostWhileTheFirstIsDownAndComeBack) {
  PrivateMariaDb first;
  PrivateMariaDb second;
  {
    SqlSession admin(second.server());
    admin.exec("ALTER USER 'ambrel'@'%' IDENTIFIED BY '" + first.Password + "'");
  }
  second.Password = first.Password;
  TestDb one(first.server(), {});
  TestDb two(second.server(), one.Name, {});
  auto env = one.serviceEnv();
  env["AMBREL_DB_HOST"] =
      "127.0.0.1:" + std::to_string(first.Port) + ", 127.0.0.1:" + std::to_string(second.Port);
  script("exit 1");  // the sampler stores nothing
  Service service = startService(options(env));

  // Phases: 0 both up, 1 the first stopping, 2 the first down, 3 the first up again.
  std::atomic<int> phase{0};
  std::atomic<bool> done{false};
  constexpr int kClients = 3;
  std::array<std::vector<PostOutcome>, kClients> outcomes;
  std::array<std::atomic<int>, 4> answered{};  // 200 replies to requests sent in each phase
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 20000 && !done; ++i) {
        const int sentIn = phase;
        HttpReply reply = boundedRequest("POST", "/", postBody(c, i));
        if (reply.Status == 200)
          ++answered[sentIn];
        outcomes[c].push_back({sentIn, i, std::move(reply)});
      }
    });
  }
  auto rowsOn = [](PrivateMariaDb& server, const std::string& name) {
    SqlSession session(server.server(), name);
    return std::stoi(*session.value("SELECT COUNT(*) FROM snapshots"));
  };
  EXPECT_TRUE(eventually([&] { return answered[0] >= 20; }, 20s));
  EXPECT_EQ(rowsOn(second, one.Name), 0) << "the first host takes every insert while it lives";
  phase = 1;
  first.stop();
  phase = 2;
  EXPECT_TRUE(eventually([&] { return answered[2] >= 20; }, 20s))
      << "inserts do not move to the second host";
  first.start();
  phase = 3;
  const int onSecond = rowsOn(second, one.Name);
  EXPECT_GT(onSecond, 0);
  // Back once its back-off (at most 10 s) has run out: the second host takes no more inserts.
  EXPECT_TRUE(eventually(
      [&] {
        const int now = rowsOn(second, one.Name);
        std::this_thread::sleep_for(500ms);
        return answered[3] >= 20 && rowsOn(second, one.Name) == now;
      },
      30s))
      << "the inserts do not come back to the first host";
  done = true;
  for (auto& client : clients)
    client.join();
  EXPECT_FALSE(waitForExit(service, 0ms)) << service.stderrText();

  // Every row, on either server.
  StoredPosts stored;
  for (PrivateMariaDb* server : {&first, &second}) {
    SqlSession session(server->server(), one.Name);
    addStoredPosts(stored, session.rows("SELECT id, humidity, co2 FROM snapshots"));
  }
  auto failed = [](const PostOutcome& outcome, bool wasStored, const std::string& label) {
    // Only the first host's shutdown may fail a request: one in flight on it.
    EXPECT_LE(outcome.Phase, 1) << label;
    if (wasStored) {
      EXPECT_NE(outcome.Reply.Body.find("driver: bad connection"), std::string::npos) << label;
    }
  };
  const PostCounts counts = expectAnsweredPostsStoredOnce(outcomes, stored, failed);
  EXPECT_EQ(storedRowCount(stored), counts.Answered + counts.StoredAfterFailure);
}

TEST_F(FaultsTest, IdleConnectionsClosedByTheServerAreReplacedTransparently) {
  PrivateMariaDb server;
  TestDb db(server.server(), {});
  Service service = startService(options(db.serviceEnv()));
  SqlSession admin(server.server());
  const std::string theServices = "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" +
                                  db.Name + "' AND ID <> " +
                                  std::to_string(db.Session->connectionId());
  int posted = 0;
  auto expectServed = [&](const std::string& when) {
    for (int i = 0; i < 3; ++i) {
      HttpReply post = boundedRequest("POST", "/", postBody(1, ++posted));
      EXPECT_EQ(post.Status, 200) << when << ": " << post.Body;
      HttpReply list = boundedRequest("GET", "/data?since=2000-01-01T00:00:00Z");
      EXPECT_EQ(list.Status, 200) << when << ": " << list.Body;
    }
  };

  expectServed("at start");
  for (int round = 0; round < 3; ++round) {
    // Idle connections in the pool, killed from another session.
    std::vector<std::thread> pair;
    for (int i = 0; i < 4; ++i)
      pair.emplace_back([&] { (void)boundedRequest("GET", "/data?since=2000-01-01T00:00:00Z"); });
    for (auto& t : pair)
      t.join();
    auto ids = admin.rows(theServices);
    ASSERT_FALSE(ids.empty());
    for (const SqlRow& id : ids)
      admin.exec("KILL " + *id[0]);
    expectServed("after KILL in round " + std::to_string(round));
  }

  // Connections opened from now on are closed by the server after a second of idleness.
  admin.exec("SET GLOBAL wait_timeout = 1");
  for (const SqlRow& id : admin.rows(theServices))
    admin.exec("KILL " + *id[0]);
  expectServed("with wait_timeout 1");
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(eventually([&] { return admin.rows(theServices).empty(); }, 20s))
        << "the server did not close the idle connections";
    expectServed("after wait_timeout in round " + std::to_string(round));
  }

  EXPECT_EQ(db.value("SELECT COUNT(*) FROM snapshots"), std::to_string(posted));
  EXPECT_LE(admin.rows(theServices).size(), mysql::kDefaultMaxConnections)
      << "no more connections than the pool's bound";
  EXPECT_EQ(service.stdoutText(), service.listeningLine());
  // Each connection found closed is logged once; nothing else is.
  std::istringstream lines(service.stderrText());
  for (std::string line; std::getline(lines, line);)
    EXPECT_EQ(line.rfind("[MySQL] ", 0), 0u) << line;
}

TEST_F(FaultsTest, ABurstBeyondTheDatabasesConnectionLimitIsServedWholeAndLeavesNothingBehind) {
  // Room for the pool's bound and the test's own sessions, far less than the clients.
  PrivateMariaDb server({"--max-connections=40"});
  TestDb db(server.server(), {});
  Service service = startService(options(db.serviceEnv()));
  ASSERT_EQ(boundedRequest("POST", "/", postBody(-1, 0)).Status, 200);
  const int threads = settledThreadCount(service.Pid);
  const std::size_t descriptors = descriptorCount(service.Pid);

  constexpr int kClients = 512;
  std::vector<std::vector<PostOutcome>> outcomes(kClients);
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      while (!go)
        std::this_thread::yield();
      outcomes[c].push_back({0, 7, boundedRequest("POST", "/", postBody(c, 7))});
    });
  }
  go = true;
  for (auto& client : clients)
    client.join();

  StoredPosts stored;
  addStoredPosts(stored, db.rows("SELECT id, humidity, co2 FROM snapshots WHERE co2 = 7"));
  ASSERT_NO_FATAL_FAILURE(expectAnsweredPostsStoredOnce(
      outcomes, stored, [](const PostOutcome& outcome, bool, const std::string& label) {
        ASSERT_EQ(outcome.Reply.Status, 200) << label;
      }));
  std::set<long long> ids;
  for (const std::vector<PostOutcome>& posts : outcomes)
    ids.insert(idOf(posts.front().Reply.Body));
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kClients));
  // The connection threads end; the pool keeps no more connections than its bound.
  EXPECT_TRUE(eventually([&] { return threadCount(service.Pid) == threads; }, 10s))
      << threadCount(service.Pid) << " threads, " << threads << " before";
  EXPECT_LE(descriptorCount(service.Pid), descriptors + mysql::kDefaultMaxConnections);
  const std::string theServices =
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + db.Name +
      "' AND ID <> CONNECTION_ID()";
  EXPECT_LE(std::stoul(*db.value(theServices)), mysql::kDefaultMaxConnections);
  EXPECT_EQ(service.stdoutText(), service.listeningLine());
  EXPECT_EQ(service.stderrText(), "");
}

TEST_F(FaultsTest, ADatabaseThatNeverGreetsFailsTheRequestWithinTheOpeningLimit) {
  SilentServer silent;
  std::map<std::string, std::string> env = {{"AMBREL_DB_HOST", "127.0.0.1"},
                                            {"AMBREL_DB_PORT", std::to_string(silent.Port)},
                                            {"AMBREL_DB_PASSWORD", "unused"}};
  Service service = startService(options(env));
  const int threads = settledThreadCount(service.Pid);
  const auto start = std::chrono::steady_clock::now();
  HttpReply reply = boundedRequest("POST", "/", postBody(1, 1));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply.Status, 500);
  EXPECT_EQ(reply.Body, std::string(kPostFailure) +
                            "couldn't submit snapshot into the database: couldn't prepare "
                            "snapshot query: dial tcp 127.0.0.1:" +
                            std::to_string(silent.Port) + ": i/o timeout\n");
  // The limit is ten seconds.
  EXPECT_GE(waited, 9s);
  EXPECT_LT(waited, 25s);
  EXPECT_TRUE(eventually([&] { return threadCount(service.Pid) <= threads; }, 10s));
  // Each greeting that never came (the request's, and those of the service's other work) is a
  // failed read on its connection, logged once.
  EXPECT_TRUE(
      matchWhole(service.stderrText(),
                 R"((\[MySQL\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d mysql_real_connect: dial tcp )"
                 R"(127\.0\.0\.1:\d+: i/o timeout\n)+)"))
      << service.stderrText();
  EXPECT_FALSE(waitForExit(service, 0ms));
}

TEST_F(FaultsTest, AHungScriptHoldsBackOnlyTheReadingsThatWaitForIt) {
  TestDb db;
  // Each run draws a ticket. The first run is the sampler's; the second (the first request's)
  // hangs; later runs print their ticket as co2.
  script(R"(i=1
while ! mkdir WORK/run.$i 2>/dev/null; do i=$((i + 1)); done
if [ $i = 2 ]; then
  echo $$ > WORK/hung.tmp && mv WORK/hung.tmp WORK/hung
  exec sleep 600
fi
printf '2021-03-01 12:00:00\n1\n2\n%s' $i)");
  Service service = startService(options(db.serviceEnv()));
  ASSERT_TRUE(eventually([&] { return db.value("SELECT COUNT(*) FROM snapshots") == "1"; }, 20s));
  // A request that arrives while the sampler's run is still ending shares that run and its
  // row; the next one then runs the script that hangs.
  std::optional<HttpConnection> first;
  ASSERT_TRUE(eventually(
      [&] {
        if (std::filesystem::exists(Work.path("hung")))
          return true;
        pollfd answered{first ? first->Fd : -1, POLLIN, 0};
        if (!first || ::poll(&answered, 1, 0) == 1) {
          if (first) {
            EXPECT_EQ(first->readReply().Status, 200);
          }
          first.emplace(connectBounded(30s));
          EXPECT_TRUE(first->send(requestBytes("GET", "/data/now")));
        }
        return false;
      },
      20s));
  HttpConnection& hung = *first;
  const pid_t hungPid = pidIn("hung");

  // A second reading waits for the hung run instead of starting another script on the sensor;
  // requests that take no reading are served meanwhile.
  HttpConnection waiting(connectBounded(30s));
  ASSERT_TRUE(waiting.send(requestBytes("GET", "/data/now")));
  EXPECT_EQ(boundedRequest("POST", "/", postBody(5, 5)).Status, 200);
  EXPECT_EQ(boundedRequest("GET", "/data?since=2000-01-01T00:00:00Z").Status, 200);
  EXPECT_EQ(boundedRequest("GET", "/data/latest").Status, 200);
  // A client that leaves while it waits changes nothing.
  {
    HttpConnection leaving(connectBounded(30s));
    ASSERT_TRUE(leaving.send(requestBytes("GET", "/data/now")));
  }
  EXPECT_FALSE(std::filesystem::exists(Work.path("run.3"))) << "a second script ran meanwhile";
  EXPECT_TRUE(processExists(hungPid));
  EXPECT_FALSE(hung.closedByPeer(0));
  EXPECT_FALSE(waiting.closedByPeer(0));

  // Ended by a signal, the run fails every request that waited for it, with its message.
  ::kill(hungPid, SIGKILL);
  const std::string failure =
      "Internal Server Error! Happened during GET request for pattern '/data/now': "
      "couldn't create a snapshot: signal: killed\n";
  for (HttpConnection* connection : {&hung, &waiting}) {
    HttpReply failed = connection->readReply();
    EXPECT_EQ(failed.Status, 500);
    EXPECT_EQ(failed.Body, failure);
  }
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM snapshots"), "2") << "the sampler's and the POST's";
  // The next reading runs a script of its own.
  HttpReply now = boundedRequest("GET", "/data/now");
  EXPECT_EQ(now.Status, 200) << now.Body;
  EXPECT_NE(now.Body.find(R"("co2":3})"), std::string::npos) << now.Body;
  EXPECT_TRUE(eventually([&] { return childrenOf(service.Pid).empty(); }, 10s));
  EXPECT_FALSE(waitForExit(service, 0ms));
}

TEST_F(FaultsTest, FloodingAndCrashingScriptsFailTheirReadingAndLeaveNothingBehind) {
  TestDb db;
  // The sampler's reading at start is a good one; later runs do what the test put in "mode".
  script(R"(mode=$(cat WORK/mode 2>/dev/null)
echo $$ >> WORK/pids
case $mode in
  flood) exec yes ;;
  segv) kill -SEGV $$ ;;
  *) printf '2021-03-01 12:00:00\n1\n2\n3' ;;
esac)");
  Service service = startService(options(db.serviceEnv()));
  ASSERT_TRUE(eventually([&] { return db.value("SELECT COUNT(*) FROM snapshots") == "1"; }, 20s));
  // Answered by the sampler's run if that is still ending, or by a run of its own: after it, no
  // run is in flight.
  ASSERT_EQ(boundedRequest("GET", "/data/now").Status, 200);
  const int settled = std::stoi(db.value("SELECT COUNT(*) FROM snapshots").value());
  const long before = residentKiB(service.Pid);

  const std::string prefix =
      "Internal Server Error! Happened during GET request for pattern '/data/now': "
      "couldn't create a snapshot: ";
  static const struct {
    const char* Mode;
    int Times;
    const char* Message;
  } kCases[] = {
      {"flood", 32, "tavrik.py wrote more than 1 MiB to its standard output and was killed"},
      {"segv", 2, "signal: segmentation fault"},
  };
  for (const auto& c : kCases) {
    writeFile(Work.path("mode"), c.Mode);
    for (int i = 0; i < c.Times; ++i) {
      HttpReply reply = boundedRequest("GET", "/data/now");
      EXPECT_EQ(reply.Status, 500) << c.Mode;
      // " (core dumped)" follows where the system writes a core.
      EXPECT_EQ(reply.Body.rfind(prefix + c.Message, 0), 0u) << c.Mode << ": " << reply.Body;
    }
  }
  // Floods side by side.
  writeFile(Work.path("mode"), "flood");
  std::vector<std::thread> floods;
  std::atomic<int> failed{0};
  for (int i = 0; i < 8; ++i) {
    floods.emplace_back([&] {
      if (boundedRequest("GET", "/data/now").Status == 500)
        ++failed;
    });
  }
  for (auto& t : floods)
    t.join();
  EXPECT_EQ(failed.load(), 8);

  // The captured output is bounded and given back: 40 floods of over 1 MiB each, 8 of them at
  // once, leave the service's memory about where it was.
  const long after = residentKiB(service.Pid);
  if (!kSanitized) {
    EXPECT_LT(after - before, 8 * 1024) << "resident KiB before " << before << ", after " << after;
  }
  std::istringstream pids(readFile(Work.path("pids")));
  for (pid_t pid; pids >> pid;)
    EXPECT_FALSE(processExists(pid)) << "script " << pid << " was left running";
  EXPECT_TRUE(childrenOf(service.Pid).empty());

  writeFile(Work.path("mode"), "good");
  EXPECT_EQ(boundedRequest("GET", "/data/now").Status, 200);
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM snapshots"), std::to_string(settled + 1));
  EXPECT_FALSE(waitForExit(service, 0ms));
}

TEST_F(FaultsTest, AScriptReplacedWhileItRunsFinishesAndTheNextReadingRunsTheNewOne) {
  TestDb db;
  // Version 1 waits for the test's signal and reports co2 1.
  script(R"(echo $$ >> WORK/old
n=0
while [ ! -e WORK/go ] && [ $n -lt 400 ]; do sleep 0.05; n=$((n + 1)); done
printf '2021-03-01 12:00:00\n1\n2\n1')");
  Service service = startService(options(db.serviceEnv()));
  // The sampler's run.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(Work.path("old")); }, 20s));

  script("printf '2021-03-01 12:00:00\\n1\\n2\\n2'");
  writeFile(Work.path("go"), "");
  ASSERT_TRUE(eventually([&] { return db.value("SELECT COUNT(*) FROM snapshots") == "1"; }, 20s));
  // A request that comes while the sampler's run is still ending shares its reading.
  HttpReply newReply;
  EXPECT_TRUE(eventually(
      [&] {
        newReply = boundedRequest("GET", "/data/now");
        EXPECT_EQ(newReply.Status, 200) << newReply.Body;
        return newReply.Body.find(R"("co2":2})") != std::string::npos ||
               newReply.Body.find(R"("co2":1})") == std::string::npos;
      },
      20s));
  EXPECT_NE(newReply.Body.find(R"("co2":2})"), std::string::npos) << newReply.Body;
  EXPECT_EQ(db.rows("SELECT co2, COUNT(*) FROM snapshots GROUP BY co2 ORDER BY co2"),
            (std::vector<SqlRow>{{"1", "1"}, {"2", "1"}}))
      << "version 1 for the sampler's run, version 2 for the request after it";
  EXPECT_EQ(readFile(Work.path("old")).find('\n'), readFile(Work.path("old")).size() - 1)
      << "version 1 ran once";
}

TEST_F(FaultsTest, ManyReadingsAtOnceRunOneScriptAtATimeAndAnswerTheirRunsRow) {
  TestDb db;
  // Every run holds a lock directory while it runs and notes an overlap when it finds the lock
  // taken; it reports its own process id as co2, and notes it in the list of runs.
  script(R"(if mkdir WORK/lock 2>/dev/null; then
  sleep 0.05
  rmdir WORK/lock
else
  echo $$ >> WORK/overlaps
fi
echo $$ >> WORK/runs
printf '2021-03-01 12:00:00\n1\n2\n%s' $$)");
  Service service = startService(options(db.serviceEnv()));
  ASSERT_TRUE(eventually([&] { return db.value("SELECT COUNT(*) FROM snapshots") == "1"; }, 20s));
  // 50 clients at once, each asking three times in a row, so that requests meet runs at every
  // stage.
  constexpr int kClients = 50;
  constexpr int kReadings = 3 * kClients;
  std::vector<HttpReply> replies(kReadings);
  std::vector<std::thread> threads;
  for (int client = 0; client < kClients; ++client) {
    threads.emplace_back([&replies, client] {
      for (int i = 0; i < 3; ++i)
        replies[3 * client + i] = boundedRequest("GET", "/data/now");
    });
  }
  for (auto& t : threads)
    t.join();

  const std::string kRecord =
      R"re(\{"snapshots":\[\{"id":(\d+),"time":"2021-03-01 12:00:00","temp":1,"humidity":2,"co2":(\d+)\}\]\})re";
  std::map<std::string, std::string> idOfScript;
  for (const HttpReply& reply : replies) {
    ASSERT_EQ(reply.Status, 200) << reply.Body;
    auto match = matchWhole(reply.Body, kRecord);
    ASSERT_TRUE(match) << reply.Body;
    // The row of the run the request waited for: one row per script, whoever asked.
    EXPECT_EQ(db.value("SELECT co2 FROM snapshots WHERE id = " + (*match)[1]), (*match)[2]);
    auto [known, added] = idOfScript.emplace((*match)[2], (*match)[1]);
    EXPECT_EQ(known->second, (*match)[1]) << "two rows for the run of " << (*match)[2];
  }
  EXPECT_FALSE(std::filesystem::exists(Work.path("overlaps"))) << readFile(Work.path("overlaps"));
  const std::string runs = readFile(Work.path("runs"));
  const auto scripts = static_cast<std::size_t>(std::count(runs.begin(), runs.end(), '\n'));
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM snapshots"), std::to_string(scripts));
  EXPECT_EQ(db.value("SELECT COUNT(DISTINCT co2) FROM snapshots"), std::to_string(scripts));
  EXPECT_LT(idOfScript.size(), static_cast<std::size_t>(kReadings)) << "no request waited";
  EXPECT_GE(idOfScript.size(), 3u) << "each client's requests came one after the other";
  // Every script was reaped before its reply went out.
  EXPECT_EQ(childrenOf(service.Pid), std::vector<pid_t>{});
}

TEST_F(FaultsTest, RunningOutOfDescriptorsPacesAcceptAndServesAgainOnceTheyClose) {
  TestDb db;
  script("printf '2021-03-01 12:00:00\\n1\\n2\\n3'");
  ServiceOptions settings = options(db.serviceEnv());
  settings.OpenFileLimit = 64;
  Service service = startService(settings);
  ASSERT_TRUE(eventually([&] { return db.value("SELECT COUNT(*) FROM snapshots") == "1"; }, 20s));
  HttpConnection held(connectBounded(30s));
  const std::string keepAlive = "GET /data/now HTTP/1.1\r\nHost: localhost:8001\r\n\r\n";
  ASSERT_TRUE(held.send(keepAlive));
  ASSERT_EQ(held.readReply().Status, 200);

  const std::string kRetry =
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp \[::\]:)" +
      std::to_string(service.Port) + R"(: accept4: too many open files; retrying in (\d+m?s))";
  // The delays of the retry lines; the service writes nothing else to standard error.
  auto delays = [&] {
    std::vector<std::string> found;
    std::istringstream lines(service.stderrText());
    for (std::string line; std::getline(lines, line);) {
      if (auto match = matchWhole(line, kRetry))
        found.push_back((*match)[1]);
      else
        ADD_FAILURE() << line;
    }
    return found;
  };
  // Opens connections until the service cannot accept one more.
  auto exhaust = [&](std::vector<std::unique_ptr<HttpConnection>>& flood) {
    const std::size_t seen = delays().size();
    for (int i = 0; i < 200 && delays().size() == seen; ++i) {
      flood.push_back(std::make_unique<HttpConnection>(connectBounded(30s)));
      ASSERT_GE(flood.back()->Fd, 0);
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(delays().size(), seen) << "no accept failure after 200 connections";
  };

  std::vector<std::unique_ptr<HttpConnection>> flood;
  exhaust(flood);
  ASSERT_TRUE(eventually([&] { return delays().size() >= 11; }, 20s));
  const std::vector<std::string> doubling = delays();
  EXPECT_EQ(std::vector<std::string>(doubling.begin(), doubling.begin() + 11),
            (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms",
                                      "640ms", "1s", "1s", "1s"}));
  // A request that needs a descriptor fails on its own.
  ASSERT_TRUE(held.send(keepAlive));
  HttpReply starved = held.readReply();
  EXPECT_EQ(starved.Status, 500);
  EXPECT_NE(starved.Body.find("couldn't create a snapshot: open /dev/null: too many open files\n"),
            std::string::npos)
      << starved.Body;

  flood.clear();
  HttpReply served;
  EXPECT_TRUE(eventually(
      [&] {
        served = boundedRequest("GET", "/data?since=2000-01-01T00:00:00Z", "", 10s);
        return served.Status == 200;
      },
      20s))
      << served.Status;
  ASSERT_TRUE(held.send(keepAlive));
  EXPECT_EQ(held.readReply().Status, 200);

  // A successful accept starts the delays over.
  const std::size_t first = delays().size();
  exhaust(flood);
  EXPECT_EQ(delays().at(first), "5ms");
  flood.clear();
  EXPECT_TRUE(
      eventually([&] { return boundedRequest("GET", "/nothing", "", 10s).Status == 404; }, 20s));
  EXPECT_FALSE(waitForExit(service, 0ms));
  EXPECT_EQ(service.stdoutText(), service.listeningLine() + starved.Body);
}

TEST_F(FaultsTest, AClientThatLeavesMidBodyStoresNothing) {
  TestDb db;
  Service service = startService(options(db.serviceEnv()));
  const std::string whole = postBody(1, 1);
  const std::string failure =
      std::string(kPostFailure) +
      "couldn't create snapshot from JSON: error reading body stream: unexpected EOF\n";
  static const struct {
    const char* Label;
    std::string Bytes;
  } kCases[] = {
      {"fewer bytes than the declared length",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(whole.size() + 10) +
           "\r\n\r\n" + whole},
      {"chunked without the last chunk",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           [&] {
             std::ostringstream size;
             size << std::hex << whole.size();
             return size.str();
           }() +
           "\r\n" + whole + "\r\n"},
      {"a cut chunk",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100\r\n" + whole},
  };
  for (const auto& c : kCases) {
    HttpConnection connection;
    ASSERT_TRUE(connection.send(c.Bytes)) << c.Label;
    ::shutdown(connection.Fd, SHUT_WR);
    // A client that has only stopped sending still gets the failure.
    HttpReply reply = connection.readReply();
    EXPECT_EQ(reply.Status, 500) << c.Label;
    EXPECT_EQ(reply.Body, failure) << c.Label;
  }
  for (const auto& c : kCases) {
    HttpConnection connection;
    ASSERT_TRUE(connection.send(c.Bytes)) << c.Label;
  }
  std::string printed = service.listeningLine();
  for (std::size_t i = 0; i < 2 * std::size(kCases); ++i)
    printed += failure;
  EXPECT_TRUE(eventually([&] { return service.stdoutText() == printed; }, 10s))
      << service.stdoutText();
  HttpReply stored = boundedRequest("POST", "/", postBody(2, 2));
  EXPECT_EQ(stored.Status, 200) << stored.Body;
  EXPECT_EQ(db.rows("SELECT humidity FROM snapshots"), std::vector<SqlRow>{{"2"}});
  EXPECT_FALSE(waitForExit(service, 0ms));
}

TEST_F(FaultsTest, AClientThatLeavesDuringALongListingCostsNothingLasting) {
  TestDb db;
  db.exec(
      "INSERT INTO snapshots (time, temp, humidity, co2) "
      "SELECT '2021-03-01 12:00:00', seq, 45.5, 1000 FROM seq_1_to_100000");
  Service service = startService(options(db.serviceEnv()));
  const std::string listing = requestBytes("GET", "/data?since=2000-01-01T00:00:00Z");
  // Leaving before any reply byte, after a few bytes, and after half the reply.
  static const std::size_t kReadBeforeLeaving[] = {0, 10, 4 << 20};
  std::vector<std::thread> clients;
  for (int round = 0; round < 4; ++round) {
    for (std::size_t bytes : kReadBeforeLeaving) {
      clients.emplace_back([&listing, bytes] {
        HttpConnection connection(connectSmallReceiver());
        if (connection.Fd < 0 || !connection.send(listing))
          return;
        std::string data(64 << 10, '\0');
        std::size_t got = 0;
        while (got < bytes) {
          ssize_t n = ::recv(connection.Fd, data.data(), std::min(data.size(), bytes - got), 0);
          if (n <= 0)
            break;
          got += static_cast<std::size_t>(n);
        }
        // Closing with unread data resets the connection under the service's writes.
      });
    }
  }
  for (auto& t : clients)
    t.join();

  HttpReply whole = boundedRequest("GET", "/data?since=2000-01-01T00:00:00Z");
  ASSERT_EQ(whole.Status, 200);
  std::size_t records = 0;
  for (std::size_t p = 0; (p = whole.Body.find("\"id\":", p)) != std::string::npos; ++p)
    ++records;
  EXPECT_EQ(records, 100000u);
  // Every connection went back to the pool, which keeps no more than its bound.
  const std::string open = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" +
                           db.Name + "' AND ID <> CONNECTION_ID()";
  EXPECT_LE(std::stoul(*db.value(open)), mysql::kDefaultMaxConnections);
  EXPECT_FALSE(waitForExit(service, 0ms));
  EXPECT_EQ(service.stdoutText(), service.listeningLine());
  EXPECT_EQ(service.stderrText(), "");
}

}  // namespace
}  // namespace ambrel::testing
