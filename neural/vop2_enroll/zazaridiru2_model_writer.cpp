// The user model of an enrollment state: background GMM with the adapted weights, the adapted
// means, an empty imposter region and the averaged replay-check spectrum.
#include <cstring>

#include "neural/vop2_enroll/zazaridiru2_enroll.h"

namespace {

// Serialises an enrollment state into one flat buffer through a cursor that moves past each field
// as it is written. The section offsets in the header are worked out before the sections are
// copied, so the order and padded sizes of the later block calls have to agree with that
// arithmetic. The averaged spectrum can also be copied out by itself.
struct Writer {
  u8* p;
  void word(u32 v) {
    std::memcpy(p, &v, 4);
    p += 4;
  }
  // n bytes from src (zeros for null), padded with zeros to `padded`.
  void block(const void* src, u64 n, u64 padded) {
    if (src && n) std::memcpy(p, src, n);
    else std::memset(p, 0, n);
    // padded must be at least n: the difference is unsigned and would wrap. With n = 20 and padded
    // = 32, 12 zeros follow the data.
    std::memset(p + n, 0, padded - n);
    p += padded;
  }
};

}  // namespace

extern "C" {

u32 Zazaridiru2_model_serialize(Vop2EnrollDataType* st, u8* out, u32* size) {
  if (!st) return VOP2_ENROLL_BAD_ARGUMENT;
  const Vop2GmmType& g = st->ubm;
  const u64 m = g.num_mixtures, d = g.dim;
  const u64 a = vop2_means_bytes(g.num_mixtures, g.dim), w = vop2_weights_bytes(g.num_mixtures);
  const u64 total = vop2_user_model_bytes(g.num_mixtures, g.dim);
  if (size) *size = static_cast<u32>(total);
  if (!out) return VOP2_ENROLL_OK;
  // 72 bytes are the 18 words written first, 14 of file header and 4 of GMM header; two M x D
  // arrays and three per-mixture arrays follow.
  const u32 means_at = static_cast<u32>(72 + 2 * a + 3 * w);
  const u32 imposters_at = static_cast<u32>(means_at + a);
  Writer o{out};
  o.word(VOP2_MAGIC);
  o.word(VOP2_VERSION_WRITTEN);
  o.word(static_cast<u32>(total));
  o.word(0);
  o.word(VOP2_TAG_USER);
  o.word(VOP2_USER_GMM_OFFSET);
  o.word(means_at);
  o.word(imposters_at);
  o.word(imposters_at);
  o.word(imposters_at + VOP2_IMPOSTER_REGION_HEADER);
  o.word(imposters_at + VOP2_IMPOSTER_REGION_HEADER + VOP2_IMPOSTER_REGION_DATA);
  o.word(static_cast<u32>(st->recordings));
  o.word(st->normalised);
  o.word(0);
  o.word(g.tag);
  o.word(g.num_mixtures);
  o.word(g.dim);
  o.word(g.reserved);
  o.block(g.means, 4 * m * d, a);
  o.block(g.inv_vars, 4 * m * d, a);
  o.block(g.gconsts, 4 * m, w);
  // zero_order holds weights in its first M entries only after adaptation, so adaptation has to
  // run first.
  o.block(st->zero_order, 4 * m, w);
  o.block(g.consts, 4 * m, w);
  o.block(st->first_order ? st->first_order[0] : nullptr, 4 * m * d, a);
  o.block(nullptr, VOP2_IMPOSTER_REGION_HEADER + VOP2_IMPOSTER_REGION_DATA,
          VOP2_IMPOSTER_REGION_HEADER + VOP2_IMPOSTER_REGION_DATA);
  o.block(st->as_state ? st->as_state->test_spectrum : nullptr, VOP2_AS_SPECTRUM_BYTES, VOP2_AS_SPECTRUM_BYTES);
  return VOP2_ENROLL_OK;
}

u32 vpt_model_anti_spoofing_information_serializer_vop2(Vop2EnrollDataType* st, u8* out) {
  if (!st || !st->as_state || !out) return VOP2_ENROLL_BAD_ARGUMENT;
  std::memcpy(out, st->as_state->test_spectrum, VOP2_AS_SPECTRUM_BYTES);
  return VOP2_ENROLL_OK;
}

}  // extern "C"
