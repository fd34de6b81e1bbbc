/*
 * Produces parameter blobs in two independent ways: by hand, one record at a time, and through a
 * ParamParser filled with sample values and serialized. Because the record writer does not go
 * through the store, the two results can be checked against each other.
 */
#include "support/param_blob.h"

#include <cstring>
#include <iterator>

namespace kenvar_test {

namespace {

// Appends the low `bytes` bytes of v, lowest first, whatever the host order: 0x0102 in four bytes
// becomes 02 01 00 00.
void put(std::vector<u8>& blob, u64 v, int bytes) {
  for (int i = 0; i < bytes; ++i) blob.push_back(static_cast<u8>(v >> (8 * i)));
}

}  // namespace

void appendParamRecord(std::vector<u8>& blob, u64 hash, u8 tag, u8 isArray, u32 count, const void* value,
                       u32 valueBytes, u32 payloadBytes) {
  // The fields take 8 + 1 + 1 + 2 + 4 + 4 + 4 = 24 bytes, the two zero fields included. Count and
  // payload size are written as given, so a caller can make the header disagree with the value.
  put(blob, hash, 8);
  put(blob, tag, 1);
  put(blob, isArray, 1);
  put(blob, 0, 2);
  put(blob, count, 4);
  put(blob, payloadBytes, 4);
  put(blob, 0, 4);
  const size_t start = blob.size();
  blob.resize(start + payloadBytes, 0);
  // A payload shorter than the value cuts it off; a longer one keeps the zeros from resize.
  const u32 n = valueBytes < payloadBytes ? valueBytes : payloadBytes;
  // The test lets a record without a value pass a null pointer, which memcpy must not be given.
  if (n != 0) std::memcpy(blob.data() + start, value, n);
}

void appendParamRecord(std::vector<u8>& blob, u64 hash, u8 tag, u8 isArray, u32 count, const void* value,
                       u32 valueBytes) {
  // Rounds up to a multiple of 8: 5 becomes 8, 9 becomes 16, and 0 and 8 stay.
  appendParamRecord(blob, hash, tag, isArray, count, value, valueBytes, (valueBytes + 7u) & ~7u);
}

// Array lengths are element counts, not bytes. The samples include extreme values and an empty
// string in the middle of an array.
void fillSampleParams(ParamParser& s) {
  s.setInt8("Int8", kSampleInt8);
  s.setInt8Array("Int8_array", kSampleInt8Array, std::size(kSampleInt8Array));
  s.setInt8U("Int8U", kSampleInt8U);
  s.setInt8UArray("Int8U_array", kSampleInt8UArray, std::size(kSampleInt8UArray));
  s.setInt16("Int16", kSampleInt16);
  s.setInt16Array("Int16_array", kSampleInt16Array, std::size(kSampleInt16Array));
  s.setInt16U("Int16U", kSampleInt16U);
  s.setInt16UArray("Int16U_array", kSampleInt16UArray, std::size(kSampleInt16UArray));
  s.setInt32("Int32", kSampleInt32);
  s.setInt32Array("Int32_array", kSampleInt32Array, std::size(kSampleInt32Array));
  s.setInt32U("Int32U", kSampleInt32U);
  s.setInt32UArray("Int32U_array", kSampleInt32UArray, std::size(kSampleInt32UArray));
  s.setInt64("Int64", kSampleInt64);
  s.setInt64Array("Int64_array", kSampleInt64Array, std::size(kSampleInt64Array));
  s.setInt64U("Int64U", kSampleInt64U);
  s.setInt64UArray("Int64U_array", kSampleInt64UArray, std::size(kSampleInt64UArray));
  s.setFloat("Float", kSampleFloat);
  s.setFloatArray("Float_array", kSampleFloatArray, std::size(kSampleFloatArray));
  s.setDouble("Double", kSampleDouble);
  s.setDoubleArray("Double_array", kSampleDoubleArray, std::size(kSampleDoubleArray));
  s.setString("String", zeb::string_t(kSampleString));
  zeb::string_t strings[std::size(kSampleStringArray)];
  for (size_t i = 0; i < std::size(kSampleStringArray); ++i) strings[i] = zeb::string_t(kSampleStringArray[i]);
  s.setStringArray("String_array", strings, std::size(strings));
}

std::vector<u8> serializeParams(const ParamParser& store) {
  std::vector<u8> out(store.getSerializedModelSize());
  u8 dummy = 0;
  // An empty vector may return a null data pointer, so serialize then gets the address of a spare
  // byte.
  store.serialize(out.empty() ? &dummy : out.data());
  return out;
}

}  // namespace kenvar_test
