// The process-wide typed parameter store and its binary blob.
//
// ParamParser maps key names (by their 64-bit hash) to typed values of eleven families. Readers
// give a default with every read and get it back when the key is absent or holds another family
// (or a scalar where an array is asked for, and the reverse). ParamParserSingleton holds the one
// store that every configuration reader of the library uses.
//
// Blob format: records back to back from byte 0, each a 24-byte little-endian header
// {u64 key hash; u8 tag; u8 is-array; u16 0; u32 count; u32 payload bytes; u32 0} followed by
// the payload (element size x count rounded up to 8, zero padded).
#pragma once

#include "zeb/zeb_map.h"
#include "zeb/zeb_variant.h"
#include "zeb/zeb_vector.h"
#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

// Answer of an array getter: the element count and a pointer to the elements (inside the store,
// or the caller's default).
template <typename T>
struct ParamArray {
  u32 count;
  const T* data;
};

class KENVAR_EXPORT ParamParser {
 public:
  // Result of decode and serialize on a blob or store they refuse.
  static constexpr u32 kFailed = 0xFFFFFFFFu;

  ParamParser();
  ~ParamParser();
  ParamParser(const ParamParser&) = delete;
  ParamParser& operator=(const ParamParser&) = delete;

  static ParamParser* createParamParser();
  static void destroyParamParser(ParamParser* parser);

  // Hash of a NUL-terminated key name, as stored in blobs.
  static u64 computeHash(const char* key);
  // n rounded up to a multiple of 8 (32-bit arithmetic).
  static u32 alignedSize(u32 n);

  // Bytes that serialize writes: 24 per key plus its payload rounded up to 8.
  u32 getSerializedModelSize() const;
  // Writes every key in ascending hash order into out (getSerializedModelSize bytes).
  // 0 on success, 1 for a null buffer, kFailed for a value that cannot be written.
  u32 serialize(u8* out) const;
  // Replaces the store's contents by the records of a blob (the store is cleared first).
  // 0 on success; kFailed for an unknown tag or a record that does not fit the blob, with the
  // records before the bad one kept. Sizes of 2^31 and more decode nothing.
  u32 decode(u8* blob, u32 size);

  // Setters answer 1 when the key is already present (of any family; nothing is changed), else
  // insert the value and answer 0. Array setters copy the elements into the store.
  u32 setInt8(const char* key, signed char value);
  u32 setInt8Array(const char* key, const signed char* values, u32 count);
  signed char getInt8(const char* key, signed char def) const;
  ParamArray<signed char> getInt8Array(const char* key, const signed char* def, u32 defCount) const;

  u32 setInt8U(const char* key, unsigned char value);
  u32 setInt8UArray(const char* key, const unsigned char* values, u32 count);
  unsigned char getInt8U(const char* key, unsigned char def) const;
  ParamArray<unsigned char> getInt8UArray(const char* key, const unsigned char* def, u32 defCount) const;

  u32 setInt16(const char* key, short value);
  u32 setInt16Array(const char* key, const short* values, u32 count);
  short getInt16(const char* key, short def) const;
  ParamArray<short> getInt16Array(const char* key, const short* def, u32 defCount) const;

  u32 setInt16U(const char* key, unsigned short value);
  u32 setInt16UArray(const char* key, const unsigned short* values, u32 count);
  unsigned short getInt16U(const char* key, unsigned short def) const;
  ParamArray<unsigned short> getInt16UArray(const char* key, const unsigned short* def, u32 defCount) const;

  u32 setInt32(const char* key, int value);
  u32 setInt32Array(const char* key, const int* values, u32 count);
  int getInt32(const char* key, int def) const;
  ParamArray<int> getInt32Array(const char* key, const int* def, u32 defCount) const;

  u32 setInt32U(const char* key, unsigned int value);
  u32 setInt32UArray(const char* key, const unsigned int* values, u32 count);
  unsigned int getInt32U(const char* key, unsigned int def) const;
  ParamArray<unsigned int> getInt32UArray(const char* key, const unsigned int* def, u32 defCount) const;

  u32 setInt64(const char* key, long value);
  u32 setInt64Array(const char* key, const long* values, u32 count);
  long getInt64(const char* key, long def) const;
  ParamArray<long> getInt64Array(const char* key, const long* def, u32 defCount) const;

  u32 setInt64U(const char* key, unsigned long value);
  u32 setInt64UArray(const char* key, const unsigned long* values, u32 count);
  unsigned long getInt64U(const char* key, unsigned long def) const;
  ParamArray<unsigned long> getInt64UArray(const char* key, const unsigned long* def, u32 defCount) const;

  u32 setFloat(const char* key, float value);
  u32 setFloatArray(const char* key, const float* values, u32 count);
  float getFloat(const char* key, float def) const;
  ParamArray<float> getFloatArray(const char* key, const float* def, u32 defCount) const;

  u32 setDouble(const char* key, double value);
  u32 setDoubleArray(const char* key, const double* values, u32 count);
  double getDouble(const char* key, double def) const;
  ParamArray<double> getDoubleArray(const char* key, const double* def, u32 defCount) const;

  u32 setString(const char* key, const zeb::string_t& value);
  u32 setStringArray(const char* key, const zeb::string_t* values, u32 count);
  zeb::string_t getString(const char* key, const zeb::string_t& def) const;
  ParamArray<zeb::string_t> getStringArray(const char* key, const zeb::string_t* def, u32 defCount) const;

  // Read-only view of the tree, for inspection.
  const zeb::map<unsigned long, zeb::variant>& entries() const { return map_; }

 private:
  template <u32 Tag, typename T>
  KENVAR_HIDDEN u32 setScalar(const char* key, const T& value);
  template <u32 Tag, typename T>
  KENVAR_HIDDEN u32 setArray(const char* key, const T* values, u32 count);
  template <u32 Tag, typename T>
  KENVAR_HIDDEN T getScalar(const char* key, const T& def) const;
  template <u32 Tag, typename T>
  KENVAR_HIDDEN ParamArray<T> getArray(const char* key, const T* def, u32 defCount) const;

  // Copies bytes into a new array owned by the store.
  KENVAR_HIDDEN u8* ownCopy(const void* src, u64 bytes);
  // Drops every entry, owned array and the blob copy.
  KENVAR_HIDDEN void clear();

  u8* blobCopy_ = nullptr;
  zeb::map<unsigned long, zeb::variant> map_;
  zeb::vector<u8*> ownedArrays_;
};

class KENVAR_EXPORT ParamParserSingleton {
 public:
  // The current store, created empty on first use.
  static ParamParser* getInstance();
  // Replaces the current store by a new one decoded from the blob; answers the decode result.
  static u32 createInstance(u8* blob, u32 size);
  static void destroyInstance();
  ~ParamParserSingleton();

  // Reads a whole file into a malloc'd buffer that the caller frees. 0 on success (buffer and
  // size stored); 4 when an out-pointer is null, 1 when the file cannot be opened, 2 when the
  // buffer cannot be allocated, 3 when the read fails (also for an empty file). On failure
  // neither out-pointer is written.
  static u32 loadBinaryFileWithSize(u8** buffer, const char* path, unsigned long* size);

  static ParamParser* pParamParser;
};
