/*
 * Reports how much of a file sits in the page cache, for tests: CachedPages maps the file
 * read-only and asks mincore which pages are resident, OnTmpfs spots filesystems that keep every
 * page, and SyncFile fsyncs so pages are clean first. Errors are reported through gtest, not
 * thrown.
 */
#include "support/page_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <vector>

namespace kolvo::testing {

size_t PageSize() {
  return static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

size_t CachedPages(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "open " << path;
    return 0;
  }
  struct stat st;
  size_t resident = 0;
  // An empty file is never mapped and counts as 0 resident pages.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const size_t size = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      ADD_FAILURE() << "mmap " << path;
    } else {
      // One mincore byte per page, rounded up: a 5000-byte file with 4096-byte pages needs 2
      // entries.
      std::vector<unsigned char> pages((size + PageSize() - 1) / PageSize());
      if (::mincore(map, size, pages.data()) == 0) {
        // Only the low bit of each byte means resident, so the other bits are masked off.
        for (unsigned char page : pages)
          resident += page & 1;
      } else {
        ADD_FAILURE() << "mincore " << path;
      }
      ::munmap(map, size);
    }
  }
  ::close(fd);
  return resident;
}

bool OnTmpfs(const std::string& path) {
  struct statfs fs;
  return ::statfs(path.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

void SyncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::fsync(fd), 0) << path;
  ::close(fd);
}

}  // namespace kolvo::testing
