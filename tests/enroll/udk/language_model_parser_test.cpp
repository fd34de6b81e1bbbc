// Header parsing and whole-blob validation of the user-defined-keyword language model.

#include <gtest/gtest.h>

#include <cstring>

#include "LanguageModelParser.h"
#include "enroll/udk/udk_test_helpers.h"
#include "support/udk_lm_writer.h"

namespace {

using kvtest::UdkCorruption;

// Each header field gets its own value, so reading one in place of another would show up.
TEST(UdkLanguageModelParser, ParsingKeepsHeaderAndPointsAtPayload) {
  EXPECT_EQ(std::memcmp(LanguageModelParser::MagicNumber, "LMFORUDK", 8), 0);
  kvtest::UdkLanguageModel lm = kvtest::udk_free_loop_model(3, 1, false, 3);
  lm.localeId = 0x0812;
  lm.field10 = 0xBEEF;
  lm.field12 = 7;
  std::vector<u8> blob = kvtest::udk_write(lm);
  LanguageModelParser parser;
  EXPECT_FALSE(parser.valid());
  ASSERT_TRUE(parser.parsing(blob.data()));
  EXPECT_TRUE(parser.valid());
  EXPECT_EQ(parser.localeId(), 0x0812);
  EXPECT_EQ(parser.field10(), 0xBEEF);
  EXPECT_EQ(parser.field12(), 7);
  // The payload pointer leads into the caller's buffer, 16 bytes in. Nothing is copied, so the
  // blob must outlive its use.
  EXPECT_EQ(parser.payload(), blob.data() + 16);
}

// A refused header must leave the parser invalid, and the whole-blob check must refuse the same
// bytes.
TEST(UdkLanguageModelParser, ParsingRefusesNullAndAnotherMagic) {
  LanguageModelParser parser;
  EXPECT_FALSE(parser.parsing(nullptr));
  std::vector<u8> blob = kvtest::udk_write(kvtest::udk_free_loop_model(3, 1, false, 3), UdkCorruption::BadMagic);
  EXPECT_FALSE(parser.parsing(blob.data()));
  EXPECT_FALSE(parser.valid());
  EXPECT_FALSE(LanguageModelParser::validate(blob.data(), blob.size()));
}

// Each model is checked twice: by validation alone, and by laying out its sections and comparing
// the resulting counts with the source model.
TEST(UdkLanguageModelValidation, WellFormedModelsAreAccepted) {
  const kvtest::UdkLanguageModel models[] = {
      kvtest::udk_free_loop_model(4, 2, true, 5),
      kvtest::udk_free_loop_model(3, 1, false, 6),
      [] {
        kvtest::UdkLanguageModel lm = kvtest::udk_free_loop_model(3, 1, false, 7);
        // Swaps the free loop for a fixed chain. Its labels go up to 3, which fits the four states
        // that set 1 has for three units.
        lm.fst = kvtest::udk_linear_fst({1, 3, 2}, 4);
        return lm;
      }(),
  };
  for (const auto& lm : models) {
    const std::vector<u8> blob = kvtest::udk_write(lm);
    EXPECT_TRUE(LanguageModelParser::validate(blob.data(), blob.size()));
    kvtest::UdkLaidModel laid(blob);
    EXPECT_TRUE(laid.ok);
    EXPECT_EQ(laid.decoder.numStates(), lm.fst.numStates);
    EXPECT_EQ(laid.decoder.numArcs(), static_cast<int>(lm.fst.arcs.size()));
    EXPECT_EQ(laid.set1.numStates(), static_cast<int>(lm.set1.states.size()));
    EXPECT_EQ(laid.set2.numStates(), 2);
  }
  // Trailing bytes after the names are allowed; a blob shorter than the header is not.
  std::vector<u8> blob = kvtest::udk_write(models[0]);
  blob.push_back(0);
  EXPECT_TRUE(LanguageModelParser::validate(blob.data(), blob.size()));
  // The header takes 16 bytes, so 15 is the longest length that cannot hold it.
  EXPECT_FALSE(LanguageModelParser::validate(blob.data(), 15));
  EXPECT_FALSE(LanguageModelParser::validate(nullptr, 100));
}

// Each kind of damage has to be caught by validation and again when the sections are laid out.
TEST(UdkLanguageModelValidation, EveryCorruptionIsRefused) {
  const kvtest::UdkLanguageModel lm = kvtest::udk_free_loop_model(4, 2, true, 9);
  for (UdkCorruption c : kvtest::udk_all_corruptions()) {
    SCOPED_TRACE(kvtest::udk_corruption_name(c));
    const std::vector<u8> blob = kvtest::udk_write(lm, c);
    EXPECT_FALSE(LanguageModelParser::validate(blob.data(), blob.size()));
    kvtest::UdkLaidModel laid(blob);
    EXPECT_FALSE(laid.ok);
    // Every prefix of the blob is refused as well.
    for (size_t cut : {size_t{0}, size_t{16}, blob.size() / 2}) {
      EXPECT_FALSE(LanguageModelParser::validate(blob.data(), cut));
    }
  }
}

// The layout checks of each section hold on their own, through the laying overloads.
TEST(UdkLanguageModelValidation, SectionOverloadsRefuseTheirOwnFaults) {
  const kvtest::UdkLanguageModel lm = kvtest::udk_free_loop_model(4, 1, true, 10);
  struct Case {
    UdkCorruption c;
    // True if the first Gaussian set must already refuse the blob, false if both sets load and the
    // fault has to be found by the decoder.
    bool gmmFault;
  } cases[] = {{UdkCorruption::WrongDim, true},        {UdkCorruption::NegativeCount, true},
               {UdkCorruption::RangePastGaussians, true}, {UdkCorruption::BlockPastTable, false},
               {UdkCorruption::TargetNotAtBlock, false},  {UdkCorruption::EpsilonCycle, false},
               {UdkCorruption::InputLabelPastStates, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(kvtest::udk_corruption_name(k.c));
    udk_test::Aligned blob(kvtest::udk_write(lm, k.c));
    Gmms set1, set2;
    // The sections follow one another after the 16-byte header. Each init returns where the next
    // one starts, so the order is set 1, set 2, decoder.
    u8* p = set1.init(blob.data() + 16, blob.end());
    if (k.gmmFault) {
      EXPECT_EQ(p, nullptr);
      // Without a valid end of set 1 there is no position from which to read the rest.
      continue;
    }
    ASSERT_NE(p, nullptr);
    u8* q = set2.init(p, blob.end());
    ASSERT_NE(q, nullptr);
    FstDecoder d;
    // Set before init, which has no other argument from which to learn how many states an input
    // label may refer to.
    d.setScorer(&set1);
    EXPECT_EQ(d.init(q, blob.end(), -5.0f, 1.0f), 1);
    // init reports the refusal as 1, and the decoder is left empty instead of half built.
    EXPECT_EQ(d.numStates(), 0);
  }
}

}  // namespace
