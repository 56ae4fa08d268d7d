#pragma once
// SHA-256 computed on a worker thread, so that digesting a download overlaps with receiving it
// and writing it to disk: the caller only copies each chunk into a block, the worker hashes full
// blocks. Memory stays fixed (a few blocks) whatever the size of the data. On request the worker
// also computes SHA-512 of the same bytes in the same pass, for release signatures. A file that is
// already on disk is read straight into larger blocks instead (UpdateFromFile), which the worker
// hashes while the next one is read.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/sha256.h"
#include "base/sha512.h"

namespace kolvo {

class BackgroundSha256 {
 public:
  static constexpr size_t kBlockSize = 64 * 1024;
  static constexpr size_t kBlocks = 4;
  // The blocks of UpdateFromFile, for as long as it runs.
  static constexpr size_t kFileBlockSize = 1024 * 1024;

  static Result<std::unique_ptr<BackgroundSha256>> New(bool with_sha512 = false);
  ~BackgroundSha256();  // stops the worker; a digest not finished is dropped
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  // Copies `data`; blocks only while every block waits for the worker. Full blocks are hashed in
  // batches, so the digest may lag the data by a few blocks until HexDigest.
  void Update(std::span<const char> data);
  // Reads `file` from its offset to its end and hashes it after whatever was fed before. A stop
  // of `ctx` ends it with the context's error (the digest is then of no use). Returns the number
  // of bytes read.
  Result<uint64_t> UpdateFromFile(const Context& ctx, fs::File& file);
  // Hashes what is left and returns 64 lower-case hexadecimal characters. Call once.
  Result<std::string> HexDigest();
  // After HexDigest: the SHA-512 as 128 lower-case hexadecimal characters, empty when it was
  // not requested.
  const std::string& sha512_hex() const { return sha512_hex_; }

 private:
  BackgroundSha256(Sha256 digest, std::optional<Sha512> sha512);
  // Blocks start on a page: the kernel copies from the page cache into a buffer that does not
  // start on a cache line (malloc gives 16 bytes) about three times slower, as slow as hashing.
  struct alignas(4096) Page {
    char bytes[4096];
  };
  struct Block {
    std::unique_ptr<Page[]> pages;
    size_t size = 0;
    char* data() { return pages[0].bytes; }
  };
  static std::deque<Block> NewBlocks(size_t size);  // kBlocks of them
  void Work();
  void HandOver();  // queues the current block and takes a free one
  void WaitIdle();  // until the worker has hashed every queued block
  // With the worker idle: `blocks` become the current one and the free ones; returns those
  // they replace.
  std::deque<Block> SwapBlocks(std::deque<Block> blocks);
  Result<uint64_t> ReadBlocks(const Context& ctx, fs::File& file);

  Sha256 digest_;                 // touched only by the worker until it has stopped
  std::optional<Sha512> sha512_;  // likewise
  std::string sha512_hex_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Block> free_;
  std::deque<Block> filled_;
  bool closing_ = false;
  std::optional<Error> error_;
  Block current_;
  std::thread worker_;
};

}  // namespace kolvo
