// Parameter-blob fixtures: an independent record writer (for hand-made and malformed blobs) and a
// sample store with one scalar and one array of every value family.
#pragma once

#include <vector>

#include "ParamParser.h"
#include "kenvar/kenvar_types.h"

namespace kenvar_test {

// Appends one record: the 24-byte header with the given fields, then `payloadBytes` bytes holding
// min(valueBytes, payloadBytes) bytes of value and zeros after them.
void appendParamRecord(std::vector<u8>& blob, u64 hash, u8 tag, u8 isArray, u32 count, const void* value,
                       u32 valueBytes, u32 payloadBytes);
// The same with the payload size a writer uses: valueBytes rounded up to 8.
void appendParamRecord(std::vector<u8>& blob, u64 hash, u8 tag, u8 isArray, u32 count, const void* value,
                       u32 valueBytes);

// Sample values, stored under "<family>" (scalar) and "<family>_array" by fillSampleParams.
inline constexpr signed char kSampleInt8 = -7;
inline constexpr signed char kSampleInt8Array[] = {-128, 0, 127};
inline constexpr unsigned char kSampleInt8U = 200;
inline constexpr unsigned char kSampleInt8UArray[] = {1, 2, 3, 4, 5, 6, 7, 8, 255};
inline constexpr short kSampleInt16 = -12345;
inline constexpr short kSampleInt16Array[] = {-32768, 32767, 1};
inline constexpr unsigned short kSampleInt16U = 65000;
inline constexpr unsigned short kSampleInt16UArray[] = {65535, 0, 7, 9, 11};
inline constexpr int kSampleInt32 = -2000000000;
inline constexpr int kSampleInt32Array[] = {1, -1, 2147483647};
inline constexpr unsigned int kSampleInt32U = 4000000000u;
inline constexpr unsigned int kSampleInt32UArray[] = {0xDEADBEEFu, 0u};
inline constexpr long kSampleInt64 = -0x123456789ABCDEFL;
inline constexpr long kSampleInt64Array[] = {-1L, 0x7FFFFFFFFFFFFFFFL};
inline constexpr unsigned long kSampleInt64U = 0xFEDCBA9876543210UL;
inline constexpr unsigned long kSampleInt64UArray[] = {1UL, 2UL, 3UL};
inline constexpr float kSampleFloat = -0.15625f;
inline constexpr float kSampleFloatArray[] = {1.5f, -2.25f, 3.0e-38f};
inline constexpr double kSampleDouble = 3.141592653589793;
inline constexpr double kSampleDoubleArray[] = {-1.0e300, 2.5};
inline constexpr const char* kSampleString = "vendor/etc/keyword.bin";
inline constexpr const char* kSampleStringArray[] = {"alpha", "", "gamma"};

// Fills an empty store with the sample values (22 keys).
void fillSampleParams(ParamParser& store);
// The store's blob, in a buffer of exactly getSerializedModelSize bytes.
std::vector<u8> serializeParams(const ParamParser& store);

}  // namespace kenvar_test
