/*
 * Checks the version 5 sound model object from reading to writing: queries, thresholds, trained
 * data, registration, removal, stripping, copying and merging. A typical test builds model bytes,
 * reads them into an object, calls one operation, writes the object out and compares the bytes or
 * decodes them again with the support code. That way an edit is judged by what reaches the written
 * model, and by what stayed the same around it. Refused calls are checked for their status, and
 * several also for leaving the written bytes unchanged. Objects of another version or after
 * dealloc() must still answer calls with a status.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KenvarSoundModel.h"
#include "core/base/bytes.h"
#include "model/edit/tbx_merge.h"
#include "model/keyword/tbx_memory.h"
#include "support/editable_model.h"
#include "support/model_builder.h"

namespace {

using kvtest::ModelBuilder;
using kvtest::section_bytes;

// Objects local to a test body are destroyed before TearDown runs, so a nonzero count here means
// that an owner outlived its test. Models made by hand must therefore be destroyed inside the test
// body.
class KenvarSoundModelTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(tbx_allocation_list_owner_count(), 0u); }
};

// The by-value copy dies when the helper returns, so an object that kept the caller's pointer
// would fail in the checks that follow.
u32 read(KenvarSoundModel& m, std::vector<u8> bytes) { return m.readFrom(bytes.data(), static_cast<u32>(bytes.size())); }

std::vector<u8> written(const KenvarSoundModel& m) {
  // The 0xAB fill makes a byte that writeTo leaves unset show up in a comparison, where a zero
  // fill could match padding by chance. A failed write gives an empty vector.
  std::vector<u8> out(m.getBinaryModelSize(), 0xAB);
  if (m.writeTo(out.data()) != 0) return {};
  return out;
}

zeb::vector<float> floats(std::initializer_list<float> v) {
  zeb::vector<float> out;
  for (float f : v) out.push_back(f);
  return out;
}

// Keywords hey, hello (no UBM); alice: hey; bob: both; carol: none.
std::vector<u8> users_and_pairs() { return kvtest::sample_models()[2].bytes; }

TEST_F(KenvarSoundModelTest, StatusTable) {
  // The index is the internal code, the value the status. Several codes share status 1, while code
  // 9 has its own status 23, the one that the tests below expect for corrupt or ensemble models.
  const u32 want[20] = {0, 1, 6, 1, 1, 1, 1, 2, 2, 23, 1, 13, 3, 4, 1, 7, 5, 19, 8, 8};
  for (int c = 0; c < 20; ++c) EXPECT_EQ(convertErrorCode(c), want[c]) << c;
  for (int c : {-1, 20, 21, 1000}) EXPECT_EQ(convertErrorCode(c), 1u) << c;
  EXPECT_TRUE(isInvalidModelVersion(nullptr));
}

TEST_F(KenvarSoundModelTest, FreshObjectHoldsAnEmptyVersion5Model) {
  KenvarSoundModel m;
  EXPECT_EQ(m.getBinaryModelSize(), 136u);
  EXPECT_EQ(written(m).size(), 136u);
  EXPECT_EQ(m.getNumKeywords(), 0);
  // With no keywords there is no UBM to find, so an empty model counts as stripped.
  EXPECT_TRUE(m.isStripped());
  char out[200];
  // The version is supported here, so the refusal is about the index (2) and not about the version
  // (6).
  EXPECT_EQ(m.getKeywordSpell(0, out), 2u);
  EXPECT_EQ(m.getUserSpell(0, out), 2u);
  EXPECT_FALSE(isInvalidModelVersion(m.model));
}

TEST_F(KenvarSoundModelTest, ReadFromResults) {
  const std::vector<u8> good = users_and_pairs();
  std::vector<u8> bad_magic = good;
  kv::store_u32(bad_magic.data(), 0x12345678);
  std::vector<u8> bad_magic_v4 = bad_magic;
  // The same bad magic under two version numbers shows the order of the checks: version 5 gives
  // 23, but version 4 gives 6, so the version is judged before the magic.
  kv::store_u32(bad_magic_v4.data() + 8, 4);
  std::vector<u8> v7 = good;
  kv::store_u32(v7.data() + 8, 7);
  std::vector<u8> big_payload = good;
  kv::store_u32(big_payload.data() + 4, 1000001);
  std::vector<u8> truncated(good.begin(), good.begin() + 200);
  // The body is bounded by the bytes present, whatever the payload field says.
  std::vector<u8> payload_past_buffer = good;
  // The field claims 64 bytes more than follow the 12-byte header. The read still succeeds, since
  // the bytes present set the bound.
  kv::store_u32(payload_past_buffer.data() + 4, static_cast<u32>(good.size() - 12 + 64));
  std::vector<u8> payload_short_of_body = good;
  kv::store_u32(payload_short_of_body.data() + 4, 16);
  // The oversized input is all zeros and would fail on its content too; status 2 shows that the
  // total size is checked before the header is looked at. Eleven bytes is one short of a header
  // and counts as corrupt, as does an empty input.
  struct Case {
    const char* name;
    std::vector<u8> bytes;
    u32 rc;
  } cases[] = {
      {"valid", good, 0},
      {"version 4", kvtest::V4Fixture().build(), 6},
      {"version 3", [] { kvtest::V4Fixture f; f.version = 3; return f.build(); }(), 6},
      {"1,000,001 bytes", std::vector<u8>(1000001, 0), 2},
      {"wrong magic, version 5", bad_magic, 23},
      {"wrong magic, version 4", bad_magic_v4, 6},
      {"version 7", v7, 6},
      {"payload above the limit", big_payload, 23},
      {"truncated body", truncated, 23},
      {"payload field past the buffer", payload_past_buffer, 0},
      {"payload field short of the body", payload_short_of_body, 0},
      {"empty", {}, 23},
      {"11 bytes", std::vector<u8>(good.begin(), good.begin() + 11), 23},
  };
  for (const Case& c : cases) {
    KenvarSoundModel m;
    EXPECT_EQ(read(m, c.bytes), c.rc) << c.name;
    // Whatever the result, the object answers queries without touching a broken view.
    char out[200];
    const u32 spell = m.getKeywordSpell(0, out);
    if (c.rc == 0) {
      EXPECT_EQ(spell, 0u) << c.name;
    } else {
      // The status depends on what the failed read left behind, so only nonzero is required: a
      // version 4 model answers 6, an empty one 2.
      EXPECT_NE(spell, 0u) << c.name;
      EXPECT_EQ(m.findKeywordIdByName("hey"), -1) << c.name;
    }
  }
}

// A model whose last section lacks its trailing pad reads, and writes with the pad: its size is
// what writeTo writes, not the caller's byte count.
TEST_F(KenvarSoundModelTest, BinarySizeIsWhatTheWriterWrites) {
  const std::vector<u8> good = kvtest::sample_models()[1].bytes;
  std::vector<u8> short_pad;
  // The length of the trailing pad is found by trial: cuts of 7 down to 1 bytes are tried, and the
  // first that still reads is the longest. The payload field is rewritten each time so that it
  // agrees with the shorter buffer.
  for (size_t cut = 7; cut > 0 && short_pad.empty(); --cut) {
    std::vector<u8> t(good.begin(), good.end() - static_cast<std::ptrdiff_t>(cut));
    kv::store_u32(t.data() + 4, static_cast<u32>(t.size() - 12));
    KenvarSoundModel probe;
    if (read(probe, t) == 0) short_pad = t;
  }
  // Without this check a sample that has no trailing pad would leave nothing to test.
  ASSERT_FALSE(short_pad.empty());
  KenvarSoundModel m;
  ASSERT_EQ(read(m, short_pad), 0u);
  EXPECT_EQ(m.getBinaryModelSize(), good.size());
  EXPECT_EQ(written(m), good);
}

TEST_F(KenvarSoundModelTest, ReadCopiesTheCallersBytes) {
  std::vector<u8> bytes = users_and_pairs();
  const std::vector<u8> original = bytes;
  KenvarSoundModel m;
  // readFrom is called directly, not through the helper, so that the caller's buffer is still
  // alive and can be overwritten below.
  ASSERT_EQ(m.readFrom(bytes.data(), static_cast<u32>(bytes.size())), 0u);
  std::fill(bytes.begin(), bytes.end(), 0);
  EXPECT_EQ(m.getBinaryModelSize(), original.size());
  EXPECT_EQ(written(m), original);
  ASSERT_EQ(read(m, original), 0u);  // a second read replaces everything
  EXPECT_EQ(written(m), original);
}

TEST_F(KenvarSoundModelTest, OtherVersionsAreRefusedByEveryOperation) {
  KenvarSoundModel m;
  // The read is refused with 6, yet the object remembers the foreign version. Later calls can then
  // answer 6 for a wrong version, where an object without a model answers 2.
  ASSERT_EQ(read(m, kvtest::V4Fixture().build()), 6u);
  char out[200];
  zeb::vector<float> t = floats({0.5f});
  // Only the 12 header bytes count for a version that cannot be written.
  EXPECT_EQ(m.getBinaryModelSize(), 12u);
  std::vector<u8> buf(16);
  EXPECT_EQ(m.writeTo(buf.data()), 6u);
  EXPECT_EQ(m.getKeywordSpell(0, out), 6u);
  EXPECT_EQ(m.getUserSpell(0, out), 6u);
  EXPECT_EQ(m.setKeywordThresholds(0, t), 6u);
  EXPECT_EQ(m.setUserThresholds(0, t), 6u);
  EXPECT_EQ(m.setUserDefinedKeywords(0), 6u);
  char name[] = "x";
  EXPECT_EQ(m.registerNewUser(name), 6u);
  EXPECT_EQ(m.registerNewActiveUserModel(name, name), 6u);
  // Lookups return an index and have no room for a status, so -1 covers a wrong version, a missing
  // model and an unknown name alike.
  EXPECT_EQ(m.findKeywordIdByName("x"), -1);
  EXPECT_EQ(m.findActiveUserId(0, 0), -1);
  EXPECT_FALSE(m.isStripped());
  EXPECT_TRUE(isInvalidModelVersion(m.model));

  m.dealloc();  // nothing left; destruction then releases nothing twice
  // With the model gone the same calls change from 6 to 2, while the size stays at 12.
  EXPECT_EQ(m.getKeywordSpell(0, out), 2u);
  EXPECT_EQ(m.registerNewUser(name), 2u);
  EXPECT_EQ(m.setUserDefinedKeywords(0), 2u);
  EXPECT_EQ(m.getBinaryModelSize(), 12u);
  EXPECT_FALSE(m.isStripped());
  EXPECT_EQ(m.findActiveUserId(0, 0), -1);
}

TEST_F(KenvarSoundModelTest, Queries) {
  ModelBuilder b;
  b.keyword("hey").locale(0x0407).seed(7 << 20, 3 << 18);
  b.keyword("yo").user_defined();
  b.keyword("hey");
  b.user("alice").active("yo");
  b.user("bob").active_all();
  KenvarSoundModel m;
  ASSERT_EQ(read(m, b.build()), 0u);
  EXPECT_EQ(m.getNumKeywords(), 3);
  EXPECT_EQ(m.getNumUsers(), 2);
  EXPECT_EQ(m.getNumKeywordThresholds(), 100);
  EXPECT_EQ(m.getNumUserThresholds(), 100);
  // One pair for alice and three for bob, whose active_all() takes in all three keywords.
  EXPECT_EQ(m.getNumActiveUserModels(), 4);
  char out[200];
  EXPECT_EQ(m.getKeywordSpell(1, out), 0u);
  EXPECT_STREQ(out, "yo");
  EXPECT_EQ(m.getKeywordSpell(3, out), 2u);
  EXPECT_EQ(m.getKeywordSpell(-1, out), 2u);
  EXPECT_EQ(m.getUserSpell(1, nullptr), 2u);
  EXPECT_EQ(m.getUserSpell(1, out), 0u);
  EXPECT_STREQ(out, "bob");
  EXPECT_EQ(m.findKeywordIdByName("hey"), 0);  // the lower of two
  EXPECT_EQ(m.findKeywordIdByName("yo"), 1);
  EXPECT_EQ(m.findKeywordIdByName("Hey"), -1);
  EXPECT_EQ(m.findKeywordIdByName(nullptr), -1);
  EXPECT_EQ(m.findUserIdByName("bob"), 1);
  EXPECT_EQ(m.findUserIdByName("carol"), -1);
  // Pairs: (yo, alice) 0; (hey, bob) 1, (yo, bob) 2, (hey#2, bob) 3.
  EXPECT_EQ(m.findActiveUserId(1, 0), 0);
  EXPECT_EQ(m.findActiveUserId(2, 1), 3);
  EXPECT_EQ(m.findActiveUserId(0, 0), -1);
  EXPECT_EQ(m.findActiveUserId(3, 0), -1);
  EXPECT_EQ(m.findActiveUserId(0, 2), -1);
  // 32769 does not fit in an i16, where it would wrap to -32767; the range check must refuse it
  // before any such narrowing leads to a false match.
  EXPECT_EQ(m.findActiveUserId(0, 32769), -1);
  EXPECT_TRUE(m.isKeywordUserAssociated(1, 0));
  EXPECT_FALSE(m.isKeywordUserAssociated(0, 0));
  EXPECT_FALSE(m.isKeywordUserAssociated(0, 5));
  EXPECT_TRUE(m.isUserDefinedKeyword(1));
  EXPECT_TRUE(m.isUserDefinedKeyword(65));  // modulo 64
  EXPECT_FALSE(m.isUserDefinedKeyword(0));
  EXPECT_EQ(m.getLanguageID(0), 0x0407);
  EXPECT_EQ(m.getLanguageID(3), 0);
  EXPECT_FALSE(m.isEnsemble());
  EXPECT_FALSE(m.isStripped());
  _UserThresholdSeedTypeV5 seed{};
  EXPECT_EQ(m.getUserThresholdSeeds(0, &seed), 0u);
  // The seeds come back as raw stored words, with no scaling to float.
  EXPECT_EQ(seed.words[TBX_SEED_MEAN_WORD], 7 << 20);
  EXPECT_EQ(seed.words[TBX_SEED_SPREAD_WORD], 3 << 18);
  EXPECT_EQ(m.getUserThresholdSeeds(3, &seed), 2u);

  KenvarSoundModel ensemble, stripped;
  ASSERT_EQ(read(ensemble, kvtest::sample_models()[3].bytes), 0u);
  EXPECT_TRUE(ensemble.isEnsemble());
  ModelBuilder nb;
  nb.keyword("a").ubm(false).keyword("b").ubm(false);
  ASSERT_EQ(read(stripped, nb.build()), 0u);
  EXPECT_TRUE(stripped.isStripped());
}

TEST_F(KenvarSoundModelTest, ThresholdsAreAppendedAndRoundedHalfAwayFromZero) {
  const std::vector<u8> before = users_and_pairs();
  KenvarSoundModel m;
  ASSERT_EQ(read(m, before), 0u);
  zeb::vector<float> t = floats({42.0f});
  // The getters append, so a caller who reuses a vector must clear it first: 1 old element + 100
  // thresholds = 101.
  ASSERT_EQ(m.getKeywordThresholds(1, t), 0u);
  ASSERT_EQ(t.size(), 101u);
  EXPECT_EQ(t[0], 42.0f);  // appended behind the old element
  EXPECT_EQ(t[1], 20000.0f / 32768.0f);
  zeb::vector<float> u;
  ASSERT_EQ(m.getUserThresholds(0, u), 0u);
  ASSERT_EQ(u.size(), 100u);
  EXPECT_EQ(u[0], 100.0f / 64.0f);
  EXPECT_EQ(u[5], 80.0f / 64.0f);
  EXPECT_EQ(m.getKeywordThresholds(2, t), 2u);
  EXPECT_EQ(m.getUserThresholds(3, u), 2u);
  EXPECT_EQ(t.size(), 101u);

  // Keyword thresholds are stored as value x 32768, rounded and then clamped to 16 bits. 1.0 would
  // be 32768, one too many, and becomes 32767, while -1.0 fits exactly. 2.5 steps round to 3 and
  // -2.5 to -3, where rounding to even would give 2 and -2.
  struct Case {
    float value;
    i16 keyword_q15;
  } cases[] = {
      {1.0f, 32767}, {-1.0f, -32768}, {0.5f, 16384}, {2.5f / 32768, 3}, {-2.5f / 32768, -3},
      {2.4f / 32768, 2}, {40000.2f / 32768, 32767}, {0.0f, 0}, {-0.0f, 0},
  };
  zeb::vector<float> row(100, 0.25f);
  for (size_t i = 0; i < std::size(cases); ++i) row[i] = cases[i].value;
  ASSERT_EQ(m.setKeywordThresholds(1, row), 0u);
  // User thresholds use a factor of 64, not 32768, so values well above 1 still fit in 16 bits.
  zeb::vector<float> urow(100, 3.999f);
  urow[1] = -3.999f;
  ASSERT_EQ(m.setUserThresholds(2, urow), 0u);

  const std::vector<u8> after = written(m);
  kvtest::DecodedModel d = kvtest::decode_model(after);
  ASSERT_EQ(d.rc, 0u);
  const kv::le_i16* kt = d.v5().keyword_model.keyword_model_keyword_thresholds;
  // Each row has 100 entries, so keyword 1 starts at 100 and user 2 at 200. The last entry, 199,
  // keeps the fill value: 0.25 x 32768 = 8192.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(kt[100 + i], cases[i].keyword_q15) << i;
  EXPECT_EQ(kt[199], 8192);
  const kv::le_i16* ut = d.v5().user_model.user_model_thresholds;
  EXPECT_EQ(ut[200], 256);  // 3.999 x 64 = 255.936
  EXPECT_EQ(ut[201], -256);
  // Other rows and sections untouched.
  kvtest::DecodedModel old = kvtest::decode_model(before);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(kt[i], old.v5().keyword_model.keyword_model_keyword_thresholds[i]);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(ut[i], old.v5().user_model.user_model_thresholds[i]);
  for (int s : {1, 2, 3}) EXPECT_EQ(section_bytes(after, s), section_bytes(before, s)) << s;

  // A row must be full: 99 values are refused as a whole and not written in part. The final
  // comparison shows that none of these refused calls changed the model.
  zeb::vector<float> short_row(99, 0.0f);
  EXPECT_EQ(m.setKeywordThresholds(0, short_row), 2u);
  EXPECT_EQ(m.setKeywordThresholds(2, row), 2u);
  EXPECT_EQ(m.setKeywordThresholds(-1, row), 2u);
  EXPECT_EQ(m.setUserThresholds(3, urow), 2u);
  EXPECT_EQ(written(m), after);
}

// Builds g Gaussians of d dimensions from steps of 1, 1/16 and 1/2. Times the storage factors 16,
// 2048 and 128 these are whole numbers, so a stored value comes back exactly and can be compared
// with ==. For example, 1/16 x 2048 = 128.
KenvarTrainedUserModel gmm(u64 g, u64 d, float base) {
  KenvarTrainedUserModel out;
  for (u64 i = 0; i < g; ++i) {
    out.weights.push_back(base + static_cast<float>(i));
    zeb::vector<float> mean, ivar;
    for (u64 j = 0; j < d; ++j) {
      mean.push_back(base / 8 - static_cast<float>(j) / 16);
      ivar.push_back(base + static_cast<float>(j) / 2);
    }
    out.means.push_back(mean);
    out.invvars.push_back(ivar);
  }
  return out;
}

TEST_F(KenvarSoundModelTest, TrainedUserDataRoundTrip) {
  const std::vector<u8> before = users_and_pairs();
  KenvarSoundModel m;
  ASSERT_EQ(read(m, before), 0u);
  kvtest::DecodedModel old = kvtest::decode_model(before);
  char hello[] = "hello", bob[] = "bob";
  // (hello, bob) has active index 2: user state 2, impostor state 2 + 3 = 5 (builder layout).
  KenvarTrainedUserModel user = gmm(5, 3, 1.0f), impostor = gmm(1, 1, 9.0f);
  ASSERT_EQ(m.getTrainedUserData(hello, bob, user, impostor), 0u);
  ASSERT_EQ(user.weights.size(), 2u);
  ASSERT_EQ(user.means.size(), 2u);
  ASSERT_EQ(user.means[1].size(), 39u);
  ASSERT_EQ(impostor.invvars[0].size(), 39u);
  const kvtest::UserGmm us = kvtest::user_gmm(old.v5(), 2), is = kvtest::user_gmm(old.v5(), 5);
  EXPECT_EQ(user.weights[1], us.weights[1] / 16.0f);
  // The decoded rows are packed at 39 values without padding, so 39 + 38 is the last dimension of
  // the second Gaussian.
  EXPECT_EQ(user.means[1][38], us.means[39 + 38] / 2048.0f);
  EXPECT_EQ(impostor.invvars[0][3], is.invvar[3] / 128.0f);

  KenvarTrainedUserModel new_user = gmm(2, 39, 2.0f), new_impostor = gmm(2, 39, 3.0f);
  new_user.weights[0] = 1e12f;   // clamps to 32 bits
  new_user.means[0][0] = 100.0f;  // clamps to 16 bits
  new_user.invvars[1][2] = -1.0f / 256;  // -0.5 rounds away from zero
  ASSERT_EQ(m.setTrainedUserData(hello, bob, new_user, new_impostor), 0u);
  const std::vector<u8> after = written(m);
  kvtest::DecodedModel d = kvtest::decode_model(after);
  ASSERT_EQ(d.rc, 0u);
  const kvtest::UserGmm nu = kvtest::user_gmm(d.v5(), 2);
  // 1e12 x 16 is far beyond 32 bits and stops at 2^31 - 1; the next weight is (2 + 1) x 16 = 48.
  // The mean of 100 x 2048 = 204800 stops at 32767, and the one after it is 0.1875 x 2048 = 384.
  EXPECT_EQ(nu.weights[0], 2147483647);
  EXPECT_EQ(nu.weights[1], 48);
  EXPECT_EQ(nu.means[0], 32767);
  EXPECT_EQ(nu.means[1], static_cast<i16>(2048 * (0.25 - 1.0 / 16)));
  EXPECT_EQ(nu.invvar[39 + 2], -1);
  // Of the seven states only 2 and 5, the user and impostor states of this pair, may differ.
  for (u32 s = 0; s < 7; ++s) {
    if (s == 2 || s == 5) continue;
    EXPECT_EQ(kvtest::user_gmm(d.v5(), s), kvtest::user_gmm(old.v5(), s)) << s;
  }
  for (int s : {1, 2, 4, 5}) EXPECT_EQ(section_bytes(after, s), section_bytes(before, s)) << s;
  // Row padding is left as it was (zero in a written model).
  EXPECT_EQ(d.v5().user_physical_state.user_physical_state_means[2 * 2 * 40 + 39], 0);

  KenvarTrainedUserModel back_user, back_impostor;
  ASSERT_EQ(m.getTrainedUserData(hello, bob, back_user, back_impostor), 0u);
  EXPECT_EQ(back_user.means[1][5], new_user.means[1][5]);
  EXPECT_EQ(back_impostor.weights[1], new_impostor.weights[1]);
  EXPECT_EQ(back_impostor.invvars[1][38], new_impostor.invvars[1][38]);
}

// A round trip through the floats (load, then write) keeps every mean and inverse variance and
// every weight word within [-2^24, 2^24]; beyond, a word keeps what a float holds of it.
TEST_F(KenvarSoundModelTest, TrainedDataFloatExchangeIsAnIdentityWithinTwoToThe24) {
  // stored is the word put into the model, after the word expected once it has been loaded as a
  // float and written back.
  struct Case {
    i32 stored, after;
  };
  // The factor of 16 is a power of two and costs nothing; what is lost is lost in the 24-bit
  // significand of a float. Below 2^31 floats lie 128 apart, so 2147483584 = 2^31 - 64 is a tie
  // and goes up to 2^31, which must be clamped. The lowest value is written as a difference
  // because 2147483648 does not fit in an int.
  const Case cases[] = {
      {0, 0},
      {1, 1},
      {-1, -1},
      {16777215, 16777215},
      {16777216, 16777216},
      {-16777216, -16777216},
      {16777217, 16777216},    // the first word that changes
      {-16777217, -16777216},
      {16777219, 16777220},    // ties go to the even float
      {33554433, 33554432},
      {2147483584, 2147483647},  // rounds to 2^31 as a float, clamped when written
      {-2147483647 - 1, -2147483647 - 1},
  };
  KenvarSoundModel m;
  ASSERT_EQ(read(m, users_and_pairs()), 0u);
  _TBX_UserPhysicalStateTypeV5& ps = m.model->v5.user_physical_state;
  // Rounds the dimension up to a multiple of 4: (39 + 3) & ~3 = 40. invvar[row] is therefore the
  // first value of the second row.
  const u64 d = ps.num_user_physical_states_dimension, row = (d + 3) & ~u64{3};
  // State 0 has two Gaussians; its first Gaussian's mean and inverse-variance rows take the
  // extremes of 16 bits.
  ps.user_physical_state_means[0] = -32768;
  ps.user_physical_state_means[1] = 32767;
  ps.user_physical_state_invvar[0] = 32767;
  ps.user_physical_state_invvar[row] = -32768;
  // Each pass loads and rewrites the whole state, so the 16-bit extremes checked after the loop
  // have survived as many round trips as there are cases.
  for (const Case& c : cases) {
    ps.user_physical_state_weight_gconst[0] = c.stored;
    zeb::vector<float> w;
    zeb::vector<zeb::vector<float>> mu, iv;
    ASSERT_EQ(m.loadTrainedData(0, w, mu, iv), 0u);
    ASSERT_EQ(m.writeTrainedData(0, w, mu, iv), 0u);
    EXPECT_EQ(ps.user_physical_state_weight_gconst[0], c.after) << c.stored;
  }
  EXPECT_EQ(ps.user_physical_state_means[0], -32768);
  EXPECT_EQ(ps.user_physical_state_means[1], 32767);
  EXPECT_EQ(ps.user_physical_state_invvar[0], 32767);
  EXPECT_EQ(ps.user_physical_state_invvar[row], -32768);
}

TEST_F(KenvarSoundModelTest, TrainedUserDataRefusals) {
  const std::vector<u8> before = users_and_pairs();
  KenvarSoundModel m;
  ASSERT_EQ(read(m, before), 0u);
  char hey[] = "hey", hello[] = "hello", nope[] = "nope", alice[] = "alice", carol[] = "carol";
  KenvarTrainedUserModel a = gmm(2, 39, 1.0f), b = gmm(2, 39, 1.0f);
  // Names are resolved first, each with its own status: 3 for the keyword, 4 for the user, 5 for
  // two known names that are not paired. Shapes come after that, with status 2.
  EXPECT_EQ(m.setTrainedUserData(nope, alice, a, b), 3u);
  EXPECT_EQ(m.setTrainedUserData(hey, nope, a, b), 4u);
  EXPECT_EQ(m.setTrainedUserData(nullptr, alice, a, b), 3u);
  EXPECT_EQ(m.getTrainedUserData(hello, alice, a, b), 5u);
  EXPECT_EQ(m.setTrainedUserData(hey, carol, a, b), 5u);
  KenvarTrainedUserModel short_rows = gmm(2, 38, 1.0f), few = gmm(1, 39, 1.0f);
  // The user part is valid and only the impostor part is too short. Both must be checked before
  // either is written, or the model would be left half changed.
  EXPECT_EQ(m.setTrainedUserData(hey, alice, a, short_rows), 2u);
  EXPECT_EQ(m.setTrainedUserData(hey, alice, few, b), 2u);
  EXPECT_EQ(written(m), before);  // nothing written by a refused call

  zeb::vector<float> w;
  zeb::vector<zeb::vector<float>> mu, iv;
  EXPECT_EQ(m.loadTrainedData(7, w, mu, iv), 2u);  // Nu = 7
  EXPECT_EQ(m.writeTrainedData(7, a.weights, a.means, a.invvars), 2u);
  EXPECT_EQ(m.loadTrainedData(6, w, mu, iv), 0u);
  EXPECT_EQ(w.size(), 2u);

  // A state list entry past the states: refused as a corrupt model.
  kvtest::FlatModel f = kvtest::sample_models()[2].flat;
  // The read accepts the bad entry, because state lists are not checked at that point. The methods
  // that follow the list have to check its entries against the number of states.
  f.per_user_states[0] = 99;
  KenvarSoundModel bad;
  ASSERT_EQ(read(bad, kvtest::write_model(f)), 0u);
  EXPECT_EQ(bad.getTrainedUserData(hey, alice, a, b), 23u);
  EXPECT_EQ(bad.setTrainedUserData(hey, alice, a, b), 23u);
}

TEST_F(KenvarSoundModelTest, RegistrationThroughTheObject) {
  KenvarSoundModel m;
  ASSERT_EQ(read(m, users_and_pairs()), 0u);
  char dave[] = "dave", alice[] = "alice", hey[] = "hey", hello[] = "hello", nope[] = "nope";
  EXPECT_EQ(m.registerNewUser(dave), 0u);
  EXPECT_EQ(m.registerNewUser(alice), 1u);  // already registered
  EXPECT_EQ(m.registerNewUser(nullptr), 2u);
  EXPECT_EQ(m.registerNewActiveUserModel(hey, dave), 0u);
  // A repeated pair has its own status, 7, while a repeated user gives 1.
  EXPECT_EQ(m.registerNewActiveUserModel(hey, dave), 7u);
  EXPECT_EQ(m.registerNewActiveUserModel(nope, dave), 3u);
  EXPECT_EQ(m.registerNewActiveUserModel(hey, nope), 4u);
  EXPECT_EQ(m.registerNewActiveUserModel(hello, dave), 1u);  // no UBM
  // dave becomes user 3 behind alice, bob and carol, and his pair follows the three existing ones,
  // so both indices are 3.
  EXPECT_EQ(m.findActiveUserId(0, 3), 3);
  // The index is taken modulo 64: 65 sets bit 1, which gives the flag word 2 below.
  EXPECT_EQ(m.setUserDefinedKeywords(65), 0u);  // bit 1
  EXPECT_TRUE(m.isUserDefinedKeyword(1));
  kvtest::DecodedModel d = kvtest::decode_model(written(m));
  ASSERT_EQ(d.rc, 0u);
  EXPECT_EQ(d.v5().configuration.configuration_number_users, 4);
  EXPECT_EQ(d.v5().keyword_model.keyword_model_user_defined_keyword_bit_flags, 2u);

  KenvarSoundModel ensemble;
  ASSERT_EQ(read(ensemble, kvtest::sample_models()[3].bytes), 0u);
  EXPECT_EQ(ensemble.registerNewUser(dave), 23u);
}

TEST_F(KenvarSoundModelTest, AssignFromMakesAnIndependentCopy) {
  const std::vector<u8> bytes = users_and_pairs();
  KenvarSoundModel copy;
  {
    KenvarSoundModel source;
    ASSERT_EQ(read(source, bytes), 0u);
    ASSERT_EQ(copy.assignFrom(source), 0u);
  }
  // The copy lives in the model alone: no read buffer is kept, and writing still gives the same
  // bytes.
  EXPECT_EQ(copy.buffer, nullptr);
  EXPECT_EQ(written(copy), bytes);
  ASSERT_EQ(copy.assignFrom(copy), 0u);  // from itself
  EXPECT_EQ(written(copy), bytes);

  KenvarSoundModel v4;
  ASSERT_EQ(read(v4, kvtest::V4Fixture().build()), 6u);
  // A source of another version and a source without a model both give 1 here, not the 6 or 2 that
  // the object's other calls return.
  EXPECT_EQ(copy.assignFrom(v4), 1u);
  v4.dealloc();
  EXPECT_EQ(copy.assignFrom(v4), 1u);
}

// Lists the spellings in index order, so that one comparison checks count, order and names. A
// failed query shows up as "<error>" and does not pass for an empty name.
std::vector<std::string> names(const KenvarSoundModel& m, bool users) {
  std::vector<std::string> out;
  char buf[200];
  const int n = users ? m.getNumUsers() : m.getNumKeywords();
  for (int i = 0; i < n; ++i) {
    const u32 rc = users ? m.getUserSpell(static_cast<i16>(i), buf) : m.getKeywordSpell(static_cast<i16>(i), buf);
    out.emplace_back(rc == 0 ? buf : "<error>");
  }
  return out;
}

TEST_F(KenvarSoundModelTest, RemovingThroughTheObject) {
  const std::vector<u8> before = users_and_pairs();
  using V = std::vector<std::string>;
  {
    KenvarSoundModel m;
    ASSERT_EQ(read(m, before), 0u);
    EXPECT_EQ(m.removeKeyword("nope"), 3u);
    EXPECT_EQ(m.removeUser("nope"), 4u);
    EXPECT_EQ(m.removeKeywordUserPair("hello", "alice"), 5u);
    EXPECT_EQ(written(m), before);
    // The keyword goes with its pairs; a user left without pairs goes too.
    ASSERT_EQ(m.removeKeyword("hello"), 0u);
    EXPECT_EQ(names(m, false), V{"hey"});
    EXPECT_EQ(names(m, true), (V{"alice", "bob"}));
    EXPECT_EQ(m.getNumActiveUserModels(), 2);
    EXPECT_EQ(m.removeKeyword("hey"), 13u);  // the only keyword
    KenvarSoundModel again;
    std::vector<u8> out = written(m);
    EXPECT_EQ(again.readFrom(out.data(), static_cast<u32>(out.size())), 0u);
  }
  {
    KenvarSoundModel m;
    ASSERT_EQ(read(m, before), 0u);
    ASSERT_EQ(m.removeUser("bob"), 0u);
    // Removing a user does not sweep out others: carol stays without a pair, unlike after
    // removeKeyword.
    EXPECT_EQ(names(m, true), (V{"alice", "carol"}));
    EXPECT_EQ(names(m, false), (V{"hey", "hello"}));
    ASSERT_EQ(m.removeKeywordUserPair("hey", "alice"), 0u);
    EXPECT_EQ(m.findActiveUserId(0, 0), -1);
    EXPECT_EQ(m.getNumActiveUserModels(), 0);
  }
  {
    ModelBuilder b;
    b.keyword("hey").keyword("mine").user_defined();
    b.user("alice").active_all();
    KenvarSoundModel m;
    ASSERT_EQ(read(m, b.build()), 0u);
    // A user-defined keyword cannot lose its pair this way; the call is refused with 19.
    EXPECT_EQ(m.removeKeywordUserPair("mine", "alice"), 19u);
  }
  {
    KenvarSoundModel m;
    ASSERT_EQ(read(m, kvtest::sample_models()[3].bytes), 0u);  // ensemble
    EXPECT_EQ(m.removeUser("al"), 23u);
    EXPECT_EQ(m.strip(), 23u);
  }
  {
    KenvarSoundModel m;
    ASSERT_EQ(read(m, kvtest::V4Fixture().build()), 6u);
    // For another version the removals answer 1 but strip() answers 6; once the model is gone all
    // of them answer 2.
    EXPECT_EQ(m.removeKeyword("a"), 1u);
    EXPECT_EQ(m.removeUser("a"), 1u);
    EXPECT_EQ(m.removeKeywordUserPair("a", "b"), 1u);
    EXPECT_EQ(m.strip(), 6u);
    m.dealloc();
    EXPECT_EQ(m.removeKeyword("a"), 2u);
    EXPECT_EQ(m.strip(), 2u);
  }
}

TEST_F(KenvarSoundModelTest, StripRemovesEveryUbm) {
  const std::vector<u8> before = users_and_pairs();
  KenvarSoundModel m;
  ASSERT_EQ(read(m, before), 0u);
  ASSERT_FALSE(m.isStripped());
  ASSERT_EQ(m.strip(), 0u);
  EXPECT_TRUE(m.isStripped());
  const std::vector<u8> after = written(m);
  kvtest::DecodedModel d = kvtest::decode_model(after);
  ASSERT_EQ(d.rc, 0u);
  // The sample has 7 states: 3 user, 3 impostor and one UBM. "hello" has none, so a single state
  // goes and 6 remain.
  EXPECT_EQ(d.v5().user_physical_state.num_user_physical_states, 6);  // the UBM of "hey" went
  for (int s : {2, 4}) EXPECT_EQ(section_bytes(after, s), section_bytes(before, s)) << s;
  // Stripping twice is allowed: the second call succeeds and leaves the bytes as they are.
  EXPECT_EQ(m.strip(), 0u);  // nothing left to strip
  EXPECT_EQ(written(m), after);
}

TEST_F(KenvarSoundModelTest, MergeFromPutsTheFirstModelFirst) {
  using V = std::vector<std::string>;
  ModelBuilder ab, bb;
  ab.keyword("hey").keyword("yo").states(4);
  ab.user("alice").active("hey");
  // The two models differ in their number of states, and both know alice, so the merge has to join
  // her under one index.
  bb.keyword("ok").states(2);
  bb.seed(99);
  bb.user("bob").active("ok");
  bb.user("alice").active("ok");
  KenvarSoundModel a, b, m;
  ASSERT_EQ(read(a, ab.build()), 0u);
  ASSERT_EQ(read(b, bb.build()), 0u);
  ASSERT_EQ(m.mergeFrom(a, b), 0u);
  EXPECT_EQ(names(m, false), (V{"hey", "yo", "ok"}));
  EXPECT_EQ(names(m, true), (V{"alice", "bob"}));
  EXPECT_EQ(m.getNumActiveUserModels(), 3);
  // Keyword "ok" moves from index 0 to 2, behind the two of the first model. alice keeps index 0
  // and gains a pair there, which pushes bob's pair to 2.
  EXPECT_EQ(m.findActiveUserId(2, 0), 1);  // (ok, alice) after (hey, alice)
  EXPECT_EQ(m.findActiveUserId(2, 1), 2);
  // The object holds the a-first merge itself, which reads again.
  _TBX_ModelType* direct = tbx_model_create(5);
  ASSERT_EQ(tbx_model_merger_v5(a.model, b.model, direct), TBX_SUCCESS);
  const std::vector<u8> out = written(m);
  EXPECT_EQ(out, kvtest::write_decoded(direct));
  tbx_model_destroy(direct);
  KenvarSoundModel again;
  EXPECT_EQ(read(again, out), 0u);
  // The inputs are unchanged.
  EXPECT_EQ(written(a), ab.build());
  EXPECT_EQ(written(b), bb.build());
}

TEST_F(KenvarSoundModelTest, MergeFromRefusals) {
  ModelBuilder gb, sb;
  gb.keyword("hey");
  sb.keyword("yo").keyword("hey");
  KenvarSoundModel a, shared, v4, m, ensemble;
  ASSERT_EQ(read(a, gb.build()), 0u);
  ASSERT_EQ(read(shared, sb.build()), 0u);
  ASSERT_EQ(read(v4, kvtest::V4Fixture().build()), 6u);
  ASSERT_EQ(read(ensemble, kvtest::sample_models()[3].bytes), 0u);
  // m is the target of one failing merge after another, so a failed call must leave it fit for the
  // next one.
  EXPECT_EQ(m.mergeFrom(a, shared), 8u);  // a shared keyword without users: nothing to merge
  EXPECT_EQ(m.mergeFrom(shared, a), 8u);
  EXPECT_EQ(m.mergeFrom(a, v4), 1u);
  EXPECT_EQ(m.mergeFrom(v4, v4), 1u);
  EXPECT_EQ(m.mergeFrom(a, ensemble), 23u);
  EXPECT_NE(m.model, nullptr);  // a failed merge leaves a model to discard, not a hole
  // Merging an object with itself, into itself.
  EXPECT_EQ(a.mergeFrom(a, a), 8u);
  KenvarSoundModel paired;
  ASSERT_EQ(read(paired, users_and_pairs()), 0u);
  EXPECT_EQ(paired.mergeFrom(paired, paired), 7u);  // its first keyword's pair exists already
  v4.dealloc();
  EXPECT_EQ(m.mergeFrom(a, v4), 1u);
}

}  // namespace
