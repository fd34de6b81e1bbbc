// The typed parameter store: accessors, key hash, blob writer and reader.

#include "ParamParser.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/base/bytes.h"

// Decoded arrays are used in place inside the little-endian blob copy.
static_assert(std::endian::native == std::endian::little, "the parameter blob is read in place");
static_assert(sizeof(zeb::map<unsigned long, zeb::variant>) == 32);
static_assert(sizeof(ParamParser) == 64);
using ParamNode = zeb::MapNode<unsigned long, zeb::variant>;
static_assert(offsetof(ParamNode, value) == 8 && offsetof(ParamNode, colour) == 152 && offsetof(ParamNode, nil) == 153);
static_assert(offsetof(ParamNode, prev) == 160 && offsetof(ParamNode, right) == 192 && sizeof(ParamNode) == 200);

namespace {

using Node = zeb::map<unsigned long, zeb::variant>::Node;

constexpr u32 kRecordHeaderBytes = 24;

// 64-bit sum with end-around carry.
inline u64 addEndAround(u64 a, u64 b) {
  const u64 s = a + b;
  return s + (s < a ? 1u : 0u);
}

inline const u8* arrayPointer(const zeb::variant& v) {
  const u8* p;
  std::memcpy(&p, v.value, sizeof(p));
  return p;
}

inline zeb::variant makeVariant(u32 tag, bool isArray, u32 count) {
  zeb::variant v{};
  v.tag = tag;
  v.elementSize = zeb::tagElementSize(tag);
  v.isArray = isArray ? 1 : 0;
  v.count = isArray ? count : 1;
  return v;
}

inline void setArrayPointer(zeb::variant& v, const u8* p) { std::memcpy(v.value, &p, sizeof(p)); }

// Bytes of a value's elements (one element for a scalar), in 64 bits.
inline u64 valueBytes(const zeb::variant& v) {
  return static_cast<u64>(v.elementSize) * (v.isArray ? v.count : 1u);
}

}  // namespace

ParamParser::ParamParser() = default;

ParamParser::~ParamParser() { clear(); }

ParamParser* ParamParser::createParamParser() { return new ParamParser(); }

void ParamParser::destroyParamParser(ParamParser* parser) { delete parser; }

u64 ParamParser::computeHash(const char* key) {
  u64 h = 0;
  for (const auto* p = reinterpret_cast<const unsigned char*>(key); *p != 0; ++p) {
    u64 s = addEndAround(h << 16, h << 6);
    s = addEndAround(s, *p);
    h = s >= h ? s - h : h - s;
  }
  return h;
}

u32 ParamParser::alignedSize(u32 n) { return (n + 7u) & ~7u; }

u8* ParamParser::ownCopy(const void* src, u64 bytes) {
  u8* copy = new u8[bytes];
  if (bytes != 0) std::memcpy(copy, src, bytes);
  ownedArrays_.push_back(copy);
  return copy;
}

void ParamParser::clear() {
  map_.clear();
  for (u8* a : ownedArrays_) delete[] a;
  ownedArrays_.resize(0);
  delete[] blobCopy_;
  blobCopy_ = nullptr;
}

// ---- typed accessors

template <u32 Tag, typename T>
u32 ParamParser::setScalar(const char* key, const T& value) {
  static_assert(sizeof(T) == zeb::tagElementSize(Tag));
  const u64 hash = computeHash(key);
  Node* at = map_.find(hash);
  if (!at->nil) return 1;
  zeb::variant v = makeVariant(Tag, false, 1);
  std::memcpy(v.value, &value, sizeof(T));
  map_.insert(at, hash, v);
  return 0;
}

template <u32 Tag, typename T>
u32 ParamParser::setArray(const char* key, const T* values, u32 count) {
  static_assert(sizeof(T) == zeb::tagElementSize(Tag));
  const u64 hash = computeHash(key);
  Node* at = map_.find(hash);
  if (!at->nil) return 1;
  zeb::variant v = makeVariant(Tag, true, count);
  setArrayPointer(v, ownCopy(values, static_cast<u64>(count) * sizeof(T)));
  map_.insert(at, hash, v);
  return 0;
}

template <u32 Tag, typename T>
T ParamParser::getScalar(const char* key, const T& def) const {
  const Node* n = map_.find(computeHash(key));
  if (n->nil || n->value.tag != Tag || n->value.isArray != 0) return def;
  T out;
  std::memcpy(static_cast<void*>(&out), n->value.value, sizeof(T));
  return out;
}

template <u32 Tag, typename T>
ParamArray<T> ParamParser::getArray(const char* key, const T* def, u32 defCount) const {
  const Node* n = map_.find(computeHash(key));
  if (n->nil || n->value.tag != Tag || n->value.isArray == 0) return {defCount, def};
  return {n->value.count, reinterpret_cast<const T*>(arrayPointer(n->value))};
}

// One family: element type T, passed to the scalar setter and getter as Arg.
#define KENVAR_PARAM_FAMILY(Name, Tag, T, Arg)                                                    \
  u32 ParamParser::set##Name(const char* key, Arg value) { return setScalar<zeb::Tag, T>(key, value); } \
  u32 ParamParser::set##Name##Array(const char* key, const T* values, u32 count) {                \
    return setArray<zeb::Tag, T>(key, values, count);                                             \
  }                                                                                               \
  T ParamParser::get##Name(const char* key, Arg def) const { return getScalar<zeb::Tag, T>(key, def); } \
  ParamArray<T> ParamParser::get##Name##Array(const char* key, const T* def, u32 defCount) const { \
    return getArray<zeb::Tag, T>(key, def, defCount);                                             \
  }

KENVAR_PARAM_FAMILY(Int8, kTagInt8, signed char, signed char)
KENVAR_PARAM_FAMILY(Int8U, kTagInt8U, unsigned char, unsigned char)
KENVAR_PARAM_FAMILY(Int16, kTagInt16, short, short)
KENVAR_PARAM_FAMILY(Int16U, kTagInt16U, unsigned short, unsigned short)
KENVAR_PARAM_FAMILY(Int32, kTagInt32, int, int)
KENVAR_PARAM_FAMILY(Int32U, kTagInt32U, unsigned int, unsigned int)
KENVAR_PARAM_FAMILY(Int64, kTagInt64, long, long)
KENVAR_PARAM_FAMILY(Int64U, kTagInt64U, unsigned long, unsigned long)
KENVAR_PARAM_FAMILY(Float, kTagFloat, float, float)
KENVAR_PARAM_FAMILY(Double, kTagDouble, double, double)
KENVAR_PARAM_FAMILY(String, kTagString, zeb::string_t, const zeb::string_t&)

#undef KENVAR_PARAM_FAMILY

// ---- blob writer and reader

namespace {

// Bytes of a value's record: header plus payload rounded up to 8, in 64 bits.
inline u64 recordBytes(const zeb::variant& v) { return kRecordHeaderBytes + ((valueBytes(v) + 7u) & ~u64{7}); }

// Bytes of the whole blob of a map, in 64 bits.
inline u64 blobBytes(const zeb::map<unsigned long, zeb::variant>& map) {
  u64 total = 0;
  for (const Node* n = map.first(); !n->nil; n = n->next) total += recordBytes(n->value);
  return total;
}

}  // namespace

// Truncation to 32 bits equals the sum of 32-bit rounded payloads.
u32 ParamParser::getSerializedModelSize() const { return static_cast<u32>(blobBytes(map_)); }

u32 ParamParser::serialize(u8* out) const {
  if (out == nullptr) return 1;
  // A store whose blob does not fit 32-bit sizes would overrun the buffer the caller sized with
  // getSerializedModelSize: refuse it before writing.
  if (blobBytes(map_) > UINT32_MAX) return kFailed;

  u8* rec = out;
  for (const Node* n = map_.first(); !n->nil; n = n->next) {
    const zeb::variant& v = n->value;
    if (zeb::tagElementSize(v.tag) == 0) return kFailed;
    const u64 bytes = valueBytes(v);
    const u32 payload = static_cast<u32>(recordBytes(v) - kRecordHeaderBytes);
    kv::store_u64(rec, n->key);
    kv::store_u8(rec + 8, static_cast<u8>(v.tag));
    kv::store_u8(rec + 9, v.isArray != 0 ? 1 : 0);
    kv::store_u16(rec + 10, 0);
    kv::store_u32(rec + 12, v.isArray != 0 ? v.count : 1u);
    kv::store_u32(rec + 16, payload);
    kv::store_u32(rec + 20, 0);
    u8* body = rec + kRecordHeaderBytes;
    std::memset(body, 0, payload);
    if (bytes != 0) std::memcpy(body, v.isArray != 0 ? arrayPointer(v) : v.value, bytes);
    rec = body + payload;
  }
  return 0;
}

// Records are checked before they are stored: a record whose header or payload passes the end of
// the blob, or whose payload is too short for its value, fails like an unknown tag, keeping the
// records before it. Arrays point into the blob copy, except an array whose start is not aligned
// for its element type (a payload-bytes field that is not a multiple of 8), which is copied.
u32 ParamParser::decode(u8* blob, u32 size) {
  // The store may hold arrays that point into the blob copy being replaced: start from empty.
  clear();
  if (static_cast<i32>(size) <= 0) return 0;
  if (blob == nullptr) return kFailed;
  blobCopy_ = new u8[size];
  std::memcpy(blobCopy_, blob, size);

  u64 off = 0;
  for (;;) {
    if (!kv::in_bounds(size, off, kRecordHeaderBytes)) return kFailed;
    const u8* rec = blobCopy_ + off;
    const u32 tag = kv::load_u8(rec + 8);
    const u32 elementSize = zeb::tagElementSize(tag);
    if (elementSize == 0) return kFailed;
    const bool isArray = kv::load_u8(rec + 9) != 0;
    const u32 count = kv::load_u32(rec + 12);
    const u32 payload = kv::load_u32(rec + 16);
    const u64 bodyOff = off + kRecordHeaderBytes;
    if (!kv::in_bounds(size, bodyOff, payload)) return kFailed;
    const u64 need = isArray ? static_cast<u64>(count) * elementSize : elementSize;
    if (need > payload) return kFailed;

    const u8* body = blobCopy_ + bodyOff;
    zeb::variant v = makeVariant(tag, isArray, count);
    if (!isArray) {
      std::memcpy(v.value, body, elementSize);
    } else if (reinterpret_cast<std::uintptr_t>(body) % zeb::tagElementAlign(tag) != 0) {
      setArrayPointer(v, ownCopy(body, need));
    } else {
      setArrayPointer(v, body);
    }
    const u64 hash = kv::load_u64(rec);
    Node* at = map_.find(hash);
    if (at->nil) {
      map_.insert(at, hash, v);
    } else {
      at->value = v;  // a later record of the same key wins
    }

    off = bodyOff + payload;
    if (off >= size) return 0;
  }
}
