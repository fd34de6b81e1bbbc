// Physical-state scorers: the vector kernels on every kernel path against an exact 128-bit dot
// product, both scorers against double references of the Gaussian log-likelihood in their Q
// formats, the cache, and the edge cases of states without Gaussians, refused indices and
// saturation.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>

#include "core/fixed/overflow.h"
#include "core/kernel_path_param.h"
#include "gmm/search/inner_product_kernels.h"
#include "gmm/search/physical_state_score.h"
#include "support/gmm_model_builder.h"

namespace {

using kvtest::Arena;
using kvtest::DecodedFEx;
using kvtest::DecodedV5;

// The __extension__ prefix keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ typedef __int128 i128;

// ---- Kernels -----------------------------------------------------------------------------

i64 exact_best(const std::vector<i16>& rows, u64 count, u64 length, const i32* terms) {
  i128 best = 0;
  // The flag lets the first row set best even when its sum is negative; starting from 0 alone
  // would hide a set of rows that are all below zero. With no rows the answer is INT64_MIN, which
  // the kernels must also return for a count of 0.
  bool any = false;
  for (u64 g = 0; g < count; ++g) {
    i128 acc = 0;
    for (u64 t = 0; t < length; ++t) acc += static_cast<i128>(rows[g * length + t]) * terms[t];
    if (!any || acc > best) best = acc;
    any = true;
  }
  return any ? static_cast<i64>(best) : INT64_MIN;
}

// Terms in the exchanged order the exported interface uses, from natural-order values.
std::vector<i32> exchange(const std::vector<i32>& natural) {
  std::vector<i32> out(natural.size());
  for (size_t t = 0; t < natural.size(); ++t) {
    // Positions 1 and 2 of each group of four trade places: term 5 goes to slot 6 and term 6 to
    // slot 5, while 4 and 7 stay. The input length must be a multiple of four, or a term in a
    // partial group could land past the end.
    const size_t r = t & 3;
    out[(t & ~size_t{3}) | (r == 1 ? 2 : r == 2 ? 1 : r)] = natural[t];
  }
  return out;
}

// A 0 requests random data, so a constant fill of 0 cannot be expressed.
struct KernelCase {
  const char* name;
  i16 row_value;      // 0: random rows
  i32 term_value;     // 0: random terms
};

class InnerProductKernels : public KernelPathTest {};
KV_INSTANTIATE_KERNEL_PATHS(InnerProductKernels);

TEST_P(InnerProductKernels, MatchTheExactDotProduct) {
  // The fixed rows sit on arithmetic limits. Two products of -32768 by -32768 add up to 2^31, one
  // more than an i32 holds. INT32_MAX equals 32768 * 65536 - 1, so with a signed low half of -1
  // its high half does not fit 16 bits. The value 1 << 30 is the square of -32768, the largest
  // term a frame can produce.
  const KernelCase cases[] = {
      {"random", 0, 0},
      {"rows and terms at their lowest", -32768, INT32_MIN},
      {"products of -32768 and split halves of -32768", -32768, -32768},
      {"largest terms (no 16-bit split)", 32767, INT32_MAX},
      {"engine extremes", -32768, 1 << 30},
  };
  // The fixed seed makes the random rows the same on each run and each kernel path, so a failure
  // can be repeated.
  std::mt19937 gen(3);
  for (const KernelCase& c : cases) {
    // Lengths grow in steps of four because the exchanged order is defined on groups of four.
    // Going through each multiple up to 80 covers any leftover a wider vector loop has to finish.
    for (u64 length = 4; length <= 80; length += 4) {
      for (u64 count : {0u, 1u, 3u}) {
        std::vector<i16> rows(count * length + 1);  // +1: rows start at an odd address below
        std::vector<i32> natural(80, 0);
        // The 80 terms are filled whatever the length, since prepare_terms is given no length and
        // works on a full feature.
        for (u64 t = 0; t < 80; ++t) natural[t] = c.term_value != 0 ? c.term_value : static_cast<i32>(gen());
        for (i16& v : rows) v = c.row_value != 0 ? c.row_value : static_cast<i16>(gen());
        std::vector<u8> bytes(2 * rows.size() + 1);
        // Copying the rows to an offset of one byte gives them an odd address, so a kernel that
        // used aligned loads would fail here.
        std::memcpy(bytes.data() + 1, rows.data(), 2 * rows.size());
        const auto* unaligned = reinterpret_cast<const kv::le_i16*>(bytes.data() + 1);

        gmm::PreparedFeature f;
        // The prepared path takes exchanged terms and the plain kernel natural ones. Matching the
        // same expected value shows that the preparation undoes the exchange for its rows.
        gmm::prepare_terms(exchange(natural).data(), &f);
        const i64 want = exact_best(rows, count, length, natural.data());
        SCOPED_TRACE(testing::Message() << c.name << " length " << length << " count " << count);
        EXPECT_EQ(gmm::best_dot_plain(unaligned, count, length, natural.data()), want);
        EXPECT_EQ(gmm::best_dot(unaligned, count, length, f), want);
      }
    }
  }
}

// ---- Inner-product scorer ----------------------------------------------------------------

struct KeywordScorer {
  // The arena is built from the size query before the body runs init on it, so the members must
  // stay declared with the arena ahead of its use. The return code is stored because a constructor
  // cannot hold a fatal assertion; tests check init_rc before scoring.
  explicit KeywordScorer(_TBX_KeywordPhysicalStateTypeV5* s) : section(s), arena(InnerProductPhysicalState_get_size(s)) {
    init_rc = InnerProductPhysicalState_init(&sc, section, arena.data());
  }
  _TBX_KeywordPhysicalStateTypeV5* section;
  Arena arena;
  _InnerProductPhysicalStateDataType sc{};
  u32 init_rc;
};

std::vector<i32> exported_terms(const std::vector<i16>& frame) {
  // The fill pattern makes a term that was left unwritten stand out. The feature has 39 squares,
  // 39 linear terms and one constant, 79 in total, so the 80th slot is cleared by hand to add
  // nothing to a dot product over 80 columns.
  std::vector<i32> t(80, 0x5A5A5A5A);
  EXPECT_EQ(InnerProductPhysicalState_compute_sqrfeature(frame.data(), t.data()), 0u);
  t[79] = 0;  // memory position of term 79 (the exchange keeps it in place)
  return t;
}

class InnerProductScorerOnPath : public KernelPathTest {};
KV_INSTANTIATE_KERNEL_PATHS(InnerProductScorerOnPath);

TEST_P(InnerProductScorerOnPath, ScoresAreTheQ4FloorOfTheLargestGaussianQuadraticForm) {
  kvtest::GmmRecipe recipe;
  recipe.keywords = 2;
  recipe.states = 6;
  recipe.physical_states = 12;
  kvtest::GmmModel m = kvtest::gmm_model(recipe);
  DecodedV5 d(m.bytes());
  ASSERT_EQ(d.rc(), 0u);
  KeywordScorer k(&d.view().keyword_physical_state);
  ASSERT_EQ(k.init_rc, 0u);

  const auto frames = m.background_frames(20, 5);
  for (const auto& frame : frames) {
    // Scores are cached per state, so without this reset the second frame would get back the
    // scores of the first.
    InnerProductPhysicalState_reinit(&k.sc);
    const std::vector<i32> terms = exported_terms(frame);
    std::vector<double> x;
    // Frames are Q11, so 2048 stands for 1.0.
    for (i16 v : frame) x.push_back(v / 2048.0);
    for (int p = 0; p < recipe.physical_states; ++p) {
      // Double reference over the stored Q4 coefficients and the real feature [x^2, x, 1]:
      // every product and sum is exact in double, so the floor is exact.
      double best = -INFINITY, best_ll = -INFINITY;
      for (int g = 0; g < recipe.gaussians; ++g) {
        const auto& row = m.flat.keyword_params;
        const size_t at = static_cast<size_t>((p * recipe.gaussians + g) * 80);
        double dot = row[at + 78] / 16.0;
        // Columns 0 to 38 weight the squares, 39 to 77 the linear terms and 78 the constant. The
        // stored coefficients are Q4, hence the division by 16.
        for (int i = 0; i < 39; ++i) dot += row[at + i] / 16.0 * x[i] * x[i] + row[at + 39 + i] / 16.0 * x[i];
        best = std::max(best, dot);
        best_ll = std::max(best_ll, kvtest::log_likelihood(m.keyword_states[p][g], x));
      }
      i16 score = 0;
      // The overflow flag stays set once raised, so it is cleared before each call to tie the
      // later reading to this one score.
      clearOverflow();
      ASSERT_EQ(InnerProductPhysicalState_process(&k.sc, static_cast<i16>(p), terms.data(), &score), 0u);
      // The exported terms are Q22 and the rows Q4, so the integer sum is Q26 and the score is
      // that sum brought down to Q4. The expected rounding is a floor, so a value of -0.5 Q4 steps
      // becomes -1, not 0.
      EXPECT_EQ(score, static_cast<i16>(std::floor(16.0 * best))) << "state " << p;
      EXPECT_EQ(isOverflow(), 0u);
      // The Q4 rows approximate the true log-likelihood: each coefficient is off by at most 1/32.
      double bound = 1.0 / 16;
      // Half a Q4 step is 1/32, and each coefficient's error is scaled by its own term, x^2 or x.
      // The bound also holds when rounding makes another Gaussian win, because the maximum of
      // several values cannot move further than the values themselves.
      for (double v : x) bound += (v * v + std::fabs(v)) / 32.0;
      EXPECT_NEAR(score / 16.0, best_ll, bound + 1.0 / 32.0) << "state " << p;
    }
  }
}

TEST(InnerProductScorer, ExtendedFeatureIsStoredInTheExchangedOrder) {
  std::vector<i16> frame(39);
  // The first value is the lowest i16, whose square of 2^30 still fits an i32; the others run from
  // -1600 to 2100 and so cover both signs and zero.
  for (int i = 0; i < 39; ++i) frame[i] = static_cast<i16>(i == 0 ? -32768 : 100 * i - 1700);
  const std::vector<i32> t = exported_terms(frame);
  // The swap is its own inverse, so the same formula finds a term in the exported array. The
  // constant, term 78, ends up at position 77.
  auto at = [](int term) { const int r = term & 3; return (term & ~3) | (r == 1 ? 2 : r == 2 ? 1 : r); };
  for (int i = 0; i < 39; ++i) {
    EXPECT_EQ(t[at(i)], frame[i] * frame[i]) << i;
    EXPECT_EQ(t[at(39 + i)], frame[i] * 2048) << i;
  }
  // The constant 1.0 has to share the Q22 scale of the squares: 2048 * 2048 = 1 << 22.
  EXPECT_EQ(t[at(78)], 1 << 22);
  EXPECT_EQ(t[1], frame[2] * frame[2]);  // t0, t2, t1, t3, ...
  EXPECT_EQ(t[2], frame[1] * frame[1]);

  std::vector<float> ff(39), tf(79);
  // Quarter steps from -3 to 6.5 have squares that a float holds exactly, which is why plain
  // equality works. The float feature keeps the natural order, without the exchange.
  for (int i = 0; i < 39; ++i) ff[i] = 0.25f * static_cast<float>(i) - 3.0f;
  EXPECT_EQ(InnerProductPhysicalState_compute_sqrfeature_f(ff.data(), tf.data()), 0u);
  for (int i = 0; i < 39; ++i) {
    EXPECT_EQ(tf[i], ff[i] * ff[i]);
    EXPECT_EQ(tf[39 + i], ff[i]);
  }
  EXPECT_EQ(tf[78], 1.0f);
}

// A model whose keyword physical state 0 has no Gaussians (state 1 takes them).
kvtest::FlatModel no_gaussian_state() {
  kvtest::ModelBuilder b;
  b.keyword("hello there").states(2);
  b.user("user 0").active_all();
  kvtest::FlatModel f = b.flat();
  // Moving the count instead of dropping it keeps the total equal to the number of stored rows,
  // which init requires. State 1 then starts at row 0.
  f.keyword_gauss_counts[1] += f.keyword_gauss_counts[0];
  f.keyword_gauss_counts[0] = 0;
  f.user_gauss_counts[1] += f.user_gauss_counts[0];
  f.user_gauss_counts[0] = 0;
  return f;
}

TEST(InnerProductScorer, EmptyStatesRefusedIndicesAndTheCache) {
  DecodedV5 d(kvtest::write_model(no_gaussian_state()));
  ASSERT_EQ(d.rc(), 0u);
  KeywordScorer k(&d.view().keyword_physical_state);
  ASSERT_EQ(k.init_rc, 0u);
  const u64 p = d.view().keyword_physical_state.num_keyword_physical_states;
  // Two arrays, of 4 and 2 bytes per state, are each rounded up to 8 bytes. Three states would
  // need 16 + 8 = 24.
  EXPECT_EQ(InnerProductPhysicalState_get_size(k.section), ((4 * p + 7) & ~7u) + ((2 * p + 7) & ~7u));

  const std::vector<i32> terms = exported_terms(std::vector<i16>(39, 1000));
  i16 score = 7;
  clearOverflow();
  ASSERT_EQ(InnerProductPhysicalState_process(&k.sc, 0, terms.data(), &score), 0u);
  // Without a Gaussian there is no maximum, so the score is the lowest i16 and the overflow flag
  // is raised as for a saturated value.
  EXPECT_EQ(score, -32768);
  EXPECT_EQ(isOverflow(), 1u);

  score = 7;
  EXPECT_EQ(InnerProductPhysicalState_process(&k.sc, static_cast<i16>(p), terms.data(), &score), 1u);
  EXPECT_EQ(InnerProductPhysicalState_process(&k.sc, -1, terms.data(), &score), 1u);
  // The value 7 set above survives, so a refused index returns 1 and leaves the output alone. The
  // index is signed, which is why -1 is tried next to the count.
  EXPECT_EQ(score, 7);

  // A state is computed once per frame: a changed row shows only after the reset.
  i16 first = 0, again = 0, fresh = 0;
  ASSERT_EQ(InnerProductPhysicalState_process(&k.sc, 1, terms.data(), &first), 0u);
  kv::le_i16* rows = k.section->keyword_physical_state_inner_product_params;
  // Only the constant column changes, to 1875 in real units. The section is edited in place after
  // init, so the new score after the reset also shows that the scorer reads the section's own
  // rows.
  for (u64 g = 0; g < k.section->num_keyword_physical_states_total_gaussian; ++g) rows[g * 80 + 78] = 30000;
  ASSERT_EQ(InnerProductPhysicalState_process(&k.sc, 1, terms.data(), &again), 0u);
  EXPECT_EQ(again, first);
  EXPECT_EQ(InnerProductPhysicalState_reinit(&k.sc), 0u);
  ASSERT_EQ(InnerProductPhysicalState_process(&k.sc, 1, terms.data(), &fresh), 0u);
  EXPECT_NE(fresh, first);
  EXPECT_TRUE(k.arena.guard_intact());
}

TEST(InnerProductScorer, InitRefusesSectionsTheFeatureCannotScore) {
  DecodedV5 d(kvtest::ModelBuilder().keyword("wake up").build());
  ASSERT_EQ(d.rc(), 0u);
  // Working on a copy of the section lets a later line undo one broken field by copying again, so
  // each refusal has a single cause.
  _TBX_KeywordPhysicalStateTypeV5 s = d.view().keyword_physical_state;
  Arena arena(InnerProductPhysicalState_get_size(&s));
  _InnerProductPhysicalStateDataType sc{};
  EXPECT_EQ(InnerProductPhysicalState_init(&sc, &s, arena.data()), 0u);
  // Init has just accepted the arena's start, so an address 4 bytes further on shows that 4-byte
  // alignment is not enough.
  EXPECT_EQ(InnerProductPhysicalState_init(&sc, &s, static_cast<u8*>(arena.data()) + 4), 1u);  // misaligned
  s.num_keyword_physical_states_dimension = 81;
  EXPECT_EQ(InnerProductPhysicalState_init(&sc, &s, arena.data()), 1u);
  s = d.view().keyword_physical_state;
  s.num_keyword_physical_states_total_gaussian = static_cast<u16>(s.num_keyword_physical_states_total_gaussian + 1);
  EXPECT_EQ(InnerProductPhysicalState_init(&sc, &s, arena.data()), 1u);
}

// ---- Diagonal-GMM scorer -----------------------------------------------------------------

struct UserScorer {
  explicit UserScorer(_TBX_UserPhysicalStateTypeV5* s) : section(s), arena(PhysicalState_get_size(s)) {
    init_rc = PhysicalState_init(&sc, section, arena.data());
  }
  _TBX_UserPhysicalStateTypeV5* section;
  Arena arena;
  _PhysicalStateDataType sc{};
  u32 init_rc;
};

TEST(DiagonalScorer, ScoresAreHalfTheSmallestWeightedDistanceInQ4) {
  kvtest::GmmRecipe recipe;
  recipe.keywords = 2;
  recipe.states = 3;
  recipe.physical_states = 8;
  recipe.users = 2;
  kvtest::GmmModel m = kvtest::gmm_model(recipe);
  DecodedV5 d(m.bytes());
  ASSERT_EQ(d.rc(), 0u);
  UserScorer u(&d.view().user_physical_state);
  ASSERT_EQ(u.init_rc, 0u);
  const kvtest::FlatModel& f = m.flat;
  const int g_per = recipe.user_gaussians;

  auto frames = m.user_frames(0, 10, 9);
  // Against a mean of 32767 a frame value of -32768 differs by 65535, which needs 17 bits; halved
  // it is 32767 and fits an i16 again.
  frames.push_back(std::vector<i16>(39, -32768));  // the Q11 extremes halve without overflow
  frames.push_back(std::vector<i16>(39, 32767));
  for (auto frame : frames) {
    // User rows are 40 columns wide for 39 features, so the frame gets a zero to match. The loop
    // takes each frame by value because of this.
    frame.push_back(0);
    PhysicalState_reinit(&u.sc);
    for (u16 s = 0; s < f.nu; ++s) {
      // Reference in real units from the stored values; the fixed build loses at most the
      // halving bit of each difference and the truncation of each term.
      double best = INFINITY, slack = 0;
      for (int g = 0; g < g_per; ++g) {
        const size_t row = static_cast<size_t>(s * g_per + g);
        double acc = f.user_weights[row] / 16.0, err = 1.0 / 16;
        for (int i = 0; i < 39; ++i) {
          const double iv = f.user_invvar[row * 40 + i] / 128.0;
          const double diff = (f.user_means[row * 40 + i] - frame[i]) / 2048.0;
          acc += iv * diff * diff;
          // A difference off by up to 1/1024 changes its square by at most 2 * |diff| / 1024 +
          // 1/1024^2, and the inverse variance scales that. The extra 1/16 per dimension is the Q4
          // truncation of the term.
          err += iv * (2 * std::fabs(diff) + 1.0 / 1024) / 1024 + 1.0 / 16;
        }
        if (acc < best) {
          best = acc;
          // The slack has to come from the Gaussian that currently wins, as its distance is the
          // one being scored.
          slack = err;
        }
      }
      i16 score = 0;
      clearOverflow();
      ASSERT_EQ(PhysicalState_process(&u.sc, static_cast<i16>(s), frame.data(), &score), 0u);
      const double want = -0.5 * best, tolerance = 0.5 * slack + 1.0 / 16;
      // Q4 in an i16 ends at -2048. Staying 8 above that leaves room for the tolerance, so that a
      // score near saturation is not held to the exact reference or to a clear overflow flag.
      if (want > -2040.0) {
        EXPECT_NEAR(score / 16.0, want, tolerance) << "state " << s;
        EXPECT_EQ(isOverflow(), 0u);
      } else {
        EXPECT_LT(score / 16.0, -2040.0 + tolerance);  // at or near the bottom of the Q4 range
      }
      // The score approximates the user GMM's log-likelihood (gconst holds the normaliser); the
      // stored inverse variances are off by at most 1/256, the gconst by 1/32.
      if (frame[0] != -32768 && frame[0] != 32767) {
        std::vector<double> x;
        for (int i = 0; i < 39; ++i) x.push_back(frame[i] / 2048.0);
        double ll = -INFINITY, quantised = 0;
        for (const auto& gs : m.user_states[s]) {
          ll = std::max(ll, kvtest::log_likelihood(gs, x));
          // The starting value is half of the gconst error of 1/32, because the score is half the
          // distance. Each dimension adds half its squared difference times 1/256, and the worst
          // Gaussian is kept since it is not known which one wins after rounding.
          double q = 1.0 / 64;
          for (int i = 0; i < 39; ++i) q += 0.5 * (x[i] - gs.mean[i]) * (x[i] - gs.mean[i]) / 256 + 1.0 / 1024;
          quantised = std::max(quantised, q);
        }
        EXPECT_NEAR(score / 16.0, ll, tolerance + quantised) << "state " << s;
      }
    }
  }
}

TEST(DiagonalScorer, EdgeCasesOfTheAccumulator) {
  kvtest::FlatModel f = no_gaussian_state();
  // State 1: one Gaussian whose mean is the frame, so the accumulator is its gconst.
  f.user_gauss_counts[1] = 1;
  // The three Gaussians taken from state 1 go to state 2, so the total still matches the stored
  // rows. State 0 has none, which makes row 0 the single row of state 1.
  f.user_gauss_counts[2] += 3;
  const u16 row = 0;
  for (int i = 0; i < 40; ++i) f.user_means[row * 40 + i] = static_cast<i16>(i < 39 ? 512 : 0);
  DecodedV5 d(kvtest::write_model(f));
  ASSERT_EQ(d.rc(), 0u);
  UserScorer u(&d.view().user_physical_state);
  ASSERT_EQ(u.init_rc, 0u);
  std::vector<i16> frame(40, 512);
  frame[39] = 0;

  // The score is minus half the gconst. -65534 gives 32767 and 65536 gives -32768, both exact, so
  // the flag stays clear. One step further, -65536 and 65538 give 32768 and -32769, which are
  // clamped and raise it.
  struct Case {
    i32 gconst;
    i16 want;
    u32 overflow;
  } cases[] = {{0, 0, 0}, {-65536, 32767, 1}, {-65534, 32767, 0}, {65536, -32768, 0}, {65538, -32768, 1}, {1000, -500, 0}};
  for (const Case& c : cases) {
    d.view().user_physical_state.user_physical_state_weight_gconst[row] = c.gconst;
    // The gconst was changed behind the scorer's back, so without the reset the cached score of
    // the previous case would come back.
    PhysicalState_reinit(&u.sc);
    i16 score = 0;
    clearOverflow();
    ASSERT_EQ(PhysicalState_process(&u.sc, 1, frame.data(), &score), 0u);
    EXPECT_EQ(score, c.want) << c.gconst;
    EXPECT_EQ(isOverflow(), c.overflow) << c.gconst;
  }

  i16 score = 0;
  clearOverflow();
  ASSERT_EQ(PhysicalState_process(&u.sc, 0, frame.data(), &score), 0u);  // no Gaussians
  EXPECT_EQ(score, -32768);
  EXPECT_EQ(isOverflow(), 1u);
  EXPECT_EQ(PhysicalState_process(&u.sc, static_cast<i16>(d.view().user_physical_state.num_user_physical_states),
                                  frame.data(), &score),
            1u);
  const u64 p = d.view().user_physical_state.num_user_physical_states;
  // Both arrays take 2 bytes per state here, each rounded up to 8: three states need 16 bytes.
  EXPECT_EQ(PhysicalState_get_size(u.section), 2 * ((2 * p + 7) & ~7u));
  EXPECT_TRUE(u.arena.guard_intact());
}

// ---- Float scorers -----------------------------------------------------------------------

TEST(FloatScorers, ScoresMatchDoubleReferences) {
  kvtest::GmmRecipe recipe;
  recipe.keywords = 2;
  recipe.states = 4;
  recipe.physical_states = 10;
  recipe.users = 1;
  kvtest::GmmModel m = kvtest::gmm_model(recipe);
  DecodedFEx fx(m.bytes());
  ASSERT_EQ(fx.rc(), 0u);
  auto& kp = fx.view().keyword_physical_state;
  auto& up = fx.view().user_physical_state;
  Arena ka(InnerProductPhysicalState_get_size_f(&kp)), ua(PhysicalState_get_size_f(&up));
  EXPECT_EQ(ka.size(), 2 * ((4u * kp.num_keyword_physical_states + 7) & ~7u));
  // The float cache needs 4 bytes per state and the other array keeps its 2, so ten states take 40
  // + 24 = 64 bytes.
  EXPECT_EQ(ua.size(), ((2u * up.num_user_physical_states + 7) & ~7u) + ((4u * up.num_user_physical_states + 7) & ~7u));
  _InnerProductPhysicalStateDataType_f ks{};
  _PhysicalStateDataType_f us{};
  ASSERT_EQ(InnerProductPhysicalState_init_f(&ks, &kp, ka.data()), 0u);
  ASSERT_EQ(PhysicalState_init_f(&us, &up, ua.data()), 0u);
  u32 bits = 0;
  // The initial cache entry is compared by its bit pattern, so a value that is merely close to the
  // expected one does not pass.
  std::memcpy(&bits, &ks.cache[0], 4);
  EXPECT_EQ(bits, 0x44FFFE00u);

  for (const auto& q : m.user_frames(0, 8, 4)) {
    std::vector<float> x = kvtest::to_float(q);
    x.push_back(0.0f);
    std::vector<float> t(79);
    InnerProductPhysicalState_compute_sqrfeature_f(x.data(), t.data());
    InnerProductPhysicalState_reinit_f(&ks);
    PhysicalState_reinit_f(&us);
    for (u16 p = 0; p < kp.num_keyword_physical_states; ++p) {
      double best = -INFINITY, scale = 0;
      for (int g = 0; g < recipe.gaussians; ++g) {
        const u64 row = (u64{p} * recipe.gaussians + g) * 80;
        double dot = 0;
        for (int i = 0; i < 79; ++i) {
          dot += double{kp.keyword_physical_state_inner_product_params[row + i].get()} * t[i];
          // The rounding error of a float sum follows the size of its products, not its result,
          // which can be small when they cancel. Adding up the magnitudes gives the tolerance
          // below the right scale.
          scale += std::fabs(double{kp.keyword_physical_state_inner_product_params[row + i].get()} * t[i]);
        }
        best = std::max(best, dot);
      }
      float score = 0;
      ASSERT_EQ(InnerProductPhysicalState_process_f(&ks, static_cast<i16>(p), t.data(), &score), 0u);
      EXPECT_NEAR(score, best, 1e-5 * scale + 1e-6) << "state " << p;
    }
    for (u16 s = 0; s < up.num_user_physical_states; ++s) {
      double best = INFINITY;
      for (int g = 0; g < recipe.user_gaussians; ++g) {
        const u64 row = u64{s} * recipe.user_gaussians + g;
        double acc = up.user_physical_state_weight_gconst[row].get();
        for (int i = 0; i < 39; ++i) {
          const double diff = double{up.user_physical_state_means[row * 40 + i].get()} - x[i];
          acc += up.user_physical_state_invvar[row * 40 + i].get() * diff * diff;
        }
        best = std::min(best, acc);
      }
      float score = 0;
      ASSERT_EQ(PhysicalState_process_f(&us, static_cast<i16>(s), x.data(), &score), 0u);
      EXPECT_NEAR(score, -0.5 * best, 1e-5 * std::fabs(best) + 1e-5) << "user state " << s;
    }
  }
  float score = 0;
  // The null feature is deliberate: an index out of range has to be refused before the terms are
  // read.
  EXPECT_EQ(InnerProductPhysicalState_process_f(&ks, static_cast<i16>(kp.num_keyword_physical_states), nullptr, &score), 1u);
  EXPECT_EQ(PhysicalState_process_f(&us, -1, nullptr, &score), 1u);
}

TEST(FloatScorers, StatesWithoutGaussians) {
  kvtest::FlatModel f = no_gaussian_state();
  DecodedFEx fx(kvtest::write_model(f));
  ASSERT_EQ(fx.rc(), 0u);
  auto& kp = fx.view().keyword_physical_state;
  auto& up = fx.view().user_physical_state;
  Arena ka(InnerProductPhysicalState_get_size_f(&kp)), ua(PhysicalState_get_size_f(&up));
  _InnerProductPhysicalStateDataType_f ks{};
  _PhysicalStateDataType_f us{};
  ASSERT_EQ(InnerProductPhysicalState_init_f(&ks, &kp, ka.data()), 0u);
  ASSERT_EQ(PhysicalState_init_f(&us, &up, ua.data()), 0u);
  std::vector<float> t(79, 0.5f), x(40, 0.5f);
  float score = 0;
  ASSERT_EQ(InnerProductPhysicalState_process_f(&ks, 0, t.data(), &score), 0u);
  // The two float scorers answer differently when a state has no Gaussians, -FLT_MAX here and
  // -67108864 (-2^26) for the diagonal one, so one shared test for an empty state would miss one
  // of them.
  EXPECT_EQ(score, -FLT_MAX);
  ASSERT_EQ(PhysicalState_process_f(&us, 0, x.data(), &score), 0u);
  EXPECT_EQ(score, -67108864.0f);
}

}  // namespace
