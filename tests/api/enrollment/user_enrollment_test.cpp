// User enrollment on tone-burst recordings with the firing model: the size against what is
// written, the enrolled model's header and matching score, the clean/noisy threshold switch (also
// through block 8), repeatability, the container rules and the argument checks.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "KenvarSoundModel.h"
#include "ParamParser.h"
#include "api/enrollment/enrollment_fixtures.h"
#include "enroll/scores/user_scores.h"
#include "enroll/stage2_user/stage2_user_model.h"
#include "enroll/zad_runs/zad_runs.h"
#include "kenvarsoundmodel2vendor.h"
#include "support/api_fixtures.h"
#include "support/container_builder.h"
#include "support/firing_model.h"
#include "support/model_builder.h"
#include "support/neural_model_builder.h"
#include "support/override_state_test.h"
#include "xmo_api.h"

namespace {

using enrolltest::batch_epd;
using enrolltest::bursts;
using enrolltest::Pcm;

char kPhrase[] = "hello there";
// The name differs from "alice", whom the firing model can already hold, so enrolling adds a new
// user and not just a new pair.
char kUser[] = "carol";
// Output buffers are filled with this byte before each enrollment, which makes it visible how far
// the call has written and whether it wrote at all.
constexpr u8 kSentinel = 0xA5;

// Loud recordings (about 33 dB) with the burst at different places; `quiet` (about 14 dB).
std::vector<Pcm> loud_recordings(int n) {
  std::vector<Pcm> r;
  // Position and loudness both change with i, so no two recordings are alike: the fifth starts at
  // frame 68 with amplitude 3800. Its 60 frames end well before frame 200.
  for (int i = 0; i < n; ++i) r.push_back(bursts(200, {{40 + 7 * i, 60, 3000.0 + 200 * i}}));
  return r;
}
Pcm quiet_recording() { return bursts(200, {{60, 60, 300}}); }

// The starting values differ from every code and score the tests expect from a failed call, so a
// result that was not written cannot pass for a real one.
struct Enrollment {
  u32 rc = 99;
  u16 score = 0x1234;
  std::vector<u8> out;
};

class UserEnrollment : public kvtest::OverrideStateTest {
 protected:
  void SetUp() override {
    kvtest::OverrideStateTest::SetUp();
    // Every training run reaches the table: no recording set counts as abnormal.
    ParamParserSingleton::getInstance()->setFloat("xmo_zad_abnormal_user_score_ratio_threshold", 10.0f);
  }

  // Runs one enrollment into a fresh sentinel-filled buffer of the given capacity. The buffer
  // comes back at full length, so the caller has to cut it to the written size before using it as
  // a model.
  static Enrollment enroll(std::vector<u8>& model, std::vector<Pcm>& pcm, kenvar_epd_params* epd, u32 capacity,
                           char* phrase = kPhrase) {
    std::vector<kenvar_user_recording> records;
    for (Pcm& p : pcm) records.push_back(p.record());
    // The pointers are collected in a second loop, once all records are in place. Taken while the
    // vector was still growing, they would dangle after a reallocation.
    std::vector<kenvar_user_recording*> ptrs;
    for (kenvar_user_recording& r : records) ptrs.push_back(&r);
    Enrollment e;
    e.out.assign(capacity, kSentinel);
    kenvar_model_type m = kvtest::as_model(model);
    kenvar_model_type out{e.out.data(), capacity};
    e.rc = createUserKeywordModel(&m, phrase, kUser, epd, static_cast<u32>(ptrs.size()), ptrs.data(), &out, &e.score);
    return e;
  }
  static u32 size_of(std::vector<u8>& model, char* phrase, u32* size) {
    kenvar_model_type m = kvtest::as_model(model);
    return getUserKeywordModelSize(&m, phrase, kUser, size);
  }
  static bool untouched(const std::vector<u8>& b) {
    for (u8 x : b)
      if (x != kSentinel) return false;
    return true;
  }
};

TEST_F(UserEnrollment, SizeHoldsWhatIsWrittenAndTheResultHoldsTheNewPair) {
  std::vector<u8> model = kvtest::firing_model(1);  // alice enrolled for both keywords
  std::vector<Pcm> pcm = loud_recordings(5);
  kenvar_epd_params epd = batch_epd(10.0f);
  u32 size = 0;
  ASSERT_EQ(size_of(model, kPhrase, &size), 0u);

  // The capacity is exactly the size answer, as a caller that asks first and then allocates would
  // use it.
  Enrollment e = enroll(model, pcm, &epd, size);
  ASSERT_EQ(e.rc, 0u);
  // The model is handed over with the full capacity as its size. The real length is then read from
  // the model itself, and everything behind it must still be sentinel bytes.
  kenvar_model_type written_model{e.out.data(), size};
  u32 written = 0;
  ASSERT_EQ(getBinaryModelSize(&written_model, &written), 0u);
  // The size answer carries 12 bytes over the model written.
  EXPECT_EQ(written + 12, size);
  for (u32 i = written; i < size; ++i) ASSERT_EQ(e.out[i], kSentinel) << i;
  e.out.resize(written);

  // One byte short: 21 and nothing written; exactly enough: the same bytes; again: the same.
  Enrollment shortOne = enroll(model, pcm, &epd, written - 1);
  EXPECT_EQ(shortOne.rc, 21u);
  EXPECT_TRUE(untouched(shortOne.out));
  // This capacity is 12 bytes below the size answer and still enough, so enrollment compares the
  // capacity with the bytes it really writes. Equal bytes and an equal score also show that
  // repeating an enrollment changes nothing.
  Enrollment exact = enroll(model, pcm, &epd, written);
  ASSERT_EQ(exact.rc, 0u);
  EXPECT_EQ(exact.out, e.out);
  EXPECT_EQ(exact.score, e.score);

  const kvtest::ApiHeader before = kvtest::api_header(model), after = kvtest::api_header(e.out);
  ASSERT_EQ(after.rc, 0u);
  EXPECT_EQ(after.users, before.users + 1);
  EXPECT_EQ(after.pairs, before.pairs + 1);
  // There is one row for each user and one column for each keyword. Alice keeps her row, and the
  // new user follows as the second.
  ASSERT_EQ(after.active.size(), 2u);
  EXPECT_EQ(after.active[1], (std::vector<u16>{1, 0}));  // carol: "hello there" only
  EXPECT_EQ(kvtest::api_user_names(e.out), (std::vector<std::string>{"alice", "carol"}));

  // The matching score over the recordings as given (not the trimmed segments).
  KenvarSoundModel enrolled;
  ASSERT_EQ(enrolled.readFrom(e.out.data(), written), 0u);
  zeb::vector<KenvarUserRecording> given;
  for (Pcm& p : pcm) given.push_back(KenvarUserRecording(p.samples.data(), static_cast<u32>(p.samples.size())));
  short want = 0;
  ASSERT_EQ(xmo::getUserMatchingScore(enrolled, kPhrase, kUser, given, 0, 5, want), 0u);
  // The score is a signed value carried in an unsigned field, so it is cast back before it is
  // compared.
  EXPECT_EQ(static_cast<short>(e.score), want);

  // The size of a second enrollment of the same pair: nothing left to register.
  u32 again = 0;
  kenvar_model_type em{e.out.data(), written};
  ASSERT_EQ(getUserKeywordModelSize(&em, kPhrase, kUser, &again), 0u);
  // The margin of 12 bytes stays in the answer even when the pair exists already and the model
  // would not grow.
  EXPECT_EQ(again, written + 12);
}

// The first five recordings are held to the threshold of the end-point record, and those after
// them to the lower noisy threshold. Moving one quiet recording across that border shows where it
// lies.
TEST_F(UserEnrollment, CleanAndNoisyThresholds) {
  std::vector<u8> model = kvtest::firing_model();
  const Pcm quiet = quiet_recording();
  kenvar_epd_params epd20 = batch_epd(20.0f);
  // Preconditions: the quiet burst lies between the noisy threshold and 20 dB.
  const auto segs = enrolltest::segments(quiet, epd20, 30);
  ASSERT_EQ(segs.size(), 1u);
  ASSERT_GT(segs[0].snr, 6.0f);
  ASSERT_LT(segs[0].snr, 20.0f);
  const u32 capacity = 1 << 20;

  std::vector<Pcm> sixth = loud_recordings(5);
  sixth.push_back(quiet);
  std::vector<Pcm> fifth = loud_recordings(5);
  // The quiet recording, at about 14 dB, takes the fifth place and must now reach 20 dB. A sixth
  // loud one is added so that both sets have six recordings and differ in the position of the
  // quiet one, not in their number.
  fifth[4] = quiet;
  fifth.push_back(loud_recordings(6)[5]);
  EXPECT_EQ(enroll(model, sixth, &epd20, capacity).rc, 0u);
  Enrollment refused = enroll(model, fifth, &epd20, capacity);
  EXPECT_EQ(refused.rc, 15u);
  // A refusal after the argument checks sets the score to 0x8000, which is -32768 as a signed
  // value.
  EXPECT_EQ(refused.score, 0x8000);
  EXPECT_TRUE(untouched(refused.out));

  // Block 8: its record whatever the caller passes, and its clean count.
  enrolltest::CheckBlock block;
  block.epd = epd20;
  // With a clean count of 6 the sixth recording is also held to the record's threshold. The caller
  // passes 0 dB, which the quiet burst would pass, so code 15 shows that the block's 20 dB are
  // used instead.
  block.cleanCount = 6;
  ASSERT_EQ(block.install(), 0u);
  kenvar_epd_params epd0 = batch_epd(0.0f);
  EXPECT_EQ(enroll(model, sixth, &epd0, capacity).rc, 15u);
  EXPECT_EQ(enroll(model, sixth, nullptr, capacity).rc, 15u);
  block.cleanCount = 5;
  ASSERT_EQ(block.install(), 0u);
  EXPECT_EQ(enroll(model, sixth, &epd0, capacity).rc, 0u);
  // The sixth recording is judged by the noisy threshold again, but 30 dB is more than its 14 dB.
  // The five loud ones are not affected by this setting.
  block.noisySnr = 30.0f;
  ASSERT_EQ(block.install(), 0u);
  EXPECT_EQ(enroll(model, sixth, &epd0, capacity).rc, 15u);
}

TEST_F(UserEnrollment, RecordingsAndArguments) {
  std::vector<u8> model = kvtest::firing_model();
  kenvar_epd_params epd = batch_epd(10.0f);
  std::vector<Pcm> silent = loud_recordings(3);
  // One silent recording among good ones is enough to refuse the whole enrollment with 14.
  silent[1] = bursts(200, {}, 0);
  EXPECT_EQ(enroll(model, silent, &epd, 1 << 20).rc, 14u);
  char unknown[] = "good night";
  std::vector<Pcm> pcm = loud_recordings(3);
  EXPECT_EQ(enroll(model, pcm, &epd, 1 << 20, unknown).rc, 3u);
  // The preset 5 shows that a refused size request sets the answer to 0 and does not leave it as
  // it was.
  u32 size = 5;
  EXPECT_EQ(size_of(model, unknown, &size), 3u);
  EXPECT_EQ(size, 0u);

  kenvar_model_type m = kvtest::as_model(model), no_data{nullptr, 4}, no_size{model.data(), 0};
  kenvar_user_recording good = pcm[0].record(), no_samples{pcm[0].samples.data(), 0}, null_data{nullptr, 160};
  kenvar_user_recording* one[] = {&good};
  // The faulty recording stands second in these lists, so a check that stopped at the first one
  // would let it through.
  kenvar_user_recording* with_null[] = {&good, nullptr};
  kenvar_user_recording* with_empty[] = {&good, &no_samples};
  kenvar_user_recording* with_no_data[] = {&good, &null_data};
  std::vector<u8> buffer(1 << 20);
  kenvar_model_type out{buffer.data(), static_cast<u32>(buffer.size())}, out_no_data{nullptr, 100};
  struct Case {
    kenvar_model_type* model;
    char* phrase;
    char* user;
    u32 count;
    kenvar_user_recording** recs;
    kenvar_model_type* out;
    bool score;
  };
  const Case cases[] = {
      {nullptr, kPhrase, kUser, 1, one, &out, true},      {&no_data, kPhrase, kUser, 1, one, &out, true},
      {&no_size, kPhrase, kUser, 1, one, &out, true},     {&m, nullptr, kUser, 1, one, &out, true},
      {&m, kPhrase, nullptr, 1, one, &out, true},         {&m, kPhrase, kUser, 0, one, &out, true},
      {&m, kPhrase, kUser, 1, nullptr, &out, true},       {&m, kPhrase, kUser, 2, with_null, &out, true},
      {&m, kPhrase, kUser, 2, with_empty, &out, true},    {&m, kPhrase, kUser, 2, with_no_data, &out, true},
      {&m, kPhrase, kUser, 1, one, nullptr, true},        {&m, kPhrase, kUser, 1, one, &out_no_data, true},
      {&m, kPhrase, kUser, 1, one, &out, false},
  };
  for (const Case& c : cases) {
    u16 score = 0x1234;
    EXPECT_EQ(createUserKeywordModel(c.model, c.phrase, c.user, &epd, c.count, c.recs, c.out, c.score ? &score : nullptr),
              2u);
    // Argument errors leave the score as it was, unlike the later refusals, which set it to
    // 0x8000.
    EXPECT_EQ(score, 0x1234);
  }
  EXPECT_EQ(getUserKeywordModelSize(nullptr, kPhrase, kUser, &size), 2u);
  EXPECT_EQ(getUserKeywordModelSize(&no_size, kPhrase, kUser, &size), 2u);
  EXPECT_EQ(getUserKeywordModelSize(&m, nullptr, kUser, &size), 2u);
  EXPECT_EQ(getUserKeywordModelSize(&m, kPhrase, nullptr, &size), 2u);
  EXPECT_EQ(getUserKeywordModelSize(&m, kPhrase, kUser, nullptr), 2u);
}

// The entries of a serialized container as (type, kind) pairs, in directory order.
std::vector<std::pair<u32, u16>> entry_kinds(std::vector<u8>& bytes) {
  kenvar_model_type m = kvtest::as_model(bytes);
  xmo_parsed_info info{};
  // A container that cannot be parsed gives an empty list. That cannot be mistaken for a good
  // result, since each accepted case expects at least two entries.
  if (xmo::parseIndividualModel(&m, &info) != 0) return {};
  std::vector<std::pair<u32, u16>> r;
  for (u32 i = 0; i < info.numModels; ++i) r.emplace_back(info.models[i].type, info.models[i].kind);
  return r;
}

TEST_F(UserEnrollment, Containers) {
  std::vector<u8> gmm = kvtest::firing_model();
  std::vector<u8> neural = kvtest::opaque_blob(64);
  char phrase[] = "wake up";
  kenvar_epd_params epd = batch_epd(10.0f);
  std::vector<Pcm> pcm = loud_recordings(3);
  // What the neural run answers for the unusable neural blob.
  kenvar_model_type blob = kvtest::as_model(neural);
  float runScore = 0;
  short runConfidence = 0, runLength = 0;
  int runEnd = 0;
  // The arguments are those of the check's own run: threshold 0, EER mode and the zero-frame
  // settings 1 and 180. Its code is then expected from the enrollment, so no literal is needed.
  const u32 neuralRc = xmo::runZadXs(&blob, KenvarUserRecording(pcm[0].samples.data(), 32000), 0, 1, 1, 180,
                                     &runScore, &runConfidence, &runEnd, &runLength);
  ASSERT_NE(neuralRc, 0u);
  // A neural model whose run at threshold 0 in EER mode always reports a result.
  kvtest::NeuralModelDesc d;
  d.n = 1;
  d.min_frames = 3;
  const kvtest::NeuralModel working = kvtest::build_neural_model(d);
  using Kinds = std::vector<std::pair<u32, u16>>;
  struct Case {
    const char* name;
    std::vector<u8> container;
    // The two codes differ where a neural entry is unusable but has a companion: the size is still
    // answered with 0, while the enrollment fails with the code of the neural run.
    u32 rc, sizeRc;
    // Enrollment adds an entry of type 4 and kind 3 at the end. Entries of types 2 and 8 are
    // carried over, while types 16 and 32 do not appear in the result.
    Kinds kinds;  // of the result
  };
  using kvtest::ContainerBuilder;
  // Sizing runs no detection: a neural entry is sized whatever its bytes.
  std::vector<Case> cases = {
      {"GMM keyword entry", ContainerBuilder().spell("wake up").add(1, gmm).add(2, kvtest::opaque_blob(20), 7).build(), 0, 0,
       Kinds{{1, 3}, {2, 7}, {4, 3}}},
      {"type 32 present", ContainerBuilder().spell("wake up").add(1, gmm).add(8, kvtest::opaque_blob(12), 3).add(32, gmm).build(), 0, 0,
       Kinds{{1, 3}, {8, 3}, {4, 3}}},
      {"user enrolled already", ContainerBuilder().spell("wake up").user("alice").add(1, gmm).add(4, kvtest::opaque_blob(9), 0).build(), 23, 23, {}},
      {"ensemble keyword model", ContainerBuilder().spell("wake up").add(1, kvtest::ModelBuilder().ensemble().keyword("hey").build()).build(), 23, 23, {}},
      {"neural without companion", ContainerBuilder().spell("wake up").add(1, neural, 5).build(), 2, 2, {}},
      {"neural with GMM companion", ContainerBuilder().spell("wake up").add(1, neural, 5).add(16, gmm).build(), neuralRc, 0, {}},
      {"neural with neural companion", ContainerBuilder().spell("wake up").add(1, neural, 6).add(16, neural, 6).build(), neuralRc, 0, {}},
      {"working neural with GMM companion", ContainerBuilder().spell("wake up").add(1, working.bytes, 6).add(16, gmm).build(), 0, 0,
       Kinds{{1, 6}, {4, 3}}},
      {"unusable entry kind", ContainerBuilder().spell("wake up").add(1, gmm, 4).build(), 23, 23, {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    u32 size = 5;
    const u32 sizeRc = size_of(c.container, phrase, &size);
    if (c.rc != 0) {
      Enrollment e = enroll(c.container, pcm, &epd, 1 << 20, phrase);
      EXPECT_EQ(e.rc, c.rc);
      EXPECT_TRUE(untouched(e.out));
      EXPECT_EQ(sizeRc, c.sizeRc);
      // The size is 0 only if the size request itself was refused. For the unusable neural entries
      // it holds a real answer although the enrollment failed.
      if (c.sizeRc != 0) {
        EXPECT_EQ(size, 0u);
      }
      continue;
    }
    // Capacity = size: written, within it (the GMM part's size answer carries 12 bytes over the
    // model written); one byte below what is written: 21, nothing written.
    ASSERT_EQ(sizeRc, 0u);
    Enrollment e = enroll(c.container, pcm, &epd, size, phrase);
    ASSERT_EQ(e.rc, 0u);
    kenvar_model_type written{e.out.data(), size};
    u32 n = 0;
    ASSERT_EQ(getBinaryModelSize(&written, &n), 0u);
    EXPECT_EQ(n + 12, size);
    for (u32 i = n; i < size; ++i) ASSERT_EQ(e.out[i], kSentinel) << i;
    e.out.resize(n);
    EXPECT_NE(e.score, 0x8000);
    Enrollment shortOne = enroll(c.container, pcm, &epd, n - 1, phrase);
    EXPECT_EQ(shortOne.rc, 21u);
    EXPECT_TRUE(untouched(shortOne.out));
    // Even with too little room the score is the real one and not 0x8000, so it is worked out
    // before the capacity is found to be short.
    EXPECT_EQ(shortOne.score, e.score);
    EXPECT_EQ(entry_kinds(e.out), c.kinds);
    const kvtest::ApiHeader header = kvtest::api_header(e.out);
    ASSERT_EQ(header.rc, 0u);
    u16 indicator = 0;
    // The header's indicator is the OR of the entry types: types 1, 2 and 4 give 7, and types 1, 8
    // and 4 give 13.
    for (const auto& k : c.kinds) indicator = static_cast<u16>(indicator | k.first);
    EXPECT_EQ(header.indicator, indicator);
    EXPECT_EQ(header.users, 1u);
    EXPECT_EQ(kvtest::api_user_names(e.out), (std::vector<std::string>{"carol"}));
    // Without a companion the second-stage entry is the speaker enrollment alone.
    kenvar_model_type out = kvtest::as_model(e.out);
    xmo_parsed_info info{};
    ASSERT_EQ(xmo::parseIndividualModel(&out, &info), 0u);
    // The kind 6 case is left out because its container came with a GMM companion, and this size
    // is that of the speaker part alone.
    if (c.kinds[0].second != 6) {
      unsigned stage2 = 0;
      ASSERT_EQ(xmo::get2ndStageUserModelSize(1, 0, &stage2), 0u);
      EXPECT_EQ(info.models[info.numModels - 1].size, stage2);
    }
    // A second enrollment into the result: 23.
    EXPECT_EQ(enroll(e.out, pcm, &epd, 1 << 20, phrase).rc, 23u);
  }
  // The container's phrase, not the keyword model's.
  std::vector<u8> c = ContainerBuilder().spell("wake up").add(1, gmm).build();
  EXPECT_EQ(enroll(c, pcm, &epd, 1 << 20, kPhrase).rc, 3u);
}

TEST(EnrollmentSizes, ContainerHeaderSize) {
  struct Case {
    u32 types, size;
  };
  // The header takes 424 bytes plus 16 for each counted type: types 1 and 4 give 424 + 32 = 456,
  // and five types give 504. Type 32 adds nothing, which agrees with its absence from the enrolled
  // containers.
  for (const Case& c : {Case{1 | 4, 456}, Case{1 | 2 | 4 | 8, 488}, Case{1 | 2 | 4 | 8 | 16, 504},
                        Case{1 | 4 | 32, 456}, Case{0, 424}}) {
    u32 size = 0;
    EXPECT_EQ(xmo::getBigSMUserKeywordModelHeaderSize(c.types, nullptr, nullptr, size), 0u);
    EXPECT_EQ(size, c.size) << c.types;
  }
}

TEST(EnrollmentSizes, KeywordModelSizeRules) {
  std::vector<u8> bytes = kvtest::firing_model(1);
  char alice[] = "alice", unknown[] = "good night", lights[] = "lights on";
  {
    KenvarSoundModel m;
    ASSERT_EQ(m.readFrom(bytes.data(), static_cast<u32>(bytes.size())), 0u);
    u32 size = 0;
    // The phrase is looked up even for a user the model knows, so an unknown keyword gives 3 here
    // too.
    EXPECT_EQ(xmo::getUserKeywordModelSize(m, unknown, alice, size), 3u);
    // An active pair counts as registered: the model's own size plus 12.
    ASSERT_EQ(xmo::getUserKeywordModelSize(m, lights, alice, size), 0u);
    EXPECT_EQ(size, bytes.size() + 12);
  }
  kvtest::ModelBuilder b;
  // The model does hold this phrase, but the keyword is marked as user-defined. It is therefore
  // refused with 2 and not with the 3 of an unknown phrase.
  b.keyword("hello there").user_defined();
  std::vector<u8> udk = b.build();
  KenvarSoundModel m;
  ASSERT_EQ(m.readFrom(udk.data(), static_cast<u32>(udk.size())), 0u);
  u32 size = 0;
  EXPECT_EQ(xmo::getUserKeywordModelSize(m, kPhrase, alice, size), 2u);
}

}  // namespace
