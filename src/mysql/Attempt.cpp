#include "mysql/Attempt.h"

#include <utility>

#include "mysql/Failure.h"

namespace ambrel::mysql {
namespace {

constexpr int kAttempts = 3;

Error badConnection() {
  return makeError(std::string(kBadConnection));
}

}  // namespace

Try failedTry(Error failure) {
  return Try{Try::Kind::Failed, std::move(failure), false};
}

Try brokenTry(bool sent) {
  return Try{Try::Kind::Broken, {}, sent};
}

// A row is never inserted twice: a request is sent again only when its try proved that it did
// not reach the server (the connection was seen closed before sending, or writing it failed:
// 2006), or when the caller declared it harmless to run twice.
Status withRetries(Pool& pool, Lease& lease, Replay replay,
                   const std::function<Try(Lease&)>& once) {
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (lease.Conn == nullptr) {
      auto lent = lend(pool);
      if (!lent)
        return std::unexpected(std::move(lent.error()));
      lease = std::move(*lent);
    } else if (attempt > 1) {
      const Reuse reuse = attempt < kAttempts ? Reuse::IdleOrNew : Reuse::NewOnly;
      if (auto renewed = renew(lease, reuse); !renewed)
        return std::unexpected(std::move(renewed.error()));
    }
    Try result = once(lease);
    switch (result.Outcome) {
      case Try::Kind::Done:
        return {};
      case Try::Kind::Failed:
        return std::unexpected(std::move(result.Failure));
      case Try::Kind::Broken:
        lease.Broken = true;
        if (result.Sent && replay != Replay::Always)
          return std::unexpected(badConnection());
        break;
    }
  }
  return std::unexpected(badConnection());
}

}  // namespace ambrel::mysql
