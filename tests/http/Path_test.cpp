/*
 * Checks path cleaning and the last element of a path with tables of input and expected text. Both
 * cleaning functions merge repeated slashes, resolve "." and ".." and stop at the root, but a
 * request path keeps its final slash and an absolute path loses it. The base ignores final
 * slashes, so "/a/b/" gives "b".
 */
#include "http/Path.h"

#include <gtest/gtest.h>

namespace ambrel::http {
namespace {

TEST(PathTest, CleanRequestPath) {
  static const struct {
    const char* Path;
    const char* Cleaned;
  } kCases[] = {
      {"", "/"},
      {"/", "/"},
      {"data", "/data"},
      {"//data", "/data"},
      {"/data//now", "/data/now"},
      {"/data/../", "/"},
      {"/data/..", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/./", "/"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"/static/../secret", "/secret"},
      {"/a//b//", "/a/b/"},
      {"///", "/"},
      {"/.../..a/a..", "/.../..a/a.."},
      {"/static/", "/static/"},
      {"/a/b/c/../../d", "/a/d"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(cleanRequestPath(c.Path), c.Cleaned) << '"' << c.Path << '"';
  }
}

TEST(PathTest, CleanAbsolutePathDropsTheFinalSlash) {
  static const struct {
    const char* Path;
    const char* Cleaned;
  } kCases[] = {
      {"", "/"},
      {"/", "/"},
      {"/sub/", "/sub"},
      {"a/b/", "/a/b"},
      {"../../etc", "/etc"},
      {"/x/../../y/./", "/y"},
  };
  for (const auto& c : kCases) {
    // In "/x/../../y/./" the first ".." cancels x, the second finds nothing left to remove, and
    // "/y" remains.
    EXPECT_EQ(cleanAbsolutePath(c.Path), c.Cleaned) << '"' << c.Path << '"';
  }
}

TEST(PathTest, PathBase) {
  static const struct {
    const char* Path;
    const char* Base;
  } kCases[] = {
      {"", "."}, {"/", "/"}, {"//", "/"}, {"a", "a"}, {"/a/b", "b"}, {"/a/b/", "b"}, {"/a//", "a"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(pathBase(c.Path), c.Base) << '"' << c.Path << '"';
  }
}

}  // namespace
}  // namespace ambrel::http
