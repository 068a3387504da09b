#include "http/StreamedBody.h"

#include <gtest/gtest.h>

namespace ambrel::http {
namespace {

TEST(StreamedBodyTest, ChunkedPieces) {
  static const struct {
    std::string Piece;
    bool Last;
    std::string Bytes;
  } kCases[] = {
      {"abc", false, "3\r\nabc\r\n"},
      {std::string(255, 'x'), false, "ff\r\n" + std::string(255, 'x') + "\r\n"},
      {"", false, ""},  // an empty chunk would end the body
      {"", true, "0\r\n\r\n"},
      {"ab", true, "2\r\nab\r\n0\r\n\r\n"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(chunkedPiece(c.Piece, c.Last), c.Bytes) << c.Piece.size() << " " << c.Last;
}

// A reply that no server sends: the body collects whole, and a body given up leaves an empty
// reply for another.
TEST(StreamedBodyTest, WithoutAServerTheBodyCollectsInTheReply) {
  Response response;
  response.Status = 201;
  setHeader(response.Header, "Content-Type", "text/csv");
  StreamedBody body = startStreamedBody(response);
  const std::string piece(kStreamedPieceBytes - 1, 'a');
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(writeStreamedBody(body, piece));
  EXPECT_FALSE(streamedBodyStarted(body));
  finishStreamedBody(body);
  EXPECT_EQ(response.Body, piece + piece + piece);
  EXPECT_EQ(response.Status, 201);

  Response failed;
  failed.Status = 201;
  setHeader(failed.Header, "Content-Type", "text/csv");
  StreamedBody cut = startStreamedBody(failed);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(writeStreamedBody(cut, piece));
  abandonStreamedBody(cut);
  EXPECT_EQ(failed.Status, 0);
  EXPECT_TRUE(failed.Header.empty());
  EXPECT_EQ(failed.Body, "");
}

}  // namespace
}  // namespace ambrel::http
