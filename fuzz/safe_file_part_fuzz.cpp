// The file-name part made from a release's version (staging files and backups).
//
// Properties:
// - the part is never empty and holds only A-Z a-z 0-9 . _ - : no separator, nothing that is not
//   plain ASCII;
// - it has one character for each character of the trimmed text (a byte that starts no
//   well-formed UTF-8 sequence counting as one), each kept one as it was;
// - the staging and backup names built from it stay one element inside their directory: never
//   "." or "..", never a path that the join must clean.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/text.h"
#include "check.h"
#include "updater/install/installer.h"

namespace {

bool IsKept(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// `name` joined to `dir` is exactly dir/name, and that path's directory is `dir`.
void CheckStaysInside(std::string_view dir, const std::string& name) {
  KOLVO_FUZZ_CHECK(name != "." && name != "..");
  const std::string path = kolvo::fs::Join({dir, name});
  KOLVO_FUZZ_CHECK(path == std::string(dir) + "/" + name);
  KOLVO_FUZZ_CHECK(kolvo::fs::Dir(path) == dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string part = kolvo::updater::SafeFilePart(text);

  KOLVO_FUZZ_CHECK(!part.empty());
  for (const char c : part)
    KOLVO_FUZZ_CHECK(IsKept(c));

  const std::string_view trimmed = kolvo::TrimSpace(text);
  if (trimmed.empty()) {
    KOLVO_FUZZ_CHECK(part == "unknown");
  } else {
    KOLVO_FUZZ_CHECK(part.size() == kolvo::fuzz::CountCharacters(trimmed));
    // Kept characters are single bytes, so the part and the text line up until the first
    // character of several bytes.
    for (size_t i = 0; i < part.size() && i < trimmed.size(); ++i) {
      if (static_cast<unsigned char>(trimmed[i]) >= 0x80) break;
      KOLVO_FUZZ_CHECK(part[i] == (IsKept(trimmed[i]) ? trimmed[i] : '_'));
    }
  }

  // As the installer names them: the release's staging file and the backup of the binary.
  CheckStaysInside("/var/lib/kolvo-node/releases", part + ".staging");
  CheckStaysInside("/var/lib/kolvo-node/backups", "kolvo-node-20250102T030405Z-" + part);
  return 0;
}
