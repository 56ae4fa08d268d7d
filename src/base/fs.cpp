#include "base/fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

namespace kolvo::fs {

void WriteOrDrop(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {

constexpr size_t kCopyChunk = 256 * 1024;

}  // namespace

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Status File::Close() {
  if (fd_ < 0) return Fail(PathError("close", path_, EBADF));
  // Linux releases the descriptor even when close fails, so it must never be retried.
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return Fail(PathError("close", path_, errno));
  return {};
}

Result<size_t> File::Read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(PathError("read", path_, errno));
  }
}

Status File::WriteAll(std::span<const char> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path_, errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

Status File::Sync() {
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return Fail(PathError("sync", path_, errno));
  }
  return {};
}

namespace {

// Memory file systems hold their files in the page cache itself: asking them to drop pages only
// costs a walk over every page of the range.
bool PagesCanBeDropped(int fd) {
  struct statfs fs;
  return ::fstatfs(fd, &fs) != 0 || (fs.f_type != TMPFS_MAGIC && fs.f_type != RAMFS_MAGIC);
}

}  // namespace

void File::DropCachedPages() {
  if (PagesCanBeDropped(fd_)) (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
}

Status File::Chmod(mode_t mode) {
  if (::fchmod(fd_, mode) != 0) return Fail(PathError("chmod", path_, errno));
  return {};
}

Status File::Rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return Fail(PathError("seek", path_, errno));
  return {};
}

Result<File> OpenRead(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return File(fd, path);
}

Result<File> OpenWrite(const std::string& path, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return File(fd, path);
}

Result<File> CreateFresh(const std::string& path, mode_t mode) {
  return CreateFreshAt(AT_FDCWD, path, path, mode);
}

Result<File> CreateFreshAt(int dir_fd, const std::string& name, const std::string& shown_path,
                           mode_t mode) {
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    const int err = errno;
    // A directory in the way is what the open would have met.
    if (err == EISDIR) return Fail(PathError("open", shown_path, err));
    return Fail(PathError("remove", shown_path, err));
  }
  int fd;
  do {
    fd = ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", shown_path, errno));
  return File(fd, shown_path);
}

void WritebackPacer::Wrote(const File& file, size_t n) {
  written_ += static_cast<off_t>(n);
  while (written_ - started_ >= kWindow) {
    (void)::sync_file_range(file.fd(), started_, kWindow, SYNC_FILE_RANGE_WRITE);
    if (started_ - begin_ >= kWindow) {
      (void)::sync_file_range(
          file.fd(), started_ - kWindow, kWindow,
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      if (drop_behind_)
        (void)::posix_fadvise(file.fd(), started_ - kWindow, kWindow, POSIX_FADV_DONTNEED);
    }
    started_ += kWindow;
  }
}

namespace {

// Drops the source's pages behind a copy, range by range as they are copied, when asked to.
class SourceDropper {
 public:
  SourceDropper(const File& src, bool drop)
      : src_(src), offset_(drop ? ::lseek(src.fd(), 0, SEEK_CUR) : -1) {}
  void Copied(size_t n) {
    if (offset_ < 0) return;
    (void)::posix_fadvise(src_.fd(), offset_, static_cast<off_t>(n), POSIX_FADV_DONTNEED);
    offset_ += static_cast<off_t>(n);
  }

 private:
  const File& src_;
  off_t offset_;  // where the next copied range starts; negative: nothing to drop
};

Status CopyThroughBuffer(File& src, File& dst, WritebackPacer& pacer, SourceDropper& dropper) {
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    auto n = src.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return {};
    if (auto st = dst.WriteAll(std::span<const char>(buf.data(), *n)); !st) return st;
    pacer.Wrote(dst, *n);
    dropper.Copied(*n);
  }
}

}  // namespace

Status CopyContents(File& src, File& dst, CopyCache cache) {
  WritebackPacer pacer(cache.drop_destination && PagesCanBeDropped(dst.fd()));
  SourceDropper dropper(src, cache.drop_source && PagesCanBeDropped(src.fd()));
  // Both offsets advance with every call, so the buffered loop can take over at any point.
  bool copied_any = false;
  for (;;) {
    const ssize_t n = ::copy_file_range(src.fd(), nullptr, dst.fd(), nullptr, kCopyChunk * 16, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Unsupported pairs (EXDEV, EINVAL, ENOSYS, EOPNOTSUPP...) fall back; a real I/O error
      // shows up again in the buffered loop, there with the side (read or write) it belongs to.
      break;
    }
    if (n == 0) {
      // Some pseudo files report a size of zero to the kernel copy; let read() decide.
      if (!copied_any) break;
      return {};
    }
    copied_any = true;
    pacer.Wrote(dst, static_cast<size_t>(n));
    dropper.Copied(static_cast<size_t>(n));
  }
  return CopyThroughBuffer(src, dst, pacer, dropper);
}

Result<bool> SameContent(const std::string& a, const std::string& b) {
  auto fa = OpenRead(a);
  if (!fa) return Fail(fa.error());
  auto fb = OpenRead(b);
  if (!fb) return Fail(fb.error());
  std::vector<char> ba(kCopyChunk), bb(kCopyChunk);
  for (;;) {
    auto na = fa->Read(ba);
    if (!na) return Fail(na.error());
    // Fill the same amount from b, which may come in smaller pieces.
    size_t nb = 0;
    while (nb < *na) {
      auto n = fb->Read(std::span<char>(bb.data() + nb, *na - nb));
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      nb += *n;
    }
    if (nb != *na || !std::equal(ba.begin(), ba.begin() + static_cast<ptrdiff_t>(nb), bb.begin())) {
      return false;
    }
    if (*na == 0) {
      char extra;
      auto n = fb->Read(std::span<char>(&extra, 1));
      if (!n) return Fail(n.error());
      return *n == 0;
    }
  }
}

Result<struct stat> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return st;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Create the parent first: strip trailing separators, then the last element.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/')
    --end;
  size_t slash = end;
  while (slash > 0 && path[slash - 1] != '/')
    --slash;
  if (slash > 1) {
    if (auto st2 = MkdirAll(path.substr(0, slash - 1), mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile; a directory is all we asked for.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, err));
  }
  return {};
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(LinkError("rename", from, to, errno));
  return {};
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  const int err = errno;
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
  }
  return Fail(PathError("remove", path, err));
}

Status Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return Fail(PathError("chmod", path, errno));
  return {};
}

Result<uint64_t> FreeSpace(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return Fail(PathError("statfs", path, errno));
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

Status SyncDir(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  File dir(fd, path);
  if (auto st = dir.Sync(); !st) return st;
  return dir.Close();
}

Status CheckOwnedByRootOrUs(const std::string& path, const struct stat& st) {
  if (st.st_uid == 0 || st.st_uid == ::geteuid()) return {};
  return Fail(path + " is owned by uid " + std::to_string(st.st_uid) +
              ", not by root or by this process's user (uid " + std::to_string(::geteuid()) + ")");
}

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

Result<std::optional<std::string>> ReadSmallFile(const std::string& path, size_t limit,
                                                 const SmallFileOptions& options) {
  return ReadSmallFileAt(AT_FDCWD, path, path, limit, options);
}

Result<std::optional<std::string>> ReadSmallFileAt(int dir_fd, const std::string& name,
                                                   const std::string& path, size_t limit,
                                                   const SmallFileOptions& options) {
  const int flags =
      O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (options.follow_links ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::openat(dir_fd, name.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    if (errno == ELOOP) return Fail(path + " is a symbolic link");
    return Fail(PathError("open", path, errno));
  }
  File file(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(path + " is not a regular file");
  if (options.check) {
    if (Status checked = options.check(st); !checked) return Fail(checked.error());
  }
  const std::string too_large = path + " is larger than " + std::to_string(limit) + " bytes";
  if (static_cast<uint64_t>(st.st_size) > limit) return Fail(too_large);
  // The size can change under us: the read itself stops one byte past the limit.
  std::string out;
  std::array<char, 16 * 1024> buf;
  for (;;) {
    auto n = file.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf.data(), *n);
    if (out.size() > limit) return Fail(too_large);
  }
  return std::optional<std::string>(std::move(out));
}

Result<std::string> ReadFile(const std::string& path) {
  auto file = OpenRead(path);
  if (!file) return Fail(file.error());
  std::string out;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    auto n = file->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return Fail(PathError("open", path, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return Fail(PathError("readdirent", path, errno));
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path may climb above its start
      }
      continue;  // ".." at the root stays at the root
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string Absolute(std::string_view path) {
  if (path.starts_with("/")) return Clean(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return Clean(path);
  return Join({cwd, path});
}

std::string Join(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined.append(e);
    any = true;
  }
  return any ? Clean(joined) : "";
}

std::string Dir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return Clean(path.substr(0, slash + 1));
}

}  // namespace kolvo::fs
