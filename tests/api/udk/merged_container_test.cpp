// The merged language/acoustic/threshold container: merge, parse and the size queries against
// containers written byte by byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kenvarsoundmodel2vendor.h"
#include "support/merged_lm_writer.h"

namespace {

// Gives a view of the vector without copying it, so the vector must outlive the record and must
// not be resized while it is in use.
kenvar_model_type rec(std::vector<u8>& b) { return {b.data(), static_cast<u32>(b.size())}; }

TEST(MergedContainer, MergeWritesHeaderAndPartsAndParseFindsThem) {
  std::vector<u8> lm = kvtest::bare_lm_bytes(100, 1), am = kvtest::pattern_bytes(200, 2), tm = kvtest::pattern_bytes(300, 3);
  // Copies taken before the merge, both to build the expected container and to show that the
  // inputs are not changed.
  const std::vector<u8> lm0 = lm, am0 = am, tm0 = tm;
  kenvar_model_type l = rec(lm), a = rec(am), t = rec(tm);
  u32 size = 0;
  ASSERT_EQ(getMergedLanguageAcousticThresholdModelSize(&l, &a, &t, &size), 0u);
  // 20 header bytes and the parts: 20 + 100 + 200 + 300 = 620.
  EXPECT_EQ(size, 620u);

  // The merge needs a non-null pointer on entry but replaces it with a buffer of its own. One byte
  // is enough here because nothing is written through it; out.size is the capacity on entry.
  u8 placeholder = 0;
  kenvar_model_type out{&placeholder, size};
  ASSERT_EQ(mergeLanguageAcousticThresholdModels(&l, &a, &t, &out), 0u);
  // This has to be an ASSERT: if the pointer were still the stack byte, the delete[] below would
  // be undefined behaviour.
  ASSERT_NE(out.data, &placeholder);
  const std::vector<u8> merged(out.data, out.data + out.size);
  // The buffer now belongs to the caller and comes from new[]. The bytes were copied out first
  // because they are gone after this.
  delete[] out.data;
  EXPECT_EQ(merged, kvtest::merged_lm(lm0, am0, tm0));
  // Eight magic bytes, then the three part sizes as little-endian 32-bit values; 0x2C, 1 is 44 +
  // 256 = 300.
  const std::vector<u8> header = {0x54, 0x5B, 0x62, 0x65, 0x56, 0x5F, 0x5C, 0x5D, 100, 0, 0, 0, 200, 0, 0, 0, 0x2C, 1, 0, 0};
  EXPECT_EQ(std::vector<u8>(merged.begin(), merged.begin() + 20), header);
  EXPECT_EQ(lm, lm0);
  EXPECT_EQ(am, am0);
  EXPECT_EQ(tm, tm0);

  std::vector<u8> c = merged;
  kenvar_model_type cont = rec(c), pl{}, pa{}, pt{};
  ASSERT_EQ(parseMergedLanguageModel(&cont, &pl, &pa, &pt), 0u);
  // The parts are pointers into the container, not copies, so they live only as long as c. They
  // follow the header without gaps: 20, 20 + 100 = 120 and 120 + 200 = 320.
  EXPECT_EQ(pl.data, c.data() + 20);
  EXPECT_EQ(pl.size, 100u);
  EXPECT_EQ(pa.data, c.data() + 120);
  EXPECT_EQ(pa.size, 200u);
  EXPECT_EQ(pt.data, c.data() + 320);
  EXPECT_EQ(pt.size, 300u);
  u32 s[3] = {9, 9, 9};
  ASSERT_EQ(getIndividualLanguageModelsizes(&cont, &s[0], &s[1], &s[2]), 0u);
  EXPECT_EQ(s[0], 100u);
  EXPECT_EQ(s[1], 200u);
  EXPECT_EQ(s[2], 300u);
  EXPECT_EQ(c, merged);
}

TEST(MergedContainer, MergeIntoLargerCapacityAndRefusals) {
  std::vector<u8> lm = kvtest::bare_lm_bytes(10, 1), am = kvtest::pattern_bytes(5, 2), tm = kvtest::pattern_bytes(7, 3);
  kenvar_model_type l = rec(lm), a = rec(am), t = rec(tm), empty{am.data(), 0}, nodata{nullptr, 5};
  u8 placeholder = 0;
  kenvar_model_type out{&placeholder, 64};
  ASSERT_EQ(mergeLanguageAcousticThresholdModels(&l, &a, &t, &out), 0u);
  // out.size keeps the capacity of 64 and does not shrink to the 20 + 10 + 5 + 7 = 42 bytes
  // written, so a caller has to get the real length from the size query.
  EXPECT_EQ(out.size, 64u);
  EXPECT_EQ(std::vector<u8>(out.data, out.data + 42), kvtest::merged_lm(lm, am, tm));
  delete[] out.data;

  // One byte less than the 42 needed. The pointer is not replaced on this refusal, so there is
  // nothing to release.
  kenvar_model_type small{&placeholder, 41};
  EXPECT_EQ(mergeLanguageAcousticThresholdModels(&l, &a, &t, &small), 21u);
  EXPECT_EQ(small.data, &placeholder);
  kenvar_model_type nullOut{nullptr, 64}, zeroOut{&placeholder, 0};
  EXPECT_EQ(mergeLanguageAcousticThresholdModels(&l, &a, &t, &nullOut), 2u);
  EXPECT_EQ(mergeLanguageAcousticThresholdModels(&l, &a, &t, &zeroOut), 2u);
  EXPECT_EQ(mergeLanguageAcousticThresholdModels(&l, &a, &t, nullptr), 2u);
  // 77 is a marker: the refused size queries below must leave it in place.
  u32 size = 77;
  EXPECT_EQ(getMergedLanguageAcousticThresholdModelSize(&l, &a, &t, nullptr), 2u);
  // Three kinds of bad part, a null record, a zero size and null data, go through each position of
  // the size query. The cast gives the list a single element type, which a bare nullptr would
  // prevent.
  for (kenvar_model_type* bad : {static_cast<kenvar_model_type*>(nullptr), &empty, &nodata}) {
    EXPECT_EQ(getMergedLanguageAcousticThresholdModelSize(bad, &a, &t, &size), 2u);
    EXPECT_EQ(getMergedLanguageAcousticThresholdModelSize(&l, bad, &t, &size), 2u);
    EXPECT_EQ(getMergedLanguageAcousticThresholdModelSize(&l, &a, bad, &size), 2u);
    EXPECT_EQ(mergeLanguageAcousticThresholdModels(&l, &a, bad, &out), 2u);
  }
  EXPECT_EQ(size, 77u);
  // Sizes whose sum with the header passes 32 bits (the data is never read for the sum).
  kenvar_model_type huge{lm.data(), 0xFFFFFFF0u};
  // 0xFFFFFFF0 + 5 + 7 + 20 is 16 more than 32 bits can count to, so a wrapped sum would read as
  // 16.
  EXPECT_EQ(getMergedLanguageAcousticThresholdModelSize(&huge, &a, &t, &size), 2u);
  // A wrapped total of 16 would also pass the capacity check against 64, so the overflow must be
  // caught before that check.
  EXPECT_EQ(mergeLanguageAcousticThresholdModels(&huge, &a, &t, &out), 2u);
  EXPECT_EQ(size, 77u);
}

TEST(MergedContainer, BareLanguageModelIsTheLanguagePartAlone) {
  std::vector<u8> bare = kvtest::bare_lm_bytes(1000, 4);
  // The outputs for the missing parts start non-empty, so the null and zero expected below must
  // have been written by the parse.
  kenvar_model_type c = rec(bare), l{}, a{&bare[0], 9}, t{&bare[0], 9};
  ASSERT_EQ(parseMergedLanguageModel(&c, &l, &a, &t), 0u);
  EXPECT_EQ(l.data, bare.data());
  EXPECT_EQ(l.size, 1000u);
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.size, 0u);
  EXPECT_EQ(t.data, nullptr);
  EXPECT_EQ(t.size, 0u);
  u32 s[3] = {9, 9, 9};
  ASSERT_EQ(getIndividualLanguageModelsizes(&c, &s[0], &s[1], &s[2]), 0u);
  EXPECT_EQ(s[0], 1000u);
  EXPECT_EQ(s[1], 0u);
  EXPECT_EQ(s[2], 0u);
}

TEST(MergedContainer, RefusedContainers) {
  const std::vector<u8> lm = kvtest::bare_lm_bytes(16, 5);
  std::vector<u8> badMagic = kvtest::merged_lm(lm, lm, lm);
  // Changes the last of the eight magic bytes, so a comparison of a shorter prefix would let it
  // through.
  badMagic[7] ^= 1;
  // The raw writer stores the sizes as given, so a header can disagree with the bytes behind it.
  // This one is 20 + 16 = 36 bytes and is also the source of the truncated cases.
  std::vector<u8> fits = kvtest::merged_lm_raw({16, 0, 0}, lm);
  // In the overflow row, 16 plus twice 0xFFFFFFFF wraps to 14, which would seem to fit in the 16
  // bytes present, so the sum needs more than 32 bits. The slack row claims 8 + 4 + 2 = 14 of the
  // 16 bytes and is accepted: parts may end before the container does, but not after it.
  struct Case {
    const char* name;
    std::vector<u8> bytes;
    u32 status;
  } cases[] = {
      {"wrong magic", badMagic, 2},
      {"seven bytes", std::vector<u8>(fits.begin(), fits.begin() + 7), 2},
      {"bare magic in seven bytes", std::vector<u8>(lm.begin(), lm.begin() + 7), 2},
      {"merged header of 19 bytes", std::vector<u8>(fits.begin(), fits.begin() + 19), 2},
      {"sum above the size", kvtest::merged_lm_raw({16, 1, 0}, lm), 2},
      {"sum overflows 32 bits", kvtest::merged_lm_raw({16, 0xFFFFFFFFu, 0xFFFFFFFFu}, lm), 2},
      {"one size past the container", kvtest::merged_lm_raw({0xFFFFFFF0u, 0, 0}, lm), 2},
      {"exact fit", fits, 0},
      {"slack after the parts", kvtest::merged_lm_raw({8, 4, 2}, lm), 0},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::vector<u8> before = k.bytes;
    kenvar_model_type c = rec(k.bytes), l{}, a{}, t{};
    u32 s[3] = {9, 9, 9};
    EXPECT_EQ(parseMergedLanguageModel(&c, &l, &a, &t), k.status);
    // Both functions must agree on each container, so a size query that succeeds means that the
    // parse will too.
    EXPECT_EQ(getIndividualLanguageModelsizes(&c, &s[0], &s[1], &s[2]), k.status);
    if (k.status != 0) {
      // The outputs started at 9, so a refused container sets them to zero, unlike the merged size
      // query, which leaves its output alone.
      EXPECT_EQ(s[0] + s[1] + s[2], 0u);
    }
    EXPECT_EQ(k.bytes, before);
  }
  // Each bad record has one fault: none has a size but no data, and zero has data but no size.
  kenvar_model_type l{}, a{}, t{}, none{nullptr, 40}, zero{badMagic.data(), 0};
  u32 s = 0;
  for (kenvar_model_type* c : {static_cast<kenvar_model_type*>(nullptr), &none, &zero}) {
    EXPECT_EQ(parseMergedLanguageModel(c, &l, &a, &t), 2u);
    // One variable can serve as all three outputs because only the status is checked.
    EXPECT_EQ(getIndividualLanguageModelsizes(c, &s, &s, &s), 2u);
  }
}

}  // namespace
