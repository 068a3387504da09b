#include "mysql/Attempt.h"

#include <optional>
#include <utility>

#include "mysql/Failure.h"

namespace ambrel::mysql {
namespace {

constexpr int kAttempts = 3;

Error badConnection() {
  return makeError(std::string(kBadConnection));
}

// The same message, marked with the number of a connection lost while reading the reply.
Error mayHaveRunError() {
  return makeCodedError(ErrorSystem::MySql, static_cast<int>(kServerLost),
                        std::string(kBadConnection));
}

}  // namespace

bool mayHaveRun(const Error& failure) {
  const int code = errorCode(failure, ErrorSystem::MySql);
  return code == static_cast<int>(kServerLost) && rootCause(failure).Message == kBadConnection;
}

Try failedTry(Error failure) {
  Try failed;
  failed.Outcome = Try::Kind::Failed;
  failed.Failure = std::move(failure);
  return failed;
}

Try brokenTry(bool sent) {
  Try broken;
  broken.Outcome = Try::Kind::Broken;
  broken.Sent = sent;
  return broken;
}

Try serverErrorTry(std::string_view place, unsigned code, std::string_view message) {
  Error error = errorFromCode(code, message);
  if (code != kNodeNotReady && code != kDeadlock)
    return failedTry(std::move(error));
  Try refused;
  refused.Outcome = Try::Kind::Refused;
  refused.Failure = std::move(error);
  refused.Unready = code == kNodeNotReady;
  refused.Place = place;
  return refused;
}

// A row is never inserted twice: a request is sent again only when its try proved that it did
// not reach the server (the connection was seen closed before sending, or writing it failed:
// 2006), when the server's answer proved that it left nothing behind (a refusal), or when the
// caller declared it harmless to run twice.
Status withRetries(Pool& pool, Lease& lease, Replay replay,
                   const std::function<Try(Lease&)>& once) {
  std::optional<Error> refusal;  // of the last try, when it was refused
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (lease.Conn == nullptr) {
      auto lent = lend(pool, lease.Kind);
      if (!lent)
        return std::unexpected(std::move(lent.error()));
      lease = std::move(*lent);
    } else if (attempt > 1) {
      const Reuse reuse = attempt < kAttempts && !refusal ? Reuse::IdleOrNew : Reuse::NewOnly;
      if (auto renewed = renew(lease, reuse); !renewed)
        return std::unexpected(std::move(renewed.error()));
    }
    Try result = once(lease);
    refusal.reset();
    switch (result.Outcome) {
      case Try::Kind::Done:
        return {};
      case Try::Kind::Failed:
        return std::unexpected(std::move(result.Failure));
      case Try::Kind::Broken:
        lease.Broken = true;
        if (result.Sent && replay != Replay::Always)
          return std::unexpected(mayHaveRunError());
        break;
      case Try::Kind::Refused:
        lease.Broken = true;
        if (result.Unready && !leaveHost(pool, *lease.Conn))
          return std::unexpected(std::move(result.Failure));
        if (attempt < kAttempts)
          logFailure(result.Place, result.Failure.Message +
                                       (result.Unready ? "; trying another host"
                                                       : "; trying again on a new connection"));
        refusal = std::move(result.Failure);
        break;
    }
  }
  if (refusal)
    return std::unexpected(std::move(*refusal));
  return std::unexpected(badConnection());
}

}  // namespace ambrel::mysql
