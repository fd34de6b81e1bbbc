/*
 * Turns model descriptions into byte images, and decoded GMM records back into descriptions. The
 * section writer serves both background and user models, and the file-level builders write the
 * header's size word last because it depends on the finished length. Optional fields replace only
 * the stored word; the payload stays where it would be without them. Derived GMM constants are
 * stored values, so vop2_fill_constants has to run again after means, precisions or weights
 * change.
 */
#include "support/zazaridiru2_model_builder.h"

#include <cmath>
#include <cstring>
#include <random>

namespace kvtest {
namespace {

size_t r8(size_t n) { return (n + 7) & ~size_t{7}; }

// `padded` is in bytes and must be at least 4 * v.size(), or the copy would run past the resized
// vector. Five floats with padded = 24 leave four zero bytes.
void put_floats(std::vector<u8>& b, const std::vector<float>& v, size_t padded) {
  const size_t at = b.size();
  b.resize(at + padded, 0);
  if (!v.empty()) std::memcpy(b.data() + at, v.data(), 4 * v.size());
}

// Overwrites the 16 bytes reserved at the front, so it has to come after all payload is appended
// for b.size() to be the total.
void put_header(std::vector<u8>& b, const Vop2Header& h) {
  put_u32(b, 0, h.magic);
  put_u32(b, 4, h.version);
  put_u32(b, 8, h.size ? *h.size : static_cast<u32>(b.size()));
  put_u32(b, 12, h.reserved);
}

}  // namespace

// Overwrites in place and grows the vector with zeros only when the word ends past it, so a
// section can start from an empty vector.
void put_u32(std::vector<u8>& b, size_t at, u32 v) {
  if (b.size() < at + 4) b.resize(at + 4, 0);
  std::memcpy(b.data() + at, &v, 4);
}
// Does not check the range: at + 4 must not exceed b.size().
u32 get_u32(const std::vector<u8>& b, size_t at) {
  u32 v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Works with sums of logarithms, so weights and precisions must be positive. With d = 1, precision
// 1, mean 0 and weight 1, g is about 0.3989 and C about 1.8379.
void vop2_fill_constants(Vop2Gmm& g) {
  g.gconsts.assign(g.m, 0.0f);
  g.consts.assign(g.m, 0.0f);
  for (u32 m = 0; m < g.m; ++m) {
    double lg = -0.5 * g.d * std::log(2.0 * M_PI), q = 0.0;
    for (u32 k = 0; k < g.d; ++k) {
      const double lam = g.inv_vars[m * g.d + k], mu = g.means[m * g.d + k];
      lg += 0.5 * std::log(lam);
      q += mu * mu * lam;
    }
    g.gconsts[m] = static_cast<float>(std::exp(lg));
    // Uses the stored float g rather than lg, so C matches the rounded value a reader will see.
    g.consts[m] = static_cast<float>(q - 2.0 * (std::log(static_cast<double>(g.weights[m])) +
                                                std::log(static_cast<double>(g.gconsts[m]))));
  }
}

Vop2Gmm vop2_random_gmm(u32 m, u32 d, u32 seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> mean(-1.5f, 1.5f), prec(0.5f, 2.0f), wt(0.5f, 1.5f);
  Vop2Gmm g;
  g.m = m;
  g.d = d;
  // Means and precisions are drawn alternately from one generator; changing the order of draws
  // changes the model that a seed gives.
  for (u32 i = 0; i < m * d; ++i) {
    g.means.push_back(mean(rng));
    g.inv_vars.push_back(prec(rng));
  }
  double s = 0;
  for (u32 i = 0; i < m; ++i) {
    g.weights.push_back(wt(rng));
    s += g.weights.back();
  }
  // Normalising has to precede the constants, since C contains the logarithm of the final weight.
  for (float& w : g.weights) w = static_cast<float>(w / s);
  vop2_fill_constants(g);
  return g;
}

std::vector<u8> vop2_gmm_section(const Vop2Gmm& g) {
  std::vector<u8> b;
  put_u32(b, 0, g.tag);
  put_u32(b, 4, g.m);
  put_u32(b, 8, g.d);
  put_u32(b, 12, g.reserved);
  // Each array is padded to 8 bytes on its own. For m = 3 and d = 5, a is 64 and w is 16, so the
  // section takes 16 + 2 * 64 + 3 * 16 = 192 bytes.
  const size_t a = r8(size_t{4} * g.m * g.d), w = r8(size_t{4} * g.m);
  put_floats(b, g.means, a);
  put_floats(b, g.inv_vars, a);
  put_floats(b, g.gconsts, w);
  put_floats(b, g.weights, w);
  put_floats(b, g.consts, w);
  return b;
}

// Copies the arrays, so the result does not depend on the record's lifetime; the constants are
// taken as stored, not recomputed.
Vop2Gmm vop2_gmm_from(const Vop2GmmType& r) {
  Vop2Gmm g;
  g.tag = r.tag;
  g.m = r.num_mixtures;
  g.d = r.dim;
  g.reserved = r.reserved;
  auto copy = [](const float* p, size_t n) {
    std::vector<float> v(n);
    std::memcpy(v.data(), p, 4 * n);
    return v;
  };
  g.means = copy(r.means, size_t{g.m} * g.d);
  g.inv_vars = copy(r.inv_vars, size_t{g.m} * g.d);
  g.gconsts = copy(r.gconsts, g.m);
  g.weights = copy(r.weights, g.m);
  g.consts = copy(r.consts, g.m);
  return g;
}

std::vector<u8> vop2_ubm_model(const Vop2Ubm& u) {
  std::vector<u8> b(32, 0);
  put_u32(b, 16, u.tag);
  put_u32(b, 20, u.gmm_offset ? *u.gmm_offset : 32);
  const auto s = vop2_gmm_section(u.gmm);
  b.insert(b.end(), s.begin(), s.end());
  put_header(b, u.header);
  return b;
}

// The 40 bytes hold the header, four words and 8 zero bytes. Nothing compares count * dim with
// data.size(), so the caller keeps them in step.
std::vector<u8> vop2_imposter_model(const Vop2Imposters& m) {
  std::vector<u8> b(40, 0);
  put_u32(b, 16, m.tag);
  put_u32(b, 20, m.data_offset ? *m.data_offset : 40);
  put_u32(b, 24, m.count_word ? *m.count_word : m.count);
  put_u32(b, 28, m.dim_word ? *m.dim_word : m.dim);
  put_floats(b, m.data, 4 * m.data.size());
  put_header(b, m.header);
  return b;
}

Vop2User vop2_user_from(const Vop2Gmm& background, u32 seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> shift(-0.3f, 0.3f), wt(0.5f, 1.5f);
  Vop2User u;
  u.gmm = background;
  double s = 0;
  for (float& w : u.gmm.weights) {
    w *= wt(rng);
    s += w;
  }
  // The random factors break the unit sum, so the weights are divided by their new total.
  for (float& w : u.gmm.weights) w = static_cast<float>(w / s);
  for (float mu : background.means) u.adapted_means.push_back(mu + shift(rng));
  for (int k = 0; k < 256; ++k) u.spectrum.push_back(1000.0f / static_cast<float>(1 + k));
  return u;
}

std::vector<u8> vop2_user_model(const Vop2User& u) {
  const size_t a = r8(size_t{4} * u.gmm.m * u.gmm.d), w = r8(size_t{4} * u.gmm.m);
  std::vector<u8> b(56, 0);
  // 72 is the 56-byte front plus the GMM section's own 16-byte header. For m = 2 and d = 4, a = 32
  // and w = 8, so the adapted means start at 160, the imposter region at 192 and the spectrum at
  // 721840.
  const u32 means_at = static_cast<u32>(72 + 2 * a + 3 * w), imp = static_cast<u32>(72 + 3 * a + 3 * w);
  const u32 words[6] = {56, means_at, imp, imp, imp + 48, imp + 48 + 721600};
  put_u32(b, 16, 0x55534552u);
  for (int i = 0; i < 6; ++i) put_u32(b, 20 + 4 * i, u.offsets[i] ? *u.offsets[i] : words[i]);
  put_u32(b, 44, u.enroll_count);
  put_u32(b, 48, u.normalised);
  const auto s = vop2_gmm_section(u.gmm);
  b.insert(b.end(), s.begin(), s.end());
  put_floats(b, u.adapted_means, a);
  // The zero-filled imposter region must keep the length used in words[], or the spectrum would
  // miss its offset.
  b.resize(b.size() + 48 + 721600, 0);
  put_floats(b, u.spectrum, 1024);
  put_header(b, u.header);
  return b;
}

std::vector<u8> as_model_bytes(const AsModel& m) {
  std::vector<u8> b(32, 0);
  b[16] = static_cast<u8>(m.dim);
  b[17] = static_cast<u8>(m.dim >> 8);
  b[18] = static_cast<u8>(m.n);
  b[19] = static_cast<u8>(m.n >> 8);
  put_u32(b, 20, static_cast<u32>(m.rho));
  put_u32(b, 24, static_cast<u32>(m.gamma));
  const size_t at = b.size();
  // Padding the coefficients to 8 bytes fixes where the vectors start: three coefficients fill 16
  // bytes, so svs begin at 48.
  b.resize(at + r8(4 * m.coefs.size()), 0);
  if (!m.coefs.empty()) std::memcpy(b.data() + at, m.coefs.data(), 4 * m.coefs.size());
  const size_t sv = b.size();
  b.resize(sv + 4 * m.svs.size(), 0);
  if (!m.svs.empty()) std::memcpy(b.data() + sv, m.svs.data(), 4 * m.svs.size());
  put_u32(b, 0, m.magic);
  put_u32(b, 4, m.version);
  // This size leaves out the 16-byte header, unlike the total that put_header writes.
  put_u32(b, 8, m.payload ? *m.payload : static_cast<u32>(b.size() - 16));
  return b;
}

std::vector<u8> vop3_container(const std::vector<std::pair<u32, std::vector<u8>>>& parts, std::optional<u32> count_word) {
  // Part data starts at 64 + 16 * n, so two parts begin at 96. Entries hold an id and a size but
  // no offset; parts follow one another unpadded, and each position comes from the sizes before
  // it.
  std::vector<u8> b(64 + 16 * parts.size(), 0);
  for (size_t i = 0; i < parts.size(); ++i) {
    put_u32(b, 16 + 16 * i, parts[i].first);
    put_u32(b, 20 + 16 * i, static_cast<u32>(parts[i].second.size()));
  }
  for (const auto& p : parts) b.insert(b.end(), p.second.begin(), p.second.end());
  put_u32(b, 0, 0x05671093u);
  put_u32(b, 4, 0x03000000u);
  put_u32(b, 8, static_cast<u32>(b.size()));
  put_u32(b, 12, count_word ? *count_word : static_cast<u32>(parts.size()));
  return b;
}

}  // namespace kvtest
