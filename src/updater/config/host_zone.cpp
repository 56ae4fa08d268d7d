// The host's zone as the C library and the distribution's tools leave it. The tz database itself
// is read through date/tz.h: a name counts only when the database has it, and the files compared
// with a copied /etc/localtime are the ones the database lists.

#include "updater/config/host_zone.h"

#include <sys/stat.h>
#include <unistd.h>

#include <date/tz.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/quote.h"
#include "base/text.h"

namespace kolvo::updater {

namespace {

// Zone files are a few KiB; anything far larger is no zone file.
constexpr size_t kZoneFileLimit = 1 << 20;
constexpr size_t kTimezoneFileLimit = 4096;
constexpr int kMaxLinks = 16;

// Whether the database has `name` as a zone of its own. Its listing of the tree also has
// "localtime" (the host's file once more) and "posixrules", which name no zone.
bool IsZone(std::string_view name) {
  if (name.empty() || name == "localtime" || name == "posixrules") return false;
  try {
    return date::locate_zone(name) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

// The zone a path inside a zoneinfo tree names: what follows the tree (the one given, or any
// directory called zoneinfo, as other distributions place it), without the prefix of the posix/
// and right/ variants.
std::optional<std::string> ZoneInTree(const std::string& path, const std::string& zoneinfo) {
  const std::string root = fs::Clean(zoneinfo) + "/";
  std::string rest;
  if (path.starts_with(root)) {
    rest = path.substr(root.size());
  } else if (const size_t at = path.rfind("/zoneinfo/"); at != std::string::npos) {
    rest = path.substr(at + std::strlen("/zoneinfo/"));
  } else {
    return std::nullopt;
  }
  for (std::string_view variant : {"posix/", "right/"}) {
    if (rest.starts_with(variant)) {
      rest.erase(0, variant.size());
      break;
    }
  }
  if (!IsZone(rest)) return std::nullopt;
  return rest;
}

struct Followed {
  std::optional<std::string> zone;  // named by the path or a link on the way
  std::string file;                 // otherwise the path the links end at
};

// Follows `path` link by link; the first place inside a zoneinfo tree names the zone. A link
// that leads nowhere is an error.
Result<Followed> FollowLinks(const std::string& path, const std::string& zoneinfo) {
  std::string at = fs::Clean(path);
  for (int hop = 0; hop <= kMaxLinks; ++hop) {
    if (std::optional<std::string> zone = ZoneInTree(at, zoneinfo)) return Followed{zone, ""};
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      const int err = errno;
      return Fail(hop == 0 ? "lstat " + at + ": " + ErrnoText(err)
                           : path + " links to " + at + ": " + ErrnoText(err));
    }
    if (!S_ISLNK(st.st_mode)) return Followed{std::nullopt, at};
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
    if (n < 0) {
      const int err = errno;
      return Fail("readlink " + at + ": " + ErrnoText(err));
    }
    target.resize(static_cast<size_t>(n));
    at = target.starts_with('/') ? fs::Clean(target) : fs::Join({fs::Dir(at), target});
  }
  return Fail(path + ": too many levels of symbolic links");
}

// The zone whose file in `zoneinfo` holds exactly `bytes`. Only the database's names are tried,
// and only regular files of the same size are read: a few hundred stat calls. A zone's other
// names are links to its file and are skipped, so the zone's own name is the one found.
Result<std::optional<std::string>> ZoneWithBytes(const std::string& bytes,
                                                 const std::string& zoneinfo) {
  const date::tzdb* db = nullptr;
  try {
    db = &date::get_tzdb();
  } catch (const std::exception& e) {
    return Fail(std::string("the tz database cannot be read: ") + e.what());
  }
  for (const date::time_zone& zone : db->zones) {
    const std::string name(zone.name());
    if (!IsZone(name)) continue;
    const std::string file = fs::Join({zoneinfo, name});
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != bytes.size()) {
      continue;
    }
    Result<std::optional<std::string>> content = fs::ReadSmallFile(file, kZoneFileLimit);
    if (content && *content && **content == bytes) return name;
  }
  return std::nullopt;
}

// The zone of a zone file: by its place (or its links' places) in a zoneinfo tree, else by its
// bytes; nothing when it is neither.
Result<std::optional<std::string>> ZoneOfFile(const std::string& path,
                                              const std::string& zoneinfo) {
  Result<Followed> followed = FollowLinks(path, zoneinfo);
  if (!followed) return Fail(std::move(followed.error()));
  if (followed->zone) return followed->zone;
  Result<std::optional<std::string>> bytes =
      fs::ReadSmallFile(followed->file, kZoneFileLimit, {.follow_links = false, .check = {}});
  if (!bytes) return Fail(std::move(bytes.error()));
  if (!*bytes) return Fail("open " + followed->file + ": " + ErrnoText(ENOENT));
  return ZoneWithBytes(**bytes, zoneinfo);
}

std::string NoZoneThere(const std::string& zoneinfo) {
  return "neither a link into " + fs::Clean(zoneinfo) + " nor a copy of a zone file there";
}

}  // namespace

HostZoneSources HostZoneSources::FromSystem() {
  HostZoneSources sources;
  if (const char* tz = std::getenv("TZ"); tz != nullptr) sources.tz = tz;
  return sources;
}

Result<std::string> FindHostZone(const HostZoneSources& s) {
  // TZ, as the C library reads it: empty is UTC, ":" alone is as if unset, a leading ":" is
  // dropped, and a value that starts with "/" is a file.
  if (s.tz) {
    std::string_view value = *s.tz;
    if (value.empty()) return std::string("UTC");
    if (value.front() == ':') value.remove_prefix(1);
    if (!value.empty()) {
      const std::string what = "TZ=" + QuoteText(*s.tz);
      if (value.front() == '/') {
        Result<std::optional<std::string>> zone = ZoneOfFile(std::string(value), s.zoneinfo);
        if (!zone) return Fail(what + ": " + zone.error().message());
        if (!*zone) return Fail(what + " is " + NoZoneThere(s.zoneinfo));
        return **zone;
      }
      if (IsZone(value)) return std::string(value);
      return Fail(what + " is not a zone of the tz database");
    }
  }

  // Each place that said nothing usable, for the message.
  std::vector<std::string> notes;

  struct stat st {};
  const bool localtime_missing = ::lstat(s.localtime.c_str(), &st) != 0 && errno == ENOENT;
  bool localtime_is_file = false;
  if (localtime_missing) {
    notes.push_back(s.localtime + ": no such file");
  } else if (Result<Followed> followed = FollowLinks(s.localtime, s.zoneinfo); !followed) {
    notes.push_back(followed.error().message());
  } else if (followed->zone) {
    return *followed->zone;
  } else {
    localtime_is_file = true;
  }

  Result<std::optional<std::string>> named =
      fs::ReadSmallFile(s.timezone, kTimezoneFileLimit, {.follow_links = true, .check = {}});
  const bool timezone_missing = named && !*named;
  if (!named) {
    notes.push_back(named.error().message());
  } else if (timezone_missing) {
    notes.push_back(s.timezone + ": no such file");
  } else {
    const std::string_view text = **named;
    const std::string line(TrimSpace(text.substr(0, text.find('\n'))));
    if (IsZone(line)) return line;
    notes.push_back(s.timezone + " names " + QuoteText(line) + ", not a zone of the tz database");
  }

  if (localtime_is_file) {
    Result<std::optional<std::string>> zone = ZoneOfFile(s.localtime, s.zoneinfo);
    if (zone && *zone) return **zone;
    notes.insert(notes.begin(),
                 zone ? s.localtime + " is " + NoZoneThere(s.zoneinfo) : zone.error().message());
  }
  // With neither file the C library keeps UTC, and so do `date` and the node.
  if (localtime_missing && timezone_missing) return std::string("UTC");

  std::string text = "the host's time zone cannot be told: " + notes.front();
  for (size_t i = 1; i < notes.size(); ++i)
    text += "; " + notes[i];
  return Fail(std::move(text));
}

}  // namespace kolvo::updater
