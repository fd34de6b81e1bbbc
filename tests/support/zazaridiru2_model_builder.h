// Speaker-verifier models from a description: GMM sections, background models, imposter sets,
// user models (adapted weights and means, spectrum), anti-spoofing models and merged
// containers, each header word, offset and count open to a knob.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "kenvar/kenvar_types.h"
#include "neural/vop2_format/vop2_format.h"

namespace kvtest {

struct Vop2Header {
  u32 magic = 0x54783601u;
  u32 version = 200;
  std::optional<u32> size;  // else the true total
  u32 reserved = 0;
};

struct Vop2Gmm {
  u32 tag = 0x474D4D43u;
  u32 m = 0, d = 0;
  u32 reserved = 0;
  std::vector<float> means, inv_vars, gconsts, weights, consts;  // mixture-major
};

// Random means and precisions (seeded), weights summing to 1, g_m and C_m by their formulas in
// double.
Vop2Gmm vop2_random_gmm(u32 m, u32 d, u32 seed);
// g_m = (2 pi)^(-D/2) prod_d sqrt(lambda_md) and C_m = sum_d mu^2 lambda - 2 (ln w + ln g), in double.
void vop2_fill_constants(Vop2Gmm& g);

std::vector<u8> vop2_gmm_section(const Vop2Gmm& g);
// The description of a decoded GMM record (for user models over a built-in background model).
Vop2Gmm vop2_gmm_from(const Vop2GmmType& r);

struct Vop2Ubm {
  Vop2Header header;
  Vop2Gmm gmm;
  u32 tag = 0x55424D43u;
  std::optional<u32> gmm_offset;  // else 32
};
std::vector<u8> vop2_ubm_model(const Vop2Ubm& u);

struct Vop2Imposters {
  Vop2Header header;
  u32 tag = 0x494D5046u;
  u32 count = 0, dim = 0;
  std::vector<float> data;  // count x dim
  std::optional<u32> data_offset, count_word, dim_word;
};
std::vector<u8> vop2_imposter_model(const Vop2Imposters& m);

struct Vop2User {
  Vop2Header header{0x54783601u, 220, {}, 0};
  Vop2Gmm gmm;                      // weights are the adapted weights
  std::vector<float> adapted_means; // m x d
  std::vector<float> spectrum;      // 256
  u32 enroll_count = 3;
  u32 normalised = 0;
  // Knobs for the user-section words 1 to 6 (GMM, adapted means, imposter region, its header,
  // its data, spectrum).
  std::optional<u32> offsets[6];
};
// A user model over a background GMM: adapted weights and means drawn near it (seeded).
Vop2User vop2_user_from(const Vop2Gmm& background, u32 seed);
std::vector<u8> vop2_user_model(const Vop2User& u);

struct AsModel {
  u32 magic = 0x56789607u;
  u32 version = 1;
  std::optional<u32> payload;
  u16 dim = 4;
  u16 n = 0;
  i32 rho = 0, gamma = 0;
  std::vector<i32> coefs, svs;  // Q16
};
std::vector<u8> as_model_bytes(const AsModel& m);

// A merged container written independently of the library's writer.
std::vector<u8> vop3_container(const std::vector<std::pair<u32, std::vector<u8>>>& parts,
                               std::optional<u32> count_word = {});

// Little-endian word access for knobs applied after building.
void put_u32(std::vector<u8>& b, size_t at, u32 v);
u32 get_u32(const std::vector<u8>& b, size_t at);

}  // namespace kvtest
