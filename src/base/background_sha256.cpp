#include "base/background_sha256.h"

#include <algorithm>
#include <cstring>

namespace kolvo {
namespace {

// A read of a file in the page cache costs little beside hashing what it brought from 64 KiB on;
// larger pieces were no faster.
constexpr size_t kFileChunk = 256 * 1024;
// The buffer starts on a page: the kernel copies from the page cache into one that does not start
// on a cache line (malloc gives 16 bytes) several times slower, 0.11 s per 256 MiB against
// 0.025 s, a third of the time of the whole re-hash.
struct alignas(4096) Page {
  char bytes[4096];
};

}  // namespace

Result<std::unique_ptr<BackgroundSha256>> BackgroundSha256::New(bool with_sha512) {
  Result<Sha256> digest = Sha256::New();
  if (!digest) return Fail(digest.error());
  std::optional<Sha512> sha512;
  if (with_sha512) {
    Result<Sha512> made = Sha512::New();
    if (!made) return Fail(made.error());
    sha512.emplace(std::move(*made));
  }
  return std::unique_ptr<BackgroundSha256>(
      new BackgroundSha256(std::move(*digest), std::move(sha512)));
}

BackgroundSha256::BackgroundSha256(Sha256 digest, std::optional<Sha512> sha512)
    : digest_(std::move(digest)), sha512_(std::move(sha512)) {
  for (size_t i = 0; i < kBlocks; ++i) {
    free_.push_back(Block{std::make_unique_for_overwrite<char[]>(kBlockSize), 0});
  }
  current_ = std::move(free_.front());
  free_.pop_front();
  worker_ = std::thread([this] { Work(); });
}

BackgroundSha256::~BackgroundSha256() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void BackgroundSha256::Update(std::span<const char> data) {
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kBlockSize - current_.size);
    std::memcpy(current_.data.get() + current_.size, data.data(), n);
    current_.size += n;
    data = data.subspan(n);
    if (current_.size == kBlockSize) HandOver();
  }
}

void BackgroundSha256::HandOver() {
  std::unique_lock lock(mu_);
  filled_.push_back(std::move(current_));
  // The worker hashes a block far faster than a download fills one, so waking it for every block
  // costs a sleep and a wake-up each time; woken for all but one block, it hashes them in one go.
  // It must be woken before this thread waits for a free block.
  if (filled_.size() >= kBlocks - 1 || free_.empty()) cv_.notify_all();
  cv_.wait(lock, [this] { return !free_.empty(); });
  current_ = std::move(free_.front());
  free_.pop_front();
  current_.size = 0;
}

void BackgroundSha256::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return closing_ || !filled_.empty(); });
    if (filled_.empty()) return;  // closing and nothing left
    Block block = std::move(filled_.front());
    filled_.pop_front();
    lock.unlock();
    Status updated = Hash(std::span<const char>(block.data.get(), block.size));
    lock.lock();
    if (!updated && !error_) error_ = updated.error();
    free_.push_back(std::move(block));
    cv_.notify_all();
  }
}

Status BackgroundSha256::Hash(std::span<const char> data) {
  Status updated = digest_.Update(data);
  if (updated && sha512_) updated = sha512_->Update(data);
  return updated;
}

void BackgroundSha256::WaitIdle() {
  std::unique_lock lock(mu_);
  cv_.notify_all();  // the worker may be waiting for a batch to fill
  cv_.wait(lock, [this] { return filled_.empty() && free_.size() == kBlocks - 1; });
}

Result<uint64_t> BackgroundSha256::UpdateFromFile(const Context& ctx, fs::File& file) {
  // Idle, the worker touches neither digest until this thread queues another block; what it
  // hashed before is seen through the lock.
  WaitIdle();
  if (error_) return Fail(*error_);
  if (Status st = Hash(std::span<const char>(current_.data.get(), current_.size)); !st) {
    return Fail(st.error());
  }
  current_.size = 0;
  const auto pages = std::make_unique_for_overwrite<Page[]>(kFileChunk / sizeof(Page));
  char* const buffer = pages[0].bytes;
  uint64_t total = 0;
  for (;;) {
    if (auto err = ctx.Err()) return Fail(std::move(*err));
    Result<size_t> n = file.Read(std::span<char>(buffer, kFileChunk));
    if (!n) return Fail(std::move(n.error()));
    if (*n == 0) return total;
    if (Status st = Hash(std::span<const char>(buffer, *n)); !st) return Fail(st.error());
    total += *n;
  }
}

Result<std::string> BackgroundSha256::HexDigest() {
  {
    std::lock_guard lock(mu_);
    if (current_.size > 0) filled_.push_back(std::move(current_));
    closing_ = true;
  }
  cv_.notify_all();
  worker_.join();  // the worker drains the queue before it stops
  if (error_) return Fail(*error_);
  if (sha512_) {
    Result<std::string> hex = sha512_->HexDigest();
    if (!hex) return Fail(hex.error());
    sha512_hex_ = std::move(*hex);
  }
  return digest_.HexDigest();
}

}  // namespace kolvo
