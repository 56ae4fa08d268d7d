#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "support/page_cache.h"
#include "support/temp_dir.h"
#include "updater/install/installer.h"
#include "updater/install/installer_fixture.h"

namespace kolvo::updater {
namespace {

using ::testing::ElementsAre;
using testing::Exists;
using ::testing::IsEmpty;
using testing::ModeBits;
using testing::ReadFile;
using ::testing::SizeIs;
using testing::TempDir;
using testing::WriteFile;

UpdateAction Version(const std::string& version) {
  UpdateAction action;
  action.action = "update";
  action.version = version;
  return action;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Makes writes under a directory run out of room: a 256 KiB tmpfs mounted there, in a mount
// namespace of this thread's own (needs root), or else a limit of 128 KiB on the size of any file
// the process writes. Either is undone when the object goes away.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& path) : path_(path) {
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=256k") == 0) {
      mounted_ = true;
      reason_ = "no space left on device";
    }
  }
  ~SmallDisk() {
    Release();
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  // Files set up before this call may be larger than the limit.
  void Fill() {
    if (mounted_) return;
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    rlimit small = old_limit_;
    small.rlim_cur = 128 << 10;
    old_xfsz_ = ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    limited_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    reason_ = "file too large";
  }
  void Release() {
    if (!limited_) return;
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::signal(SIGXFSZ, old_xfsz_);
    limited_ = false;
  }
  // The system's wording for the failed write.
  const std::string& reason() const { return reason_; }

 private:
  std::string path_;
  bool mounted_ = false;
  bool limited_ = false;
  rlimit old_limit_{};
  sighandler_t old_xfsz_ = SIG_DFL;
  std::string reason_;
};

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir.Join("bin").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.Join("work").c_str(), 0755), 0);
    WriteFile(current, "old binary", 0700);
    WriteFile(staging, "new binary", 0644);
  }

  TempDir dir;
  Config cfg = InstallerConfig(dir);
  std::string current = cfg.paths.current_binary;
  std::string staging = dir.Join("work/1.4.2.staging");
};

TEST_F(FilesTest, BackupInstallRestoreRoundTrip) {
  Installer installer(cfg);
  auto backup = installer.BackupCurrent(Version("1.4.2"));
  ASSERT_TRUE(backup) << backup.error().message();
  auto names = ListDir(cfg.paths.backup_dir);
  ASSERT_THAT(names, SizeIs(1));
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(kolvo-node-\d{8}T\d{6}Z-1\.4\.2)")))
      << names[0];
  EXPECT_EQ(*backup, cfg.paths.backup_dir + "/" + names[0]);
  EXPECT_EQ(ReadFile(*backup), "old binary");
  EXPECT_EQ(ModeBits(*backup), 0700u);

  ASSERT_TRUE(installer.Install(staging));
  EXPECT_EQ(ReadFile(current), "new binary");
  EXPECT_EQ(ModeBits(current), 0755u);
  EXPECT_EQ(ReadFile(staging), "new binary");  // copied, not moved
  EXPECT_THAT(ListDir(dir.Join("bin")), ElementsAre("kolvo-node"));

  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(installer.Restore(*backup)) << i;
    EXPECT_EQ(ReadFile(current), "old binary");
    EXPECT_EQ(ModeBits(current), 0700u);
    EXPECT_EQ(ReadFile(*backup), "old binary");
  }
  EXPECT_THAT(ListDir(dir.Join("bin")), ElementsAre("kolvo-node"));
}

// A backup is read only by a rollback and the staging file not at all once installed: their pages
// leave the cache as they are copied, and the new binary's pages reuse that memory. The installed
// copy stays cached for the service that starts from it.
TEST_F(FilesTest, OnlyTheInstalledCopyStaysInThePageCache) {
  if (testing::OnTmpfs(dir.path())) GTEST_SKIP() << "tmpfs keeps every page: nothing to drop";
  const std::string release(4 << 20, 'r');
  WriteFile(current, std::string(4 << 20, 'c'), 0755);
  WriteFile(staging, release, 0644);
  testing::SyncFile(staging);  // as a download leaves it
  ASSERT_GT(testing::CachedPages(current), 0u);
  ASSERT_GT(testing::CachedPages(staging), 0u);

  Installer installer(cfg);
  auto backup = installer.BackupCurrent(Version("1.4.2"));
  ASSERT_TRUE(backup) << backup.error().message();
  ASSERT_TRUE(installer.Install(staging));
  EXPECT_EQ(testing::CachedPages(*backup), 0u);
  EXPECT_EQ(testing::CachedPages(staging), 0u);
  // Kept, though the kernel may evict some under memory pressure.
  EXPECT_GT(testing::CachedPages(current), release.size() / testing::PageSize() / 2);
  EXPECT_EQ(ReadFile(current), release);
  EXPECT_EQ(ReadFile(*backup), std::string(4 << 20, 'c'));
}

// Keeps only `keep` (a mask of capability numbers) of this thread's effective capabilities while
// it lives, as a unit's CapabilityBoundingSet= leaves a root service. The permitted set stays, so
// the rest come back afterwards. Through the raw system calls: capabilities belong to a thread.
class EffectiveCapabilities {
 public:
  explicit EffectiveCapabilities(uint64_t keep) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &header, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= static_cast<uint32_t>(keep);
    reduced[1].effective &= static_cast<uint32_t>(keep >> 32);
    dropped_ = ::syscall(SYS_capset, &header, reduced) == 0;
  }
  ~EffectiveCapabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    if (dropped_) ::syscall(SYS_capset, &header, saved_);
  }
  EffectiveCapabilities(const EffectiveCapabilities&) = delete;
  EffectiveCapabilities& operator=(const EffectiveCapabilities&) = delete;
  bool dropped() const { return dropped_; }

 private:
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

// What a rollback puts back must be able to run as before: owner, group, mode and the file
// capability. A new release keeps the owner and group of what it replaces, never a capability.
// All of it with root's every privilege, and with only the three the unit leaves the updater: an
// installed binary closed to others is read through CAP_DAC_READ_SEARCH, and nothing of another
// user's is written, so neither CAP_DAC_OVERRIDE nor CAP_FOWNER is needed.
TEST_F(FilesTest, BackupAndRestoreAreExactInstallKeepsOwnerOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  constexpr uid_t kUser = 65534;
  constexpr gid_t kGroup = 65534;
  constexpr uint64_t kAll = ~uint64_t{0};
  constexpr uint64_t kUnit = (uint64_t{1} << CAP_DAC_READ_SEARCH) | (uint64_t{1} << CAP_CHOWN) |
                             (uint64_t{1} << CAP_SETFCAP);
  struct Case {
    const char* name;
    uint64_t capabilities;  // the updater's effective set
    uid_t user;             // the installed binary's
    gid_t group;
    mode_t mode;
  };
  const Case kCases[] = {
      {"root", kAll, 0, kGroup, 0750},
      {"the unit's capabilities, root's binary", kUnit, 0, kGroup, 0750},
      {"the unit's capabilities, another user's binary closed to others", kUnit, kUser, kGroup,
       0750},
  };
  // cap_net_bind_service, permitted and effective (a revision 2 file capability).
  vfs_cap_data cap{};
  cap.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
  cap.data[0].permitted = 1u << CAP_NET_BIND_SERVICE;
  auto capability = [](const std::string& path) {
    std::string value(64, '\0');
    const ssize_t n = ::getxattr(path.c_str(), "security.capability", value.data(), value.size());
    return n < 0 ? std::string() : value.substr(0, static_cast<size_t>(n));
  };
  auto owner = [](const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return std::pair{st.st_uid, st.st_gid};
  };
  const std::string probe = dir.Join("probe");
  WriteFile(probe, "", 0644);
  ASSERT_EQ(::chown(probe.c_str(), kUser, kGroup), 0);

  bool with_cap = true;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::unlink(current.c_str()), 0);
    WriteFile(current, "old binary", 0700);
    ASSERT_EQ(::chown(current.c_str(), c.user, c.group), 0);
    ASSERT_EQ(::chmod(current.c_str(), c.mode), 0);
    with_cap = ::setxattr(current.c_str(), "security.capability", &cap, XATTR_CAPS_SZ_2, 0) == 0;
    const std::string old_cap = capability(current);
    EXPECT_EQ(old_cap.empty(), !with_cap);

    Installer installer(cfg);
    EffectiveCapabilities caps(c.capabilities);
    ASSERT_TRUE(caps.dropped());
    // Without CAP_FOWNER only a file's owner may change its mode, and without CAP_DAC_OVERRIDE
    // another user's 0644 file is not opened for writing.
    if (c.capabilities == kUnit) {
      ASSERT_NE(::chmod(probe.c_str(), 0600), 0);
      ASSERT_LT(::open(probe.c_str(), O_WRONLY | O_CLOEXEC), 0);
    }

    auto backup = installer.BackupCurrent(Version("1.4.2"));
    ASSERT_TRUE(backup) << backup.error().message();
    EXPECT_EQ(owner(*backup), std::pair(c.user, c.group));
    EXPECT_EQ(ModeBits(*backup), c.mode);
    EXPECT_EQ(capability(*backup), old_cap);

    ASSERT_EQ(::chown(current.c_str(), kUser, kGroup), 0);  // the owner of the file replaced
    auto installed = installer.Install(staging);
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(owner(current), std::pair(kUser, kGroup));
    EXPECT_EQ(ModeBits(current), 0755u);
    EXPECT_EQ(capability(current), "");

    auto restored = installer.Restore(*backup);
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(ReadFile(current), "old binary");
    EXPECT_EQ(owner(current), std::pair(c.user, c.group));
    EXPECT_EQ(ModeBits(current), c.mode);
    EXPECT_EQ(capability(current), old_cap);
  }
  if (!with_cap) GTEST_SKIP() << "this file system or sandbox refuses file capabilities";
}

TEST_F(FilesTest, BackupNameWithoutVersionAndSameSecondReplaces) {
  Installer installer(cfg);
  auto first = installer.BackupCurrent(Version("  "));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(std::regex_search(*first, std::regex(R"(/kolvo-node-\d{8}T\d{6}Z-unknown$)")));
  WriteFile(current, "changed", 0700);
  auto second = installer.BackupCurrent(Version(""));
  ASSERT_TRUE(second);
  // Within one second both carry the same name; the later backup wins.
  if (*second == *first) {
    EXPECT_THAT(ListDir(cfg.paths.backup_dir), SizeIs(1));
    EXPECT_EQ(ReadFile(*first), "changed");
  }
}

TEST_F(FilesTest, ExactBitsUnderRestrictiveUmaskAndNoSetuid) {
  ASSERT_EQ(::chmod(current.c_str(), 04755), 0);
  // A leftover sibling from a failed install, longer and with other bits.
  WriteFile(current + ".new", "leftover content that is longer", 0600);
  const mode_t old = ::umask(077);
  Installer installer(cfg);
  auto backup = installer.BackupCurrent(Version("1.4.2"));
  auto installed = installer.Install(staging);
  const unsigned installed_bits = ModeBits(current);
  const std::string installed_content = ReadFile(current);
  auto restored = backup ? installer.Restore(*backup) : Status{};
  ::umask(old);

  ASSERT_TRUE(backup) << backup.error().message();
  EXPECT_EQ(ModeBits(*backup), 0755u);  // set-user-ID dropped, umask ignored
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(installed_bits, 0755u);
  EXPECT_EQ(installed_content, "new binary");
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(ModeBits(current), 0755u);
  EXPECT_EQ(ReadFile(current), "old binary");
  EXPECT_EQ(ModeBits(cfg.paths.backup_dir), 0700u);  // a directory the umask still applies to
}

TEST_F(FilesTest, KeepBackupsRemovesOnlyTheOldestBackups) {
  const std::vector<std::string> backups = {
      "kolvo-node-20240101T000000Z-1.0.0",
      "kolvo-node-20240201T000000Z-1.1.0",
      "kolvo-node-20240301T000000Z-1.2.0",
      "kolvo-node-20240301T000000Z-1.2.1",
  };
  // Names that are not backups, or not files: never counted, never removed.
  const std::vector<std::string> others = {
      "notes.txt",
      ".kolvo-node-20230101T000000Z-0.9.0.tmp",
      "kolvo-node-2023-0.9.0",
      "kolvo-node-20230101T000000Z-",
      "kolvo-node-20230101T000000Z-0 9",
      "kolvo-node-20230101T000000Z-dir",   // a directory
      "kolvo-node-20230101T000000Z-link",  // a link to a file outside
  };
  const std::string future = "kolvo-node-29990101T000000Z-9.9.9";  // a clock that ran ahead
  const std::string victim = dir.Join("victim");
  WriteFile(victim, "precious");

  struct Case {
    int64_t keep;
    bool with_future;
    std::vector<std::string> kept;  // of `backups` and `future`; the new backup always stays
  };
  const Case kCases[] = {
      {0, false, backups},
      {5, false, backups},
      {3, false, {backups[2], backups[3]}},
      {1, false, {}},
      // A backup named for a time to come is neither counted nor removed: the real backups keep
      // their places beside it.
      {1, true, {future}},
      {2, true, {backups[3], future}},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "keep " << c.keep << (c.with_future ? " future" : ""));
    Config keep = cfg;
    keep.paths.backup_dir = dir.Join("backups-" + std::to_string(n++));
    keep.paths.keep_backups = c.keep;
    ASSERT_EQ(::mkdir(keep.paths.backup_dir.c_str(), 0755), 0);
    auto in_dir = [&](const std::string& name) { return keep.paths.backup_dir + "/" + name; };
    for (const std::string& name : backups)
      WriteFile(in_dir(name), name);
    if (c.with_future) WriteFile(in_dir(future), future);
    for (const std::string& name : others) {
      if (name.ends_with("-dir")) {
        ASSERT_EQ(::mkdir(in_dir(name).c_str(), 0755), 0);
      } else if (name.ends_with("-link")) {
        ASSERT_EQ(::symlink(victim.c_str(), in_dir(name).c_str()), 0);
      } else {
        WriteFile(in_dir(name), name);
      }
    }

    auto made = Installer(keep).BackupCurrent(Version("1.4.2"));
    ASSERT_TRUE(made) << made.error().message();
    std::vector<std::string> want = c.kept;
    want.insert(want.end(), others.begin(), others.end());
    want.push_back(made->substr(keep.paths.backup_dir.size() + 1));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ListDir(keep.paths.backup_dir), want);
    EXPECT_EQ(ReadFile(*made), "old binary");
  }
  EXPECT_EQ(ReadFile(victim), "precious");
}

TEST_F(FilesTest, SymbolicLinkIsReadThroughAndReplacedByRegularFile) {
  const std::string target = dir.Join("bin/kolvo-node-1.4.1");
  ASSERT_EQ(::rename(current.c_str(), target.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), current.c_str()), 0);
  Installer installer(cfg);

  auto backup = installer.BackupCurrent(Version("1.4.2"));
  ASSERT_TRUE(backup) << backup.error().message();
  EXPECT_EQ(ReadFile(*backup), "old binary");
  EXPECT_EQ(ModeBits(*backup), 0700u);

  ASSERT_TRUE(installer.Install(staging));
  EXPECT_TRUE(IsRegularFile(current));
  EXPECT_EQ(ReadFile(current), "new binary");
  EXPECT_EQ(ReadFile(target), "old binary");  // the link's target is left alone

  ASSERT_EQ(::unlink(current.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), current.c_str()), 0);
  ASSERT_TRUE(installer.Restore(*backup));
  EXPECT_TRUE(IsRegularFile(current));
  EXPECT_EQ(ReadFile(current), "old binary");
}

TEST_F(FilesTest, PlantedLinksAreNeverWrittenThrough) {
  // Someone who can write in these directories points the siblings at a file the updater must
  // not touch; it runs as root, so a followed link would truncate that file.
  const std::string victim = dir.Join("victim");
  WriteFile(victim, "precious", 0644);
  for (const char* suffix : {".new", ".rollback"}) {
    ASSERT_EQ(::symlink(victim.c_str(), (current + suffix).c_str()), 0) << suffix;
  }
  Installer installer(cfg);
  auto backup = installer.BackupCurrent(Version("1.4.2"));
  ASSERT_TRUE(backup) << backup.error().message();
  auto installed = installer.Install(staging);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(ReadFile(current), "new binary");
  auto restored = installer.Restore(*backup);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(ReadFile(current), "old binary");
  EXPECT_TRUE(IsRegularFile(current));
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_THAT(ListDir(dir.Join("bin")), ElementsAre("kolvo-node"));
}

// Only a regular file with a backup's name directly inside paths.backup_dir is restored, and it
// is opened there without following a link. A ".." is refused, not cleaned: here the text of
// pub/lnk/../../backup/NAME is the real backup, while the kernel, following lnk first, reaches
// another user's file of the same name.
TEST_F(FilesTest, RestoreTakesOnlyABackupOfTheBackupDirectory) {
  const std::string name = "kolvo-node-20250102T030405Z-1.4.1";
  const std::string backups = cfg.paths.backup_dir;
  ASSERT_EQ(::mkdir(backups.c_str(), 0755), 0);
  WriteFile(backups + "/" + name, "real backup", 0755);
  std::filesystem::create_directories(dir.Join("planted/a/b"));
  std::filesystem::create_directories(dir.Join("planted/backup"));
  std::filesystem::create_directories(dir.Join("pub"));
  WriteFile(dir.Join("planted/backup/" + name), "planted binary", 0755);
  ASSERT_EQ(::symlink(dir.Join("planted/a/b").c_str(), dir.Join("pub/lnk").c_str()), 0);
  const std::string through_link = dir.Join("pub") + "/lnk/../../backup/" + name;
  ASSERT_EQ(ReadFile(through_link), "planted binary");  // what the kernel reaches
  const std::string link = backups + "/kolvo-node-20250102T030405Z-link";
  ASSERT_EQ(::symlink(dir.Join("planted/backup/" + name).c_str(), link.c_str()), 0);
  const std::string fifo = backups + "/kolvo-node-20250102T030405Z-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string not_a_backup = backups + "/notes";
  WriteFile(not_a_backup, "x", 0644);

  struct Case {
    const char* name;
    std::string path;
    std::string error;  // empty: restored
  };
  const std::string refused = " is not a backup in " + backups;
  const Case kCases[] = {
      {"a link and ..", through_link, through_link + refused},
      {"a .. that stays inside", backups + "/../backup/" + name,
       backups + "/../backup/" + name + refused},
      {"a link with a backup's name", link, link + refused + ": not a regular file"},
      {"a FIFO with a backup's name", fifo, fifo + refused + ": not a regular file"},
      {"another name", not_a_backup, not_a_backup + refused},
      {"outside", dir.Join("planted/backup/" + name), dir.Join("planted/backup/" + name) + refused},
      {"doubled separators and .", backups + "//./" + name, ""},
  };
  Installer installer(cfg);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile(current, "old binary", 0700);
    const Status checked = installer.CheckBackupPath(c.path);
    const Status restored = installer.Restore(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
      EXPECT_TRUE(restored) << restored.error().message();
      EXPECT_EQ(ReadFile(current), "real backup");
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.error);
      ASSERT_FALSE(restored);
      EXPECT_EQ(restored.error().message(), c.error);
      EXPECT_EQ(ReadFile(current), "old binary");
    }
  }

  // The configured backup directory may itself be a link (the operator keeps backups on another
  // disk): it is the directory the names are taken in, and a name in it is still never a link.
  WriteFile(current, "old binary", 0700);
  Config linked = cfg;
  linked.paths.backup_dir = dir.Join("backup-link");
  ASSERT_EQ(::symlink(backups.c_str(), linked.paths.backup_dir.c_str()), 0);
  const Status restored = Installer(linked).Restore(linked.paths.backup_dir + "/" + name);
  EXPECT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(ReadFile(current), "real backup");
  auto made = Installer(linked).BackupCurrent(Version("1.4.2"));
  EXPECT_TRUE(made) << made.error().message();
  const Status through_dotdot =
      Installer(linked).Restore(linked.paths.backup_dir + "/../backups/" + name);
  EXPECT_FALSE(through_dotdot);
}

TEST_F(FilesTest, BackupFailures) {
  // No installed binary: the status read's error, no backup.
  ASSERT_EQ(::unlink(current.c_str()), 0);
  auto missing = Installer(cfg).BackupCurrent(Version("1.4.2"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + current + ": no such file or directory");
  EXPECT_THAT(ListDir(cfg.paths.backup_dir), IsEmpty());

  // The copy fails half way: nothing stays behind.
  ASSERT_EQ(::mkdir(current.c_str(), 0755), 0);
  auto unreadable = Installer(cfg).BackupCurrent(Version("1.4.2"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "read " + current + ": is a directory");
  EXPECT_THAT(ListDir(cfg.paths.backup_dir), IsEmpty());

  // The backup directory cannot be created.
  WriteFile(dir.Join("plain"), "x");
  Config blocked = cfg;
  blocked.paths.backup_dir = dir.Join("plain/backup");
  auto mk = Installer(blocked).BackupCurrent(Version("1.4.2"));
  ASSERT_FALSE(mk);
  EXPECT_EQ(mk.error().message(), "mkdir " + dir.Join("plain") + ": not a directory");
}

TEST_F(FilesTest, FullDiskLeavesNoPartialFileUnderAnyName) {
  const std::string small = dir.Join("small");
  ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
  SmallDisk disk(small);
  const std::string big(200 << 10, 'o');  // fits once on the small disk, not twice
  cfg.paths.current_binary = small + "/kolvo-node";
  cfg.paths.backup_dir = small + "/backup";
  WriteFile(cfg.paths.current_binary, big, 0755);
  WriteFile(staging, std::string(200 << 10, 'n'));
  // A backup kept off the small disk, in a backup directory of its own.
  Config off_disk = cfg;
  off_disk.paths.backup_dir = dir.Join("saved");
  ASSERT_EQ(::mkdir(off_disk.paths.backup_dir.c_str(), 0755), 0);
  const std::string saved = dir.Join("saved/kolvo-node-20250102T030405Z-1.4.1");
  WriteFile(saved, std::string(200 << 10, 's'), 0755);
  Installer installer(cfg);

  disk.Fill();
  auto backup = installer.BackupCurrent(Version("1.4.2"));
  auto installed = installer.Install(staging);
  auto restored = Installer(off_disk).Restore(saved);
  disk.Release();

  ASSERT_FALSE(backup);
  EXPECT_TRUE(
      std::regex_match(backup.error().message(),
                       std::regex("write " + cfg.paths.backup_dir +
                                  R"(/\.kolvo-node-\d{8}T\d{6}Z-1\.4\.2\.tmp: )" + disk.reason())))
      << backup.error().message();
  EXPECT_THAT(ListDir(cfg.paths.backup_dir), IsEmpty());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(),
            "write " + cfg.paths.current_binary + ".new: " + disk.reason());
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(),
            "write " + cfg.paths.current_binary + ".rollback: " + disk.reason());
  EXPECT_THAT(ListDir(small), ElementsAre("backup", "kolvo-node"));
  EXPECT_TRUE(ReadFile(cfg.paths.current_binary) == big);
}

TEST_F(FilesTest, InstallAndRestoreFailuresLeaveInstalledBinaryAlone) {
  Installer installer(cfg);
  auto backup = installer.BackupCurrent(Version("1.4.2"));
  ASSERT_TRUE(backup);

  struct Case {
    const char* name;
    std::function<Status()> run;
    std::string error;
    std::vector<std::string> bin_dir;  // what the directory of the installed binary holds after
  };
  const std::string missing_staging = dir.Join("work/none.staging");
  const std::string missing_backup = dir.Join("backup/kolvo-node-20250102T030405Z-none");
  const std::vector<Case> kCases = {
      {"blank staging",
       [&] { return installer.Install(" "); },
       "staging path is empty",
       {"kolvo-node"}},
      {"missing staging",
       [&] { return installer.Install(missing_staging); },
       "open " + missing_staging + ": no such file or directory",
       {"kolvo-node"}},
      {"blank backup",
       [&] { return installer.Restore(""); },
       "backup path is empty",
       {"kolvo-node"}},
      {"missing backup",
       [&] { return installer.Restore(missing_backup); },
       "stat " + missing_backup + ": no such file or directory",
       {"kolvo-node"}},
  };
  for (const Case& c : kCases) {
    auto st = c.run();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    EXPECT_EQ(ListDir(dir.Join("bin")), c.bin_dir) << c.name;
    EXPECT_EQ(ReadFile(current), "old binary") << c.name;
  }

  // The sibling cannot be opened: a directory has its name.
  ASSERT_EQ(::mkdir((current + ".rollback").c_str(), 0755), 0);
  auto open = installer.Restore(*backup);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "open " + current + ".rollback: is a directory");
  EXPECT_EQ(ReadFile(current), "old binary");
}

TEST_F(FilesTest, FailedRenameLeavesSibling) {
  Installer installer(cfg);
  auto backup = installer.BackupCurrent(Version("1.4.2"));
  ASSERT_TRUE(backup);
  // A non-empty directory where the binary should be: the rename onto it fails.
  ASSERT_EQ(::unlink(current.c_str()), 0);
  ASSERT_EQ(::mkdir(current.c_str(), 0755), 0);
  WriteFile(current + "/keep", "x");

  auto installed = installer.Install(staging);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(),
            "rename " + current + ".new " + current + ": is a directory");
  EXPECT_EQ(ReadFile(current + ".new"), "new binary");

  auto restored = installer.Restore(*backup);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(),
            "rename " + current + ".rollback " + current + ": is a directory");
  EXPECT_EQ(ReadFile(current + ".rollback"), "old binary");
  EXPECT_EQ(ReadFile(current + "/keep"), "x");
}

TEST_F(FilesTest, InstallCreatesMissingDirectoryOrReportsIt) {
  Config fresh = cfg;
  fresh.paths.current_binary = dir.Join("opt/kolvo/bin/kolvo-node");
  ASSERT_TRUE(Installer(fresh).Install(staging));
  EXPECT_EQ(ReadFile(fresh.paths.current_binary), "new binary");

  WriteFile(dir.Join("plain"), "x");
  fresh.paths.current_binary = dir.Join("plain/bin/kolvo-node");
  auto st = Installer(fresh).Install(staging);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + dir.Join("plain") + ": not a directory");
}

}  // namespace
}  // namespace kolvo::updater
