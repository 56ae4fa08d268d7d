#include "base/background_sha256.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/sha256.h"

namespace kolvo {
namespace {

std::string OneShot(const std::string& data) {
  auto digest = Sha256::New();
  EXPECT_TRUE(digest.has_value());
  EXPECT_TRUE(digest->Update(data).has_value());
  return *digest->HexDigest();
}

// The digest must not depend on how the data was cut into chunks, nor on where block
// boundaries fall.
TEST(BackgroundSha256Test, MatchesTheOneShotDigestForAnyChunking) {
  std::mt19937 rng(7);
  std::string data(3 * BackgroundSha256::kBlockSize * BackgroundSha256::kBlocks + 12345, '\0');
  for (char& c : data)
    c = static_cast<char>(rng());
  const size_t sizes[] = {
      1, 7, 16384, BackgroundSha256::kBlockSize, BackgroundSha256::kBlockSize + 1, data.size()};
  for (size_t chunk : sizes) {
    auto digest = BackgroundSha256::New();
    ASSERT_TRUE(digest.has_value());
    for (size_t off = 0; off < data.size(); off += chunk) {
      (*digest)->Update(
          std::span<const char>(data).subspan(off, std::min(chunk, data.size() - off)));
    }
    EXPECT_EQ(*(*digest)->HexDigest(), OneShot(data)) << "chunk " << chunk;
  }
}

TEST(BackgroundSha256Test, EmptyInputAndAbandonedDigest) {
  auto empty = BackgroundSha256::New();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*(*empty)->HexDigest(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Destroyed half-way (a failed download): the worker stops without hanging.
  auto abandoned = BackgroundSha256::New();
  ASSERT_TRUE(abandoned.has_value());
  (*abandoned)->Update(std::string(5 * BackgroundSha256::kBlockSize, 'x'));
}

}  // namespace
}  // namespace kolvo
