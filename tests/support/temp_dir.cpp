/*
 * Owns a directory made by mkdtemp and deletes its whole tree on destruction, plus small
 * whole-file helpers that report errors through gtest. Join builds paths inside it by plain string
 * concatenation.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kolvo::testing {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}

TempDir::TempDir(const std::string& parent) {
  std::string pattern = (std::filesystem::path(parent) / "kolvo-test-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in the buffer in place, so path_ then holds the name it created.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable first so that tests that drop permissions clean up too.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinked directories are skipped so chmod does not reach through a link outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      chmod(it->path().c_str(), 0755);
    }
  }
  chmod(path_.c_str(), 0755);
  // Errors go to ec rather than an exception, since a destructor must not throw.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(const std::string& name) const {
  return path_ + "/" + name;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& content, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out.good()) << "cannot write " << path;
    out << content;
  }
  // The stream is closed at the end of its scope before chmod; ASSERT_TRUE returns early, so an
  // unopened file gets no chmod.
  chmod(path.c_str(), mode);
}

int CountLines(const std::string& path) {
  std::ifstream in(path);
  int n = 0;
  std::string line;
  // A last line without a line feed still counts, and a missing file gives 0 since the first
  // getline fails.
  while (std::getline(in, line))
    ++n;
  return n;
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat, so a dangling symlink still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

unsigned ModeBits(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "stat " << path;
    return 0;
  }
  return st.st_mode & 07777;
}

}  // namespace kolvo::testing
