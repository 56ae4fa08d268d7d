#pragma once
// Files for the installer and the configuration reader: open, stream, flush, rename, modes and
// directory chains. Errors read like the platform's ("open /x: no such file or directory") and
// carry the operation, the path(s) and the errno text. Nothing here holds a whole file in memory
// except ReadFile, which is meant for small files such as the configuration.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolvo::fs {

// An owned file descriptor. Move-only; the destructor closes it and drops any error, so code
// that must know whether the data reached the file calls Close() explicitly.
class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Closes once; "close PATH: ..." on failure. The descriptor is gone either way.
  Status Close();

  // Reads up to buf.size() bytes; 0 at the end of the file. "read PATH: ...".
  Result<size_t> Read(std::span<char> buf);
  // Writes everything or fails with "write PATH: ...".
  Status WriteAll(std::span<const char> data);
  // Flushes the file's data and metadata to stable storage. "sync PATH: ...".
  Status Sync();
  // Sets exactly `mode` (permission bits), whatever the umask. "chmod PATH: ...".
  Status Chmod(mode_t mode);
  // Moves the offset back to the start. "seek PATH: ...".
  Status Rewind();
  // Asks the kernel to drop the file's clean pages from the page cache, for a file that will not
  // be read again soon: the memory is free at once, and the next writes reuse it.
  // Dirty pages stay, so call it after Sync(). Advisory: nothing changes when it is refused.
  void DropCachedPages();

 private:
  int fd_ = -1;
  std::string path_;
};

// Starts writing a file's dirty pages to disk while more data is still being written, one window
// at a time, waiting for the window before the last. The final Sync() then has little left to do,
// and the page cache never holds more than two windows of the file's dirty data. Advisory: any
// write-back error surfaces at Sync().
class WritebackPacer {
 public:
  static constexpr off_t kWindow = 8 << 20;
  // With `drop_behind`, each window leaves the page cache once its write-back is done, for a file
  // that will not be read again soon: the copy then reuses a few windows of memory over and over.
  explicit WritebackPacer(bool drop_behind = false) : drop_behind_(drop_behind) {}
  // For a file whose first `offset` bytes were there before this writer appended to it: the
  // windows start at `offset`, and what lies before it is left to the final Sync().
  WritebackPacer(bool drop_behind, off_t offset)
      : drop_behind_(drop_behind), begin_(offset), written_(offset), started_(offset) {}
  // Call after `n` more bytes were appended to `file`.
  void Wrote(const File& file, size_t n);

 private:
  bool drop_behind_;
  off_t begin_ = 0;    // where this writer started appending
  off_t written_ = 0;  // the end of the file
  off_t started_ = 0;  // write-back started up to here
};

// Writes all of `text` to `fd`, retrying short writes; a failure is dropped. For standard output
// and standard error, where there is nobody left to tell.
void WriteOrDrop(int fd, std::string_view text);

// Opens for reading.
Result<File> OpenRead(const std::string& path);
// Opens write-only, creating (with `mode` reduced by the umask) or truncating. Follows links:
// for files that already exist by design, such as devices; never for files the program creates.
Result<File> OpenWrite(const std::string& path, mode_t mode);
// Creates `path` afresh, for reading and writing, with `mode` reduced by the umask: whatever file
// has that name
// is removed first, and the new one is created exclusively without following a link, so a link
// planted under the name is removed, never written through. "remove PATH: ..." when the old file
// cannot go; "open PATH: ..." otherwise ("is a directory" when a directory has the name).
Result<File> CreateFresh(const std::string& path, mode_t mode);
// The same for `name` inside the directory open as `dir_fd` (AT_FDCWD: the working directory);
// messages name `shown_path`.
Result<File> CreateFreshAt(int dir_fd, const std::string& name, const std::string& shown_path,
                           mode_t mode);

// Which side of a copy leaves the page cache as the copy goes (advisory, see DropCachedPages):
// a source that nothing reads afterwards, a destination that is read only if something goes wrong.
struct CopyCache {
  bool drop_source = false;
  bool drop_destination = false;
};

// Copies everything from `src`'s current offset to its end onto `dst`, in the kernel where it
// can (copy_file_range) and through a bounded buffer otherwise.
Status CopyContents(File& src, File& dst, CopyCache cache = {});

// Whether two files hold the same bytes, read in bounded chunks.
Result<bool> SameContent(const std::string& a, const std::string& b);

// Status, following symbolic links. "stat PATH: ...".
Result<struct stat> Stat(const std::string& path);
// Creates `path` and every missing parent with `mode` (reduced by the umask); an existing
// directory is fine. "mkdir PATH: ...".
Status MkdirAll(const std::string& path, mode_t mode);
// Replaces `to` atomically. "rename FROM TO: ...".
Status Rename(const std::string& from, const std::string& to);
// "remove PATH: ...".
Status Remove(const std::string& path);
// Sets exactly `mode`. "chmod PATH: ...".
Status Chmod(const std::string& path, mode_t mode);
// The bytes an unprivileged writer may still put on the file system that holds `path`.
// "statfs PATH: ...".
Result<uint64_t> FreeSpace(const std::string& path);
// Flushes a directory so that renames and creations inside it survive a crash.
Status SyncDir(const std::string& path);
// The whole content of a small file.
Result<std::string> ReadFile(const std::string& path);
// How ReadSmallFile treats what it opens.
struct SmallFileOptions {
  // A link is followed only for a file that the operator names (a setting may point at a file
  // kept elsewhere); a file of the program's own state is never read through one.
  bool follow_links = false;
  // Further checks of the opened file (its owner, its mode), made on that file itself, so that a
  // rename between them and the read changes nothing.
  std::function<Status(const struct stat&)> check;
};

// For files that decide what the program trusts: "PATH is owned by uid N, not by root or by this
// process's user (uid M)" unless root or the effective user owns the file.
Status CheckOwnedByRootOrUs(const std::string& path, const struct stat& st);
// Permission bits as four octal digits: "0640".
std::string ModeText(mode_t mode);

// The whole content of a small file, read so that nothing planted under its name can hurt: a
// FIFO or device is refused without blocking, and more than `limit` bytes is an error, not an
// allocation. Nothing when no file has that name. "PATH is a symbolic link", "PATH is not a
// regular file", "PATH is larger than N bytes", the check's error or the platform's error.
Result<std::optional<std::string>> ReadSmallFile(const std::string& path, size_t limit,
                                                 const SmallFileOptions& options = {});
// The same for `name` inside the directory open as `dir_fd`, so that no link above the name is
// followed either; messages name `path`.
Result<std::optional<std::string>> ReadSmallFileAt(int dir_fd, const std::string& name,
                                                   const std::string& path, size_t limit,
                                                   const SmallFileOptions& options = {});
// The names in a directory, "." and ".." left out, in no particular order. "open PATH: ...".
Result<std::vector<std::string>> ReadDirNames(const std::string& path);

// Lexical path handling: Clean removes duplicate separators and resolves "." and ".."
// ("" gives "."); Join skips empty elements, joins with "/" and cleans ("" when all are empty);
// Dir is everything before the last element, cleaned.
std::string Clean(std::string_view path);
// `path` made absolute against the working directory, and cleaned.
std::string Absolute(std::string_view path);
std::string Join(std::initializer_list<std::string_view> elements);
std::string Dir(std::string_view path);

}  // namespace kolvo::fs
