// Configures the project in a scratch directory and reads the stamp source it generates: the
// build time must follow SOURCE_DATE_EPOCH, the values must come out as C++ literals that hold
// exactly what was given, and a package build must stamp the package's version as the label.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace kolvo::testing {
namespace {

ProgramResult Configure(const TempDir& dir, const std::vector<std::string>& defines) {
  std::vector<std::string> argv = {"/usr/bin/env", "cmake", "-S",    KOLVO_SOURCE_DIR,   "-B",
                                   dir.path(),     "-G",    "Ninja", "-DKOLVO_TESTS=OFF"};
  argv.insert(argv.end(), defines.begin(), defines.end());
  ProgramOptions options;
  options.env["SOURCE_DATE_EPOCH"] = "1700000000";
  return RunProgram(argv, options);
}

std::string ConfigureStamp(const TempDir& dir, const std::vector<std::string>& defines) {
  ProgramResult result = Configure(dir, defines);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  return ReadFile(dir.Join("generated/stamp.cpp"));
}

// The project's VERSION as the configured tree has it.
std::string ProjectVersion(const TempDir& dir) {
  const std::string cache = ReadFile(dir.Join("CMakeCache.txt"));
  const std::string key = "CMAKE_PROJECT_VERSION:STATIC=";
  const size_t at = cache.find(key);
  if (at == std::string::npos) return "";
  const size_t begin = at + key.size();
  return cache.substr(begin, cache.find('\n', begin) - begin);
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

TEST(StampTest, PackageBuildStampsThePackagesVersionAsTheLabel) {
  struct Case {
    const char* name;
    std::vector<std::string> defines;
    const char* label;  // nullptr: the project's VERSION; "" with `refused`
    bool refused;
  };
  const Case kCases[] = {
      {"the project's version by default",
       {"-DKOLVO_PACKAGE_BUILD=ON", "-DKOLVO_COMMIT=0a1b2c3"},
       nullptr,
       false},
      {"a package version given for the package",
       {"-DKOLVO_PACKAGE_BUILD=ON", "-DKOLVO_PACKAGE_VERSION=9.8.7+hotfix1",
        "-DKOLVO_COMMIT=0a1b2c3"},
       "9.8.7+hotfix1",
       false},
      {"a label that is the package's version",
       {"-DKOLVO_PACKAGE_BUILD=ON", "-DKOLVO_PACKAGE_VERSION=5.0", "-DKOLVO_VERSION=5.0",
        "-DKOLVO_COMMIT=0a1b2c3"},
       "5.0",
       false},
      {"a label that is not the package's version",
       {"-DKOLVO_PACKAGE_BUILD=ON", "-DKOLVO_VERSION=1.2.3-dirty"},
       "",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ProgramResult result = Configure(dir, c.defines);
    if (c.refused) {
      EXPECT_NE(result.exit_code, 0);
      // CMake wraps its messages: compare with the line breaks undone.
      std::string err;
      for (char ch : result.err) {
        const bool blank = ch == ' ' || ch == '\n';
        if (!blank || (!err.empty() && err.back() != ' ')) err += blank ? ' ' : ch;
      }
      EXPECT_NE(err.find("KOLVO_VERSION='1.2.3-dirty' but the package's version is"),
                std::string::npos)
          << result.err;
      continue;
    }
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    const std::string version = ProjectVersion(dir);
    ASSERT_FALSE(version.empty());
    const std::string label = c.label != nullptr ? c.label : version;
    const std::string stamp = ReadFile(dir.Join("generated/stamp.cpp"));
    EXPECT_NE(stamp.find("kStampedVersion = \"" + label + "\";"), std::string::npos) << stamp;
    // The commit keeps its own field.
    EXPECT_NE(stamp.find("kStampedCommit = \"0a1b2c3\";"), std::string::npos) << stamp;
    // What cpack will write into the package's control file.
    EXPECT_NE(ReadFile(dir.Join("CPackConfig.cmake"))
                  .find("set(CPACK_PACKAGE_VERSION \"" + label + "\")"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace kolvo::testing
