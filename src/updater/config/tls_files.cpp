/*
 * Checks, as the configuration loads, that the CA bundles and the client certificate hold PEM
 * certificates, and that the client key is private, needs no passphrase and matches that
 * certificate. Each file is read whole through fs::ReadSmallFile, capped at 16 MiB, then wrapped
 * in a read-only memory BIO and parsed by OpenSSL. The unique_ptr deleters free every BIO,
 * certificate and key on each return path. OpenSSL's error queue is emptied after each parse, so a
 * failure reaches the caller only through the returned Status.
 */
#include "updater/config/tls_files.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include "base/fs.h"
#include "base/text.h"

namespace kolvo::updater {
namespace {

// A trust store bundle holds a few hundred certificates; anything near this is not one.
constexpr size_t kMaxPEMFile = 16 << 20;

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// Wipes what a key file held once it has been parsed.
struct WipedText {
  std::string text;
  ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

Result<std::string> ReadPEMFile(const std::string& key, const std::string& path,
                                const fs::SmallFileOptions& options) {
  Result<std::optional<std::string>> text = fs::ReadSmallFile(path, kMaxPEMFile, options);
  if (!text) return Fail(key + ": " + text.error().message());
  // An empty optional from ReadSmallFile means the file is absent; it is reported as an ENOENT
  // open error so that the message reads like other path errors.
  if (!*text) return Fail(key + ": " + PathError("open", path, ENOENT).message());
  return std::move(**text);
}

BioPtr MemoryBio(const std::string& text) {
  // The BIO reads `text` in place, so the string must outlive it; in both callers it does, because
  // the BIO is declared after the string. The cast to int cannot overflow, since kMaxPEMFile caps
  // the size at 16 MiB.
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The first certificate of the file, after checking that it holds at least one.
Result<X509Ptr> LoadCertificates(const std::string& key, const std::string& path) {
  fs::SmallFileOptions options;
  options.follow_links = true;
  Result<std::string> text = ReadPEMFile(key, path, options);
  if (!text) return Fail(std::move(text.error()));
  BioPtr bio = MemoryBio(*text);
  if (!bio) return Fail(key + ": out of memory");
  // Only the first certificate is parsed; the rest of a bundle is not examined.
  X509Ptr first(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  // The failed or finished parse leaves entries on OpenSSL's error queue; clearing it keeps them
  // from showing up in later OpenSSL calls.
  ERR_clear_error();
  if (!first) return Fail(key + ": " + path + " holds no PEM certificate");
  return first;
}

// Called by OpenSSL when the key is encrypted: no passphrase is given, and the caller learns
// that one was asked for.
int RefusePassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* asked) {
  *static_cast<bool*>(asked) = true;
  // Returning -1 makes PEM_read_bio_PrivateKey fail; the flag set above lets the caller tell an
  // encrypted key from a malformed one.
  return -1;
}

Status CheckClientKey(const std::string& path, X509* certificate) {
  const std::string key = "panel.client_key";
  fs::SmallFileOptions options;
  options.follow_links = true;
  // The check runs on the file's stat before its text is returned. Ownership is checked first;
  // then any group or other bit fails, so 0640 is refused and 0600 passes.
  options.check = [&path](const struct stat& st) -> Status {
    if (Status owner = fs::CheckOwnedByRootOrUs(path, st); !owner) return owner;
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
      return Fail(path + " may be read or written by group or others (mode " +
                  fs::ModeText(st.st_mode) + "): a private key is for its owner alone (chmod 600)");
    }
    return {};
  };
  Result<std::string> read = ReadPEMFile(key, path, options);
  if (!read) return Fail(std::move(read.error()));
  // Moving the text into WipedText cleanses the key bytes when it leaves scope, on every return
  // below.
  WipedText text{std::move(*read)};
  BioPtr bio = MemoryBio(text.text);
  if (!bio) return Fail(key + ": out of memory");
  bool passphrase_asked = false;
  KeyPtr private_key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, RefusePassphrase, &passphrase_asked));
  ERR_clear_error();
  // This is tested before the null key, because an encrypted key also leaves private_key null.
  if (passphrase_asked) {
    return Fail(key + ": " + path +
                " is protected by a passphrase, which an unattended updater cannot give: use "
                "the key without one, readable by its owner alone");
  }
  if (!private_key) return Fail(key + ": " + path + " holds no PEM private key");
  // X509_check_private_key returns 1 only when the key matches the certificate's public key.
  if (X509_check_private_key(certificate, private_key.get()) != 1) {
    ERR_clear_error();
    return Fail(key + ": " + path + " is not the key of the certificate in panel.client_cert");
  }
  return {};
}

}  // namespace

Status CheckTLSFiles(const PanelConfig& panel) {
  const std::pair<const char*, const std::string*> bundles[] = {
      {"panel.ca_file", &panel.ca_file},
      {"panel.proxy_ca_file", &panel.proxy_ca_file},
  };
  for (const auto& [key, path] : bundles) {
    if (IsBlank(*path)) continue;
    if (Result<X509Ptr> ca = LoadCertificates(key, *path); !ca) return Fail(std::move(ca.error()));
  }
  // If neither client file is set, there is nothing more to check; if only one is set, it is an
  // error.
  if (IsBlank(panel.client_cert) && IsBlank(panel.client_key)) return {};
  if (IsBlank(panel.client_cert) || IsBlank(panel.client_key)) {
    return Fail("panel.client_cert and panel.client_key go together: set both or neither");
  }
  Result<X509Ptr> certificate = LoadCertificates("panel.client_cert", panel.client_cert);
  if (!certificate) return Fail(std::move(certificate.error()));
  // The certificate stays alive through this call, because `certificate` owns it until the
  // function returns.
  return CheckClientKey(panel.client_key, certificate->get());
}

}  // namespace kolvo::updater
