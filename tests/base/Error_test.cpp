/*
 * Checks how errors are chained and how a foreign code is found again. wrapError puts a context in
 * front of the message and keeps the inner error, and errorCode searches that chain for a code of
 * the system asked for.
 */
#include "base/Error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/SystemError.h"

namespace ambrel {
namespace {

// A code of 0 stands for "none of this system": the number inside a message text is not taken for
// one.
TEST(ErrorTest, AChainKeepsItsMessagesAndTheForeignCodeOfItsInnermostError) {
  const Error server = makeCodedError(ErrorSystem::MySql, 1146, "Error 1146: no such table");
  const Error chain = wrapError(wrapError(server, "couldn't execute summary query"),
                                "couldn't get summary from db");
  EXPECT_EQ(chain.Message,
            "couldn't get summary from db: couldn't execute summary query: Error 1146: no such "
            "table");
  EXPECT_EQ(errorCode(chain, ErrorSystem::MySql), 1146);
  EXPECT_EQ(errorCode(chain, ErrorSystem::Errno), 0) << "a code of another system is not taken";
  EXPECT_EQ(errorCode(makeError("Error 1146: a text is not a code"), ErrorSystem::MySql), 0);

  // A context that carries a code of its own is passed over for the inner, more specific one.
  Error outer = wrapError(makeCodedError(ErrorSystem::MySql, 2013, "Error 2013: lost"), "retry");
  // Set by hand to give the outer error a code of the same system, so that both levels compete.
  outer.System = ErrorSystem::MySql;
  outer.Code = 1047;
  EXPECT_EQ(errorCode(outer, ErrorSystem::MySql), 2013);
}

TEST(ErrorTest, ASystemErrorNamesTheStepAndKeepsErrno) {
  const Error error = systemError(ECONNREFUSED, "dial tcp 127.0.0.1:1: connect");
  // The reason is in lower case, unlike the C library's own "Connection refused".
  EXPECT_EQ(error.Message, "dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_EQ(errorCode(error, ErrorSystem::Errno), ECONNREFUSED);
}

}  // namespace
}  // namespace ambrel
