// The host's zone from the places the system keeps it, set up in a temporary directory as hosts
// leave them: TZ in its forms, /etc/localtime as a link (absolute, relative, through another
// link), as a copy of a zone file of the system's tz database, /etc/timezone, and the mistakes
// that leave the zone unknown, which must be errors rather than UTC.

#include "updater/config/host_zone.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "updater/config/update_window.h"

namespace kolvo::updater {
namespace {

using kolvo::testing::ReadFile;
using kolvo::testing::TempDir;
using kolvo::testing::WriteFile;

constexpr const char* kZoneinfo = "/usr/share/zoneinfo";

std::string ZoneFile(const std::string& zone) {
  return ReadFile(std::string(kZoneinfo) + "/" + zone);
}

class HostZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.Join("etc"));
    sources_.localtime = dir_.Join("etc/localtime");
    sources_.timezone = dir_.Join("etc/timezone");
    sources_.zoneinfo = kZoneinfo;
  }

  void Link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  }

  TempDir dir_;
  HostZoneSources sources_;
};

// How each place is read, and which one wins.
TEST_F(HostZoneTest, FindsTheZoneWhereTheSystemKeepsIt) {
  struct Case {
    const char* name;
    std::optional<std::string> tz;
    // /etc/localtime: "link:TARGET" (TARGET may start with DIR/ for the test's directory),
    // "copy:ZONE", "bytes:TEXT" or "" for none.
    std::string localtime;
    std::optional<std::string> timezone;  // the file's content; nothing: no file
    std::string want;
  };
  const std::string dir = dir_.path();
  const Case kCases[] = {
      {"TZ, a name", "Europe/Berlin", "link:/usr/share/zoneinfo/Etc/UTC", std::nullopt,
       "Europe/Berlin"},
      {"TZ, the colon form", ":America/New_York", "", std::nullopt, "America/New_York"},
      {"TZ, a path into the tree", ":/usr/share/zoneinfo/Asia/Tokyo", "", std::nullopt,
       "Asia/Tokyo"},
      {"TZ, a path of the posix variant", "/usr/share/zoneinfo/posix/Europe/Paris", "",
       std::nullopt, "Europe/Paris"},
      {"TZ, a copied file", ":DIR/paris", "", std::nullopt, "Europe/Paris"},
      {"TZ empty is UTC, as the C library reads it", "", "copy:Europe/Berlin", std::nullopt, "UTC"},
      {"TZ of a colon alone is as if unset", ":", "copy:Europe/Berlin", std::nullopt,
       "Europe/Berlin"},
      {"a link", std::nullopt, "link:/usr/share/zoneinfo/Europe/Berlin", "Asia/Tokyo\n",
       "Europe/Berlin"},
      {"a relative link", std::nullopt, "link:../usr/share/zoneinfo/America/Chicago", std::nullopt,
       "America/Chicago"},
      {"a link to a link", std::nullopt, "link:DIR/alternative", std::nullopt, "Asia/Tokyo"},
      {"a copy, and /etc/timezone", std::nullopt, "copy:Europe/Berlin", "Europe/Berlin\n",
       "Europe/Berlin"},
      {"a copy alone: the zone with the same bytes", std::nullopt, "copy:America/Sao_Paulo",
       std::nullopt, "America/Sao_Paulo"},
      {"a copy, and /etc/timezone that names nothing", std::nullopt, "copy:Europe/Berlin",
       "Mars/Olympus\n", "Europe/Berlin"},
      {"no /etc/localtime, /etc/timezone", std::nullopt, "", " Asia/Tokyo \n", "Asia/Tokyo"},
      {"neither file: UTC, as the C library keeps it", std::nullopt, "", std::nullopt, "UTC"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(sources_.localtime);
    std::filesystem::remove(sources_.timezone);
    std::filesystem::remove(dir_.Join("alternative"));
    WriteFile(dir_.Join("paris"), ZoneFile("Europe/Paris"));
    Link("/usr/share/zoneinfo/Asia/Tokyo", dir_.Join("alternative"));
    const auto here = [&](std::string text) {
      if (text.starts_with("DIR")) text.replace(0, 3, dir);
      if (text.starts_with(":DIR")) text.replace(1, 3, dir);
      return text;
    };
    if (c.localtime.starts_with("link:")) Link(here(c.localtime.substr(5)), sources_.localtime);
    if (c.localtime.starts_with("copy:")) {
      WriteFile(sources_.localtime, ZoneFile(c.localtime.substr(5)));
    }
    if (c.timezone) WriteFile(sources_.timezone, *c.timezone);
    sources_.tz = c.tz ? std::optional<std::string>(here(*c.tz)) : std::nullopt;
    Result<std::string> zone = FindHostZone(sources_);
    ASSERT_TRUE(zone) << zone.error().message();
    EXPECT_EQ(*zone, c.want);
  }
}

// A zone that cannot be told is an error that says what each place held.
TEST_F(HostZoneTest, AZoneThatCannotBeToldIsAnError) {
  const std::string localtime = sources_.localtime, timezone = sources_.timezone;
  struct Case {
    const char* name;
    std::optional<std::string> tz;
    std::string localtime;  // "link:TARGET", "bytes:TEXT", "dir" or "" for none
    std::optional<std::string> timezone;
    std::string want;
  };
  const Case kCases[] = {
      {"a copy of no zone", std::nullopt, "bytes:TZif-not-quite", std::nullopt,
       "the host's time zone cannot be told: " + localtime +
           " is neither a link into /usr/share/zoneinfo nor a copy of a zone file there; " +
           timezone + ": no such file"},
      {"a copy of no zone, and /etc/timezone of no zone", std::nullopt, "bytes:TZif-not-quite",
       "Mars/Olympus\n",
       "the host's time zone cannot be told: " + localtime +
           " is neither a link into /usr/share/zoneinfo nor a copy of a zone file there; " +
           timezone + " names \"Mars/Olympus\", not a zone of the tz database"},
      {"a link that leads nowhere", std::nullopt, "link:" + dir_.Join("nowhere"), std::nullopt,
       "the host's time zone cannot be told: " + localtime + " links to " + dir_.Join("nowhere") +
           ": no such file or directory; " + timezone + ": no such file"},
      {"no /etc/localtime, and /etc/timezone of no zone", std::nullopt, "", "Mars/Olympus\n",
       "the host's time zone cannot be told: " + localtime + ": no such file; " + timezone +
           " names \"Mars/Olympus\", not a zone of the tz database"},
      {"TZ of the C library's own rules", "CET-1CEST,M3.5.0,M10.5.0/3",
       "link:/usr/share/zoneinfo/Europe/Berlin", std::nullopt,
       "TZ=\"CET-1CEST,M3.5.0,M10.5.0/3\" is not a zone of the tz database"},
      {"TZ of a file of no zone", ":" + dir_.Join("garbage"), "", std::nullopt,
       "TZ=\":" + dir_.Join("garbage") +
           "\" is neither a link into /usr/share/zoneinfo nor a copy of a zone file there"},
      {"TZ of a missing file", dir_.Join("missing"), "", std::nullopt,
       "TZ=\"" + dir_.Join("missing") + "\": lstat " + dir_.Join("missing") +
           ": no such file or directory"},
  };
  WriteFile(dir_.Join("garbage"), "TZif-not-quite");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(localtime);
    std::filesystem::remove(timezone);
    if (c.localtime.starts_with("link:")) Link(c.localtime.substr(5), localtime);
    if (c.localtime.starts_with("bytes:")) WriteFile(localtime, c.localtime.substr(6));
    if (c.timezone) WriteFile(timezone, *c.timezone);
    sources_.tz = c.tz;
    Result<std::string> zone = FindHostZone(sources_);
    ASSERT_FALSE(zone) << *zone;
    EXPECT_EQ(zone.error().message(), c.want);
  }
}

// Windows without a zone of their own take the host's; a host whose zone is unknown is a
// configuration error unless the windows name a zone, never windows read in UTC.
TEST_F(HostZoneTest, WindowsTakeTheHostsZoneOrRefuse) {
  WriteFile(sources_.localtime, ZoneFile("Europe/Berlin"));
  Result<UpdateWindows> copied = UpdateWindows::Parse({"* 03:00-04:00"}, "", sources_);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(copied->ZoneName(), "Europe/Berlin");
  // 03:30 in Berlin's winter is 02:30 UTC.
  const auto winter = std::chrono::sys_days(std::chrono::year(2026) / 12 / 18);
  EXPECT_TRUE(copied->Inside(winter + std::chrono::hours(2) + std::chrono::minutes(30)));
  EXPECT_FALSE(copied->Inside(winter + std::chrono::hours(3) + std::chrono::minutes(30)));

  WriteFile(sources_.localtime, "TZif-not-quite");
  Result<UpdateWindows> unknown = UpdateWindows::Parse({"* 03:00-04:00"}, "", sources_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "runtime.update_window_tz is not set, and the host's time zone cannot be told: " +
                sources_.localtime +
                " is neither a link into /usr/share/zoneinfo nor a copy of a zone file there; " +
                sources_.timezone +
                ": no such file: set it to the windows' zone (such as Europe/Berlin)");
  Result<UpdateWindows> named = UpdateWindows::Parse({"* 03:00-04:00"}, "Asia/Tokyo", sources_);
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->ZoneName(), "Asia/Tokyo");
  // Without windows nothing asks for the host's zone.
  EXPECT_TRUE(UpdateWindows::Parse({}, "", sources_));
}

}  // namespace
}  // namespace kolvo::updater
