// One installer operation per process, so that the peak resident size reported by the kernel
// belongs to that operation alone:
//
//   installer_bench download [--resume] [--retries N] [--rate RATE] URL WORKDIR
//                            [SHA256 [SIGNERS SIGNATURE_FILE]]
//       Download (and Verify against SHA256 when given) the release at URL into WORKDIR. With
//       SIGNERS (an allowed_signers file) and SIGNATURE_FILE (an armored signature of the release)
//       the download also takes SHA-512 and Verify checks the signature; the time then covers
//       Download and Verify. --resume sets panel.download_resume (a broken download leaves
//       WORKDIR/release.partial for a later one to carry on from), --retries N
//       panel.download_retries, --rate RATE panel.download_rate_limit (such as 1MiB).
//   installer_bench rehash WORKDIR URL SHA256
//       Only the opening of what a broken download of URL (with digest SHA256) left in WORKDIR:
//       the bytes of release.partial read and hashed again. Nothing is changed; "bytes" is what
//       was found (0 when nothing was for this release: the files are then removed).
//   installer_bench staged WORKDIR VERSION
//       Only the opening of the staged release VERSION in WORKDIR (WORKDIR/VERSION.staging), as
//       a cycle takes a release staged by an earlier one: the file read and hashed again.
//   installer_bench install SOURCE DIR
//       BackupCurrent of DIR/current/kolvo-node into DIR/backup, then Install of SOURCE.
//       DIR/current/kolvo-node must exist.
//   installer_bench update URL DIR SHA256
//       The durable steps of one update, each timed: Download (and Verify) into DIR/work,
//       BackupCurrent of DIR/current/kolvo-node into DIR/backup, Install from the download.
//
// Prints one line: "<mode> bytes=N seconds=S mib_per_s=R maxrss_kib=K", where the time covers
// the installer calls only (not process start-up) and maxrss is this process's peak so far;
// `update` adds "download=S backup=S install=S".

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "updater/install/installer.h"
#include "updater/install/partial_download.h"

namespace {

using Clock = std::chrono::steady_clock;
using kolvo::updater::Config;
using kolvo::updater::Installer;
using kolvo::updater::UpdateAction;

int Usage() {
  std::fputs(
      "usage: installer_bench download [--resume] [--retries N] [--rate RATE] URL WORKDIR\n"
      "                                [SHA256 [SIGNERS SIGNATURE_FILE]]\n"
      "       installer_bench rehash WORKDIR URL SHA256\n"
      "       installer_bench staged WORKDIR VERSION\n"
      "       installer_bench install SOURCE DIR\n"
      "       installer_bench update URL DIR SHA256\n",
      stderr);
  return 2;
}

long MaxRssKiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long long FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

void Report(std::string_view mode, long long bytes, Clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::printf("%.*s bytes=%lld seconds=%.6f mib_per_s=%.1f maxrss_kib=%ld\n",
              static_cast<int>(mode.size()), mode.data(), bytes, seconds,
              seconds > 0 ? mib / seconds : 0.0, MaxRssKiB());
}

Config BaseConfig() {
  Config cfg;
  // A whole 1 GiB release must fit in the client's per-request limit.
  cfg.panel.timeout = "10m";
  return cfg;
}

// The download settings a `download` may set.
struct DownloadFlags {
  bool resume = false;
  std::optional<int64_t> retries;
  std::string rate;
};

int RunDownload(const DownloadFlags& flags, const std::string& url, const std::string& work_dir,
                const std::string& sha256, const std::string& signers = "",
                const std::string& signature_file = "") {
  Config cfg = BaseConfig();
  cfg.paths.work_dir = work_dir;
  cfg.panel.download_resume = flags.resume;
  cfg.panel.download_retries = flags.retries;
  cfg.panel.download_rate_limit = flags.rate;
  cfg.security.require_sha256 = !sha256.empty();
  cfg.security.allowed_signers = signers;
  Installer installer(cfg);

  UpdateAction action;
  action.action = "update";
  action.version = "bench";
  action.download_url = url;
  action.sha256 = sha256;
  if (!signature_file.empty()) {
    std::ifstream in(signature_file);
    std::ostringstream text;
    text << in.rdbuf();
    action.signature = text.str();
  }

  const auto start = Clock::now();
  auto download = installer.Download(kolvo::Context::Background(), action);
  auto elapsed = Clock::now() - start;
  if (!download) {
    std::fprintf(stderr, "download: %s\n", download.error().message().c_str());
    return 1;
  }
  if (auto st = installer.Verify(*download, action); !st) {
    std::fprintf(stderr, "verify: %s\n", st.error().message().c_str());
    return 1;
  }
  if (!signers.empty()) elapsed = Clock::now() - start;
  Report("download", FileSize(download->staging_path), elapsed);
  return 0;
}

int RunRehash(const std::string& work_dir, const std::string& url, const std::string& sha256) {
  const auto start = Clock::now();
  auto partial = kolvo::updater::PartialDownload::Open(kolvo::Context::Background(), work_dir,
                                                       {url, sha256}, /*with_sha512=*/false);
  const auto elapsed = Clock::now() - start;
  if (!partial) {
    std::fprintf(stderr, "rehash: %s\n", partial.error().message().c_str());
    return 1;
  }
  Report("rehash", static_cast<long long>(partial->size()), elapsed);
  return 0;
}

int RunStaged(const std::string& work_dir, const std::string& version) {
  Config cfg = BaseConfig();
  cfg.paths.work_dir = work_dir;
  Installer installer(cfg);
  UpdateAction action;
  action.action = "update";
  action.version = version;
  const auto start = Clock::now();
  auto staged = installer.OpenStaged(kolvo::Context::Background(), action);
  const auto elapsed = Clock::now() - start;
  if (!staged) {
    std::fprintf(stderr, "staged: %s\n", staged.error().message().c_str());
    return 1;
  }
  Report("staged", FileSize(staged->staging_path), elapsed);
  return 0;
}

int RunInstall(const std::string& source, const std::string& dir) {
  Config cfg = BaseConfig();
  cfg.paths.current_binary = dir + "/current/kolvo-node";
  cfg.paths.backup_dir = dir + "/backup";
  cfg.paths.work_dir = dir + "/work";
  Installer installer(cfg);

  UpdateAction action;
  action.action = "update";
  action.version = "bench";

  const auto start = Clock::now();
  auto backup = installer.BackupCurrent(action);
  if (!backup) {
    std::fprintf(stderr, "backup: %s\n", backup.error().message().c_str());
    return 1;
  }
  if (auto st = installer.Install(source); !st) {
    std::fprintf(stderr, "install: %s\n", st.error().message().c_str());
    return 1;
  }
  const auto elapsed = Clock::now() - start;
  Report("install", FileSize(cfg.paths.current_binary) + FileSize(*backup), elapsed);
  return 0;
}

int RunUpdate(const std::string& url, const std::string& dir, const std::string& sha256) {
  Config cfg = BaseConfig();
  cfg.paths.current_binary = dir + "/current/kolvo-node";
  cfg.paths.backup_dir = dir + "/backup";
  cfg.paths.work_dir = dir + "/work";
  Installer installer(cfg);

  UpdateAction action;
  action.action = "update";
  action.version = "bench";
  action.download_url = url;
  action.sha256 = sha256;

  const auto start = Clock::now();
  auto download = installer.Download(kolvo::Context::Background(), action);
  if (!download) {
    std::fprintf(stderr, "download: %s\n", download.error().message().c_str());
    return 1;
  }
  if (auto st = installer.Verify(download->staging_path, download->digest, action); !st) {
    std::fprintf(stderr, "verify: %s\n", st.error().message().c_str());
    return 1;
  }
  const auto downloaded = Clock::now();
  auto backup = installer.BackupCurrent(action);
  if (!backup) {
    std::fprintf(stderr, "backup: %s\n", backup.error().message().c_str());
    return 1;
  }
  const auto backed_up = Clock::now();
  if (auto st = installer.Install(*download); !st) {
    std::fprintf(stderr, "install: %s\n", st.error().message().c_str());
    return 1;
  }
  const auto installed = Clock::now();
  const auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::printf(
      "update bytes=%lld download=%.6f backup=%.6f install=%.6f seconds=%.6f maxrss_kib=%ld\n",
      FileSize(cfg.paths.current_binary), secs(downloaded - start), secs(backed_up - downloaded),
      secs(installed - backed_up), secs(installed - start), MaxRssKiB());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string_view mode = argv[1];
  if (mode == "download") {
    DownloadFlags flags;
    int i = 2;
    for (; i < argc && std::string_view(argv[i]).starts_with("--"); ++i) {
      const std::string_view flag = argv[i];
      if (flag == "--resume") {
        flags.resume = true;
      } else if (flag == "--retries" && i + 1 < argc) {
        flags.retries = std::strtoll(argv[++i], nullptr, 10);
      } else if (flag == "--rate" && i + 1 < argc) {
        flags.rate = argv[++i];
      } else {
        return Usage();
      }
    }
    const int left = argc - i;
    if (left == 2 || left == 3) {
      return RunDownload(flags, argv[i], argv[i + 1], left == 3 ? argv[i + 2] : "");
    }
    if (left == 5) {
      return RunDownload(flags, argv[i], argv[i + 1], argv[i + 2], argv[i + 3], argv[i + 4]);
    }
    return Usage();
  }
  if (mode == "rehash" && argc == 5) return RunRehash(argv[2], argv[3], argv[4]);
  if (mode == "staged" && argc == 4) return RunStaged(argv[2], argv[3]);
  if (mode == "install" && argc == 4) return RunInstall(argv[2], argv[3]);
  if (mode == "update" && argc == 5) return RunUpdate(argv[2], argv[3], argv[4]);
  return Usage();
}
