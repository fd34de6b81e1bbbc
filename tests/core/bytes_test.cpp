/*
 * Checks the load and store helpers for byte order at eight successive offsets, and in_bounds for
 * ranges that end at, start past or run beyond the limit.
 */
#include "core/base/bytes.h"

#include <gtest/gtest.h>

TEST(Bytes, LittleEndianAtAnyAlignment) {
  // The widest write, 8 bytes at offset 7, ends at byte 15.
  unsigned char buf[24] = {};
  for (int off = 0; off < 8; ++off) {
    kv::store_u32(buf + off, 0x11223344u);
    EXPECT_EQ(buf[off], 0x44);
    EXPECT_EQ(buf[off + 3], 0x11);
    EXPECT_EQ(kv::load_u32(buf + off), 0x11223344u);
    kv::store_i16(buf + off, -2);
    EXPECT_EQ(kv::load_i16(buf + off), -2);
    kv::store_f32(buf + off, 1.5f);
    EXPECT_EQ(kv::load_f32(buf + off), 1.5f);
    kv::store_u64(buf + off, 0x0102030405060708ull);
    EXPECT_EQ(buf[off], 0x08);
    EXPECT_EQ(kv::load_u64(buf + off), 0x0102030405060708ull);
  }
}

TEST(Bytes, InBoundsNeverOverflows) {
  EXPECT_TRUE(kv::in_bounds(10, 0, 10));
  EXPECT_TRUE(kv::in_bounds(10, 10, 0));
  EXPECT_FALSE(kv::in_bounds(10, 11, 0));
  EXPECT_FALSE(kv::in_bounds(10, 4, 7));
  // 1 + UINT64_MAX wraps to 0, which a plain sum compared with 10 would accept.
  EXPECT_FALSE(kv::in_bounds(10, 1, UINT64_MAX));
}
