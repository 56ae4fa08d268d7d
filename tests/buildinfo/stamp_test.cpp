// Configures the project in a scratch directory and reads the stamp source it generates: the
// build time must follow SOURCE_DATE_EPOCH, and the values must come out as C++ literals that
// hold exactly what was given.

#include <gtest/gtest.h>

#include <string>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace kolvo::testing {
namespace {

std::string ConfigureStamp(const TempDir& dir, const std::vector<std::string>& defines) {
  std::vector<std::string> argv = {"/usr/bin/env", "cmake", "-S",    KOLVO_SOURCE_DIR,   "-B",
                                   dir.path(),     "-G",    "Ninja", "-DKOLVO_TESTS=OFF"};
  argv.insert(argv.end(), defines.begin(), defines.end());
  ProgramOptions options;
  options.env["SOURCE_DATE_EPOCH"] = "1700000000";
  ProgramResult result = RunProgram(argv, options);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  return ReadFile(dir.Join("generated/stamp.cpp"));
}

TEST(StampTest, SourceDateEpochFixesTheBuildTimeAndValuesAreEscaped) {
  TempDir dir;
  const std::string stamp = ConfigureStamp(dir, {"-DKOLVO_VERSION=", R"(-DKOLVO_COMMIT=a"b\c)"});
  // An empty version stays empty here; the program turns it into "dev" at start-up.
  EXPECT_NE(stamp.find("kStampedVersion = \"\";"), std::string::npos) << stamp;
  EXPECT_NE(stamp.find(R"(kStampedCommit = "a\"b\\c";)"), std::string::npos) << stamp;
  EXPECT_NE(stamp.find("kStampedBuiltAt = \"20231114T221320Z\";"), std::string::npos) << stamp;

  // Configuring again later gives the same build time.
  EXPECT_EQ(ConfigureStamp(dir, {}), stamp);
}

}  // namespace
}  // namespace kolvo::testing
