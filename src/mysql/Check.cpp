#include "mysql/Check.h"

#include <mysql.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Text.h"
#include "mysql/Attempt.h"
#include "mysql/Failure.h"

namespace ambrel::mysql {
namespace {

// One check in flight, shared by the thread that runs it and the callers that wait for it.
struct Check {
  Pool* Owner = nullptr;
  std::chrono::milliseconds Limit{0};
  std::mutex Mutex;
  std::condition_variable Finished;
  bool Done = false;
  Status Outcome;
  int Waiting = 0;      // callers still waiting
  int Socket = -1;      // of the connection while the statement runs
  bool CutOff = false;  // the socket was shut down because every caller gave up
};

std::mutex gRunningMutex;
std::vector<std::shared_ptr<Check>> gRunning;  // at most one per pool

Error noAnswer(std::chrono::milliseconds limit) {
  return makeError("no answer within " + durationText(limit));
}

// One try on the connection that `lease` holds.
Try selectOne(Check& check, Lease& lease) {
  MYSQL* handle = lease.Conn->Handle;
  {
    std::lock_guard lock(check.Mutex);
    if (check.Waiting == 0)
      return failedTry(noAnswer(check.Limit));  // nobody waits for the answer any more
    check.Socket = mysql_get_socket(handle);
  }
  const char* place = "mysql_real_query";
  constexpr std::string_view kSql = "SELECT 1";
  bool failed = mysql_real_query(handle, kSql.data(), kSql.size()) != 0;
  if (!failed) {
    place = "mysql_store_result";
    MYSQL_RES* result = mysql_store_result(handle);
    failed = result == nullptr;
    if (result != nullptr)
      mysql_free_result(result);
  }
  bool cutOff;
  {
    std::lock_guard lock(check.Mutex);
    check.Socket = -1;
    cutOff = check.CutOff;
  }
  if (cutOff) {
    lease.Broken = true;
    return failedTry(noAnswer(check.Limit));
  }
  if (!failed)
    return Try{};
  const unsigned code = mysql_errno(handle);
  const std::string message = mysql_error(handle);
  if (isBrokenConnection(code)) {
    logFailure(place, describeCode(code, message));
    return brokenTry(true);
  }
  return failedTry(errorFromCode(code, message));
}

// A connection that went stale while idle is replaced, as for any statement that can run twice.
Status runCheck(Check& check) {
  Lease lease;
  return withRetries(*check.Owner, lease, Replay::Always,
                     [&check](Lease& held) { return selectOne(check, held); });
}

void checkThread(std::shared_ptr<Check> check) {
  Status outcome = runCheck(*check);
  {
    std::lock_guard running(gRunningMutex);
    std::erase(gRunning, check);
  }
  std::lock_guard lock(check->Mutex);
  check->Outcome = std::move(outcome);
  check->Done = true;
  check->Finished.notify_all();
}

}  // namespace

Status checkAlive(Pool& pool, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::shared_ptr<Check> check;
  {
    std::lock_guard running(gRunningMutex);
    for (const auto& candidate : gRunning) {
      if (candidate->Owner == &pool)
        check = candidate;
    }
    if (!check) {
      check = std::make_shared<Check>();
      check->Owner = &pool;
      check->Limit = limit;
      check->Waiting = 1;
      try {
        std::thread(checkThread, check).detach();
      } catch (const std::system_error& e) {
        return std::unexpected(makeError(std::string("couldn't start a check: ") + e.what()));
      }
      gRunning.push_back(check);
    } else {
      std::lock_guard lock(check->Mutex);
      ++check->Waiting;
    }
  }
  std::unique_lock lock(check->Mutex);
  const bool done = check->Finished.wait_until(lock, deadline, [&] { return check->Done; });
  --check->Waiting;
  if (done)
    return check->Outcome;
  if (check->Waiting == 0 && check->Socket >= 0) {
    ::shutdown(check->Socket, SHUT_RDWR);
    check->CutOff = true;
  }
  return std::unexpected(noAnswer(limit));
}

}  // namespace ambrel::mysql
