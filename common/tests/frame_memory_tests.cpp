// The decoder's memory follows the bytes that arrive, not the lengths and
// counts a peer announces. This binary replaces the global allocator to
// count what is requested while one operation runs.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "hex_bytes.hpp"
#include "memory_streams.hpp"
#include "tessarel/common/encoding.hpp"
#include "tessarel/common/frame.hpp"
#include "tessarel/runtime/runtime.hpp"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> requested_total{0};
std::atomic<std::size_t> requested_largest{0};

void* counted_alloc(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) {
    requested_total.fetch_add(size, std::memory_order_relaxed);
    std::size_t largest = requested_largest.load(std::memory_order_relaxed);
    while (size > largest && !requested_largest.compare_exchange_weak(largest, size)) {
    }
  }
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace tessarel::common {
namespace {

struct Usage {
  std::size_t total;
  std::size_t largest;
};

// Runs one operation on a one-thread runtime and reports what was requested
// from the allocator while it ran.
template <class T>
Usage measure(boost::asio::awaitable<T> task) {
  static runtime::Runtime rt(1);
  requested_total = 0;
  requested_largest = 0;
  counting = true;
  auto result = rt.block_on(std::move(task));
  counting = false;
  EXPECT_FALSE(result.has_value());  // every case here ends early
  return {requested_total.load(), requested_largest.load()};
}

constexpr std::size_t MiB = std::size_t{1} << 20;

TEST(FrameMemory, AnnouncedBodyCostsNothingUntilItArrives) {
  {
    testing::GeneratedFrameReader reader(MAX_FRAME_BODY, 5);
    const Usage u = measure(read_frame<ProxyRequest>(reader));
    EXPECT_LE(u.largest, BODY_CHUNK_LEN);
    EXPECT_LT(u.total, BODY_CHUNK_LEN + 64 * 1024);
  }
  {
    // 20 MiB arrive of 256 announced: memory in step with the arrived bytes.
    testing::GeneratedFrameReader reader(MAX_FRAME_BODY, 20 * MiB);
    const Usage u = measure(read_frame<AuthProof>(reader));
    EXPECT_LE(u.largest, BODY_CHUNK_LEN);
    EXPECT_LT(u.total, 21 * MiB + 64 * 1024);
  }
  {
    // A Hello body is dropped as it arrives.
    testing::GeneratedFrameReader reader(MAX_FRAME_BODY, 20 * MiB);
    const Usage u = measure(read_frame<Hello>(reader));
    EXPECT_LT(u.total, 64 * 1024);
  }
}

TEST(FrameMemory, AnnouncedCountReservesOnlyWhatCouldArrive) {
  // A request announcing 2^40 headers whose first name is longer than the
  // 3 MiB that follow.
  std::vector<std::uint8_t> body = testing::hex_bytes("03 47 45 54 01 2F");
  append_varint(body, std::uint64_t{1} << 40);
  append_varint(body, std::uint64_t{1} << 30);
  body.resize(body.size() + 3 * MiB, 0x00);
  const auto prefix = *frame_length_prefix(body.size());
  std::vector<std::uint8_t> frame(prefix.begin(), prefix.end());
  frame.insert(frame.end(), body.begin(), body.end());
  testing::MemoryReader reader(std::move(frame));
  const Usage u = measure(read_frame<ProxyRequest>(reader));
  EXPECT_LE(u.largest, MiB + 4096);
}

}  // namespace
}  // namespace tessarel::common
