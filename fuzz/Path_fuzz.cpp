// Path cleaning and the static file tree on arbitrary request targets: a cleaned path is
// rooted, canonical and stable, and whatever the target, the tree opens and lists nothing
// outside its directory, symbolic links that lead out included.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "Fuzz.h"
#include "http/Path.h"
#include "http/Url.h"
#include "http/files/FileServer.h"

namespace {

using ambrel::fuzz::check;
using namespace ambrel;

// Tests the properties of a cleaned path on the result itself, with `path` passed along only to
// report the input that led to it.
void checkCleaned(std::string_view path, const std::string& cleaned) {
  check(cleaned.starts_with('/'), "a cleaned path is rooted", path);
  check(cleaned.find("//") == std::string::npos, "a cleaned path has no empty segment", path);
  check(cleaned == "/" || !cleaned.ends_with('/'), "a cleaned path has no final slash", path);
  // The added slash lets one search catch a dot segment at the end too: "/a/.." becomes "/a/../",
  // which contains "/../". A name such as "..a" is still allowed.
  std::string probe = cleaned + "/";
  check(probe.find("/./") == std::string::npos && probe.find("/../") == std::string::npos,
        "a cleaned path has no dot segment", path);
  check(http::cleanAbsolutePath(cleaned) == cleaned, "cleaning is stable", path);
}

// A directory "static" to serve, beside a file and a directory it must never reveal.
struct Tree {
  std::string Root;    // the real path of the served directory, with a final slash
  std::string Served;  // the directory as given to the file server

  Tree() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array, and `base`
    // may be built only after the call.
    char pattern[] = "/tmp/ambrel-fuzz-path-XXXXXX";
    check(::mkdtemp(pattern) != nullptr, "mkdtemp");
    namespace fs = std::filesystem;
    const fs::path base = pattern;
    fs::create_directories(base / "static/sub/deeper");
    fs::create_directories(base / "hidden");
    auto write = [](const fs::path& path, std::string_view text) {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      check(fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()),
            "write fixture");
      ::close(fd);
    };
    // Files outside the served directory contain "secret", and files inside avoid it, because the
    // final check searches reply bodies for that word and for "hidden".
    write(base / "secret.txt", "secret-outside");
    write(base / "hidden/note.txt", "secret-hidden");
    write(base / "static/a.txt", "inside");
    write(base / "static/sub/index.html", "<p>inside</p>");
    write(base / "static/sub/deeper/b.bin", "inside");
    // Relative targets resolve from the link's own folder. The first three links lead out of
    // static/, while in.bin stays inside. Their names avoid the searched words, so a listing that
    // shows them passes.
    fs::create_symlink("../secret.txt", base / "static/out.txt");
    fs::create_symlink("../hidden", base / "static/outdir");
    fs::create_symlink("/etc/passwd", base / "static/sub/abs");
    fs::create_symlink("deeper/b.bin", base / "static/sub/in.bin");
    // The path read back from /proc has its links resolved, so this one must be canonical to
    // match. The final slash keeps a sibling such as "static2" from passing as a prefix match.
    Root = fs::canonical(base / "static").string() + "/";
    Served = (base / "static").string();
    BaseDir = base.string();
  }
  ~Tree() {
    // The error_code overload reports failure without a filesystem exception, which would end the
    // process if it left a destructor.
    std::error_code ec;
    std::filesystem::remove_all(BaseDir, ec);
  }
  std::string BaseDir;
};

// Asks the kernel which path an open descriptor refers to. readlink adds no terminating NUL, hence
// the explicit length. A failure gives an empty string, which cannot start with Root and so fails
// the caller's check.
std::string openedPath(int fd) {
  char target[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and shared by the later ones, so serving must leave the tree
  // unchanged; it is removed at normal exit.
  static Tree tree;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  checkCleaned(text, http::cleanAbsolutePath(text));
  std::string request = http::cleanRequestPath(text);
  // A request path may keep its final slash, which checkCleaned forbids, so one is taken off
  // first: "/a/" is tested as "/a", while "/" stays whole.
  checkCleaned(text, request.size() > 1 && request.ends_with('/')
                         ? request.substr(0, request.size() - 1)
                         : request);
  std::string_view base = http::pathBase(text);
  check(base == "/" || base.find('/') == std::string_view::npos, "a base has no slash", text);

  // The bare prefix lets the input choose what follows the name. The text "a.txt" gives
  // "/statica.txt", skipped below, and "/static/a.txt", which is served.
  for (std::string_view prefix : {"/static", "/static/"}) {
    http::Request get;
    get.Method = "GET";
    get.Target = std::string(prefix) + std::string(text);
    auto target = http::parseRequestTarget(get.Target);
    if (!target)
      continue;
    get.Path = target->Path;
    get.RawPath = target->RawPath;
    get.RawQuery = target->RawQuery;
    get.HasQuery = target->HasQuery;
    // Tested on the parsed path, not the raw target, so serveFileTree is called only with paths
    // under the prefix it is given.
    if (!get.Path.starts_with("/static/"))
      continue;
    http::Response response;
    http::serveFileTree(response, get, tree.Served, "/static/");
    if (response.File.valid()) {
      std::string opened = openedPath(response.File.Fd);
      check(opened.starts_with(tree.Root), "a served file lies inside the tree", get.Target);
    }
    check(response.Body.find("secret") == std::string::npos &&
              response.Body.find("hidden") == std::string::npos,
          "nothing outside the tree is listed or sent", get.Target);
  }
  return 0;
}
