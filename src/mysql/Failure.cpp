/*
 * Classifies and words the errors of the MySQL client, writes them to the log, and tests whether
 * an idle connection can still be used. isBrokenConnection separates the loss of a connection from
 * an error that is returned to the caller with its number and text.
 */
#include "mysql/Failure.h"

#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>
#include <cerrno>

#include "base/Log.h"
#include "base/SystemError.h"

namespace ambrel::mysql {

bool isBrokenConnection(unsigned code) {
  return code == kServerGone || code == kServerLost || code == kServerLostExtended;
}

Error errorFromCode(unsigned code, std::string_view message) {
  std::string text = "Error " + std::to_string(code) + ": ";
  text.append(message);
  return makeCodedError(ErrorSystem::MySql, static_cast<int>(code), std::move(text));
}

// Call this before any further client call on the handle, which may replace the stored error.
Error lastError(MYSQL* handle) {
  return errorFromCode(mysql_errno(handle), mysql_error(handle));
}

void logFailure(std::string_view place, std::string_view message) {
  std::string line = "[MySQL] ";
  line.append(localLogTime()).append(" ").append(place).append(": ").append(message);
  line.push_back('\n');
  writeAll(2, line);
}

std::string describeCode(unsigned code, std::string_view message) {
  std::string text(message);
  text.append(" (").append(std::to_string(code)).append(")");
  return text;
}

bool idleConnectionLooksAlive(MYSQL* handle, std::string& why) {
  const int fd = mysql_get_socket(handle);
  if (fd < 0) {
    why = "the connection has no socket";
    return false;
  }
  // An idle connection owes us nothing: anything readable is the server's goodbye (an end of
  // stream, a reset, or an error packet sent before it closed).
  pollfd polled{fd, POLLIN, 0};
  int ready;
  do {
    // A timeout of zero makes this a test that does not wait; a signal merely repeats it.
    ready = ::poll(&polled, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0)
    return true;
  char byte;
  // Peeking leaves the byte in the socket, and MSG_DONTWAIT keeps the call from blocking.
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0)
    why = "the server closed the connection";
  else if (n < 0)
    why = systemReason(errno);
  else
    why = "unexpected data from the server on an idle connection";
  return false;
}

}  // namespace ambrel::mysql
