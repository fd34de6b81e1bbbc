/*
 * Checks a store that keeps typed scalars and arrays under a 64-bit hash of their key, its binary
 * form, and the process-wide instance that holds one store. Values go in through setters, out
 * through serialize, back in through decode and are read by typed getters that fall back to a
 * caller's default. Damaged blobs are assembled record by record with appendParamRecord, and
 * decode must refuse them while keeping the records before the fault. A record is a 24-byte
 * header, with the key hash at offset 0 and the payload size at offset 16, followed by the
 * payload. The singleton tests share global state, so their fixture removes the instance before
 * and after each one.
 */
#include "ParamParser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "support/param_blob.h"

namespace {

using kenvar_test::appendParamRecord;
using kenvar_test::serializeParams;
constexpr u32 kFailed = ParamParser::kFailed;

u64 hashOf(const char* key) { return ParamParser::computeHash(key); }

// The key hash with the end-around carry done in 128-bit arithmetic.
u64 referenceHash(const std::string& key) {
  // A carry out of bit 63 is added back at the bottom: (2^64 - 1) + 2 has the low word 1 plus a
  // carry, which gives 2.
  auto add = [](u64 a, u64 b) {
    const unsigned __int128 s = static_cast<unsigned __int128>(a) + b;
    return s >> 64 ? static_cast<u64>(s) + 1 : static_cast<u64>(s);
  };
  u64 h = 0;
  for (unsigned char c : key) {
    // While nothing overflows, a step equals h * 65599 + c, as 65536 + 64 - 1 = 65599. For "ab"
    // that is 97 * 65599 + 98 = 6363201. The bits shifted out at the top are lost; only the
    // additions carry around.
    const u64 s = add(add(h << 16, h << 6), c);
    // Takes the absolute difference, so the subtraction does not wrap when the shifted sum is
    // smaller than h.
    h = s >= h ? s - h : h - s;
  }
  return h;
}

TEST(ParamParserHash, CheckValuesAndReference) {
  EXPECT_EQ(hashOf(""), 0u);
  EXPECT_EQ(hashOf("abc"), 0x613025F862u);
  EXPECT_EQ(hashOf("abcdefghij"), 0x9B6530B65B935691u);
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string key(1 + rng() % 40, ' ');
    // Zero is left out because computeHash takes a C string and would stop there, while the
    // reference hashes the full std::string.
    for (char& c : key) c = static_cast<char>(1 + rng() % 255);  // high bytes count as unsigned
    ASSERT_EQ(hashOf(key.c_str()), referenceHash(key)) << "key length " << key.size();
  }
}

TEST(ParamParserStore, SetKeepsFirstValueAndFamiliesAreSeparate) {
  ParamParser s;
  EXPECT_EQ(s.setInt32("k", 5), 0u);
  // Setters return 0 when they insert and 1 when the key is already there, and the stored value
  // stays, whatever the new type is.
  EXPECT_EQ(s.setInt32("k", 6), 1u);
  EXPECT_EQ(s.getInt32("k", 0), 5);
  EXPECT_EQ(s.setFloat("k", 1.0f), 1u);  // present with another family: unchanged
  const int arr[] = {1, 2};
  EXPECT_EQ(s.setInt32Array("k", arr, 2), 1u);
  EXPECT_EQ(s.getInt32Array("k", arr, 7).count, 7u);  // scalar where an array is asked for

  EXPECT_EQ(s.setInt32U("u", 5u), 0u);
  // The type must match exactly: an unsigned 32-bit entry is not handed out as signed although the
  // width is the same, so the default comes back.
  EXPECT_EQ(s.getInt32("u", 7), 7);
  EXPECT_EQ(s.getInt32U("u", 7u), 5u);
  EXPECT_EQ(s.setInt32Array("a", arr, 2), 0u);
  EXPECT_EQ(s.getInt32("a", -3), -3);
  // An array default is returned as given, pointer and count, even when the pointer is null.
  EXPECT_EQ(s.getInt16Array("a", nullptr, 4).count, 4u);

  EXPECT_EQ(s.getDouble("absent", 2.5), 2.5);
  EXPECT_STREQ(s.getString("absent", "fallback").c_str(), "fallback");
  EXPECT_EQ(s.entries().size(), 3u);  // getters insert nothing
}

TEST(ParamParserStore, ArraySettersCopyAndGettersPointIntoStore) {
  ParamParser s;
  short values[] = {10, 20, 30};
  ASSERT_EQ(s.setInt16Array("x", values, 3), 0u);
  values[0] = -1;
  const ParamArray<short> got = s.getInt16Array("x", nullptr, 0);
  ASSERT_EQ(got.count, 3u);
  EXPECT_NE(got.data, values);
  EXPECT_EQ(got.data[0], 10);
  // Two reads give the same address, so the pointer belongs to the store and the caller must not
  // free it.
  EXPECT_EQ(s.getInt16Array("x", nullptr, 0).data, got.data);  // not a copy

  const signed char def[] = {1};
  // An empty array is a real entry and differs from an absent key: the getter returns count 0 with
  // a non-null pointer, not the default with count 9.
  ASSERT_EQ(s.setInt8Array("empty", nullptr, 0), 0u);
  const ParamArray<signed char> empty = s.getInt8Array("empty", def, 9);
  EXPECT_EQ(empty.count, 0u);
  EXPECT_NE(empty.data, nullptr);
  EXPECT_NE(empty.data, def);
}

// Typed checks of the sample values of the support builder.
template <typename T, size_t N>
void expectArray(ParamArray<T> got, const T (&want)[N]) {
  // A fatal failure leaves only this helper, which is enough to keep the loop from reading past a
  // shorter array.
  ASSERT_EQ(got.count, N);
  for (size_t i = 0; i < N; ++i) EXPECT_EQ(got.data[i], want[i]) << "element " << i;
}

// Scalars and arrays of a family need separate keys, since a key holds a single entry. The array
// defaults have count 0, so a missing array already fails the length check.
void expectSampleParams(const ParamParser& s) {
  using namespace kenvar_test;
  EXPECT_EQ(s.getInt8("Int8", 0), kSampleInt8);
  expectArray(s.getInt8Array("Int8_array", nullptr, 0), kSampleInt8Array);
  EXPECT_EQ(s.getInt8U("Int8U", 0), kSampleInt8U);
  expectArray(s.getInt8UArray("Int8U_array", nullptr, 0), kSampleInt8UArray);
  EXPECT_EQ(s.getInt16("Int16", 0), kSampleInt16);
  expectArray(s.getInt16Array("Int16_array", nullptr, 0), kSampleInt16Array);
  EXPECT_EQ(s.getInt16U("Int16U", 0), kSampleInt16U);
  expectArray(s.getInt16UArray("Int16U_array", nullptr, 0), kSampleInt16UArray);
  EXPECT_EQ(s.getInt32("Int32", 0), kSampleInt32);
  expectArray(s.getInt32Array("Int32_array", nullptr, 0), kSampleInt32Array);
  EXPECT_EQ(s.getInt32U("Int32U", 0), kSampleInt32U);
  expectArray(s.getInt32UArray("Int32U_array", nullptr, 0), kSampleInt32UArray);
  EXPECT_EQ(s.getInt64("Int64", 0), kSampleInt64);
  expectArray(s.getInt64Array("Int64_array", nullptr, 0), kSampleInt64Array);
  EXPECT_EQ(s.getInt64U("Int64U", 0), kSampleInt64U);
  expectArray(s.getInt64UArray("Int64U_array", nullptr, 0), kSampleInt64UArray);
  EXPECT_EQ(s.getFloat("Float", 0), kSampleFloat);
  expectArray(s.getFloatArray("Float_array", nullptr, 0), kSampleFloatArray);
  EXPECT_EQ(s.getDouble("Double", 0), kSampleDouble);
  expectArray(s.getDoubleArray("Double_array", nullptr, 0), kSampleDoubleArray);
  EXPECT_STREQ(s.getString("String", "").c_str(), kSampleString);
  const ParamArray<zeb::string_t> strings = s.getStringArray("String_array", nullptr, 0);
  ASSERT_EQ(strings.count, std::size(kSampleStringArray));
  for (size_t i = 0; i < strings.count; ++i) EXPECT_STREQ(strings.data[i].c_str(), kSampleStringArray[i]);
}

TEST(ParamParserBlob, RoundTripOfEveryFamily) {
  ParamParser src;
  kenvar_test::fillSampleParams(src);
  expectSampleParams(src);
  std::vector<u8> blob = serializeParams(src);
  ASSERT_EQ(blob.size() % 8, 0u);

  // Records in ascending hash order, 8-byte aligned, each as the header says.
  u64 prevHash = 0;
  size_t records = 0;
  for (size_t off = 0; off < blob.size(); ++records) {
    // Walks the blob by its own headers: the hash leads the record, and the payload size at offset
    // 16 plus the 24 header bytes gives the next start. A wrong size would derail the walk and the
    // record count.
    const u64 h = kv::load_u64(&blob[off]);
    if (records > 0) {
      EXPECT_GT(h, prevHash);
    }
    prevHash = h;
    off += 24 + kv::load_u32(&blob[off + 16]);
  }
  // Eleven value families, each with one scalar and one array.
  EXPECT_EQ(records, 22u);

  ParamParser dst;
  ASSERT_EQ(dst.decode(blob.data(), static_cast<u32>(blob.size())), 0u);
  std::fill(blob.begin(), blob.end(), 0);  // the store reads its own copy
  expectSampleParams(dst);
  // Equal stores must give equal bytes, which the hash order of the records ensures regardless of
  // how the entries were added.
  EXPECT_EQ(serializeParams(dst), serializeParams(src));
}

TEST(ParamParserBlob, SerializedRecordsByteForByte) {
  struct Case {
    const char* name;
    void (*fill)(ParamParser&);
    // Builds the wanted bytes field by field without calling serialize, so an error shared by
    // serialize and decode cannot cancel out here as it could in a round trip.
    std::vector<u8> (*expected)();
  };
  const Case cases[] = {
      {"int8 scalar", [](ParamParser& s) { s.setInt8("b", -2); },
       [] {
         std::vector<u8> b;
         const signed char v = -2;
         appendParamRecord(b, hashOf("b"), 'c', 0, 1, &v, 1);
         return b;
       }},
      {"string scalar", [](ParamParser& s) { s.setString("s", "hello"); },
       [] {
         std::vector<u8> b;
         const zeb::string_t v("hello");
         appendParamRecord(b, hashOf("s"), 's', 0, 1, &v, 128);
         return b;
       }},
      {"int16 array of 3", [](ParamParser& s) {
         const short v[] = {1, -1, 300};
         s.setInt16Array("a", v, 3);
       },
       [] {
         std::vector<u8> b;
         const short v[] = {1, -1, 300};
         appendParamRecord(b, hashOf("a"), 'h', 1, 3, v, 6);
         return b;
       }},
  };
  // Header plus padded payload: 24 + 8 for one byte, 24 + 128 for a string, which takes a fixed
  // 128 bytes whatever its length, and 24 + 8 for three shorts of 6 bytes.
  const size_t sizes[] = {32, 152, 32};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ParamParser s;
    cases[i].fill(s);
    EXPECT_EQ(s.getSerializedModelSize(), sizes[i]);
    EXPECT_EQ(serializeParams(s), cases[i].expected());
  }

  ParamParser empty;
  EXPECT_EQ(empty.getSerializedModelSize(), 0u);
  u8 untouched = 0xAB;
  EXPECT_EQ(empty.serialize(&untouched), 0u);
  EXPECT_EQ(untouched, 0xAB);
  // A null destination is an error even when there is nothing to write.
  EXPECT_EQ(empty.serialize(nullptr), 1u);

  EXPECT_EQ(ParamParser::alignedSize(0), 0u);
  EXPECT_EQ(ParamParser::alignedSize(1), 8u);
  EXPECT_EQ(ParamParser::alignedSize(8), 8u);
  EXPECT_EQ(ParamParser::alignedSize(129), 136u);
}

TEST(ParamParserBlob, LaterRecordWinsAndUnknownTagKeepsEarlierRecords) {
  const int one = 1, two = 2;
  std::vector<u8> blob;
  appendParamRecord(blob, hashOf("k"), 'i', 0, 1, &one, 4);
  // Decoding treats a repeated key the other way round from the setters: the last record replaces
  // the earlier one.
  appendParamRecord(blob, hashOf("k"), 'i', 0, 1, &two, 4);
  ParamParser s;
  ASSERT_EQ(s.decode(blob.data(), static_cast<u32>(blob.size())), 0u);
  EXPECT_EQ(s.getInt32("k", 0), 2);
  EXPECT_EQ(s.entries().size(), 1u);

  blob.clear();
  appendParamRecord(blob, hashOf("first"), 'i', 0, 1, &one, 4);
  appendParamRecord(blob, hashOf("second"), 0x41, 0, 1, &two, 4);
  // A failed decode is not rolled back. The old contents are already dropped and the records
  // before the bad one stay readable, so callers must check the return value.
  EXPECT_EQ(s.decode(blob.data(), static_cast<u32>(blob.size())), kFailed);
  EXPECT_EQ(s.getInt32("first", 0), 1);
  EXPECT_EQ(s.getInt32("k", 0), 0);  // the earlier decode's entries are gone
  EXPECT_EQ(s.entries().size(), 1u);
}

TEST(ParamParserBlob, MalformedRecordsAreRefused) {
  const int one = 1;
  const u64 h = hashOf("bad");
  const double d[2] = {1.0, 2.0};
  struct Case {
    const char* name;
    std::vector<u8> blob;
  };
  std::vector<Case> cases;
  // Puts a valid 32-byte record in front of the bad one, so each case can check that exactly this
  // record survives.
  auto add = [&](const char* name, u8 tag, u8 isArray, u32 count, const void* v, u32 bytes, u32 payload) {
    Case c{name, {}};
    appendParamRecord(c.blob, hashOf("good"), 'i', 0, 1, &one, 4);
    appendParamRecord(c.blob, h, tag, isArray, count, v, bytes, payload);
    cases.push_back(c);
  };
  // Three doubles need 24 bytes, but the payload has 16.
  add("array count past its payload", 'd', 1, 3, d, 16, 16);
  // 0x20000000 * 8 is 2^32, which is 0 in 32-bit arithmetic and would then pass as fitting into 16
  // bytes. The product has to be formed in a wider type.
  add("count times size past 32 bits", 'd', 1, 0x20000000u, d, 16, 16);
  add("scalar string in 8 bytes", 's', 0, 1, d, 8, 8);
  add("scalar with no payload", 'i', 0, 1, d, 0, 0);
  cases.push_back({"payload past the end", {}});
  appendParamRecord(cases.back().blob, hashOf("good"), 'i', 0, 1, &one, 4);
  appendParamRecord(cases.back().blob, h, 'i', 0, 1, &one, 4);
  // Overwrites the payload size of the second record, which starts at offset 32. Its payload
  // starts at 56, and 56 + 0xFFFFFFF8 wraps to 48 in 32 bits, inside the blob, so the check must
  // not add in 32 bits.
  kv::store_u32(&cases.back().blob[32 + 16], 0xFFFFFFF8u);
  cases.push_back({"tail shorter than a header", {}});
  appendParamRecord(cases.back().blob, hashOf("good"), 'i', 0, 1, &one, 4);
  // 23 bytes are one short of a header.
  cases.back().blob.resize(cases.back().blob.size() + 23, 0);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<u8> blob = c.blob;
    ParamParser s;
    EXPECT_EQ(s.decode(blob.data(), static_cast<u32>(blob.size())), kFailed);
    EXPECT_EQ(s.getInt32("good", 0), 1);
    EXPECT_EQ(s.entries().size(), 1u);
    EXPECT_EQ(s.getSerializedModelSize(), 32u);
  }
}

TEST(ParamParserBlob, EveryTruncationIsRefusedOrDecodedInBounds) {
  ParamParser src;
  kenvar_test::fillSampleParams(src);
  const std::vector<u8> full = serializeParams(src);
  std::vector<size_t> boundaries;  // blob offsets where a record ends
  for (size_t off = 0; off < full.size();) {
    off += 24 + kv::load_u32(&full[off + 16]);
    boundaries.push_back(off);
  }
  for (size_t len = 0; len <= full.size(); ++len) {
    // An exact-size heap copy, so that the sanitizers see any read past the given length.
    std::vector<u8> cut(full.begin(), full.begin() + len);
    // An empty vector may return a null pointer from data(), and decode refuses null for a nonzero
    // size. A real address keeps length 0 a plain case of an empty blob.
    u8 none = 0;
    ParamParser s;
    const u32 rc = s.decode(cut.empty() ? &none : cut.data(), static_cast<u32>(len));
    size_t complete = 0;
    while (complete < boundaries.size() && boundaries[complete] <= len) ++complete;
    // A cut exactly at the end of a record looks like a shorter valid blob and must succeed, as
    // must length 0. Other lengths leave a partial record: at length 10 nothing is complete, so
    // decode fails with no entries.
    const bool atBoundary = len == 0 || (complete > 0 && boundaries[complete - 1] == len);
    ASSERT_EQ(rc, atBoundary ? 0u : kFailed) << "length " << len;
    ASSERT_EQ(s.entries().size(), complete) << "length " << len;
    std::vector<u8> again = serializeParams(s);
    // Serializing again must give the length of the complete records, so no part of the cut record
    // has entered the store.
    ASSERT_EQ(again.size(), complete == 0 ? 0 : boundaries[complete - 1]);
  }
}

TEST(ParamParserBlob, SizeZeroAndSignedSizesDecodeNothing) {
  ParamParser s;
  s.setInt32("old", 3);
  u8 byte = 0;
  EXPECT_EQ(s.decode(&byte, 0), 0u);
  // Decoding zero bytes succeeds but still empties the store: the entry set above is gone.
  EXPECT_EQ(s.entries().size(), 0u);
  // Sizes of 2^31 and more count as negative: nothing is read.
  EXPECT_EQ(s.decode(&byte, 0x80000000u), 0u);
  EXPECT_EQ(s.entries().size(), 0u);
  EXPECT_EQ(s.decode(nullptr, 24), kFailed);
}

TEST(ParamParserBlob, DecodeReplacesEarlierContents) {
  const float f[] = {1.0f, 2.0f};
  const short h[] = {7, 8, 9};
  std::vector<u8> first, second;
  appendParamRecord(first, hashOf("f"), 'f', 1, 2, f, 8);
  appendParamRecord(second, hashOf("h"), 'h', 1, 3, h, 6);
  ParamParser s;
  s.setInt32("set", 1);
  ASSERT_EQ(s.decode(first.data(), static_cast<u32>(first.size())), 0u);
  EXPECT_EQ(s.getInt32("set", 0), 0);
  EXPECT_EQ(s.getFloatArray("f", nullptr, 0).count, 2u);
  ASSERT_EQ(s.decode(second.data(), static_cast<u32>(second.size())), 0u);
  EXPECT_EQ(s.getFloatArray("f", nullptr, 0).count, 0u);
  const ParamArray<short> got = s.getInt16Array("h", nullptr, 0);
  ASSERT_EQ(got.count, 3u);
  EXPECT_EQ(got.data[2], 9);
}

TEST(ParamParserBlob, UnpaddedPayloadStillGivesAlignedArrays) {
  const signed char b[] = {1, 2, 3};
  const double d[] = {0.5, -4.0};
  std::vector<u8> blob;
  // This record is 27 bytes long, so the doubles of the next one start at 27 + 24 = 51, which is
  // not a multiple of 8. Pointers straight into the blob would be misaligned, so the store has to
  // place arrays itself.
  appendParamRecord(blob, hashOf("b"), 'c', 1, 3, b, 3, 3);  // payload not padded to 8
  appendParamRecord(blob, hashOf("d"), 'd', 1, 2, d, 16);
  ParamParser s;
  ASSERT_EQ(s.decode(blob.data(), static_cast<u32>(blob.size())), 0u);
  const ParamArray<double> got = s.getDoubleArray("d", nullptr, 0);
  ASSERT_EQ(got.count, 2u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(got.data) % alignof(double), 0u);
  EXPECT_EQ(got.data[1], -4.0);
  EXPECT_EQ(s.getInt8Array("b", nullptr, 0).data[2], 3);
}

// Each test starts and ends without an installed store, whatever ran before it in the process.
class ParamParserSingletonTest : public ::testing::Test {
 protected:
  // destroyInstance must therefore accept that nothing is installed, as it also does after a test
  // that has already destroyed the instance.
  void SetUp() override { ParamParserSingleton::destroyInstance(); }
  void TearDown() override { ParamParserSingleton::destroyInstance(); }
};

TEST_F(ParamParserSingletonTest, InstanceLifecycle) {
  ASSERT_EQ(ParamParserSingleton::pParamParser, nullptr);
  ParamParser* first = ParamParserSingleton::getInstance();
  ASSERT_NE(first, nullptr);
  // The first call creates the store and later calls return the same one.
  EXPECT_EQ(ParamParserSingleton::getInstance(), first);
  EXPECT_EQ(first->getInt32("xmo_tau_for_udk", 12), 12);
  first->setInt32("only_in_old", 1);

  const int one = 1, two = 2;
  std::vector<u8> blob;
  appendParamRecord(blob, hashOf("kept"), 'i', 0, 1, &one, 4);
  appendParamRecord(blob, hashOf("lost"), 0x41, 0, 1, &two, 4);
  // The new contents take the place of the old even when decoding fails, so the store is left with
  // the records before the fault.
  EXPECT_EQ(ParamParserSingleton::createInstance(blob.data(), static_cast<u32>(blob.size())), kFailed);
  // Fetched again instead of reusing first, because a pointer from before createInstance must not
  // be relied on afterwards.
  ParamParser* current = ParamParserSingleton::getInstance();
  EXPECT_EQ(current->getInt32("kept", 0), 1);
  EXPECT_EQ(current->getInt32("only_in_old", 0), 0);

  // The first 32 bytes hold just the valid record, so the same blob decodes without error when cut
  // there.
  EXPECT_EQ(ParamParserSingleton::createInstance(blob.data(), 32), 0u);
  ParamParserSingleton::destroyInstance();
  EXPECT_EQ(ParamParserSingleton::pParamParser, nullptr);
  {
    // The destructor of a ParamParserSingleton object removes the global instance at the end of
    // the block, even one created after the object.
    ParamParserSingleton owner;
    ParamParserSingleton::getInstance();
  }
  EXPECT_EQ(ParamParserSingleton::pParamParser, nullptr);
}

TEST(ParamParserSingleton, LoadBinaryFileWithSize) {
  const std::string dir = KENVAR_TEST_TMPDIR;
  const std::string emptyPath = dir + "/param_empty.bin";
  const std::string dataPath = dir + "/param_data.bin";
  const u8 bytes[] = {1, 2, 3, 250, 0, 7};
  FILE* f = std::fopen(emptyPath.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  f = std::fopen(dataPath.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes, sizeof(bytes), 1, f), 1u);
  std::fclose(f);

  // An address that is not dereferenced, only compared: together with size = 99 it shows that the
  // failing calls below leave both outputs untouched.
  u8* marker = reinterpret_cast<u8*>(static_cast<std::uintptr_t>(0x1234));
  u8* buf = marker;
  unsigned long size = 99;
  // Return codes differ by cause: 4 for a missing output pointer, 1 for a path that cannot be
  // opened or measured, 3 for an empty file.
  EXPECT_EQ(ParamParserSingleton::loadBinaryFileWithSize(&buf, dataPath.c_str(), nullptr), 4u);
  EXPECT_EQ(ParamParserSingleton::loadBinaryFileWithSize(nullptr, dataPath.c_str(), &size), 4u);
  EXPECT_EQ(ParamParserSingleton::loadBinaryFileWithSize(&buf, (dir + "/missing.bin").c_str(), &size), 1u);
  EXPECT_EQ(ParamParserSingleton::loadBinaryFileWithSize(&buf, emptyPath.c_str(), &size), 3u);
  // A directory opens for reading on some systems but has no length to read.
  EXPECT_EQ(ParamParserSingleton::loadBinaryFileWithSize(&buf, dir.c_str(), &size), 1u);
  EXPECT_EQ(buf, marker);
  EXPECT_EQ(size, 99u);

  ASSERT_EQ(ParamParserSingleton::loadBinaryFileWithSize(&buf, dataPath.c_str(), &size), 0u);
  ASSERT_EQ(size, sizeof(bytes));
  EXPECT_EQ(std::memcmp(buf, bytes, sizeof(bytes)), 0);
  // On success the caller owns the buffer and releases it with std::free, not delete.
  std::free(buf);
}

}  // namespace
