// End-point-detector handles: a tone burst in noise through xmoProcess, framing of the calls,
// misaligned buffers, parameters, reset and the id/size rules of xmoSet and xmoGet.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "EndPointDetection.h"
#include "enroll/epd_signals.h"
#include "kenvarsoundmodel2vendor.h"
#include "support/container_builder.h"
#include "xmo_api.h"

namespace {

using kenvar_test::Burst;

// Noise, one second of tone from frame 100, noise: 400 frames.
const Burst kBurst{100, 100, 3000.0};
std::vector<short> burst_pcm() { return kenvar_test::burstSignal(400, {kBurst}); }

struct Handle {
  Handle() { EXPECT_EQ(xmoInit(&h, XMO_ID_INIT, nullptr, nullptr, nullptr, 0), 0u); }
  ~Handle() {
    if (h != nullptr) {
      EXPECT_EQ(xmoSet(h, XMO_ID_DESTROY, nullptr, 0), 0u);
    }
  }
  u32 feed(const void* bytes, u32 n) {
    return xmoProcess(h, nullptr, static_cast<i8*>(const_cast<void*>(bytes)), nullptr, n, nullptr, XMO_ID_PROCESS);
  }
  xmo_vad_result result(u32* rc = nullptr) {
    xmo_vad_result r{};
    u32 written = 0;
    const u32 status = xmoGet(h, XMO_ID_RESULT, &r, sizeof r, &written);
    EXPECT_EQ(written, sizeof r);
    if (rc != nullptr) *rc = status;
    return r;
  }
  void* h = nullptr;
};

// Feeds the bytes in calls of `chunk` bytes (0: one call).
void feed_in_calls(Handle& h, const std::vector<u8>& bytes, u32 chunk) {
  if (chunk == 0) chunk = static_cast<u32>(bytes.size());
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    const u32 n = static_cast<u32>(std::min<size_t>(chunk, bytes.size() - at));
    ASSERT_EQ(h.feed(bytes.data() + at, n), 0u);
  }
}

std::vector<u8> as_bytes(const std::vector<short>& pcm) {
  std::vector<u8> b(pcm.size() * 2);
  std::memcpy(b.data(), pcm.data(), b.size());
  return b;
}

// The first segment of a bare online detector fed the frames that start at the given samples,
// as a handle answers it.
xmo_vad_result bare_detector(const std::vector<short>& pcm, const std::vector<size_t>& starts) {
  EndPointDetection d;
  endpoint_detector_param_type* params = EndPointDetection::createDefaultEpdParamsForOnline();
  d.Initialize(params);
  std::vector<short> frame(160);
  for (size_t at : starts) {
    std::memcpy(frame.data(), pcm.data() + at, 320);
    d.ProcessFrame(frame.data(), 160);
  }
  xmo_vad_result r{0, 0, 0, -128.0f};
  if (d.PopSegmentPositionsOnline(&r.startFrame, &r.endFrame, &r.score) == 3)
    r.detected = r.score >= params->snrThresholds ? 1 : 0;
  delete params;
  return r;
}

bool same(const xmo_vad_result& a, const xmo_vad_result& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(EndpointHandle, BurstGivesASegmentAroundIt) {
  const std::vector<short> pcm = burst_pcm();
  Handle h;
  feed_in_calls(h, as_bytes(pcm), 0);
  u32 rc = 1;
  const xmo_vad_result r = h.result(&rc);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(r.detected, 1u);
  // The detector's own bounds widened by the online head and tail of 30 frames.
  EXPECT_EQ(r.startFrame, kenvar_test::burstBegin(kBurst) - 30);
  EXPECT_EQ(r.endFrame, kenvar_test::burstEnd(kBurst) + 30);
  EXPECT_GT(r.score, 16.0f);  // above the online threshold
  const xmo_vad_result again = h.result(&rc);
  EXPECT_EQ(again.detected, 0u);  // one segment only
  EXPECT_EQ(again.score, -128.0f);
}

// Whole 320-byte frames are taken from each call; a remainder is dropped, never carried over.
TEST(EndpointHandle, CallsAreCutIntoWholeFrames) {
  const std::vector<short> pcm = burst_pcm();
  const std::vector<u8> bytes = as_bytes(pcm);
  std::vector<size_t> all(400), pairs;
  for (size_t f = 0; f < 400; ++f) all[f] = 160 * f;
  for (size_t at = 0; at < pcm.size(); at += 400) {  // 800-byte calls: two frames each
    pairs.push_back(at);
    pairs.push_back(at + 160);
  }
  // Two frames of every five seconds' worth: the segment comes earlier in frame numbers.
  ASSERT_LT(bare_detector(pcm, pairs).endFrame, bare_detector(pcm, all).endFrame);
  struct Case {
    u32 chunk;
    const std::vector<size_t>* starts;
  };
  for (const Case& c : {Case{0, &all}, Case{320, &all}, Case{800, &pairs}}) {
    SCOPED_TRACE(c.chunk);
    Handle h;
    feed_in_calls(h, bytes, c.chunk);
    EXPECT_TRUE(same(h.result(), bare_detector(pcm, *c.starts)));
  }
  Handle tiny;
  for (int i = 0; i < 400; ++i) ASSERT_EQ(tiny.feed(bytes.data() + 320 * 100, 319), 0u);  // nothing fed
  EXPECT_TRUE(same(tiny.result(), bare_detector(pcm, {})));
}

TEST(EndpointHandle, MisalignedBufferIsOnlyRead) {
  const std::vector<u8> bytes = as_bytes(burst_pcm());
  std::vector<u8> shifted(bytes.size() + 1, 0x77);
  for (size_t i = 0; i < bytes.size(); ++i) shifted[i + 1] = bytes[i];
  const std::vector<u8> before = shifted;
  Handle aligned, odd;
  feed_in_calls(aligned, bytes, 3200);
  for (size_t at = 0; at < bytes.size(); at += 3200) ASSERT_EQ(odd.feed(shifted.data() + 1 + at, 3200), 0u);
  EXPECT_EQ(shifted, before);
  const xmo_vad_result a = aligned.result();
  EXPECT_EQ(a.detected, 1u);
  EXPECT_TRUE(same(odd.result(), a));
}

// Id 4 re-initialises the detector with the record's first 64 bytes; id 3 restarts it.
TEST(EndpointHandle, ParametersAndReset) {
  const std::vector<u8> bytes = as_bytes(burst_pcm());
  Handle h;
  endpoint_detector_param_type* online = EndPointDetection::createDefaultEpdParamsForOnline();
  xmo_param_record record{};
  std::memcpy(&record.epd, online, sizeof record.epd);
  delete online;
  record.epd.snrThresholds = 200.0f;  // no tone reaches it
  std::memset(reinterpret_cast<u8*>(&record) + 64, 0xAB, 16);  // not read
  ASSERT_EQ(xmoSet(h.h, XMO_ID_PARAMS, &record, sizeof record), 0u);
  feed_in_calls(h, bytes, 0);
  const xmo_vad_result high = h.result();
  EXPECT_EQ(high.detected, 0u);
  EXPECT_GT(high.score, 16.0f);  // the segment, not counted
  record.epd.snrThresholds = 16.0f;
  ASSERT_EQ(xmoSet(h.h, XMO_ID_PARAMS, &record, sizeof record), 0u);
  feed_in_calls(h, bytes, 0);
  const xmo_vad_result normal = h.result();
  EXPECT_EQ(normal.detected, 1u);
  EXPECT_EQ(normal.startFrame, high.startFrame);
  // A reset mid-way: the frames before it are forgotten.
  Handle r;
  feed_in_calls(r, std::vector<u8>(bytes.begin(), bytes.begin() + 320 * 150), 0);
  ASSERT_EQ(xmoSet(r.h, XMO_ID_RESET, nullptr, 0), 0u);
  feed_in_calls(r, bytes, 0);
  EXPECT_TRUE(same(r.result(), normal));
}

TEST(EndpointHandle, InitArguments) {
  void* h = reinterpret_cast<void*>(0x1);
  u8 byte = 0;
  EXPECT_EQ(xmoInit(nullptr, XMO_ID_INIT, nullptr, nullptr, nullptr, 0), 2u);
  for (i32 id : {0, 1, 3, 5}) EXPECT_EQ(xmoInit(&h, id, nullptr, nullptr, nullptr, 0), 2u);
  EXPECT_EQ(xmoInit(&h, XMO_ID_INIT, nullptr, nullptr, &byte, 0), 2u);
  EXPECT_EQ(xmoInit(&h, XMO_ID_INIT, nullptr, nullptr, nullptr, 4), 2u);
  EXPECT_EQ(h, reinterpret_cast<void*>(0x1));  // nothing stored
  EXPECT_EQ(xmo::initOnlineVAD(nullptr, nullptr, nullptr, 0), 2u);
  EXPECT_EQ(xmo::runOnlineVAD(nullptr, reinterpret_cast<i8*>(&byte), 320), 2u);
  EXPECT_EQ(xmo::getOnlineVADResult(nullptr, nullptr), 2u);
}

// Each id with the right size, a wrong size, a null record and a null handle.
TEST(HandleIds, SetAndGetMatrix) {
  Handle h;
  alignas(8) u8 buf[2000] = {};
  xmo_param_record params{};
  struct SetCase {
    i32 id;
    u32 size;
    u32 right, wrongSize, nullRecord, nullHandle;
  };
  const SetCase sets[] = {
      {XMO_ID_RESET, 0, 0, 0, 0, 2},
      {XMO_ID_PARAMS, 80, 0, 2, 2, 2},
      {XMO_ID_PROCESS, 0, 2, 2, 2, 2},
      {XMO_ID_RESULT, 16, 2, 2, 2, 2},
      {0, 8, 2, 2, 2, 2},
      {10, 0, 2, 2, 2, 2},
      {-1, 0, 2, 2, 2, 2},
  };
  endpoint_detector_param_type* online = EndPointDetection::createDefaultEpdParamsForOnline();
  std::memcpy(&params.epd, online, sizeof params.epd);
  delete online;
  for (const SetCase& c : sets) {
    SCOPED_TRACE(c.id);
    void* record = c.id == XMO_ID_PARAMS ? static_cast<void*>(&params) : static_cast<void*>(buf);
    EXPECT_EQ(xmoSet(h.h, c.id, record, c.size), c.right);
    if (c.size != 0) {
      EXPECT_EQ(xmoSet(h.h, c.id, record, 64), c.wrongSize);
    }
    EXPECT_EQ(xmoSet(h.h, c.id, nullptr, c.size), c.nullRecord);
    EXPECT_EQ(xmoSet(nullptr, c.id, record, c.size), c.nullHandle);
  }
  EXPECT_EQ(xmoSet(nullptr, XMO_ID_DESTROY, nullptr, 0), 2u);

  // xmoGet: the written size is set when the size is right, also when the operation fails.
  std::vector<u8> container = kvtest::sample_container().build();
  kenvar_model_type model{container.data(), static_cast<u32>(container.size())};
  struct GetCase {
    i32 id;
    void* handle;
    u32 size;
    u32 right, nullHandle;
  };
  const GetCase gets[] = {
      {XMO_ID_VERSION, h.h, 8, 0, 0},
      {XMO_ID_DIRECTORY, &model, 128, 0, 2},
      {XMO_ID_RESULT, h.h, 16, 0, 2},
      {XMO_ID_PARAMS, h.h, 80, 2, 2},
      {7, h.h, 8, 2, 2},
  };
  for (const GetCase& c : gets) {
    SCOPED_TRACE(c.id);
    const bool known = c.right == 0;
    u32 written = 99;
    EXPECT_EQ(xmoGet(c.handle, c.id, buf, c.size, &written), c.right);
    EXPECT_EQ(written, known ? c.size : 99u);
    written = 99;
    std::memset(buf, 0x5A, sizeof buf);
    EXPECT_EQ(xmoGet(c.handle, c.id, buf, c.size + 8, &written), 2u);
    EXPECT_EQ(xmoGet(c.handle, c.id, buf, c.size - 1, &written), 2u);
    EXPECT_EQ(written, 99u);  // a wrong size writes nothing
    EXPECT_EQ(buf[0], 0x5A);
    EXPECT_EQ(xmoGet(c.handle, c.id, nullptr, c.size, &written), 2u);
    EXPECT_EQ(xmoGet(c.handle, c.id, buf, 0, &written), 2u);
    EXPECT_EQ(xmoGet(c.handle, c.id, buf, c.size, nullptr), 2u);
    EXPECT_EQ(written, 99u);
    EXPECT_EQ(xmoGet(nullptr, c.id, buf, c.size, &written), c.nullHandle);
    EXPECT_EQ(written, known ? c.size : 99u);
  }
  u8 version[8] = {};
  u32 written = 0;
  ASSERT_EQ(xmoGet(nullptr, XMO_ID_VERSION, version, 8, &written), 0u);
  const u8 expected[8] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x01, 0x06};
  EXPECT_EQ(std::memcmp(version, expected, 8), 0);
  u64 value = 0;
  std::memcpy(&value, version, 8);
  EXPECT_EQ(value, 0x0601010001000000ull);

  // Id 1 on a bad container: its status, and the size still written.
  container[0] ^= 0xFF;
  written = 0;
  EXPECT_EQ(xmoGet(&model, XMO_ID_DIRECTORY, buf, 128, &written), 23u);
  EXPECT_EQ(written, 128u);
  // Feeding: the id must be 5, the byte count non-zero.
  EXPECT_EQ(xmoProcess(h.h, nullptr, reinterpret_cast<i8*>(buf), nullptr, 320, nullptr, 4), 2u);
  EXPECT_EQ(xmoProcess(h.h, nullptr, reinterpret_cast<i8*>(buf), nullptr, 0, nullptr, XMO_ID_PROCESS), 2u);
  EXPECT_EQ(xmoProcess(h.h, nullptr, nullptr, nullptr, 320, nullptr, XMO_ID_PROCESS), 2u);
  EXPECT_EQ(xmoProcess(nullptr, nullptr, reinterpret_cast<i8*>(buf), nullptr, 320, nullptr, XMO_ID_PROCESS), 2u);
}

}  // namespace
