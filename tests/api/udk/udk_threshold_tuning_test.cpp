// Re-tuning a user-defined keyword's threshold table through the API, against the keyword
// builder's own re-tuning of a decoded copy.

#include <gtest/gtest.h>

#include <vector>

#include "KenvarSoundModel.h"
#include "UserDefinedKeywordCreator.h"
#include "enroll/udk_builder/udk_sound_fixture.h"
#include "kenvarsoundmodel2vendor.h"
#include "support/override_state_test.h"

namespace {

// The tests build a keyword model in memory, pass it with a recording that has no speech units to
// tuneUserDefinedKeywordModelThreshold, and examine the bytes written. keywordModel produces the
// input, and table decodes a model again to read the thresholds of keyword 0. The name below is
// used both to create the keyword and to tune it, and the two must match. Standard output is
// captured around the tuning calls and thrown away.
char kName[] = "hello there";

// A mock keyword of the fitted model with a table through three points, flagged or not.
std::vector<u8> keywordModel(bool flagged) {
  std::vector<u8> blob = kvtest::udk_write(udk_sound::fittedModel());
  kenvar_language_model_type lm{blob.data(), static_cast<u32>(blob.size())};
  UserDefinedKeywordCreator c;
  KenvarSoundModel m;
  EXPECT_TRUE(c.init(&lm, -5.0f, 1.0f, 12.0f));
  EXPECT_EQ(c.createMockUserDefinedKeyword(2, m, kName, nullptr), 0u);
  // The table passes through -0.2 at 0, 0.1 at 69 and 0.5 at 99.
  EXPECT_EQ(c.writeThresholds(m, -0.2f, 0.1f, 0.5f, 0, 69, 99), 0u);
  // The flag goes on keyword 0. Without it the model is built the same way, but tuning refuses it
  // with 2.
  if (flagged) {
    EXPECT_EQ(m.setUserDefinedKeywords(0), 0u);
  }
  // The size is asked for after the last change to the model, so the buffer fits what writeTo
  // produces.
  std::vector<u8> out(m.getBinaryModelSize());
  EXPECT_EQ(m.writeTo(out.data()), 0u);
  return out;
}

// Taking the bytes by value gives readFrom a writable copy and leaves the caller's model as it
// was.
std::vector<float> table(std::vector<u8> bytes) {
  KenvarSoundModel m;
  EXPECT_EQ(m.readFrom(bytes.data(), static_cast<u32>(bytes.size())), 0u);
  zeb::vector<float> t;
  m.getKeywordThresholds(0, t);
  return std::vector<float>(t.begin(), t.end());
}

class UdkThresholdTuning : public kvtest::OverrideStateTest {};

TEST_F(UdkThresholdTuning, LowersTheTableAsTheBuilderDoes) {
  std::vector<u8> model = keywordModel(true);
  const std::vector<u8> before = model;
  std::vector<short> quiet = udk_sound::sequencePcm({}, {}, 60, 7);
  kenvar_model_type in{model.data(), static_cast<u32>(model.size())};
  kenvar_user_recording r{quiet.data(), static_cast<u32>(quiet.size())};
  // The 16 spare bytes and the 0xA5 fill make a write past the end of the model visible.
  std::vector<u8> out(model.size() + 16, 0xA5);
  kenvar_model_type o{out.data(), static_cast<u32>(out.size())};
  testing::internal::CaptureStdout();
  ASSERT_EQ(tuneUserDefinedKeywordModelThreshold(&in, kName, &r, &o), 0u);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(model, before);

  // Reference: the builder's re-tuning of a decoded copy.
  KenvarSoundModel ref;
  // The copy comes from the bytes saved before the API call, so the reference does not depend on
  // what that call did to its input.
  std::vector<u8> copy = before;
  ASSERT_EQ(ref.readFrom(copy.data(), static_cast<u32>(copy.size())), 0u);
  UserDefinedKeywordCreator tuner;
  testing::internal::CaptureStdout();
  ASSERT_EQ(tuner.tuneThresholds(ref, kName, udk_sound::recording(quiet)), 0u);
  testing::internal::GetCapturedStdout();
  std::vector<u8> expected(ref.getBinaryModelSize());
  ASSERT_EQ(ref.writeTo(expected.data()), 0u);
  EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + static_cast<long>(expected.size())), expected);
  // If the tuned model had 1000 bytes, as the input did, out would have 1016 and the last 16 must
  // still be 0xA5.
  EXPECT_EQ(std::vector<u8>(out.begin() + static_cast<long>(expected.size()), out.end()),
            std::vector<u8>(out.size() - expected.size(), 0xA5));

  const std::vector<float> t0 = table(before), t1 = table(expected);
  ASSERT_EQ(t0.size(), t1.size());
  bool lower = false;
  // Equal bytes alone would also pass if neither side changed anything. One lowered entry is
  // enough to show that tuning took effect.
  for (size_t i = 0; i < t0.size(); ++i) lower = lower || t1[i] < t0[i];
  EXPECT_TRUE(lower);
}

TEST_F(UdkThresholdTuning, Refusals) {
  std::vector<u8> flagged = keywordModel(true), plain = keywordModel(false);
  std::vector<short> quiet = udk_sound::sequencePcm({}, {}, 60, 7);
  kenvar_model_type f{flagged.data(), static_cast<u32>(flagged.size())}, p{plain.data(), static_cast<u32>(plain.size())};
  kenvar_user_recording r{quiet.data(), static_cast<u32>(quiet.size())}, noData{nullptr, 10}, none{quiet.data(), 0};
  std::vector<u8> out(flagged.size(), 0x5A);
  // This is one byte less than the input model's size, which is already too little for the result
  // and gives 21.
  kenvar_model_type o{out.data(), static_cast<u32>(out.size())}, small{out.data(), static_cast<u32>(out.size() - 1)};
  kenvar_model_type zero{out.data(), 0}, nullOut{nullptr, 100};
  char other[] = "wake up";
  testing::internal::CaptureStdout();
  EXPECT_EQ(tuneUserDefinedKeywordModelThreshold(&p, kName, &r, &o), 2u);  // not user-defined
  EXPECT_EQ(tuneUserDefinedKeywordModelThreshold(&f, other, &r, &o), 3u);
  EXPECT_EQ(tuneUserDefinedKeywordModelThreshold(&f, kName, &r, &small), 21u);
  // The three refusals above had a writable buffer, so this shows that none of them left a partial
  // model in it.
  EXPECT_EQ(out, std::vector<u8>(flagged.size(), 0x5A));
  EXPECT_EQ(tuneUserDefinedKeywordModelThreshold(nullptr, kName, &r, &o), 2u);
  EXPECT_EQ(tuneUserDefinedKeywordModelThreshold(&f, nullptr, &r, &o), 2u);
  EXPECT_EQ(tuneUserDefinedKeywordModelThreshold(&f, kName, nullptr, &o), 2u);
  EXPECT_EQ(tuneUserDefinedKeywordModelThreshold(&f, kName, &noData, &o), 2u);
  EXPECT_EQ(tuneUserDefinedKeywordModelThreshold(&f, kName, &none, &o), 2u);
  EXPECT_EQ(tuneUserDefinedKeywordModelThreshold(&f, kName, &r, nullptr), 2u);
  // An output size of 0 counts as a bad argument and gives 2, not the 21 of a buffer that is
  // merely too small.
  EXPECT_EQ(tuneUserDefinedKeywordModelThreshold(&f, kName, &r, &zero), 2u);
  EXPECT_EQ(tuneUserDefinedKeywordModelThreshold(&f, kName, &r, &nullOut), 2u);
  std::vector<u8> junk(64, 7);
  kenvar_model_type j{junk.data(), 64};
  // Only the refusal is fixed here, not which status reports it.
  EXPECT_NE(tuneUserDefinedKeywordModelThreshold(&j, kName, &r, &o), 0u);
  testing::internal::GetCapturedStdout();
}

}  // namespace
