/*
 * Checks the answers that clients got against the rows in the database. addStoredPosts files row
 * ids under their marker and can be called repeatedly on one map; expectAnsweredPostsStoredOnce
 * then looks up each outcome by client index and request number. Keeping a list of ids per marker
 * is what makes a duplicate visible.
 */
#include "support/Posts.h"

#include <gtest/gtest.h>

#include "support/Pattern.h"

namespace ambrel::testing {

long long idOf(const std::string& body) {
  auto match = matchWhole(body, R"(\{id: (\d+)\})");
  return match ? std::stoll((*match)[1]) : -1;
}

void addStoredPosts(StoredPosts& stored, const std::vector<SqlRow>& rows) {
  for (const SqlRow& row : rows)
    stored[{std::stoi(*row[1]), std::stoi(*row[2])}].push_back(std::stoll(*row[0]));
}

std::size_t storedRowCount(const StoredPosts& stored) {
  std::size_t count = 0;
  for (const auto& [marker, ids] : stored)
    count += ids.size();
  return count;
}

PostCounts expectAnsweredPostsStoredOnce(
    std::span<const std::vector<PostOutcome>> outcomes, const StoredPosts& stored,
    const std::function<void(const PostOutcome& outcome, bool wasStored, const std::string& label)>&
        failed) {
  PostCounts counts;
  const std::vector<long long> none;
  for (std::size_t c = 0; c < outcomes.size(); ++c) {
    for (const PostOutcome& outcome : outcomes[c]) {
      const auto found = stored.find({static_cast<int>(c), outcome.Request});
      const std::vector<long long>& rows = found == stored.end() ? none : found->second;
      const std::string label = "client " + std::to_string(c) + " request " +
                                std::to_string(outcome.Request) + " in phase " +
                                std::to_string(outcome.Phase) + ": " + outcome.Reply.Body;
      EXPECT_LE(rows.size(), 1u) << "stored twice: " << label;
      if (outcome.Reply.Status == 200) {
        ++counts.Answered;
        // Compares count and id at once: for the reply "{id: 7}" the list must be exactly {7}, so
        // both an empty list and {7, 8} fail.
        EXPECT_EQ(rows, std::vector<long long>{idOf(outcome.Reply.Body)}) << label;
        continue;
      }
      if (!rows.empty())
        ++counts.StoredAfterFailure;
      failed(outcome, !rows.empty(), label);
      // A fatal assertion inside `failed` only returns from that callback, so the loop has to look
      // for it here; the counts then cover the posts seen so far.
      if (::testing::Test::HasFatalFailure())
        return counts;
    }
  }
  return counts;
}

}  // namespace ambrel::testing
