// THC threshold network: container checks, parameters, the forward pass against the reference
// dot product; the shuffled pieces of a recording, the score lists of three enrolled recordings
// and their statistics against a two-pass reference; the keyword threshold end to end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "neural/aml/aml.h"
#include "neural/kwd_enroll/kwd_enroll.h"
#include "neural/thc/thc.h"
#include "support/aml_container_builder.h"
#include "support/nn_log_capture.h"
#include "support/thc_container_builder.h"

namespace {

using kvtest::ThcLoaded;
using kvtest::ThcParts;

TEST(ThcContainer, RefusesEachBrokenPartWithItsCode) {
  // Each case starts from a valid default container and lets edit spoil one part of it. A null
  // message means that the code alone is compared.
  struct Case {
    const char* name;
    void (*edit)(ThcParts&);
    u32 expected;
    const char* message;
  };
  const Case cases[] = {
      {"start code", [](ThcParts& p) { p.start_code = 1; }, 8, "mismatched start code 0x1, but 0x5f434854 expected\n"},
      {"size word", [](ThcParts& p) { p.stored_size = 64; }, 7, nullptr},
      {"instance size", [](ThcParts& p) { p.instance_size = 40; }, 7,
       "Thc structure size mismatch, sizeof(Thc)=48, but 40 given\n"},
      {"network", [](ThcParts& p) { p.network.resize(32); }, 8, "Error in network_load_v2p1\n"},
      {"footer text (8, unlike the recogniser's 7)", [](ThcParts& p) { p.footer = "THC_MODX"; }, 8,
       "Unexpected footer THC_MODX, 'THC_MODE' expected\n"},
      {"footer size", [](ThcParts& p) { p.extra_tail = 8; }, 7, "Unexpected footer size in model file\n"},
      {"first input under 16 bytes", [](ThcParts& p) { p.network = kvtest::thc_gemm_network({1, 2, 3}, 0.0f, 3); },
       8, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThcParts p;
    c.edit(p);
    // The container is loaded in the constructor of ThcLoaded, so the log capture has to exist
    // before that object.
    kvtest::NnLogCapture log;
    ThcLoaded t(kvtest::thc_container(p));
    EXPECT_EQ(t.result(), c.expected);
    if (c.message) {
      EXPECT_TRUE(log.has(c.message));
    }
  }
  void* h = nullptr;
  // A null model is refused with the same 7 as the size errors, even though the stated size is not
  // zero.
  EXPECT_EQ(thc_init(&h, 0, 0, nullptr, 100), 7u);
}

TEST(ThcProcess, GivesTheReferenceDotProductAndKeepsItsOwnInputMemory) {
  ThcLoaded t(kvtest::thc_container(ThcParts{}));
  ASSERT_EQ(t.result(), 0u);
  ASSERT_NE(t.thc()->info, nullptr);
  ASSERT_NE(t.thc()->mean, nullptr);
  EXPECT_EQ(t.thc()->pcm, nullptr);
  std::vector<float> input{1.5f, -2.0f, 0.25f, 3.0f};
  // Taken before the run, so the comparison afterwards can show that processing did not redirect
  // the tensor.
  const float* own = static_cast<const float*>(t.thc()->info->data);
  ASSERT_EQ(thc_process(t.handle(), 0, input.data()), 0u);
  // The default network's weights are 0.5, -0.25, 2 and 1 with bias 0.125: 0.75 + 0.5 + 0.5 + 3 +
  // 0.125 = 4.875.
  const double expected = 0.5 * 1.5 + -0.25 * -2.0 + 2.0 * 0.25 + 1.0 * 3.0 + 0.125;
  u8 rec[8] = {};
  u32 written = 0;
  ASSERT_EQ(thc_get(t.handle(), 7, rec, 8, &written), 0u);
  float got;
  // The value sits in the second word of the 8-byte record.
  std::memcpy(&got, rec + 4, 4);
  EXPECT_FLOAT_EQ(got, static_cast<float>(expected));
  EXPECT_EQ(t.thc()->info->data, own);  // copied in, not pointed at the caller's buffer
  input.assign(4, 0.0f);                // the caller's buffer may go away
  EXPECT_EQ(own[0], 1.5f);
  EXPECT_EQ(thc_process(nullptr, 0, input.data()), 1u);
}

TEST(ThcParams, SetAndGet) {
  ThcLoaded t(kvtest::thc_container(ThcParts{}));
  ASSERT_EQ(t.result(), 0u);
  void* h = t.handle();
  u32 written = 0;
  u8 version[8];
  ASSERT_EQ(thc_get(h, 1, version, 8, &written), 0u);
  const u8 expected[8] = {0, 0, 0, 0, 0, 1, 0, 1};
  EXPECT_EQ(std::memcmp(version, expected, 8), 0);
  u8 four[4];
  // A size that is too small and a missing buffer share code 4, while the identifiers refused
  // below give 1.
  EXPECT_EQ(thc_get(h, 7, four, 4, &written), 4u);
  EXPECT_EQ(thc_get(h, 7, nullptr, 8, &written), 4u);
  for (i32 id : {0, 2, 4, 5, 6, 8, 9, 11}) EXPECT_EQ(thc_get(h, id, version, 8, &written), 1u) << id;
  EXPECT_EQ(thc_get(nullptr, 1, version, 8, &written), 1u);

  float info[4] = {};
  ThcInfoRecord r{};
  r.buffer = reinterpret_cast<u8*>(info);
  // The input tensor holds four floats, 16 bytes, so 15 is the largest capacity that must be
  // refused.
  r.capacity = 15;
  EXPECT_EQ(thc_get(h, 10, &r, sizeof r, &written), 7u);
  r.capacity = 16;
  const float in[4] = {1, 2, 3, 4};
  // Runs before the read so that the tensor holds known values; info[3] then has to be the fourth
  // input.
  ASSERT_EQ(thc_process(h, 0, const_cast<float*>(in)), 0u);
  ASSERT_EQ(thc_get(h, 10, &r, sizeof r, &written), 0u);
  // 24 counts the record itself, not the 16 bytes copied into the buffer it points to.
  EXPECT_EQ(written, 24u);
  EXPECT_EQ(info[3], 4.0f);
  r.buffer = nullptr;
  EXPECT_EQ(thc_get(h, 10, &r, sizeof r, &written), 4u);

  EXPECT_EQ(thc_set(h, 5, nullptr, 0), 0u);
  EXPECT_EQ(thc_set(h, 6, nullptr, 4), 4u);
  EXPECT_EQ(thc_set(h, 7, nullptr, 0), 1u);
  std::vector<u8> scratch(4096);
  ThcScratchRecord s{0, 8, scratch.data()};
  // The record is 16 bytes long; giving 8 fails on the record size before the scratch size inside
  // it matters.
  EXPECT_EQ(thc_set(h, 3, &s, 8), 4u);
  EXPECT_EQ(thc_set(h, 3, &s, 16), 1u);  // smaller than the network's scratch
  s.size = 4096;
  EXPECT_EQ(thc_set(h, 3, &s, 16), 0u);
  u8 back[16];
  ASSERT_EQ(thc_get(h, 3, back, 16, &written), 0u);
  u32 size;
  std::memcpy(&size, back + 4, 4);
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(thc_set(nullptr, 5, nullptr, 0), 1u);
}

TEST(ThcShuffle, PiecesAndTheFiveOrdersKeepLeadAndTail) {
  thc_rules::Pieces p;
  // Lead and tail take 4800 + 11200 = 16000 samples, so one sample less leaves nothing to cut into
  // pieces.
  EXPECT_FALSE(thc_rules::pieces(15999, &p));
  ASSERT_TRUE(thc_rules::pieces(16000 + 9601, &p));
  // The middle has 9601 samples: 9601 / 3 is 3200, and the one left over goes to the last piece.
  EXPECT_EQ(p.length[0], 3200);
  EXPECT_EQ(p.length[1], 3200);
  EXPECT_EQ(p.length[2], 3201);
  EXPECT_EQ(p.start[0], 4800);
  EXPECT_EQ(p.start[1], 8000);
  EXPECT_EQ(p.start[2], 11200);
  const i64 n = 16000 + 9601;
  std::vector<i16> src(static_cast<size_t>(n));
  // The values run from 1 to 30011 before repeating, and n is 25601, so no two samples are equal
  // and any misplaced one is noticed.
  for (i64 i = 0; i < n; ++i) src[static_cast<size_t>(i)] = static_cast<i16>(i % 30011 + 1);
  const std::vector<i16> lead(src.begin(), src.begin() + 4800), tail(src.end() - 11200, src.end());
  const std::vector<i16> piece[3] = {std::vector<i16>(src.begin() + 4800, src.begin() + 8000),
                                     std::vector<i16>(src.begin() + 8000, src.begin() + 11200),
                                     std::vector<i16>(src.begin() + 11200, src.begin() + 14401)};
  // The six orders of three pieces without {0, 1, 2}, which would give back the recording
  // unchanged.
  const i32 orders[5][3] = {{0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  for (i32 o = 0; o < 5; ++o) {
    EXPECT_EQ(thc_rules::kOrders[o][0], orders[o][0]);
    std::vector<i16> expected = lead;
    for (i32 k = 0; k < 3; ++k) expected.insert(expected.end(), piece[orders[o][k]].begin(), piece[orders[o][k]].end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    std::vector<i16> got(static_cast<size_t>(n), 99);
    thc_rules::shuffled(src.data(), n, p, orders[o], got.data());
    EXPECT_EQ(got, expected) << o;
  }
}

// Two-pass reference over the values >= -100.
void reference_stats(const std::vector<float>& v, double* mean, double* var, i32* used) {
  // The caller must supply at least one usable value, as both results are divided by the count.
  double s = 0;
  *used = 0;
  for (float x : v)
    if (x >= -100.0f) {
      s += x;
      ++*used;
    }
  *mean = s / *used;
  // The second pass needs the finished mean. The sum is divided by the count and not by the count
  // less one, which the library has to match.
  double q = 0;
  for (float x : v)
    if (x >= -100.0f) q += (x - *mean) * (x - *mean);
  *var = q / *used;
}

TEST(ThcStats, MeanAndVarianceOfTheUsableValues) {
  // -100 itself is still usable, -100.5 and -1e10 are not. The five values left add up to -102.25,
  // a mean of -20.45.
  const std::vector<float> v{-1.0f, -1e10f, -3.5f, 0.25f, -100.0f, -100.5f, 2.0f};
  float mean = 0, var = 0;
  ASSERT_TRUE(thc_rules::stats(v.data(), static_cast<i32>(v.size()), &mean, &var));
  double m, q;
  i32 used;
  reference_stats(v, &m, &q, &used);
  EXPECT_EQ(used, 5);
  EXPECT_FLOAT_EQ(mean, static_cast<float>(m));
  EXPECT_FLOAT_EQ(var, static_cast<float>(q));
  const float none[] = {-1e10f, -200.0f};
  mean = var = 7.0f;
  // With no usable value the function says so by returning false, and the mean keeps its earlier
  // 7.
  EXPECT_FALSE(thc_rules::stats(none, 2, &mean, &var));
  EXPECT_EQ(mean, 7.0f);
}

using Recording = kvtest::KwdPcmRecording;

TEST(ThcInput, ThreeEnrolledRecordingsGiveSixGenuineAndThirtyShuffledScores) {
  kvtest::AmlContainer c = kvtest::aml_container(kvtest::aml_enroll_parts());
  kvtest::NnPlacedImage placed(c.bytes, 0);
  Recording r0(kvtest::aml_pcm(500, 1500)), r1(kvtest::aml_pcm(700, 1300)), r2(kvtest::aml_pcm(400, 1700));
  KwdRecording* list[] = {&r0.entry, &r1.entry, &r2.entry};
  KwdEnrollRecord rec{};
  rec.acoustic = placed.data();
  rec.acoustic_size = static_cast<u32>(placed.size());
  // The grammar's own "stop" is its first final, the three enrolled paths the next three.
  ASSERT_EQ(kwd_enroll(&rec, list, 3, "hello there"), 0u);
  // Opened after the enrolment on the same bytes, so the instance sees the grammar with the
  // enrolled paths.
  void* h = nullptr;
  ASSERT_EQ(aml_init(&h, 0, 0, 0, placed.data(), static_cast<u32>(placed.size())), 0u);

  std::vector<float> genuine(thc_rules::kMaxGenuine), shuffled(thc_rules::kMaxShuffled);
  i32 ng = -1, ns = -1;
  ASSERT_TRUE(thc_rules::collect(h, list, 3, genuine.data(), &ng, shuffled.data(), &ns));
  // Each of the three recordings is scored against the commands of the other two, 3 * 2 = 6. The
  // five piece orders turn that into 6 * 5 = 30 shuffled scores.
  EXPECT_EQ(ng, 6);
  EXPECT_EQ(ns, 30);
  // The lists had room for the maximum; cutting them to the filled part keeps unused zeros out of
  // the reference statistics.
  genuine.resize(static_cast<size_t>(ng));
  shuffled.resize(static_cast<size_t>(ns));
  // Command j is the (j + 3)-th final: commands 0 and 1 are the second and third recordings'
  // paths, command 2 has no final state and scores -1e10 for recordings 0 and 1; such values
  // take no part in the statistics.
  i32 missing = 0, missing_shuffled = 0;
  for (float v : genuine) missing += v == -1e10f;
  for (float v : shuffled) missing_shuffled += v == -1e10f;
  EXPECT_EQ(missing, 2);
  // The two pairs without a final state, in five orders each.
  EXPECT_EQ(missing_shuffled, 10);

  float input[4] = {};
  ASSERT_EQ(compute_threshold_input(h, list, 3, input), 0u);
  double m, q;
  i32 used;
  reference_stats(genuine, &m, &q, &used);
  EXPECT_EQ(used, ng - missing);
  // The network's input order is fixed: genuine mean and variance, then shuffled mean and
  // variance.
  EXPECT_FLOAT_EQ(input[0], static_cast<float>(m));
  EXPECT_FLOAT_EQ(input[1], static_cast<float>(q));
  reference_stats(shuffled, &m, &q, &used);
  EXPECT_FLOAT_EQ(input[2], static_cast<float>(m));
  EXPECT_FLOAT_EQ(input[3], static_cast<float>(q));

  // The same good recording 21 times, so that the number of entries is the one thing to refuse.
  std::vector<KwdRecording*> many(21, &r0.entry);
  EXPECT_EQ(compute_threshold_input(h, many.data(), 21, input), 1u);

  // A short recording: its genuine scores and no shuffled ones.
  Recording shorter(kvtest::aml_pcm(300, 600));
  KwdRecording* mixed[] = {&r0.entry, &shorter.entry};
  // The lists are 6 and 30 long by now, which is enough here. Two recordings give 2 * 1 = 2
  // genuine scores, and five shuffled ones come from r0 alone.
  ASSERT_TRUE(thc_rules::collect(h, mixed, 2, genuine.data(), &ng, shuffled.data(), &ns));
  EXPECT_EQ(ng, 2);
  EXPECT_EQ(ns, 5);

  // The keyword threshold: the network's value becomes the command grammar's threshold.
  ThcLoaded t(kvtest::thc_container(ThcParts{}));
  ASSERT_EQ(t.result(), 0u);
  float in2[4] = {-1e9f, -1e9f, -1e9f, -1e9f};
  compute_threshold_input(h, list, 3, in2);
  ASSERT_EQ(udk_compute_threshold(h, t.handle(), list, 3), 0u);
  // The weights and bias are those of the default container, applied to the four statistics worked
  // out separately just before.
  const double expected = 0.5 * in2[0] + -0.25 * in2[1] + 2.0 * in2[2] + 1.0 * in2[3] + 0.125;
  EXPECT_FLOAT_EQ(t.thc()->threshold, static_cast<float>(expected));
  // The value must reach both places: the network's own record and the grammar that decides on the
  // keyword.
  EXPECT_EQ(static_cast<Aml*>(h)->fst1->confidence_threshold, t.thc()->threshold);
  EXPECT_EQ(udk_compute_threshold(h, nullptr, list, 3), 1u);
}

}  // namespace
