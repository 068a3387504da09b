/*
 * Feeds byte strings to detectContentType and compares the returned media type as a whole string,
 * charset parameter included. A table covers markup, documents, byte order marks, media, fonts,
 * archives and the choice between text and binary when no signature matches. A second test sets
 * how far into the data the function looks. The samples are std::string values built with the s
 * suffix where they contain NUL bytes, because a plain literal would end at the first one.
 */
#include "http/Sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace ambrel::http {
namespace {

using namespace std::string_literals;

TEST(SniffTest, DetectContentType) {
  const std::string kHtml = "text/html; charset=utf-8";
  const std::string kText = "text/plain; charset=utf-8";
  // Expected when no signature matches and the data holds a control byte such as NUL, 0x01 or
  // vertical tab. Tab, CR, LF, form feed and ESC still count as text.
  const std::string kBinary = "application/octet-stream";
  // The first four bytes are a big-endian box length: 0x1C = 28 = 4 + 8 + 4 + 12, the whole
  // string. The literal is split after \x1C because the f of ftyp is a hex digit and would become
  // part of the escape.
  const std::string mp4 =
      "\x00\x00\x00\x1C"
      "ftypisom\x00\x00\x02\x00"
      "isomiso2mp41"s;
  // Length 0x0c = 12 covers just the length and "ftypmp42", so here the brand right after ftyp has
  // to match by itself.
  const std::string mp4Major =
      "\x00\x00\x00\x0c"
      "ftypmp42"s;
  // Differs from mp4 only in the last brand, which shows that mp41 at the end of the list is what
  // makes the other one match.
  const std::string notMp4 =
      "\x00\x00\x00\x1C"
      "ftypisom\x00\x00\x02\x00"
      "isomiso2avc1"s;
  const std::string webm = "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s;
  // Two NUL bytes stand before the name, and it must still be found.
  const std::string webmPadded = "\x1A\x45\xDF\xA3\x42\x82\x88\x00\x00webm"s;
  // Shares its first seven bytes with webmPadded, so those bytes are not enough without the webm
  // name.
  const std::string matroska = "\x1A\x45\xDF\xA3\x42\x82\x88matroska"s;
  static const struct {
    std::string Data;
    std::string Type;
  } kCases[] = {
      // Markup: case and leading whitespace do not matter, a tag must end in " " or ">".
      {"<!DOCTYPE HTML><html>", kHtml},
      {"<!doctype html >", kHtml},
      {" \t\r\n\f<HtMl><body>", kHtml},
      {"<head>", kHtml},
      {"<script>x</script>", kHtml},
      {"<iframe src=x>", kHtml},
      {"<h1>Title</h1>", kHtml},
      {"<div>", kHtml},
      {"<font>", kHtml},
      {"<table>", kHtml},
      {"<a href=x>", kHtml},
      {"<style>", kHtml},
      {"<title>", kHtml},
      {"<b>bold</b>", kHtml},
      {"<body>", kHtml},
      {"<br>", kHtml},
      {"<p>", kHtml},
      {"<!-- comment -->", kHtml},
      {"<html", kText},    // no terminating byte
      {"<htmlx>", kText},  // another tag
      {"<h2>Title</h2>", kText},
      {"x <html>", kText},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"\n <?xml", "text/xml; charset=utf-8"},
      {"<?XML", kText},
      // Documents.
      {"%PDF-1.7\n", "application/pdf"},
      {"%!PS-Adobe-3.0\n", "application/postscript"},
      {"  %PDF-1.7", kText},  // only markup may follow whitespace
      // Byte order marks.
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      // Images.
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"BM\x36\x00"s, "image/bmp"},
      {"GIF87a\x01\x00"s, "image/gif"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      // Audio and video.
      {".snd\x00\x00\x00\x18"s, "audio/basic"},
      {"FORM\x00\x00\x10\x00"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"ID3\x04\x00"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"RIFF\x24\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {mp4, "video/mp4"},
      {mp4Major, "video/mp4"},
      {notMp4, kBinary},
      {webm, "video/webm"},
      {webmPadded, "video/webm"},
      {matroska, kBinary},
      // Fonts.
      {std::string(34, '\x01') + "LP\x00\x00"s, "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00\x00\x0F"s, "font/ttf"},
      {"OTTO\x00\x0B"s, "font/otf"},
      {"ttcf\x00\x01"s, "font/collection"},
      {"wOFF\x00\x01"s, "font/woff"},
      {"wOF2\x00\x01"s, "font/woff2"},
      // Archives.
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      // Text or binary.
      {"", kText},
      {"plain words\r\n\twith tabs and form feeds\f and ESC \x1B", kText},
      {"caf\xC3\xA9 \xFF\xFE", kText},  // bytes above 0x7F are not binary
      {"text then a NUL\x00"s, kBinary},
      {"\x01\x02\x03"s, kBinary},
      {"vertical\vtab", kBinary},
      {"\x7F"
       "ELF\x02\x01"s,
       kBinary},
  };
  for (const auto& c : kCases) {
    // PrintToString escapes unprintable bytes, which keeps a failure message readable for binary
    // samples.
    EXPECT_EQ(detectContentType(c.Data), c.Type) << testing::PrintToString(c.Data);
  }
}

TEST(SniffTest, LooksAtTheFirst512BytesOnly) {
  std::string text(512, 'a');
  EXPECT_EQ(detectContentType(text + std::string(1, '\0')), "text/plain; charset=utf-8");
  // Overwrites index 511, the last byte that is looked at. The NUL in the check above sat at index
  // 512 and was ignored.
  text.back() = '\0';
  EXPECT_EQ(detectContentType(text), "application/octet-stream");
  // Past byte 512 nothing counts: this box would match with all of its 516 bytes.
  std::string box =
      "\x00\x00\x02\x04"
      "ftypisom"s +
      std::string(496, '\0') + "mp41";
  // The length field says 0x204 = 516. Before this line the box holds 4 + 8 + 496 + 4 = 512 bytes,
  // so the mp41 brand itself lies inside the window and only the declared length reaches past it.
  box += std::string(4, '\0');
  ASSERT_EQ(box.size(), 516u);
  EXPECT_EQ(detectContentType(box), "application/octet-stream");
}

}  // namespace
}  // namespace ambrel::http
