#pragma once
// What the page cache holds of a file, for tests of code that drops pages it will not read again.

#include <cstddef>
#include <string>

namespace kolvo::testing {

// How many of the file's pages are in the page cache; mapping the file to ask reads nothing in.
// Fails the current test when the file cannot be opened or mapped.
size_t CachedPages(const std::string& path);
// The system's page size.
size_t PageSize();
// Whether `path` is on tmpfs, which keeps every page: nothing can be dropped there.
bool OnTmpfs(const std::string& path);
// Flushes the file's data, so that its pages are clean and can be dropped.
void SyncFile(const std::string& path);

}  // namespace kolvo::testing
