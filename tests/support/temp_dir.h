#pragma once
// A temporary directory removed with everything in it when the object goes away.

#include <string>

namespace kolvo::testing {

class TempDir {
 public:
  TempDir();
  // In `parent` rather than the temporary directory of the environment.
  explicit TempDir(const std::string& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Join(const std::string& name) const;

 private:
  std::string path_;
};

// Whole-file helpers for tests; they fail the current test on error.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, unsigned mode = 0644);
bool Exists(const std::string& path);
// How many lines `path` holds; 0 when there is no such file.
int CountLines(const std::string& path);
unsigned ModeBits(const std::string& path);  // st_mode & 07777, following links

}  // namespace kolvo::testing
