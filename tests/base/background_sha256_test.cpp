#include "base/background_sha256.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/sha256.h"
#include "base/sha512.h"
#include "support/temp_dir.h"

namespace kolvo {
namespace {

std::string OneShot(const std::string& data) {
  auto digest = Sha256::New();
  EXPECT_TRUE(digest.has_value());
  EXPECT_TRUE(digest->Update(data).has_value());
  return *digest->HexDigest();
}

std::string OneShot512(const std::string& data) {
  auto digest = Sha512::New();
  EXPECT_TRUE(digest.has_value());
  EXPECT_TRUE(digest->Update(data).has_value());
  return *digest->HexDigest();
}

// The digest must not depend on how the data was cut into chunks, nor on where block
// boundaries fall; the SHA-512 taken in the same pass, when asked for, neither.
TEST(BackgroundSha256Test, MatchesTheOneShotDigestForAnyChunking) {
  std::mt19937 rng(7);
  std::string data(3 * BackgroundSha256::kBlockSize * BackgroundSha256::kBlocks + 12345, '\0');
  for (char& c : data)
    c = static_cast<char>(rng());
  const size_t sizes[] = {
      1, 7, 16384, BackgroundSha256::kBlockSize, BackgroundSha256::kBlockSize + 1, data.size()};
  const std::string sha512 = OneShot512(data);
  for (size_t chunk : sizes) {
    for (bool with_sha512 : {false, true}) {
      auto digest = BackgroundSha256::New(with_sha512);
      ASSERT_TRUE(digest.has_value());
      for (size_t off = 0; off < data.size(); off += chunk) {
        (*digest)->Update(
            std::span<const char>(data).subspan(off, std::min(chunk, data.size() - off)));
      }
      EXPECT_EQ(*(*digest)->HexDigest(), OneShot(data)) << "chunk " << chunk;
      EXPECT_EQ((*digest)->sha512_hex(), with_sha512 ? sha512 : "") << "chunk " << chunk;
    }
  }
}

TEST(BackgroundSha256Test, EmptyInputAndAbandonedDigest) {
  auto empty = BackgroundSha256::New();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*(*empty)->HexDigest(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto empty512 = BackgroundSha256::New(true);
  ASSERT_TRUE(empty512.has_value());
  ASSERT_TRUE((*empty512)->HexDigest().has_value());
  EXPECT_EQ((*empty512)->sha512_hex(),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
  // Destroyed half-way (a failed download): the worker stops without hanging.
  auto abandoned = BackgroundSha256::New();
  ASSERT_TRUE(abandoned.has_value());
  (*abandoned)->Update(std::string(5 * BackgroundSha256::kBlockSize, 'x'));
}

// A file on disk hashed on the calling thread carries on from whatever was fed before, queued
// or not, and from the file's offset; what comes after it is hashed on the worker again.
TEST(BackgroundSha256Test, UpdateFromFileCarriesOnTheSameDigest) {
  std::mt19937 rng(11);
  std::string data(3 * BackgroundSha256::kFileBlockSize + 777, '\0');
  for (char& c : data)
    c = static_cast<char>(rng());
  testing::TempDir dir;
  const std::string path = dir.Join("release.partial");
  // Fed before: nothing, less than a block, several blocks queued for the worker.
  for (const size_t fed : {size_t{0}, size_t{100}, 5 * BackgroundSha256::kBlockSize + 3}) {
    const size_t skipped = 4099;  // the file's offset when it is handed over
    const size_t after = 70000;
    testing::WriteFile(path, data.substr(0, data.size() - after));
    auto file = fs::OpenRead(path);
    ASSERT_TRUE(file);
    ASSERT_EQ(::lseek(file->fd(), skipped, SEEK_SET), static_cast<off_t>(skipped));
    const std::string expected = data.substr(0, fed) + data.substr(skipped, data.size() - skipped);
    auto digest = BackgroundSha256::New(true);
    ASSERT_TRUE(digest.has_value());
    (*digest)->Update(std::string_view(data).substr(0, fed));
    auto read = (*digest)->UpdateFromFile(Context::Background(), *file);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, data.size() - after - skipped) << "fed " << fed;
    (*digest)->Update(std::string_view(data).substr(data.size() - after));
    EXPECT_EQ(*(*digest)->HexDigest(), OneShot(expected)) << "fed " << fed;
    EXPECT_EQ((*digest)->sha512_hex(), OneShot512(expected)) << "fed " << fed;
  }
}

TEST(BackgroundSha256Test, UpdateFromFileStopsWithTheContextOrTheRead) {
  testing::TempDir dir;
  const std::string path = dir.Join("staged");
  testing::WriteFile(path, std::string(1 << 20, 'x'));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto file = fs::OpenRead(path);
  ASSERT_TRUE(file);
  auto digest = BackgroundSha256::New();
  ASSERT_TRUE(digest.has_value());
  auto read = (*digest)->UpdateFromFile(ctx, *file);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "context canceled");

  // Open for writing only: the read itself fails, in the platform's words.
  fs::File unreadable(::open(path.c_str(), O_WRONLY | O_CLOEXEC), path);
  ASSERT_TRUE(unreadable.is_open());
  auto other = BackgroundSha256::New();
  ASSERT_TRUE(other.has_value());
  read = (*other)->UpdateFromFile(Context::Background(), unreadable);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "read " + path + ": bad file descriptor");
}

}  // namespace
}  // namespace kolvo
