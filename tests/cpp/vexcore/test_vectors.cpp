// Containers over host, page-locked and device memory; the small helpers.
#include "testbind.h"
#include "inc/vexdev.h"
#include "inc/vexstructs.h"
#include "inc/vexvectors.h"

#ifndef VEX_BACKEND_CUDA
#include <cudahost/control.h>
#endif
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

using namespace vex;
using vextest::messageOf;

namespace {}  // namespace

// 513 elements give a capacity of 1024. alloc returns true only when it obtains new storage; the
// length is set either way.
TEST(Vectors, CapacityRoundsUpAndShrinkingKeepsStorage) {
  HVector<double> v(513, MEM_HOST);
  EXPECT_EQ(v.len, 513u);
  EXPECT_EQ(v.capacity, 1024u);
  EXPECT_FALSE(v.wrapped);
  double* storage = v.data;
  EXPECT_FALSE(v.alloc(1000));
  EXPECT_EQ(v.data, storage);
  EXPECT_EQ(v.length(), 1000u);
  EXPECT_FALSE(v.alloc(3));
  EXPECT_FALSE(v.alloc(1024));  // back up to the capacity: no allocation
  EXPECT_EQ(v.data, storage);
  // 1025 exceeds 1024, so new storage is taken with a capacity of 1536.
  EXPECT_TRUE(v.alloc(1025));
  EXPECT_EQ(v.capacity, 1536u);
  EXPECT_EQ(v.len, 1025u);

  // Host and page-locked storage under a block takes the next power of two;
  // device storage whole blocks.
  const size_t cases[][3] = {{1, 1, 512}, {3, 4, 512}, {300, 512, 512}, {511, 512, 512}, {512, 512, 512}};
  for (const auto& c : cases) {
    HVector<char> host(c[0], MEM_HOST), pinned(c[0], MEM_PINNED), device(c[0], MEM_DEVICE);
    EXPECT_EQ(host.capacity, c[1]) << c[0];
    EXPECT_EQ(pinned.capacity, c[1]) << c[0];
    EXPECT_EQ(device.capacity, c[2]) << c[0];
  }
  // A length of 3 has capacity 4, so growing to 4 reuses the storage and growing to 5 moves to
  // capacity 8.
  HVector<int> grown(3, MEM_HOST);
  EXPECT_FALSE(grown.alloc(4));
  EXPECT_TRUE(grown.alloc(5));
  EXPECT_EQ(grown.capacity, 8u);
}

TEST(Vectors, EmptyVectorsOwnNothingForEveryType) {
  // MemAllocType(7) is included to show that a zero length allocates nothing and does not throw,
  // whatever the type.
  for (MemAllocType t : {MEM_HOST, MEM_MALLOC, MEM_PINNED, MEM_DEVICE, MemAllocType(7)}) {
    HVector<float> v(0, t);
    EXPECT_EQ(v.capacity, 0u);
    EXPECT_EQ(v.len, 0u);
    EXPECT_EQ(v.data, nullptr);
  }
  DeviceVector<float> d;
  EXPECT_EQ(d.data, nullptr);
  EXPECT_EQ(d.type, MEM_DEVICE);
}

TEST(Vectors, TypesTheVectorsCannotObtainFail) {
  // These types throw on any nonzero request, both when constructing and on alloc; a zero-length
  // construction succeeds.
  for (MemAllocType t : {MEM_MALLOC, MemAllocType(9)}) {
    EXPECT_EQ(messageOf([&] { HVector<int> v(1, t); }), "Unable to allocate memory");
    HVector<int> v(0, t);
    EXPECT_EQ(messageOf([&] { v.alloc(5); }), "Unable to allocate memory");
    // A failed alloc leaves the vector empty rather than half-built.
    EXPECT_EQ(v.data, nullptr);
    EXPECT_EQ(v.capacity, 0u);
  }
}

TEST(Vectors, ViewsAreNeverReallocatedNorFreed) {
  std::vector<int> foreign(100, 7);
  {
    HVector<int> view(foreign.data(), 100, MEM_HOST);
    EXPECT_TRUE(view.wrapped);
    // A view reports capacity 0; alloc throws for every size, including 0 and its current length.
    EXPECT_EQ(view.capacity, 0u);
    EXPECT_EQ(view.length(), 100u);
    for (size_t n : {size_t(10), size_t(0), size_t(100), size_t(200)})
      EXPECT_EQ(messageOf([&] { view.alloc(n); }), "Error in attempts to reallocate wrapped memory.");
    // release leaves a view's pointer as it was, and writes through the view still reach the
    // foreign array.
    view.release();
    EXPECT_EQ(view.data, foreign.data());
    view.set(3, 9);
  }
  EXPECT_EQ(foreign[3], 9);
  EXPECT_EQ(foreign[99], 7);
}

TEST(Vectors, DeviceStorageIsFreedByItsOwnerOnly) {
  size_t before = memsize();
  {
    DeviceVector<double> owner(1000);
    // While owner lives, memsize() is lower by at least 1024 doubles, because 1000 elements are
    // rounded up to whole 512 blocks.
    EXPECT_LE(memsize() + 1024 * sizeof(double), before);
    { DeviceVector<double> view(owner.data, 1000); }
    HVector<double> host(1000, 1.25, MEM_PINNED);
    owner.copy(host, 0, 0, 1000);  // still valid after the view is gone
    EXPECT_LT(memsize(), before);
  }
  // The owner's destructor returns memsize() exactly to its starting value.
  EXPECT_EQ(memsize(), before);
}

TEST(Vectors, ReleaseEmptiesOnceAndOnlyOnce) {
  HVector<float> v(10, MEM_PINNED);
  ASSERT_NE(v.data, nullptr);
  v.release();
  EXPECT_EQ(v.data, nullptr);
  EXPECT_EQ(v.capacity, 0u);
  EXPECT_EQ(v.len, 0u);
  // A second release finds nothing to free and leaves the vector empty.
  v.release();
  EXPECT_EQ(v.data, nullptr);
}

TEST(Vectors, FilledConstructionAndArrayElements) {
  HVector<double> v(700, 2.5, MEM_PINNED);
  for (size_t i = 0; i < v.len; ++i) ASSERT_EQ(v.data[i], 2.5);

  int block[16];
  for (int i = 0; i < 16; ++i) block[i] = i * i;
  HVector<int[16]> blocks(3, MEM_HOST);
  // setAll copies the whole 16-int array into each element, so changing block afterwards affects
  // only the element set again.
  blocks.setAll(block);
  block[0] = -1;
  blocks.set(1, block);
  EXPECT_EQ(blocks.data[0][0], 0);
  EXPECT_EQ(blocks.data[1][0], -1);
  EXPECT_EQ(blocks.data[2][15], 225);
}

TEST(Vectors, CopyFollowsTheStorageTypesBothWays) {
  const size_t n = 1000;
  HVector<double> pinned(n, MEM_PINNED);
  for (size_t i = 0; i < n; ++i) pinned.data[i] = 0.5 * double(i);
  DeviceVector<double> a(n), b(n);
  // The arguments are (source, destination offset, source offset, count).
  a.copy(pinned, 0, 0, n);   // host to device
  // b[10 + j] = a[j], so b[0..9] are never written.
  b.copy(a, 10, 0, n - 10);  // device to device, shifted
  HVector<double> host(n, -1.0, MEM_HOST);
  // host[j] = b[10 + j] = 0.5 * j for j < 990; host[990..999] keep -1.
  host.copy(b, 0, 10, n - 10);  // device to host
  for (size_t i = 0; i + 10 < n; ++i) ASSERT_EQ(host.data[i], 0.5 * double(i)) << i;
  EXPECT_EQ(host.data[n - 1], -1.0);

  HVector<double> other(n, MEM_HOST);
  // other[j] = host[5 + j], so other[0] = 2.5 and other[2] = 3.5.
  other.copy(host, 0, 5, 3);  // host to host
  EXPECT_EQ(other.data[0], 2.5);
  EXPECT_EQ(other.data[2], 3.5);

  // A device vector made from a host vector holds its elements.
  DeviceVector<double> c(pinned);
  EXPECT_EQ(c.len, n);
  HVector<double> back(n, MEM_HOST);
  back.copy(c, 0, 0, n);
  EXPECT_EQ(std::memcmp(back.data, pinned.data, n * sizeof(double)), 0);
}

TEST(Vectors, EmptyCopiesTouchNothing) {
  // Bogus offsets would fault if any copy were made.
  HVector<float> dst(4, 1.0f, MEM_HOST);
  HVector<float> src(4, 2.0f, MEM_HOST);
  // A zero count makes copy do nothing, even with offsets far beyond the arrays.
  dst.copy(src, size_t(1) << 40, size_t(1) << 40, 0);
  HVector<float> empty(nullptr, 0, MEM_DEVICE);
  // The source has length 0, so nothing is copied even though the count is 4.
  dst.copy(empty, size_t(1) << 40, 0, 4);
  EXPECT_EQ(dst.data[0], 1.0f);
}

// A vector whose length() is overridden: copy must ask it, not read the field.
struct EmptyLookingVector : HVector<float> {
  using HVector<float>::HVector;
  // copy consults this override; it reports 0 although four elements are stored.
  size_t length() const override { return 0; }
};

TEST(Vectors, CopyAsksTheSourceLengthThroughItsVirtualSlot) {
  EmptyLookingVector src(4, 3.0f, MEM_HOST);
  HVector<float> dst(4, 1.0f, MEM_HOST);
  dst.copy(src, 0, 0, 4);
  EXPECT_EQ(dst.data[0], 1.0f);
}

#ifndef VEX_BACKEND_CUDA
TEST(Vectors, DeviceMemoryExhaustionNamesTheAllocation) {
  // The simulated device is limited to 1 MiB, so 2^20 doubles (8 MiB) cannot be placed.
  cudahost::setDeviceMemoryTotal(size_t(1) << 20);
  DeviceVector<double> v;
  EXPECT_EQ(messageOf([&] { v.alloc(size_t(1) << 20); }),
            "Unable to allocate memory: 8388608 bytes (0.00781 GiB) of device memory");
  EXPECT_EQ(v.data, nullptr);
  EXPECT_EQ(v.capacity, 0u);
  // The limit is raised back to 16 GiB, and the pending error is cleared so it does not show up in
  // later tests.
  cudahost::setDeviceMemoryTotal(size_t(16) << 30);
  cudaGetLastError();
}

#endif

// Sizes whose bytes do not fit in the address space are refused before any
// allocation is tried (the byte count would wrap to a small one).
TEST(Vectors, SizesBeyondTheAddressSpaceAreRefusedByName) {
  // n * 8 bytes exceeds SIZE_MAX, so the request must be refused before any allocation is tried.
  const size_t n = SIZE_MAX / 4;
  const std::string count = std::to_string(n);
  const struct {
    MemAllocType type;
    const char* kind;
  } cases[] = {{MEM_HOST, "host"}, {MEM_PINNED, "page-locked host"}, {MEM_DEVICE, "device"}};
  for (const auto& c : cases) {
    HVector<double> v(0, c.type);
    EXPECT_EQ(messageOf([&] { v.alloc(n); }), "Unable to allocate memory: " + count + " elements of 8 bytes of " +
                                                  c.kind + " memory exceed the address space")
        << c.kind;
    EXPECT_EQ(v.data, nullptr);
    EXPECT_EQ(v.capacity, 0u);
  }
}

TEST(Vectors, StreamTransferIsRawNativeBytes) {
  const float values[3] = {1.5f, -0.0f, 3.0e-40f};
  HVector<float> host(const_cast<float*>(values), 3, MEM_HOST);
  DeviceVector<float> d(host);
  std::ostringstream out;
  d.write(out);
  // Three floats give 12 bytes in native order, and -0.0f and the subnormal keep their exact bits.
  ASSERT_EQ(out.str().size(), 12u);
  EXPECT_EQ(std::memcmp(out.str().data(), values, 12), 0);
  // Little-endian IEEE-754: 1.5f is 0x3FC00000.
  const unsigned char first[4] = {0x00, 0x00, 0xC0, 0x3F};
  EXPECT_EQ(std::memcmp(out.str().data(), first, 4), 0);

  const double more[2] = {0.1, -2.0};
  std::string bytes(reinterpret_cast<const char*>(more), sizeof more);
  bytes += "tail";
  std::istringstream in(bytes);
  DeviceVector<double> e(2);
  e.read(in);
  // read takes exactly the 16 bytes of two doubles and leaves "tail" unread in the stream.
  EXPECT_EQ(in.tellg(), std::streampos(16));  // exactly the vector's bytes
  HVector<double> back(2, MEM_HOST);
  back.copy(e, 0, 0, 2);
  EXPECT_EQ(back.data[0], 0.1);
  EXPECT_EQ(back.data[1], -2.0);

  // Empty vectors leave the stream alone, even a failed one.
  DeviceVector<float> none;
  std::ostringstream untouched;
  none.write(untouched);
  std::istringstream nothing("abc");
  none.read(nothing);
  EXPECT_TRUE(untouched.str().empty());
  // Reading into an empty vector does not advance the stream position.
  EXPECT_EQ(nothing.tellg(), std::streampos(0));

  // Large then small transfers reuse the staging buffer correctly.
  std::vector<double> big(1000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = double(i) / 7;
  HVector<double> bigHost(big.data(), big.size(), MEM_HOST);
  DeviceVector<double> bigDevice(bigHost);
  std::ostringstream bigOut;
  bigDevice.write(bigOut);
  EXPECT_EQ(std::memcmp(bigOut.str().data(), big.data(), 8000), 0);
  std::ostringstream smallOut;
  d.write(smallOut);
  // A short write after the 8000-byte one must give the same 12 bytes as the first write of d.
  EXPECT_EQ(smallOut.str(), out.str());
}

TEST(Structs, StreamBufferWritesIntoTheBlockAndNoFurther) {
  char block[8];
  std::memset(block, '.', sizeof block);
  // Only the first 6 of the 8 bytes are given to the buffer; the last two dots show that it stops
  // there.
  ostreambuf<char> buf(block, 6);
  std::ostream os(&buf);
  os << "abc";
  EXPECT_TRUE(os.good());
  os << "defgh";
  // "defgh" fits only as far as "def", and the overflow puts the stream into a failed state.
  EXPECT_FALSE(os.good());
  EXPECT_EQ(std::string(block, 8), "abcdef..");
}

TEST(Structs, TextBufferGrowsFromItsStartingSize) {
  TextBuffer buffer;
  EXPECT_GT(buffer.capacity, 0u);
  size_t start = buffer.capacity;
  // copy returns the buffer's own storage holding the text, and short text leaves the capacity
  // unchanged.
  EXPECT_STREQ(buffer.copy("short"), "short");
  EXPECT_EQ(buffer.capacity, start);

  std::string longText(start * 3, 'x');
  char* p = buffer.copy(longText);
  // 3 * start characters plus the terminator do not fit in start bytes, and the capacity ends at 4
  // * start.
  EXPECT_EQ(buffer.capacity, start * 4);
  EXPECT_EQ(std::string(p), longText);

  // A shorter text zero-fills the rest of the buffer.
  p = buffer.copy("ab");
  EXPECT_EQ(buffer.capacity, start * 4);
  for (size_t i = 2; i < buffer.capacity; ++i) ASSERT_EQ(p[i], '\0') << i;

  // Exactly filling the capacity with the terminator needs no growth.
  std::string exact(buffer.capacity - 1, 'y');
  EXPECT_EQ(std::string(buffer.copy(exact)), exact);
  EXPECT_EQ(buffer.capacity, start * 4);
}

TEST(Structs, CVectorHoldsItsElements) {
  CVector<unsigned> words(4);
  for (unsigned i = 0; i < 4; ++i) words.data[i] = i + 1;
  EXPECT_EQ(words.data[3], 4u);
}
