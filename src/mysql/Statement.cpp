#include "mysql/Statement.h"

#include <mysql.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "mysql/Failure.h"

namespace ambrel::mysql {
namespace {

// Statements kept per connection; the least recently used one makes room for a new text.
constexpr std::size_t kKeptStatements = 16;

// Some failures (a row that cannot be fetched) are recorded on the connection only.
unsigned statementErrno(MYSQL_STMT* handle, MYSQL* connection) {
  const unsigned code = mysql_stmt_errno(handle);
  return code != 0 ? code : mysql_errno(connection);
}

std::string statementMessage(MYSQL_STMT* handle, MYSQL* connection) {
  return mysql_stmt_errno(handle) != 0 ? mysql_stmt_error(handle) : mysql_error(connection);
}

// Closes a kept statement and forgets it. False when closing failed, which leaves the
// connection unusable (closing reads away rows still pending).
bool forget(Connection& connection, MYSQL_STMT* handle) {
  std::erase_if(connection.Statements,
                [handle](const KeptStatement& kept) { return kept.Handle == handle; });
  return mysql_stmt_close(handle) == 0;
}

// Sets `handle` to the statement for `sql` on the lease's connection: the kept one, or one
// prepared now and kept from then on. Preparing twice does no harm, so a broken connection
// here never counts as sent.
Try preparedOn(Lease& lease, const std::string& sql, MYSQL_STMT*& handle) {
  Connection& connection = *lease.Conn;
  handle = nullptr;
  ++connection.Uses;
  auto& kept = connection.Statements;
  auto found = std::find_if(kept.begin(), kept.end(),
                            [&sql](const KeptStatement& k) { return k.Sql == sql; });
  if (found != kept.end()) {
    found->LastUse = connection.Uses;
    handle = found->Handle;
    return {};
  }
  if (kept.size() >= kKeptStatements) {
    auto oldest = std::min_element(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
      return a.LastUse < b.LastUse;
    });
    if (!forget(connection, oldest->Handle)) {
      logFailure("mysql_stmt_close",
                 describeCode(mysql_errno(connection.Handle), mysql_error(connection.Handle)));
      return brokenTry(false);
    }
  }
  MYSQL_STMT* fresh = mysql_stmt_init(connection.Handle);
  if (fresh == nullptr)
    return failedTry(lastError(connection.Handle));
  if (mysql_stmt_prepare(fresh, sql.data(), sql.size()) != 0) {
    const unsigned code = statementErrno(fresh, connection.Handle);
    const std::string message = statementMessage(fresh, connection.Handle);
    mysql_stmt_close(fresh);
    if (isBrokenConnection(code)) {
      logFailure("mysql_stmt_prepare", describeCode(code, message));
      return brokenTry(false);
    }
    return serverErrorTry("mysql_stmt_prepare", code, message);
  }
  kept.push_back(KeptStatement{sql, fresh, connection.Uses});
  handle = fresh;
  return {};
}

Error unsupportedArgument(std::size_t index, const Unsupported& value) {
  return makeError("sql: converting argument $" + std::to_string(index + 1) +
                   " type: " + value.Reason);
}

// MYSQL_BIND records pointing into `params`, which must outlive them.
Result<std::vector<MYSQL_BIND>> bindParams(std::span<const Param> params) {
  std::vector<MYSQL_BIND> binds(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& bind = binds[i];
    std::memset(&bind, 0, sizeof bind);
    const Param& param = params[i];
    if (const auto* unsupported = std::get_if<Unsupported>(&param))
      return std::unexpected(unsupportedArgument(i, *unsupported));
    if (std::holds_alternative<std::monostate>(param)) {
      bind.buffer_type = MYSQL_TYPE_NULL;
    } else if (const auto* text = std::get_if<std::string_view>(&param)) {
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = const_cast<char*>(text->data());
      bind.buffer_length = text->size();
    } else if (const auto* number = std::get_if<double>(&param)) {
      bind.buffer_type = MYSQL_TYPE_DOUBLE;
      bind.buffer = const_cast<double*>(number);
    } else if (const auto* tiny = std::get_if<std::int8_t>(&param)) {
      bind.buffer_type = MYSQL_TYPE_TINY;
      bind.buffer = const_cast<std::int8_t*>(tiny);
    }
  }
  return binds;
}

// One execution of `statement` on the lease's connection.
Try executeOn(Lease& lease, Statement& statement, std::vector<MYSQL_BIND>& binds,
              ExecOutcome& outcome) {
  if (Try prepared = preparedOn(lease, statement.Sql, statement.Handle);
      prepared.Outcome != Try::Kind::Done)
    return prepared;
  MYSQL* connection = lease.Conn->Handle;
  // A connection that the server has closed since the last reply is seen here, before the
  // request is sent, so that even a non-repeatable execution can move elsewhere.
  std::string why;
  if (!idleConnectionLooksAlive(connection, why)) {
    logFailure("mysql_stmt_execute", why);
    return brokenTry(false);
  }
  for (bool again = false;; again = true) {
    MYSQL_STMT* handle = statement.Handle;
    if (mysql_stmt_bind_param(handle, binds.data()) != 0)
      return failedTry(errorFromCode(mysql_stmt_errno(handle), mysql_stmt_error(handle)));
    if (mysql_stmt_execute(handle) == 0) {
      outcome = ExecOutcome{mysql_stmt_insert_id(handle), mysql_stmt_affected_rows(handle)};
      statement.ResultPending = mysql_stmt_field_count(handle) > 0;
      return {};
    }
    const unsigned code = statementErrno(handle, connection);
    const std::string message = statementMessage(handle, connection);
    if (code == kUnknownStatement && !again) {
      // The server has forgotten the statement, so nothing ran: prepare it anew and send it
      // once more.
      forget(*lease.Conn, handle);
      if (Try prepared = preparedOn(lease, statement.Sql, statement.Handle);
          prepared.Outcome != Try::Kind::Done)
        return prepared;
      continue;
    }
    if (!isBrokenConnection(code))
      return serverErrorTry("mysql_stmt_execute", code, message);
    logFailure("mysql_stmt_execute", describeCode(code, message));
    // 2006 is reported when the request could not be written (or the connection was already
    // known to be closed); 2013 and 2055 come from reading the reply, after the server may
    // have run the request.
    return brokenTry(code != kServerGone);
  }
}

}  // namespace

Statement::Statement(Statement&& other) noexcept
    : Lent(std::move(other.Lent)),
      Handle(std::exchange(other.Handle, nullptr)),
      Sql(std::move(other.Sql)),
      ResultPending(std::exchange(other.ResultPending, false)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    close();
    Lent = std::move(other.Lent);
    Handle = std::exchange(other.Handle, nullptr);
    Sql = std::move(other.Sql);
    ResultPending = std::exchange(other.ResultPending, false);
  }
  return *this;
}

void Statement::close() {
  MYSQL_STMT* handle = std::exchange(Handle, nullptr);
  // Rows not read to their end would stand in the way of the connection's next user: closing
  // the statement reads them away, and it is prepared anew next time.
  if (handle != nullptr && std::exchange(ResultPending, false) && Lent.Conn != nullptr &&
      !Lent.Broken && !forget(*Lent.Conn, handle))
    Lent.Broken = true;
  Lent.giveBack();
}

Result<Statement> prepare(Pool& pool, std::string_view sql, Share share) {
  Statement statement;
  statement.Sql = sql;
  statement.Lent.Kind = share;
  Status ready = withRetries(pool, statement.Lent, Replay::Always, [&](Lease& lease) {
    return preparedOn(lease, statement.Sql, statement.Handle);
  });
  if (!ready)
    return std::unexpected(std::move(ready.error()));
  return statement;
}

Result<ExecOutcome> execute(Statement& statement, std::span<const Param> params, Replay replay) {
  if (statement.Handle == nullptr || statement.Lent.Conn == nullptr)
    return std::unexpected(makeError("sql: statement is closed"));
  const unsigned long markers = mysql_stmt_param_count(statement.Handle);
  if (markers != params.size())
    return std::unexpected(makeError("sql: expected " + std::to_string(markers) +
                                     " arguments, got " + std::to_string(params.size())));
  auto binds = bindParams(params);
  if (!binds)
    return std::unexpected(std::move(binds.error()));
  ExecOutcome outcome;
  Status done = withRetries(*statement.Lent.Owner, statement.Lent, replay, [&](Lease& lease) {
    return executeOn(lease, statement, *binds, outcome);
  });
  if (!done) {
    // The statement went with a connection that was closed on the way.
    if (statement.Lent.Conn == nullptr || statement.Lent.Broken)
      statement.Handle = nullptr;
    return std::unexpected(std::move(done.error()));
  }
  return outcome;
}

}  // namespace ambrel::mysql
