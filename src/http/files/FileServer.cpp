#include "http/files/FileServer.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/Log.h"
#include "base/Text.h"
#include "base/UniqueFd.h"
#include "http/Date.h"
#include "http/Path.h"
#include "http/Redirect.h"
#include "http/Reply.h"
#include "http/Sniff.h"
#include "http/Url.h"
#include "http/files/Conditional.h"
#include "http/files/DirectoryListing.h"
#include "http/files/Mime.h"
#include "http/files/Range.h"

namespace ambrel::http {
namespace {

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;  // a FIFO must not block

// Where names are opened: relative to `RootFd`, and with `Beneath` never resolving to
// anything outside it.
struct FileRoot {
  int RootFd = AT_FDCWD;
  bool Beneath = false;
  std::string Display;  // the root as log lines name it, "" or ending in "/"
};

struct OpenedFile {
  UniqueFd Fd;
  struct stat Info {};
};

// The path that /proc shows for `fd`, or "" when it cannot be read.
std::string procPath(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char target[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n <= 0 || static_cast<std::size_t>(n) >= sizeof target
             ? std::string()
             : std::string(target, static_cast<std::size_t>(n));
}

// Kernels before 5.6 lack openat2: open normally, then check where the file really is.
int openBeneathFallback(int rootFd, const std::string& relative) {
  int fd = ::openat(rootFd, relative.c_str(), kOpenFlags);
  if (fd < 0)
    return -errno;
  std::string root = procPath(rootFd);
  std::string actual = procPath(fd);
  bool inside =
      !root.empty() &&
      (actual == root || (actual.starts_with(root) && (root == "/" || actual[root.size()] == '/')));
  if (!inside) {
    ::close(fd);
    return -EXDEV;
  }
  return fd;
}

// An open file descriptor, or minus the errno of the failure.
int openIn(const FileRoot& root, const std::string& relative) {
  // No file can have such a name, and the system would read it only up to the NUL.
  if (relative.find('\0') != std::string::npos)
    return -EINVAL;
  if (!root.Beneath) {
    int fd = ::openat(root.RootFd, relative.c_str(), kOpenFlags);
    return fd < 0 ? -errno : fd;
  }
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kOpenFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, root.RootFd, relative.c_str(), &how, sizeof how);
    if (fd >= 0)
      return static_cast<int>(fd);
    // EAGAIN: a concurrent rename made the kernel unsure that ".." stayed inside.
    if (errno == EINTR || (errno == EAGAIN && attempt < 16))
      continue;
    if (errno == ENOSYS)
      return openBeneathFallback(root.RootFd, relative);
    return -errno;
  }
}

// 0, or the errno of the failure.
int openFile(const FileRoot& root, const std::string& relative, OpenedFile& file) {
  int fd = openIn(root, relative);
  if (fd < 0)
    return -fd;
  file.Fd = UniqueFd(fd);
  if (::fstat(fd, &file.Info) != 0)
    return errno;
  return 0;
}

void replyOpenError(Response& response, int error) {
  response.Header.clear();
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      replyNotFound(response);
      return;
    case EACCES:
    case EPERM:
    case EXDEV:  // a symbolic link that leads out of the tree
      replyError(response, "403 Forbidden", 403);
      return;
    default:
      replyError(response, "500 Internal Server Error", 500);
  }
}

std::string joinRelative(std::string_view directory, std::string_view name) {
  if (directory == ".")
    return std::string(name);
  return std::string(directory) + "/" + std::string(name);
}

// The values of every field named `name`, joined as one list (RFC 9110 section 5.3).
std::string listHeader(const HeaderFields& fields, std::string_view name) {
  std::string list;
  for (const HeaderField& field : fields) {
    if (!equalsIgnoreCase(field.Name, name))
      continue;
    if (!list.empty())
      list.append(",");
    list.append(field.Value);
  }
  return list;
}

std::string randomBoundary() {
  unsigned char bytes[16];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    have += static_cast<std::size_t>(n);
  }
  // The boundary need not be secret, only absent from the content, which it is in practice.
  for (std::size_t i = have; i < sizeof bytes; ++i)
    bytes[i] = static_cast<unsigned char>(std::rand());
  std::string boundary;
  for (unsigned char b : bytes) {
    boundary.push_back(kHexDigitsLower[b >> 4]);
    boundary.push_back(kHexDigitsLower[b & 15]);
  }
  return boundary;
}

void replyRangeNotSatisfiable(Response& response, std::uint64_t size, std::string_view problem) {
  response.Header.clear();
  setHeader(response.Header, "Content-Range", "bytes */" + std::to_string(size));
  replyError(response, std::string("416 Requested Range Not Satisfiable: ").append(problem), 416);
}

std::string contentTypeOf(const OpenedFile& file, std::string_view name) {
  std::string type = typeByExtension(name);
  if (!type.empty())
    return type;
  char head[kSniffBytes];
  ssize_t n;
  do {
    n = ::pread(file.Fd.Fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  return std::string(detectContentType(std::string_view(head, n > 0 ? n : 0)));
}

// The file rules: validators, conditions, type, ranges; the body comes from the open file.
void serveContent(Response& response, const Request& request, OpenedFile file,
                  std::string_view name) {
  const std::int64_t modified = file.Info.st_mtim.tv_sec;
  const std::uint64_t size =
      S_ISREG(file.Info.st_mode) ? static_cast<std::uint64_t>(file.Info.st_size) : 0;
  setHeader(response.Header, "Last-Modified", formatHttpDate(modified));

  const std::string ifMatch = listHeader(request.Header, "If-Match");
  const std::string ifNoneMatch = listHeader(request.Header, "If-None-Match");
  RequestConditions conditions{
      .Method = request.Method,
      .IfMatch = ifMatch,
      .IfUnmodifiedSince = headerValue(request.Header, "If-Unmodified-Since"),
      .IfNoneMatch = ifNoneMatch,
      .IfModifiedSince = headerValue(request.Header, "If-Modified-Since"),
      .IfRange = headerValue(request.Header, "If-Range"),
      .HasRange = !headerValue(request.Header, "Range").empty(),
  };
  ConditionResult checked = evaluateConditions(conditions, modified);
  if (checked.Outcome == ConditionOutcome::NotModified) {
    response.Status = 304;
    return;
  }
  if (checked.Outcome == ConditionOutcome::PreconditionFailed) {
    response.Status = 412;
    return;
  }

  const std::string type = contentTypeOf(file, name);
  // The field is walked, not listed: a megabyte of it can name hundreds of thousands of ranges.
  std::string rangeField;
  RangeSummary ranges;
  if (checked.RangeApplies) {
    rangeField = std::string(headerValue(request.Header, "Range"));
    ranges = summarizeRange(rangeField, size);
  }
  if (ranges.Kind == RangeKind::Malformed) {
    replyRangeNotSatisfiable(response, size, "malformed Range header");
    return;
  }
  if (ranges.Kind == RangeKind::Unsatisfiable) {
    // An empty file has no range to give; some clients ask for ranges on every request.
    if (size > 0) {
      replyRangeNotSatisfiable(response, size, "no range overlaps the file");
      return;
    }
    ranges.Count = 0;
  }
  if (ranges.TotalLength > size)
    ranges.Count = 0;  // more bytes than the file: a broken or hostile client

  setHeader(response.Header, "Accept-Ranges", "bytes");
  response.Segments.clear();
  if (ranges.Count == 0) {
    response.Status = 200;
    setHeader(response.Header, "Content-Type", type);
    response.Segments.push_back(BodySegment{{}, 0, size});
  } else if (ranges.Count == 1) {
    const ByteRange& range = ranges.First;
    response.Status = 206;
    setHeader(response.Header, "Content-Type", type);
    setHeader(response.Header, "Content-Range", contentRange(range, size));
    response.Segments.push_back(BodySegment{{}, range.Start, range.Length});
  } else {
    // RFC 9110 section 14.6: each part opens with the delimiter and its own headers. They are
    // made as the reply is measured and again as it is sent, walking the field each time.
    std::string boundary = randomBoundary();
    response.Status = 206;
    setHeader(response.Header, "Content-Type", "multipart/byteranges; boundary=" + boundary);
    response.SegmentAt = [field = std::move(rangeField), count = ranges.Count, walk = RangeWalk{},
                          walked = std::size_t{0}, boundary, type,
                          size](std::size_t i, BodySegment& segment) mutable {
      if (i > count)
        return false;
      if (i == count) {
        segment = BodySegment{"\r\n--" + boundary + "--\r\n", 0, 0};
        return true;
      }
      if (i < walked) {
        walk = RangeWalk{};
        walked = 0;
      }
      std::optional<ByteRange> range;
      while (walked <= i) {
        range = nextRange(field, size, walk);
        ++walked;
      }
      if (!range)
        return false;  // cannot be: the field was summarized with `count` ranges
      segment.Bytes.assign(i == 0 ? "--" : "\r\n--");
      segment.Bytes.append(boundary)
          .append("\r\nContent-Range: ")
          .append(contentRange(*range, size));
      segment.Bytes.append("\r\nContent-Type: ").append(type).append("\r\n\r\n");
      segment.FileOffset = range->Start;
      segment.FileLength = range->Length;
      return true;
    };
  }
  response.File = std::move(file.Fd);
}

void serveDirectoryListing(Response& response, const Request& request, const OpenedFile& dir,
                           const std::string& displayName) {
  const std::int64_t modified = dir.Info.st_mtim.tv_sec;
  setHeader(response.Header, "Last-Modified", formatHttpDate(modified));
  if (notModifiedSince(request.Method, headerValue(request.Header, "If-Modified-Since"),
                       modified)) {
    response.Status = 304;
    return;
  }
  auto entries = readDirectory(dir.Fd.Fd, displayName);
  if (!entries) {
    logLine("http: error reading directory: " + entries.error().Message);
    response.Header.clear();
    replyError(response, "Error reading directory", 500);
    return;
  }
  setHeader(response.Header, "Content-Type", "text/html; charset=utf-8");
  response.Status = 200;
  response.Body = renderDirectoryListing(std::move(*entries));
}

// Serves `relative` under `root` for a request whose path, as the tree sees it, is `urlPath`.
// With `canonicalize`, names that do not end as their kind asks are redirected.
void serveName(Response& response, const Request& request, const FileRoot& root,
               const std::string& relative, std::string_view urlPath, bool canonicalize) {
  OpenedFile file;
  if (int error = openFile(root, relative, file); error != 0) {
    replyOpenError(response, error);
    return;
  }
  const bool isDirectory = S_ISDIR(file.Info.st_mode);
  const bool endsInSlash = !urlPath.empty() && urlPath.back() == '/';
  std::string_view base = pathBase(urlPath);
  if (isDirectory && !endsInSlash) {
    replyLocalRedirect(response, request, escapeRelativePath(base) + "/");
    return;
  }
  if (canonicalize && !isDirectory && endsInSlash) {
    replyLocalRedirect(response, request, "../" + escapePath(base));
    return;
  }
  if (!isDirectory) {
    serveContent(response, request, std::move(file), pathBase(relative));
    return;
  }
  OpenedFile index;
  if (openFile(root, joinRelative(relative, "index.html"), index) == 0 &&
      !S_ISDIR(index.Info.st_mode)) {
    serveContent(response, request, std::move(index), "index.html");
    return;
  }
  std::string display = root.Display + (relative == "." ? std::string() : relative);
  serveDirectoryListing(response, request, file, display);
}

}  // namespace

void serveFile(Response& response, const Request& request, const std::string& path) {
  serveName(response, request, FileRoot{}, path, request.Path, false);
}

void serveFileTree(Response& response, const Request& request, const std::string& directory,
                   std::string_view prefix) {
  std::string_view path = request.Path;
  if (!path.starts_with(prefix)) {
    replyNotFound(response);
    return;
  }
  std::string urlPath = "/";
  urlPath += path.substr(prefix.size());
  // Not the file itself: the directory is its canonical name.
  if (urlPath.ends_with("/index.html")) {
    replyLocalRedirect(response, request, "./");
    return;
  }
  UniqueFd rootFd(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.valid()) {
    replyOpenError(response, errno);
    return;
  }
  FileRoot root{rootFd.Fd, true, directory};
  if (!root.Display.empty() && root.Display.back() != '/')
    root.Display.push_back('/');
  std::string name = cleanAbsolutePath(urlPath);
  std::string relative = name == "/" ? std::string(".") : name.substr(1);
  serveName(response, request, root, relative, urlPath, true);
}

}  // namespace ambrel::http
