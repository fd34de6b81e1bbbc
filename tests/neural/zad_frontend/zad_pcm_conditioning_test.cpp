#include "neural/zad_frontend/zad_pcm_conditioning.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A gain or filter record as the setter receives it, written field by field.
struct RecordWriter {
  std::vector<u8> bytes;
  template <class T>
  void put(T v) {
    const size_t at = bytes.size();
    bytes.resize(at + sizeof v);
    std::memcpy(bytes.data() + at, &v, sizeof v);
  }
};

TEST(ZadConditioningRecords, DefaultsAreUnityGainsAndTheTwoStageHighPass) {
  ZadGainParams g;
  std::memset(&g, 0x5A, sizeof g);
  zad_gain_default_init(&g);
  EXPECT_EQ(g.enable, 0);
  EXPECT_EQ(g.count, 0);
  for (i16 v : g.gain) EXPECT_EQ(v, 8192);

  ZadHpfParams h;
  std::memset(&h, 0x5A, sizeof h);
  zad_hpf_default_init(&h);
  EXPECT_EQ(h.enable, 0);
  EXPECT_EQ(h.num_stages, 2);
  const u32 b[2][3] = {{0x392A8CBC, 0x8DAAE669, 0x392A8CAE}, {0x40000000, 0x80000024, 0x40000010}};
  const u32 a[2][2] = {{0x89E487A0, 0x368CA8C7}, {0x848DBB0F, 0x3BE8933A}};
  for (int s = 0; s < 4; ++s) {
    EXPECT_EQ(h.input_shift[s], s < 2 ? 1 : 0);
    EXPECT_EQ(h.feedback_shift[s], s < 2 ? 1 : 0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(static_cast<u32>(h.b[s][k]), s < 2 ? b[s][k] : 0u);
    for (int k = 0; k < 2; ++k) EXPECT_EQ(static_cast<u32>(h.a[s][k]), s < 2 ? a[s][k] : 0u);
  }
}

TEST(ZadConditioningRecords, GainRecordRoundTripsAndABadCountChangesNothing) {
  RecordWriter w;
  w.put<u16>(1);
  w.put<i16>(3);
  for (i16 v : {i16{16384}, i16{-8192}, i16{4096}}) w.put(v);
  ASSERT_EQ(w.bytes.size(), zad_gain_record_size(3));
  ZadGainParams g;
  zad_gain_default_init(&g);
  ASSERT_EQ(zad_gain_update_init(&g, w.bytes.data()), 0);
  EXPECT_EQ(g.enable, 1);
  EXPECT_EQ(g.count, 3);
  EXPECT_EQ(g.gain[0], 16384);
  EXPECT_EQ(g.gain[1], -8192);
  EXPECT_EQ(g.gain[2], 4096);
  EXPECT_EQ(g.gain[3], 8192);
  std::vector<u8> back(zad_gain_record_size(3));
  zad_gain_write_record(&g, back.data());
  EXPECT_EQ(back, w.bytes);

  for (i16 bad : {i16{-1}, i16{10}}) {
    RecordWriter r;
    r.put<u16>(0);
    r.put<i16>(bad);
    const ZadGainParams before = g;
    EXPECT_EQ(zad_gain_update_init(&g, r.bytes.data()), 4) << bad;
    EXPECT_EQ(std::memcmp(&before, &g, sizeof g), 0);
  }
}

TEST(ZadConditioningRecords, FilterRecordRoundTripsWithItsPackedLayout) {
  // Three stages: shifts, then numerators and feedback, each array S entries long.
  RecordWriter w;
  w.put<u16>(1);
  w.put<i16>(3);
  for (u16 v : {2, 3, 4}) w.put(v);
  for (u16 v : {0xFFFF, 0, 5}) w.put(v);
  for (i32 v = 1; v <= 9; ++v) w.put(v * 1000);
  for (i32 v = 1; v <= 6; ++v) w.put(-v);
  ASSERT_EQ(w.bytes.size(), zad_hpf_record_size(3));
  ZadHpfParams h;
  zad_hpf_default_init(&h);
  ASSERT_EQ(zad_hpf_update_init(&h, w.bytes.data()), 0);
  EXPECT_EQ(h.enable, 1);
  EXPECT_EQ(h.num_stages, 3);
  EXPECT_EQ(h.input_shift[2], 4);
  EXPECT_EQ(h.feedback_shift[0], 0xFFFF);
  EXPECT_EQ(h.b[1][2], 6000);
  EXPECT_EQ(h.a[2][1], -6);
  EXPECT_EQ(h.b[3][0], 0);  // stages past the count are cleared
  std::vector<u8> back(zad_hpf_record_size(3));
  zad_hpf_write_record(&h, back.data());
  EXPECT_EQ(back, w.bytes);

  for (i16 bad : {i16{-1}, i16{5}}) {
    RecordWriter r;
    r.put<u16>(0);
    r.put<i16>(bad);
    const ZadHpfParams before = h;
    EXPECT_EQ(zad_hpf_update_init(&h, r.bytes.data()), 4) << bad;
    EXPECT_EQ(std::memcmp(&before, &h, sizeof h), 0);
  }
}

}  // namespace
