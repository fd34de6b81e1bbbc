// Decoders and the merged-container writer and reader of the speaker-verifier models.
#include "neural/vop2_format/vop2_format.h"

#include <cstring>

#include "core/base/bytes.h"

namespace {

// Means that no length was given. It passes the minimum-size tests and switches the bounds checks
// off. The sized twins pass u32 lengths, so no real length can equal it.
constexpr u64 kUnbounded = ~u64{0};

u32 rd32(const u8* p) { return kv::load_le<u32>(p); }
u16 rd16(const u8* p) { return kv::load_le<u16>(p); }
void wr32(u8* p, u32 v) { kv::store_le<u32>(p, v); }

// Rounds up to a multiple of 8: 12 gives 16, and 16 stays 16.
u64 round8(u64 n) { return (n + 7) & ~u64{7}; }

// Whether [offset, offset + length) lies inside `limit` bytes.
bool inside(u64 offset, u64 length, u64 limit) { return offset <= limit && length <= limit - offset; }

void read_header(const u8* p, Vop2GlobalHeaderType* h) {
  h->magic = rd32(p);
  h->version = rd32(p + 4);
  h->size = rd32(p + 8);
  h->reserved = rd32(p + 12);
}

// Accepts versions 200 to 220 under VOP2_MAGIC. Once 16 bytes are there, `out` is filled before
// the checks, so a caller can read the header of a model that is then refused; `out` may be null.
u32 decode_header(const u8* model, u64 size, Vop2GlobalHeaderType* out) {
  if (size < 16) return VOP2_BAD_MAGIC;
  Vop2GlobalHeaderType h;
  read_header(model, &h);
  if (out) *out = h;
  if (h.magic != VOP2_MAGIC) return VOP2_BAD_MAGIC;
  if (h.version < VOP2_VERSION_MIN || h.version > VOP2_VERSION_MAX) return VOP2_BAD_VERSION;
  return VOP2_OK;
}

// The bytes of the model that its sections may use: the declared total, which must lie inside
// the buffer, for a sized decode; everything for an unsized one.
bool model_limit(const Vop2GlobalHeaderType& h, u64 size, u64* limit) {
  if (size == kUnbounded) {
    *limit = kUnbounded;
    return true;
  }
  // A declared total below the buffer's length is fine, but sections are then held to the declared
  // total: 1000 bytes declared in a buffer of 1200 give a limit of 1000.
  if (h.size > size) return false;
  *limit = h.size;
  return true;
}

// The header and the bytes its sections may use (at least `fixed`).
u32 open_model(const u8* model, u64 size, u64 fixed, Vop2GlobalHeaderType* header, u64* limit) {
  const u32 r = decode_header(model, size, header);
  if (r != VOP2_OK) return r;
  // `fixed` covers the words the caller reads straight after this call, so those reads need no
  // check of their own.
  if (!model_limit(*header, size, limit) || *limit < fixed) return VOP2_BAD_MIXTURE;
  return VOP2_OK;
}

// Lays the five arrays over the section in place: a 16-byte head, means and inverse variances of A
// bytes each, then gconsts, weights and consts of W bytes each. For M = 3 and D = 5, A is 64 and W
// is 16, so the arrays start at 16, 80, 144, 160 and 176 and the section ends at 192. On failure
// `out` is left untouched.
u32 decode_gmm(u8* s, u64 avail, Vop2GmmType* out) {
  if (avail < 16) return VOP2_BAD_MIXTURE;
  const u32 m = rd32(s + 4);
  const u32 d = rd32(s + 8);
  // Comes before any size arithmetic: with these ranges A is at most 40,000,000 bytes, so the
  // section size cannot overflow. Zero mixtures or dimensions are refused.
  if (m < 1 || m > VOP2_MAX_MIXTURES || d < 1 || d > VOP2_MAX_DIM) return VOP2_BAD_MIXTURE;
  if (avail != kUnbounded && vop2_gmm_section_bytes(m, d) > avail) return VOP2_BAD_MIXTURE;
  const u64 a = vop2_means_bytes(m, d);
  const u64 w = vop2_weights_bytes(m);
  out->tag = rd32(s);
  out->num_mixtures = m;
  out->dim = d;
  out->reserved = rd32(s + 12);
  out->means = reinterpret_cast<float*>(s + 16);
  out->inv_vars = reinterpret_cast<float*>(s + 16 + a);
  out->gconsts = reinterpret_cast<float*>(s + 16 + 2 * a);
  out->weights = reinterpret_cast<float*>(s + 16 + 2 * a + w);
  out->consts = reinterpret_cast<float*>(s + 16 + 2 * a + 2 * w);
  return VOP2_OK;
}

u32 decode_ubm(u8* model, u64 size, Vop2UbmType* out) {
  u64 limit;
  const u32 r = open_model(model, size, 32, &out->header, &limit);
  if (r != VOP2_OK) return r;
  out->tag = rd32(model + 16);
  out->gmm_offset = rd32(model + 20);
  out->reserved0 = rd32(model + 24);
  out->reserved1 = rd32(model + 28);
  // Must precede the subtraction below, which would otherwise wrap to a huge length and let the
  // section pass its check.
  if (limit != kUnbounded && out->gmm_offset > limit) return VOP2_BAD_MIXTURE;
  return decode_gmm(model + out->gmm_offset, limit == kUnbounded ? limit : limit - out->gmm_offset, &out->gmm);
}

u32 decode_imposter(u8* model, u64 size, Vop2ImposterFeatureType* out) {
  u64 limit;
  const u32 r = open_model(model, size, 40, &out->header, &limit);
  if (r != VOP2_OK) return r;
  out->tag = rd32(model + 16);
  out->data_offset = rd32(model + 20);
  out->count = rd32(model + 24);
  out->dim = rd32(model + 28);
  out->reserved[0] = rd32(model + 32);
  out->reserved[1] = rd32(model + 36);
  if (limit != kUnbounded && !inside(out->data_offset, u64{out->count} * out->dim * 4, limit)) {
    return VOP2_BAD_MIXTURE;
  }
  // The offset counts from the start of the model, not from the end of its 40-byte head.
  out->data = reinterpret_cast<float*>(model + out->data_offset);
  return VOP2_OK;
}

// Decodes in two stages, because the length of the adapted means depends on M and D, which are
// known only once the GMM section is read. `out` is partly filled when a later check fails, so use
// it only after VOP2_OK.
u32 decode_user(u8* model, u64 size, Vop2UserModelType* out) {
  u64 limit;
  const u32 r = open_model(model, size, 56, &out->header, &limit);
  if (r != VOP2_OK) return r;
  u32 w[10];
  // Ten words from byte 16 up to byte 56, the end of the fixed part that open_model has checked.
  for (int i = 0; i < 10; ++i) w[i] = rd32(model + 16 + 4 * i);
  out->tag = w[0];
  out->gmm_offset = w[1];
  out->adapted_means_offset = w[2];
  out->imposter_offset = w[3];
  out->imposter_header_offset = w[4];
  out->imposter_data_offset = w[5];
  out->as_spectrum_offset = w[6];
  out->enroll_count = w[7];
  out->normalised = w[8];
  out->reserved = w[9];
  const bool sized = limit != kUnbounded;
  // The bound on w[1] also keeps `limit - w[1]` below from wrapping.
  if (sized && (!inside(w[4], VOP2_IMPOSTER_REGION_HEADER, limit) || !inside(w[5], 0, limit) ||
                !inside(w[6], VOP2_AS_SPECTRUM_BYTES, limit) || w[1] > limit)) {
    return VOP2_BAD_MIXTURE;
  }
  out->adapted_means = reinterpret_cast<float*>(model + w[2]);
  out->imposter_header = model + w[4];
  out->imposter_data = model + w[5];
  out->as_spectrum = reinterpret_cast<float*>(model + w[6]);
  // A local record, so that out->gmm is written only when the section and the adapted means have
  // both passed.
  Vop2GmmType g;
  const u32 rg = decode_gmm(model + w[1], sized ? limit - w[1] : limit, &g);
  if (rg != VOP2_OK) return rg;
  // One adapted mean for each mean of the GMM, so the array has M x D floats and no count of its
  // own.
  if (sized && !inside(w[2], u64{g.num_mixtures} * g.dim * 4, limit)) return VOP2_BAD_MIXTURE;
  out->gmm = g;
  return VOP2_OK;
}

// Does not check the version. `out` is filled before the magic and the payload cap are tested, so
// it also holds the fields of a refused header.
u32 as_header(const u8* model, u64 size, AsHeaderType* out) {
  if (size < 16) return VOP_HEADER_BAD;
  out->magic = rd32(model);
  out->version = rd32(model + 4);
  out->payload_size = rd32(model + 8);
  out->reserved = rd32(model + 12);
  if (out->magic != AS_MAGIC || out->payload_size > AS_MAX_PAYLOAD) return VOP_HEADER_BAD;
  return VOP2_OK;
}

// The classifier body from its dimension word on.
u32 as_body(u8* p, u64 size, AsModelV1Type* out) {
  if (size < 16) return VOP_HEADER_BAD;
  const u16 dim = rd16(p);
  const u16 n = rd16(p + 2);
  if (dim > AS_MAX_DIM) return VOP_HEADER_BAD;
  // The coefficients are padded to 8 bytes before the vectors. With 3 vectors of dimension 4 they
  // take 16 bytes, so coefs start at 16, svs at 32, and the body ends at 80.
  const u64 coef_bytes = round8(u64{n} * 4);
  // The offset argument covers the head and the coefficients, the length argument the vectors, so
  // one call bounds the whole body. The u64 products cannot overflow with 16-bit counts.
  if (size != kUnbounded && !inside(16 + coef_bytes, u64{n} * dim * 4, size)) return VOP_HEADER_BAD;
  out->dim = dim;
  out->num_sv = n;
  out->rho = static_cast<i32>(rd32(p + 4));
  out->gamma = static_cast<i32>(rd32(p + 8));
  out->coefs = reinterpret_cast<i32*>(p + 16);
  out->svs = reinterpret_cast<i32*>(p + 16 + coef_bytes);
  return VOP2_OK;
}

u32 as_model(u8* model, u64 size, AsModelType* out) {
  const u32 r = as_header(model, size, &out->header);
  if (r != VOP2_OK) return r;
  AsModelV1Type b;
  // An unbounded size is passed on as it is, since taking 16 off would turn it into an ordinary
  // length. For a real size as_header has already made sure of 16 bytes, so the subtraction cannot
  // wrap.
  const u32 rb = as_body(model + 16, size == kUnbounded ? size : size - 16, &b);
  if (rb != VOP2_OK) return rb;
  out->dim = b.dim;
  out->num_sv = b.num_sv;
  out->rho = b.rho;
  out->gamma = b.gamma;
  out->coefs = b.coefs;
  out->svs = b.svs;
  return VOP2_OK;
}

// Looser than decode_header on the version, which it does not test, and stricter on the declared
// size, which it caps. Every refusal gives the same code, and `out` must not be null.
u32 global_header(const u8* model, u64 size, Vop2GlobalHeaderType* out) {
  if (size < 16) return VOP_HEADER_BAD;
  read_header(model, out);
  if (out->magic != VOP2_MAGIC || out->size > VOP2_HEADER_MAX_SIZE) return VOP_HEADER_BAD;
  return VOP2_OK;
}

}  // namespace

extern "C" {

u64 vop2_means_bytes(u32 mixtures, u32 dim) { return round8(u64{mixtures} * dim * 4); }
u64 vop2_weights_bytes(u32 mixtures) { return round8(u64{mixtures} * 4); }
u64 vop2_gmm_section_bytes(u32 mixtures, u32 dim) {
  return 16 + 2 * vop2_means_bytes(mixtures, dim) + 3 * vop2_weights_bytes(mixtures);
}
// The 72 is the 56-byte fixed part plus the 16-byte GMM head. The three A are means, inverse
// variances and adapted means; the three W are gconsts, weights and consts. For M = D = 1, A and W
// are both 8 and the total is 722792.
u64 vop2_user_model_bytes(u32 mixtures, u32 dim) {
  return 72 + 3 * vop2_means_bytes(mixtures, dim) + 3 * vop2_weights_bytes(mixtures) + VOP2_IMPOSTER_REGION_HEADER +
         VOP2_IMPOSTER_REGION_DATA + VOP2_AS_SPECTRUM_BYTES;
}

u32 vpt_model_anti_spoofing_information_get_size_vop2(void) { return VOP2_AS_SPECTRUM_BYTES; }

u32 vpt_model_global_header_decoder(const u8* model, Vop2GlobalHeaderType* out) {
  return global_header(model, kUnbounded, out);
}
u32 vpt_model_global_header_decoder_sized(const u8* model, u32 size, Vop2GlobalHeaderType* out) {
  return global_header(model, size, out);
}
u32 Zazaridiru2_model_decode_header(const u8* model, Vop2GlobalHeaderType* out) {
  return decode_header(model, kUnbounded, out);
}
u32 Zazaridiru2_model_decode_header_sized(const u8* model, u32 size, Vop2GlobalHeaderType* out) {
  return decode_header(model, size, out);
}
u32 Zazaridiru2_model_decode_gmm_container(u8* section, Vop2GmmType* out) { return decode_gmm(section, kUnbounded, out); }
u32 Zazaridiru2_model_decode_gmm_container_sized(u8* section, u32 size, Vop2GmmType* out) {
  return decode_gmm(section, size, out);
}
u32 Zazaridiru2_model_decode_ubm(u8* model, Vop2UbmType* out) { return decode_ubm(model, kUnbounded, out); }
u32 Zazaridiru2_model_decode_ubm_sized(u8* model, u32 size, Vop2UbmType* out) { return decode_ubm(model, size, out); }
u32 Zazaridiru2_model_decode_imposter_feature(u8* model, Vop2ImposterFeatureType* out) {
  return decode_imposter(model, kUnbounded, out);
}
u32 Zazaridiru2_model_decode_imposter_feature_sized(u8* model, u32 size, Vop2ImposterFeatureType* out) {
  return decode_imposter(model, size, out);
}
u32 Zazaridiru2_model_decode_user_model(u8* model, Vop2UserModelType* out) { return decode_user(model, kUnbounded, out); }
u32 Zazaridiru2_model_decode_user_model_sized(u8* model, u32 size, Vop2UserModelType* out) {
  return decode_user(model, size, out);
}
u32 as_header_decoder(const u8* model, AsHeaderType* out) { return as_header(model, kUnbounded, out); }
u32 as_header_decoder_sized(const u8* model, u32 size, AsHeaderType* out) { return as_header(model, size, out); }
u32 as_model_decoder(u8* model, AsModelType* out) { return as_model(model, kUnbounded, out); }
u32 as_model_decoder_sized(u8* model, u32 size, AsModelType* out) { return as_model(model, size, out); }
// Takes the bytes that as_model_decoder reaches after skipping the 16-byte header, so `model` must
// point at the dimension word.
u32 as_model_decoder_v1(u8* model, AsModelV1Type* out) { return as_body(model, kUnbounded, out); }
u32 as_model_decoder_v1_sized(u8* model, u32 size, AsModelV1Type* out) { return as_body(model, size, out); }

// Adds a 16-byte head, the reserved block, and for each part a 16-byte table entry and its
// payload. Parts of 100 and 200 bytes need 64 + 116 + 216 = 396. The sum runs in 64 bits so that a
// total too large for the u32 result is refused, not cut.
u32 revavovevi3_api_get_merged_binary_model_size(Vop3ModelPartType** parts, u32 count, u32* size) {
  if (!parts || !size || count == 0) return VOP3_BAD_ARGUMENT;
  u64 total = 16 + VOP3_RESERVED_BYTES;
  for (u32 i = 0; i < count; ++i) {
    if (!parts[i] || parts[i]->size == 0) return VOP3_BAD_ARGUMENT;
    total += 16 + u64{parts[i]->size};
  }
  if (total > 0xFFFFFFFFu) return VOP3_BAD_ARGUMENT;
  *size = static_cast<u32>(total);
  return VOP2_OK;
}

// Writes head, part table, reserved block and payloads in that layout. All arguments and the room
// in `out` are checked before the first byte is written, so a refused call leaves the buffer as it
// was.
u32 revavovevi3_api_merged_binary_model_serialize(Vop3ModelPartType** parts, u32 count, Vop3ModelRecordType* out) {
  if (!out || !out->data || out->size == 0 || !parts || count == 0) return VOP3_BAD_ARGUMENT;
  for (u32 i = 0; i < count; ++i) {
    if (!parts[i] || !parts[i]->data || parts[i]->size == 0) return VOP3_BAD_ARGUMENT;
  }
  u32 need = 0;
  if (revavovevi3_api_get_merged_binary_model_size(parts, count, &need) != VOP2_OK || out->size < need) {
    return VOP3_BAD_ARGUMENT;
  }
  u8* p = out->data;
  wr32(p, VOP3_MAGIC);
  wr32(p + 4, VOP3_VERSION);
  wr32(p + 8, out->size);
  wr32(p + 12, count);
  // Skips the head (16), the table (16 a part) and the reserved block (48). Two parts put the
  // first payload at 96; if it has 100 bytes, the second starts at 196. Payloads are packed
  // without padding, so a part's alignment depends on the sizes before it.
  u8* payload = p + 64 + 16 * u64{count};
  for (u32 i = 0; i < count; ++i) {
    u8* e = p + 16 + 16 * u64{i};
    wr32(e, parts[i]->type);
    wr32(e + 4, parts[i]->size);
    wr32(e + 8, 0);
    wr32(e + 12, 0);
    std::memmove(payload, parts[i]->data, parts[i]->size);
    payload += parts[i]->size;
  }
  std::memset(p + 16 + 16 * u64{count}, 0, VOP3_RESERVED_BYTES);
  return VOP2_OK;
}

// Fills `parts` with views into the model's buffer, without copying. `parts`, `count` and
// `reserved` may each be null. A given `parts` needs room for VOP3_MAX_PARTS entries, as the count
// is known only from the data.
u32 vop3_parse_models(Vop3ModelRecordType* model, Vop3ModelPartType* parts, u32* count, u8** reserved) {
  if (!model || !model->data || model->size == 0) return VOP3_BAD_ARGUMENT;
  const u8* p = model->data;
  if (model->size < 8) return VOP3_NOT_RECOGNISED;
  const u32 magic = rd32(p);
  const u32 version = rd32(p + 4);
  const bool plain = version >= VOP2_VERSION_MIN && version <= VOP2_VERSION_MAX;
  if ((magic != VOP2_MAGIC && magic != VOP3_MAGIC) || (version != VOP3_VERSION && !plain)) return VOP3_NOT_RECOGNISED;
  // A known magic with a version from 200 to 220 is a bare speaker-verifier model, which gets its
  // own result so that a caller can tell it from unknown data.
  if (version != VOP3_VERSION) return VOP3_NOT_CONTAINER;
  if (model->size < 16) return VOP3_NOT_RECOGNISED;
  const u32 n = rd32(p + 12);
  // The cap on n comes first, which also keeps the 32-bit table offsets below small.
  if (n > VOP3_MAX_PARTS || 64 + 16 * u64{n} > model->size) return VOP3_NOT_RECOGNISED;
  u64 at = 64 + 16 * u64{n};
  for (u32 i = 0; i < n; ++i) {
    const u8* e = p + 16 + 16 * i;
    const u32 size = rd32(e + 4);
    // `at` is 64-bit and never passes model->size, so adding a size cannot wrap. If the second
    // part fails here, parts[0] is already filled but `count` and `reserved` are not written.
    if (!inside(at, size, model->size)) return VOP3_NOT_RECOGNISED;
    if (parts) {
      parts[i].type = rd32(e);
      parts[i].size = size;
      parts[i].data = model->data + at;
    }
    at += size;
  }
  if (count) *count = n;
  if (reserved) *reserved = model->data + 16 + 16 * n;
  return VOP2_OK;
}

u32 get_vop_model_version(const u8* model, u8* kind) {
  if (!model) return VOP3_BAD_ARGUMENT;
  const u32 magic = rd32(model);
  const u32 version = rd32(model + 4);
  if (magic != VOP2_MAGIC && magic != VOP3_MAGIC) return VOP3_NOT_RECOGNISED;
  u8 k = 0;
  if (version >= VOP2_VERSION_MIN && version <= VOP2_VERSION_MAX) {
    k = 2;
  } else if (version == VOP3_VERSION) {
    k = 3;
  }
  // Reached only with a known magic. An unknown version stores 0 here and still returns
  // VOP3_NOT_RECOGNISED; the earlier returns leave *kind as it was.
  if (kind) *kind = k;
  return k != 0 ? VOP2_OK : VOP3_NOT_RECOGNISED;
}

}  // extern "C"
