#include "mysql/Statement.h"

#include <mysql.h>
#include <cstring>
#include <utility>
#include <vector>

#include "mysql/Failure.h"

namespace ambrel::mysql {
namespace {

constexpr int kAttempts = 3;

Reuse reuseForAttempt(int attempt) {
  return attempt < kAttempts ? Reuse::IdleOrNew : Reuse::NewOnly;
}

// Some failures (a row that cannot be fetched) are recorded on the connection only.
unsigned statementErrno(MYSQL_STMT* handle, MYSQL* connection) {
  const unsigned code = mysql_stmt_errno(handle);
  return code != 0 ? code : mysql_errno(connection);
}

std::string statementMessage(MYSQL_STMT* handle, MYSQL* connection) {
  return mysql_stmt_errno(handle) != 0 ? mysql_stmt_error(handle) : mysql_error(connection);
}

enum class Step { Done, Broken, Failed };

struct StepResult {
  Step Outcome = Step::Done;
  Error Failure;
};

// Prepares on the connection that `statement` holds.
StepResult prepareOn(Statement& statement) {
  MYSQL* connection = statement.Connection.Handle;
  MYSQL_STMT* handle = mysql_stmt_init(connection);
  if (handle == nullptr)
    return {Step::Failed, lastError(connection)};
  if (mysql_stmt_prepare(handle, statement.Sql.data(), statement.Sql.size()) != 0) {
    const unsigned code = statementErrno(handle, connection);
    const std::string message = statementMessage(handle, connection);
    mysql_stmt_close(handle);
    if (isBrokenConnection(code)) {
      logFailure("mysql_stmt_prepare", describeCode(code, message));
      statement.Connection.Broken = true;
      return {Step::Broken, {}};
    }
    return {Step::Failed, errorFromCode(code, message)};
  }
  statement.Handle = handle;
  return {};
}

// Closes the statement's broken connection and prepares again on another one.
StepResult prepareElsewhere(Statement& statement, int attempt) {
  Pool* pool = statement.Connection.Owner;
  if (statement.Handle != nullptr)
    mysql_stmt_close(std::exchange(statement.Handle, nullptr));
  statement.Connection.Broken = true;
  statement.Connection.giveBack();
  auto lease = lend(*pool, reuseForAttempt(attempt));
  if (!lease)
    return {Step::Failed, std::move(lease.error())};
  statement.Connection = std::move(*lease);
  return prepareOn(statement);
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

}  // namespace

Statement::Statement(Statement&& other) noexcept
    : Handle(std::exchange(other.Handle, nullptr)),
      Connection(std::move(other.Connection)),
      Sql(std::move(other.Sql)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    close();
    Handle = std::exchange(other.Handle, nullptr);
    Connection = std::move(other.Connection);
    Sql = std::move(other.Sql);
  }
  return *this;
}

void Statement::close() {
  if (Handle != nullptr) {
    // Closing reads away any rows still pending; a failure there leaves the connection
    // unusable for the next statement.
    if (mysql_stmt_close(std::exchange(Handle, nullptr)) != 0)
      Connection.Broken = true;
  }
  Connection.giveBack();
}

Result<Statement> prepare(Pool& pool, std::string_view sql) {
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto lease = lend(pool, reuseForAttempt(attempt));
    if (!lease)
      return std::unexpected(std::move(lease.error()));
    Statement statement;
    statement.Connection = std::move(*lease);
    statement.Sql = sql;
    StepResult step = prepareOn(statement);
    if (step.Outcome == Step::Done)
      return statement;
    if (step.Outcome == Step::Failed)
      return std::unexpected(std::move(step.Failure));
  }
  return std::unexpected(makeError(std::string(kBadConnection)));
}

Result<ExecOutcome> execute(Statement& statement, std::span<const Param> params, Replay replay) {
  if (statement.Handle == nullptr)
    return std::unexpected(makeError("sql: statement is closed"));
  const unsigned long markers = mysql_stmt_param_count(statement.Handle);
  if (markers != params.size())
    return std::unexpected(makeError("sql: expected " + std::to_string(markers) +
                                     " arguments, got " + std::to_string(params.size())));
  auto binds = bindParams(params);
  if (!binds)
    return std::unexpected(std::move(binds.error()));

  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) {
      StepResult step = prepareElsewhere(statement, attempt);
      if (step.Outcome == Step::Broken)
        continue;
      if (step.Outcome == Step::Failed)
        return std::unexpected(std::move(step.Failure));
    }
    MYSQL* connection = statement.Connection.Handle;
    // A connection that the server has closed since the last reply is seen here, before
    // the request is sent, so that even a non-repeatable execution can move elsewhere.
    std::string why;
    if (!idleConnectionLooksAlive(connection, why)) {
      logFailure("mysql_stmt_execute", why);
      statement.Connection.Broken = true;
      continue;
    }
    if (mysql_stmt_bind_param(statement.Handle, binds->data()) != 0)
      return std::unexpected(
          errorFromCode(mysql_stmt_errno(statement.Handle), mysql_stmt_error(statement.Handle)));
    if (mysql_stmt_execute(statement.Handle) == 0) {
      return ExecOutcome{mysql_stmt_insert_id(statement.Handle),
                         mysql_stmt_affected_rows(statement.Handle)};
    }
    const unsigned code = statementErrno(statement.Handle, connection);
    const std::string message = statementMessage(statement.Handle, connection);
    if (!isBrokenConnection(code))
      return std::unexpected(errorFromCode(code, message));
    logFailure("mysql_stmt_execute", describeCode(code, message));
    statement.Connection.Broken = true;
    // 2006 is reported when the request could not be written (or the connection was already
    // known to be closed); 2013 and 2055 come from reading the reply, after the server may
    // have run the request.
    if (replay == Replay::Always || code == kServerGone)
      continue;
    return std::unexpected(makeError(std::string(kBadConnection)));
  }
  return std::unexpected(makeError(std::string(kBadConnection)));
}

}  // namespace ambrel::mysql
