/*
 * Checks how form fields are read from a query string and from a multipart/form-data body. The
 * parsers are tested first on their own, with tables of inputs whose results are compared as text.
 * The later tests go through formValue, which looks in the query and then, if need be, in the body
 * of a BodyRequest that records reads and the close. The last one pins the size up to which a body
 * is taken.
 */
#include "http/Form.h"

#include <gtest/gtest.h>

#include "http/Multipart.h"

namespace ambrel::http {
namespace {

// Writes the fields in order, so one string comparison covers their number, order, repeats and
// empty parts.
std::string show(const FormFields& fields) {
  std::string text;
  for (const FormField& f : fields)
    text.append("[").append(f.Name).append("=").append(f.Value).append("]");
  return text;
}

TEST(FormTest, ParseQuery) {
  // Both & and ; separate parameters, empty ones are skipped, and the first = splits name from
  // value. Decoding comes after the splitting, so "%41%3d=%2B%26%3B" is one parameter with the
  // name "A=" and the value "+&;".
  static const struct {
    const char* Query;
    const char* Fields;
  } kCases[] = {
      {"", ""},
      {"a=1&b=2", "[a=1][b=2]"},
      {"a=1;b=2", "[a=1][b=2]"},
      {"&&a=1&;&", "[a=1]"},
      {"a", "[a=]"},
      {"a=", "[a=]"},
      {"=v", "[=v]"},
      {"a=b=c", "[a=b=c]"},
      {"a+b=c+d", "[a b=c d]"},
      {"%41%3d=%2B%26%3B", "[A==+&;]"},
      {"a=%e2%82%ac", "[a=\xe2\x82\xac]"},
      {"a=1&a=2", "[a=1][a=2]"},
      // A parameter with a broken escape is dropped whole, its neighbours stay.
      {"a=%zz&b=2", "[b=2]"},
      {"a%=1&b=2", "[b=2]"},
      {"a=%4&b=2", "[b=2]"},
      {"a=x%&b=2", "[b=2]"},
      {"a=%%41;b", "[b=]"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(show(parseQuery(c.Query)), c.Fields) << '"' << c.Query << '"';
  }
}

TEST(FormTest, MultipartFormBoundary) {
  // The media type and the parameter name match in any case. A quoted value may hold blanks,
  // colons and escaped quotes; an empty or unterminated one counts as no boundary.
  static const struct {
    const char* ContentType;
    std::optional<std::string> Boundary;
  } kCases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;BOUNDARY=abc", "abc"},
      {"multipart/form-data; charset=utf-8; boundary=\"a b:c\"", "a b:c"},
      {"multipart/form-data; boundary=\"a\\\"b\"", "a\"b"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"unterminated", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/x-www-form-urlencoded", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(multipartFormBoundary(c.ContentType), c.Boundary) << c.ContentType;
  }
  // 70 characters is the longest boundary that RFC 2046 allows, so 71 must be refused.
  EXPECT_TRUE(multipartFormBoundary("multipart/form-data; boundary=" + std::string(70, 'b')));
  EXPECT_FALSE(multipartFormBoundary("multipart/form-data; boundary=" + std::string(71, 'b')));
}

TEST(FormTest, ParseMultipartForm) {
  // The CRLF before a delimiter belongs to the delimiter, so the first value is "1" without a line
  // end, while the CRLF inside "line\r\ntwo" stays. A line such as --XXY merely starts like a
  // delimiter and is content. An empty file name does not make a part a file.
  static const struct {
    const char* Name;
    std::string Body;
    std::optional<std::string> Fields;  // nullopt: malformed
  } kCases[] = {
      {"two fields",
       "--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
       "--XX\r\nContent-Disposition: form-data; name=b\r\n\r\nline\r\ntwo\r\n--XX--\r\n",
       "[a=1][b=line\r\ntwo]"},
      {"preamble, padding after the boundary and epilogue",
       "ignored\r\n--XX  \r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XX--\r\n"
       "epilogue",
       "[a=1]"},
      {"file parts and parts without a name are skipped",
       "--XX\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.txt\"\r\n"
       "Content-Type: text/plain\r\n\r\nfile\r\n"
       "--XX\r\nContent-Disposition: form-data\r\n\r\nnameless\r\n"
       "--XX\r\nContent-Type: text/plain\r\n\r\nno disposition\r\n"
       "--XX\r\ncontent-disposition: FORM-DATA; NAME=\"c\"\r\n\r\n3\r\n--XX--",
       "[c=3]"},
      {"an empty value and an empty file name",
       "--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n"
       "--XX\r\nContent-Disposition: form-data; name=\"b\"; filename=\"\"\r\n\r\nv\r\n--XX--",
       "[a=][b=v]"},
      {"a boundary-like line inside the content",
       "--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--XXY\r\n--XX--",
       "[a=x\r\n--XXY]"},
      {"no parts", "--XX--\r\n", ""},
      {"no boundary line", "Content-Disposition: form-data; name=\"a\"\r\n\r\n1", std::nullopt},
      {"no final delimiter", "--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n",
       std::nullopt},
      {"header line without a colon", "--XX\r\nContent-Disposition form-data\r\n\r\n1\r\n--XX--",
       std::nullopt},
      {"header block without an end", "--XX\r\nContent-Disposition: form-data", std::nullopt},
  };
  for (const auto& c : kCases) {
    auto fields = parseMultipartForm(c.Body, "XX");
    // An empty string in Fields is a different case: a well-formed form that has no fields.
    if (!c.Fields) {
      EXPECT_FALSE(fields) << c.Name;
      continue;
    }
    ASSERT_TRUE(fields) << c.Name << ": " << fields.error().Message;
    EXPECT_EQ(show(*fields), *c.Fields) << c.Name;
  }
}

// A request whose body reads from `body` and counts the reads.
struct BodyRequest {
  Request Value;
  std::string Body;
  std::size_t Offset = 0;
  int Reads = 0;
  bool Closed = false;

  // Both stream functions capture `this`, so a BodyRequest has to stay where it was built; a
  // copy's stream would still read from and count in the first object.
  BodyRequest(std::string query, std::string contentType, std::string body)
      : Body(std::move(body)) {
    Value.Method = "GET";
    Value.RawQuery = std::move(query);
    if (!contentType.empty())
      addHeader(Value.Header, "Content-Type", contentType);
    Value.Body.Read = [this](char* data, std::size_t size) -> Result<std::size_t> {
      ++Reads;
      // At the end of the body n is 0, which the reader takes as the end of the stream.
      std::size_t n = std::min(size, Body.size() - Offset);
      std::copy_n(Body.data() + Offset, n, data);
      Offset += n;
      return n;
    };
    Value.Body.Close = [this]() -> Status {
      Closed = true;
      return {};
    };
  }
};

TEST(FormTest, FormValueTakesTheQueryFirstThenAMultipartBody) {
  const std::string kType = "multipart/form-data; boundary=XX";
  const std::string kBody =
      "--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nfrom-body\r\n"
      "--XX\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nbody-b\r\n--XX--\r\n";
  {
    // Of two values in the query the first one wins, and the body's own "a" is not looked at.
    BodyRequest r("a=from-query&a=later", kType, kBody);
    EXPECT_EQ(formValue(r.Value, "a"), "from-query");
    EXPECT_EQ(r.Reads, 0) << "a value in the query leaves the body unread";
  }
  {
    // The query has no "b", so the body is read, and closed afterwards.
    BodyRequest r("x=1", kType, kBody);
    EXPECT_EQ(formValue(r.Value, "b"), "body-b");
    EXPECT_TRUE(r.Closed);
  }
  {
    BodyRequest r("", kType, kBody);
    // A name found nowhere gives the same empty string as a field with an empty value.
    EXPECT_EQ(formValue(r.Value, "missing"), "");
  }
  {
    BodyRequest r("", "application/x-www-form-urlencoded", "a=urlencoded");
    EXPECT_EQ(formValue(r.Value, "a"), "");
    EXPECT_EQ(r.Reads, 0) << "only a multipart body is read as a form";
  }
  {
    BodyRequest r("", kType, "--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\ncut");
    EXPECT_EQ(formValue(r.Value, "a"), "") << "a malformed form adds no fields";
  }
}

TEST(FormTest, MultipartBodyOverTheBoundAddsNoFields) {
  const std::string kType = "multipart/form-data; boundary=XX";
  std::string head = "--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n";
  head += "--XX\r\nContent-Disposition: form-data; name=\"pad\"\r\n\r\n";
  std::string tail = "\r\n--XX--\r\n";
  // The padding makes head, padding and tail together exactly kMaxMultipartFormBytes long, the
  // largest body that is still accepted.
  std::string fits = head + std::string(kMaxMultipartFormBytes - head.size() - tail.size(), 'p');
  {
    BodyRequest r("", kType, fits + tail);
    EXPECT_EQ(formValue(r.Value, "a"), "v");
  }
  {
    // One byte more and the whole form is lost, even the field "a" that stands at its very start.
    // The body is closed all the same.
    BodyRequest r("", kType, fits + "p" + tail);
    EXPECT_EQ(formValue(r.Value, "a"), "");
    EXPECT_TRUE(r.Closed);
  }
}

}  // namespace
}  // namespace ambrel::http
