#include "http/Sniff.h"

#include <cstdint>

namespace ambrel::http {
namespace {

bool isWhitespaceByte(unsigned char b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

// Binary data bytes (MIME Sniffing standard, "binary data byte").
bool isBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

unsigned char byteAt(std::string_view data, std::size_t i) {
  return static_cast<unsigned char>(data[i]);
}

// A byte pattern with its mask: `data` matches where (data & mask) == pattern. An empty mask
// means all bits count. With `SkipWhitespace`, leading whitespace bytes of `data` are ignored.
struct Signature {
  std::string_view Pattern;
  std::string_view Mask;
  std::string_view Type;
  bool SkipWhitespace = false;
};

bool matches(const Signature& s, std::string_view data) {
  std::size_t start = 0;
  if (s.SkipWhitespace) {
    while (start < data.size() && isWhitespaceByte(byteAt(data, start)))
      ++start;
  }
  if (data.size() - start < s.Pattern.size())
    return false;
  for (std::size_t i = 0; i < s.Pattern.size(); ++i) {
    unsigned char b = byteAt(data, start + i);
    if (!s.Mask.empty())
      b &= static_cast<unsigned char>(s.Mask[i]);
    if (b != static_cast<unsigned char>(s.Pattern[i]))
      return false;
  }
  return true;
}

using namespace std::string_view_literals;

// HTML: the tag names match without regard to ASCII case, after leading whitespace, and must
// be followed by a tag-terminating byte (a blank or ">").
constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

bool matchesHtmlTag(std::string_view tag, std::string_view data) {
  std::size_t start = 0;
  while (start < data.size() && isWhitespaceByte(byteAt(data, start)))
    ++start;
  if (data.size() - start < tag.size() + 1)
    return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = byteAt(data, start + i);
    unsigned char want = static_cast<unsigned char>(tag[i]);
    if (want >= 'A' && want <= 'Z')
      b &= 0xDF;
    if (b != want)
      return false;
  }
  unsigned char end = byteAt(data, start + tag.size());
  return end == ' ' || end == '>';
}

// In the order the standard tries them: markup, then the table of PDF, PostScript and byte
// order marks, images, audio and video, fonts, archives.
const Signature kSignatures[] = {
    {"<?xml"sv, {}, "text/xml; charset=utf-8", true},
    {"%PDF-"sv, {}, "application/pdf"},
    {"%!PS-Adobe-"sv, {}, "application/postscript"},
    {"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"},
    // Images.
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM"sv, {}, "image/bmp"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    // Audio and video (MP4 and WebM follow the table).
    {".snd"sv, {}, "audio/basic"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
};

const Signature kLaterSignatures[] = {
    // Fonts: Embedded OpenType has "LP" after 34 bytes of any value.
    {std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP", 36),
     std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
                      "\xFF\xFF",
                      36),
     "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO"sv, {}, "font/otf"},
    {"ttcf"sv, {}, "font/collection"},
    {"wOFF"sv, {}, "font/woff"},
    {"wOF2"sv, {}, "font/woff2"},
    // Archives.
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
};

std::uint32_t bigEndian32(std::string_view data, std::size_t at) {
  return (std::uint32_t{byteAt(data, at)} << 24) | (std::uint32_t{byteAt(data, at + 1)} << 16) |
         (std::uint32_t{byteAt(data, at + 2)} << 8) | std::uint32_t{byteAt(data, at + 3)};
}

// "matches the signature for MP4": an "ftyp" box whose major or a compatible brand starts
// with "mp4".
bool isMp4(std::string_view data) {
  if (data.size() < 12)
    return false;
  std::uint32_t boxSize = bigEndian32(data, 0);
  if (data.size() < boxSize || boxSize % 4 != 0)
    return false;
  if (data.substr(4, 4) != "ftyp")
    return false;
  if (data.substr(8, 3) == "mp4")
    return true;
  for (std::size_t at = 16; at < boxSize; at += 4) {
    if (data.substr(at, 3) == "mp4")
      return true;
  }
  return false;
}

// The length of an EBML variable-size integer from its first byte.
std::size_t vintLength(std::string_view data, std::size_t at) {
  unsigned char mask = 0x80;
  std::size_t length = 1;
  while (length < 8 && length < data.size() - at && (byteAt(data, at) & mask) == 0) {
    mask >>= 1;
    ++length;
  }
  return length;
}

// "matches the signature for WebM": an EBML header whose DocType element (0x42 0x82) holds
// "webm", possibly after padding zero bytes.
bool isWebm(std::string_view data) {
  if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3"sv)
    return false;
  for (std::size_t at = 4; at + 1 < data.size() && at < 38; ++at) {
    if (data.substr(at, 2) != "\x42\x82"sv)
      continue;
    std::size_t p = at + 2;
    if (p >= data.size())
      return false;
    p += vintLength(data, p);
    while (p < data.size() && data[p] == '\0')
      ++p;
    if (p >= data.size())
      return false;
    if (data.substr(p, 4) == "webm")
      return true;
  }
  return false;
}

}  // namespace

std::string_view detectContentType(std::string_view data) {
  data = data.substr(0, kSniffBytes);
  for (std::string_view tag : kHtmlTags) {
    if (matchesHtmlTag(tag, data))
      return "text/html; charset=utf-8";
  }
  for (const Signature& s : kSignatures) {
    if (matches(s, data))
      return s.Type;
  }
  if (isMp4(data))
    return "video/mp4";
  if (isWebm(data))
    return "video/webm";
  for (const Signature& s : kLaterSignatures) {
    if (matches(s, data))
      return s.Type;
  }
  for (char c : data) {
    if (isBinaryByte(static_cast<unsigned char>(c)))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace ambrel::http
