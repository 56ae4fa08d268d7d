#include "base/background_sha256.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kolvo {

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
  SwapBlocks(NewBlocks(kBlockSize));
  worker_ = std::thread([this] { Work(); });
}

std::deque<BackgroundSha256::Block> BackgroundSha256::NewBlocks(size_t size) {
  std::deque<Block> blocks;
  for (size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(Block{std::make_unique_for_overwrite<Page[]>(size / sizeof(Page)), 0});
  }
  return blocks;
}

std::deque<BackgroundSha256::Block> BackgroundSha256::SwapBlocks(std::deque<Block> blocks) {
  std::lock_guard lock(mu_);
  std::deque<Block> old = std::exchange(free_, std::move(blocks));
  if (current_.pages) old.push_front(std::move(current_));
  current_ = std::move(free_.front());
  free_.pop_front();
  current_.size = 0;
  return old;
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
    std::memcpy(current_.data() + current_.size, data.data(), n);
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
    const std::span<const char> data(block.data(), block.size);
    Status updated = digest_.Update(data);
    if (updated && sha512_) updated = sha512_->Update(data);
    lock.lock();
    if (!updated && !error_) error_ = updated.error();
    free_.push_back(std::move(block));
    cv_.notify_all();
  }
}

void BackgroundSha256::WaitIdle() {
  std::unique_lock lock(mu_);
  cv_.notify_all();  // the worker may be waiting for a batch to fill
  cv_.wait(lock, [this] { return filled_.empty() && free_.size() == kBlocks - 1; });
}

Result<uint64_t> BackgroundSha256::UpdateFromFile(const Context& ctx, fs::File& file) {
  // Read straight into blocks of 1 MiB, the reads hide behind the hashing and the worker is
  // woken a few times per MiB at most. Through Update, 64 KiB at a time, the bytes were copied
  // once more and the reader waited for the worker block by block: half the digest's speed.
  // Reading and hashing one after the other on this thread cost a tenth more than the hash.
  if (current_.size > 0) HandOver();  // what was fed before goes first
  WaitIdle();
  std::deque<Block> own = SwapBlocks(NewBlocks(kFileBlockSize));
  Result<uint64_t> read = ReadBlocks(ctx, file);
  WaitIdle();
  SwapBlocks(std::move(own));
  return read;
}

Result<uint64_t> BackgroundSha256::ReadBlocks(const Context& ctx, fs::File& file) {
  uint64_t total = 0;
  for (;;) {
    if (auto err = ctx.Err()) return Fail(std::move(*err));
    Result<size_t> n = file.Read(std::span<char>(current_.data(), kFileBlockSize));
    if (!n) return Fail(std::move(n.error()));
    if (*n == 0) return total;
    current_.size = *n;
    total += *n;
    HandOver();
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
