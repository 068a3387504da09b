#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/HttpClient.h"
#include "support/TestDb.h"

// Posts that a test counts in the database afterwards. Each carries a marker: its humidity is
// the number of the client that sent it, its co2 the number of the request.
namespace ambrel::testing {

// The id in a "{id: N}" reply; -1 when the body is not of that form.
[[nodiscard]] long long idOf(const std::string& body);

// One post as sent and answered.
struct PostOutcome {
  int Phase;    // the test's phase when it was sent
  int Request;  // its co2
  HttpReply Reply;
};

// The ids of the stored rows, by marker (humidity, co2).
using StoredPosts = std::map<std::pair<int, int>, std::vector<long long>>;

// Adds rows of "SELECT id, humidity, co2 FROM snapshots" to `stored`.
void addStoredPosts(StoredPosts& stored, const std::vector<SqlRow>& rows);

// The number of rows in `stored`.
[[nodiscard]] std::size_t storedRowCount(const StoredPosts& stored);

struct PostCounts {
  std::size_t Answered = 0;            // answered with status 200
  std::size_t StoredAfterFailure = 0;  // answered otherwise, and stored all the same
};

// Expects, as gtest failures, no post to be stored twice and each post answered with status 200
// to be stored once, under the id its reply names. `outcomes[c]` are the posts of client c.
// Every other post goes to `failed` with whether it was stored and a label that names it
// ("client C request R in phase P: BODY"). Stops as soon as the test has a fatal failure.
PostCounts expectAnsweredPostsStoredOnce(
    std::span<const std::vector<PostOutcome>> outcomes, const StoredPosts& stored,
    const std::function<void(const PostOutcome& outcome, bool wasStored, const std::string& label)>&
        failed);

}  // namespace ambrel::testing
