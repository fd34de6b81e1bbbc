// The speaker-verifier interface: sizes, instances, set/get identifiers, the merged first-stage
// rule, a merged run, and enroll -> write -> verify on speech.
#include "neural/vop2_api/zazaridiru2_api.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gmm/driver/one_arena_wrapper.h"
#include "neural/vop2_data/vop2_data.h"
#include "neural/vop2_enroll/zazaridiru2_enroll.h"
#include "support/model_builder.h"
#include "support/zazaridiru2_model_builder.h"

namespace {

// The path is built from the source file's own path, so the working directory does not matter as
// long as that path is still valid when the test runs. A file that cannot be opened yields an
// empty vector, and an odd last byte is dropped. The samples are taken in the machine's byte
// order.
std::vector<i16> clip(const std::string& name) {
  std::string dir = __FILE__;
  dir = dir.substr(0, dir.rfind('/')) + "/../../data/vop2/";
  std::ifstream f(dir + name, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<i16> x(b.size() / 2);
  std::memcpy(x.data(), b.data(), 2 * x.size());
  return x;
}

// Both ends of the range can occur. The seed makes runs repeatable with one standard library, but
// uniform_int_distribution may give other numbers with another, so checks should not depend on
// exact samples.
std::vector<i16> noise(u32 n, int amp, u32 seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-amp, amp);
  std::vector<i16> v(n);
  for (i16& s : v) s = static_cast<i16>(d(rng));
  return v;
}

// Makes a synthetic user from the built-in background, without audio. With normalised set to 1,
// processing rescales the caller's samples in place; with 0 it leaves them alone.
std::vector<u8> user_model(u32 normalised = 0) {
  Vop2UbmType u{};
  EXPECT_EQ(Zazaridiru2_model_decode_ubm_sized(vop2::default_ubm(), VOP2_UBM_BYTES, &u), 0u);
  kvtest::Vop2User user = kvtest::vop2_user_from(kvtest::vop2_gmm_from(u.gmm), 5);
  user.normalised = normalised;
  return kvtest::vop2_user_model(user);
}

// One keyword with one active user: the engine reports the keyword and the pair.
std::vector<u8> keyword_model(u8 skip_frames) {
  kvtest::ModelBuilder b;
  b.keyword("hello there");
  b.user("speaker one").active_all();
  // Each unit of this byte holds back 160 samples from the matcher, so 10 gives the 1600 checked
  // in the merged run.
  b.configuration_reserved(skip_frames);
  return b.build();
}

// Holds the model bytes, the record and the instance memory for as long as inst is used. For a
// merged model inst points into model itself, so the bytes must be writable and must not move. A
// copy of this struct would still refer to the buffers of the first one. The 99 in req and init
// marks a call that was not reached.
struct Instance {
  explicit Instance(std::vector<u8> bytes) : model(std::move(bytes)) {
    rec = {16000, static_cast<u32>(model.size()), model.data()};
    req = zazaridiru2_api_get_req(1, &mem, nullptr, 2, &rec);
    if (req != 0) return;
    // The buffer is made of u64 for 8-byte alignment. Dividing by 8 and adding one rounds up, so a
    // total that is not a multiple of 8 still fits.
    memory.assign(mem.total / 8 + 1, 0);
    init = zazaridiru2_api_init(&inst, 2, &rec, memory.data());
  }
  // x is not const because a normalising model rewrites it. The audio record is changed too: a
  // merged run moves its pointer and lowers its count to the part given to the matcher, and
  // audio_out shows that.
  u32 process(std::vector<i16>& x, Zazaridiru2ApiAudioType* audio_out = nullptr) {
    Zazaridiru2ApiAudioType a{static_cast<u32>(x.size()), 0, x.data()};
    const u32 r = zazaridiru2_api_process(inst, nullptr, &a, nullptr, 16, 0, 4);
    if (audio_out) *audio_out = a;
    return r;
  }
  Vop2MatchResultType result() {
    Vop2MatchResultType r{};
    u32 written = 0;
    EXPECT_EQ(zazaridiru2_api_get(inst, 5, &r, sizeof r, &written), 0u);
    EXPECT_EQ(written, 24u);
    return r;
  }
  // A plain instance is the matcher and starts with its marker word. A merged one holds a pointer
  // to the matcher in its first slot, which is copied out with memcpy. Only valid after a
  // successful init of a model that has a user part.
  Vop2MatchDataType& matcher() {
    void* m = inst;
    if (*static_cast<u32*>(inst) != VOP2_MATCH_MARKER) std::memcpy(&m, inst, sizeof m);
    return *static_cast<Vop2MatchDataType*>(m);
  }
  std::vector<u8> model;
  Vop2ModelRecordType rec{};
  Zazaridiru2ApiMemoryType mem{};
  std::vector<u64> memory;
  void* inst = nullptr;
  u32 req = 99, init = 99;
};

TEST(Zazaridiru2Api, PlainSizesAndInstance) {
  Instance in(user_model());
  ASSERT_EQ(in.req, 0u);
  ASSERT_EQ(in.init, 0u);
  Vop2MatchDataType probe;
  u32 ws = 0;
  ASSERT_EQ(Zazaridiru2_match_init(&probe, &in.rec, nullptr, &ws), 0u);
  EXPECT_EQ(in.mem.state_size, 3744u);
  EXPECT_EQ(in.mem.workspace_size, ws);
  // The caller hands over one block, with the state first and the workspace behind it. The
  // instance pointer of a plain model is the start of that block.
  EXPECT_EQ(in.mem.total, 3744u + ws);
  EXPECT_EQ(in.mem.scratch_size, 2000u);
  EXPECT_EQ(in.inst, static_cast<void*>(in.memory.data()));
  u8 kind = 0;
  EXPECT_EQ(revavovevi3_get_version(in.inst, &kind), 0u);
  // Kind 2 is a plain user model; the merged container reports 3 further down.
  EXPECT_EQ(kind, 2);
  EXPECT_EQ(revavovevi3_get_version(nullptr, &kind), 5u);
  // Zeros carry no marker, so the instance is refused with 2, while a null pointer counts as a bad
  // argument and gives 5.
  u64 junk[8] = {};
  EXPECT_EQ(revavovevi3_get_version(junk, &kind), 2u);

  // A magic or version of 0 means that the valid value stays in the model.
  struct Case {
    u32 one, two, rate;
    bool null_model;
    u32 magic, version;
    u32 code;
  };
  // Wrong arguments give 5, and an unknown magic or a version of 199 or 221 gives 7. The last
  // magic passes that first look at version 200 and is then refused by the matcher's own init,
  // whose code 121 comes through unchanged.
  const Case cases[] = {{0, 2, 16000, false, 0, 0, 5},          {1, 1, 16000, false, 0, 0, 5},
                        {1, 2, 8000, false, 0, 0, 5},           {1, 2, 16000, true, 0, 0, 5},
                        {1, 2, 16000, false, 0x12345678, 0, 7}, {1, 2, 16000, false, 0, 199, 7},
                        {1, 2, 16000, false, 0, 221, 7},        {1, 2, 16000, false, 0x05671093, 200, 121}};
  for (const Case& c : cases) {
    std::vector<u8> m = user_model();
    if (c.magic) kvtest::put_u32(m, 0, c.magic);
    if (c.version) kvtest::put_u32(m, 4, c.version);
    Vop2ModelRecordType r{c.rate, static_cast<u32>(m.size()), c.null_model ? nullptr : m.data()};
    Zazaridiru2ApiMemoryType mem{};
    EXPECT_EQ(zazaridiru2_api_get_req(c.one, &mem, nullptr, c.two, &r), c.code) << c.one << c.two << c.rate << c.magic;
    void* inst = nullptr;
    // init is tried only where the leading arguments and the rate are right, and it has to give
    // the same code as the sizing call.
    if (c.one == 1 && c.two == 2 && c.rate == 16000) {
      EXPECT_EQ(zazaridiru2_api_init(&inst, 2, &r, in.memory.data()), c.code);
    }
  }
  EXPECT_EQ(zazaridiru2_api_get_req(1, nullptr, nullptr, 2, &in.rec), 5u);
  EXPECT_EQ(zazaridiru2_api_init(&in.inst, 2, &in.rec, nullptr), 5u);
  EXPECT_EQ(zazaridiru2_api_init(&in.inst, 1, &in.rec, in.memory.data()), 5u);
}

TEST(Zazaridiru2Api, SetIdentifiers) {
  Instance in(user_model());
  ASSERT_EQ(in.init, 0u);
  // A reference into the live state, so the effect of the set calls can be read without going
  // through the getter.
  Vop2MatchDataType& m = in.matcher();
  const Vop2ThresholdConfigType good{40.0f, 0, 1.5f}, high{40000.0f, 0, 0.0f};
  struct Case {
    u32 id;
    float value;
    const void* data;
    u32 size;
    u32 code;
  };
  const float one = 1.25f;
  // The rows run on one instance, so their order matters: refused values come after accepted ones
  // for some identifiers, and the old value must survive them. Identifier 6 takes exactly 4 bytes
  // and a value from 0 to 100, identifier 7 takes 12 bytes, and 8 to 11 take a float each.
  // Identifiers 2, 4, 5 and 12 return 0 without needing data.
  const Case cases[] = {
      {6, 100.5f, nullptr, 4, 5}, {6, -0.5f, nullptr, 4, 5}, {6, 100.0f, nullptr, 4, 0}, {6, 1.0f, nullptr, 8, 5},
      {6, 0.0f, nullptr, 0, 5},   {7, 0, &high, 12, 2},      {7, 0, &good, 8, 5},       {7, 0, &good, 12, 0},
      {8, 0, &one, 4, 0},         {9, 0, &one, 4, 0},        {10, 0, &one, 4, 0},       {11, 0, &one, 4, 0},
      {8, 0, &one, 2, 5},         {11, 0, nullptr, 4, 5},    {4, 0, nullptr, 0, 0},     {5, 0, nullptr, 0, 0},
      {2, 0, nullptr, 0, 0},      {12, 0, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    float v = c.value;
    // A null data pointer with identifier 6 means that the row's value is passed. With size 0 it
    // stays null, as it does for the other identifiers, so null data is tested as well.
    const void* data = c.data ? c.data : (c.id == 6 && c.size ? &v : nullptr);
    EXPECT_EQ(zazaridiru2_api_set(in.inst, c.id, const_cast<void*>(data), c.size), c.code) << c.id << " " << c.value;
  }
  EXPECT_EQ(m.tbx_score, 100.0f);
  EXPECT_EQ(m.tbx_present, 1u);
  EXPECT_EQ(m.thresholds.speaker_threshold, 40.0f);
  EXPECT_EQ(m.thresholds.as_threshold, 1.5f);
  EXPECT_EQ(m.speaker_weight, one);
  EXPECT_EQ(m.offset, one);
  EXPECT_EQ(m.scale, one);
  EXPECT_EQ(m.tbx_weight, one);
  EXPECT_EQ(zazaridiru2_api_set(in.inst, 3, nullptr, 0), 0u);  // reset
  // The reset drops the tbx score along with the results, so it has to be set again for each
  // utterance.
  EXPECT_EQ(m.tbx_present, 0u);
  EXPECT_EQ(m.result.combined_score, -1024.0f);
  u64 junk[8] = {};
  EXPECT_EQ(zazaridiru2_api_set(junk, 8, const_cast<float*>(&one), 4), 2u);
  EXPECT_EQ(zazaridiru2_api_set(nullptr, 8, const_cast<float*>(&one), 4), 5u);
}

TEST(Zazaridiru2Api, GetIdentifiersAndResultIsTheMatchers) {
  Instance in(user_model());
  ASSERT_EQ(in.init, 0u);
  u8 buf[32];
  u32 written = 0;
  EXPECT_EQ(zazaridiru2_api_get(in.inst, 0, buf, 8, &written), 0u);
  const u8 version[8] = {1, 2, 0, 3, 0, 0, 1, 1};
  EXPECT_EQ(std::memcmp(buf, version, 8), 0);
  EXPECT_EQ(written, 8u);
  EXPECT_EQ(zazaridiru2_api_get(in.inst, 0, buf, 4, &written), 5u);
  EXPECT_EQ(zazaridiru2_api_get(in.inst, 6, nullptr, 4, &written), 5u);
  for (u32 id : {1u, 2u, 3u, 4u, 8u, 100u}) {
    // These identifiers return 0 yet write nothing. The fill pattern and the 77 prove it, and a
    // caller cannot tell from the code alone that nothing was delivered.
    std::memset(buf, 0xEE, sizeof buf);
    written = 77;
    EXPECT_EQ(zazaridiru2_api_get(in.inst, id, buf, 24, &written), 0u) << id;
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(written, 77u);
  }
  const float score = 42.0f;
  ASSERT_EQ(zazaridiru2_api_set(in.inst, 6, const_cast<float*>(&score), 4), 0u);
  float got = 0;
  EXPECT_EQ(zazaridiru2_api_get(in.inst, 6, &got, 4, &written), 0u);
  EXPECT_EQ(got, 42.0f);
  Vop2ThresholdConfigType t{};
  EXPECT_EQ(zazaridiru2_api_get(in.inst, 7, &t, 12, &written), 0u);
  EXPECT_EQ(t.speaker_threshold, in.matcher().thresholds.speaker_threshold);
  Vop2MatchResultType r{};
  // This is the code that the matcher's finalize gives without audio, and it arrives here although
  // the test made no finalize call.
  EXPECT_EQ(zazaridiru2_api_get(in.inst, 5, &r, 24, &written), 6u);  // no audio yet: no frame

  // Get 5 equals a matcher driven directly over the same model.
  std::vector<i16> x = clip("speaker_a_2.raw");
  // Copied before processing, so the direct matcher gets the original samples even if the
  // interface were to change x.
  std::vector<i16> y = x;
  ASSERT_EQ(in.process(x), 0u);
  r = in.result();
  Vop2MatchDataType direct;
  u32 ws = 0;
  Vop2ModelRecordType rec = in.rec;
  Zazaridiru2_match_init(&direct, &rec, nullptr, &ws);
  std::vector<u64> mem(ws / 8 + 1);
  ASSERT_EQ(Zazaridiru2_match_init(&direct, &rec, mem.data(), &ws), 0u);
  // Must be the score set through identifier 6 above, otherwise the two combined scores could not
  // agree.
  Zazaridiru2_match_set_tbx_uv_score(&direct, 42.0f);
  Zazaridiru2_match_process(&direct, y.data(), static_cast<i32>(y.size()));
  ASSERT_EQ(Zazaridiru2_match_finalize(&direct), 0u);
  Vop2MatchResultType want{};
  Zazaridiru2_match_getresult(&direct, &want);
  // Bitwise equality and not a tolerance: the interface may pass the result on but not alter or
  // recompute it differently.
  EXPECT_EQ(std::memcmp(&r, &want, sizeof r), 0);
  EXPECT_EQ(x, y);  // not normalised: the caller's samples stay
}

TEST(Zazaridiru2Api, ProcessArgumentsAndInPlaceNormalisation) {
  Instance in(user_model(1));
  ASSERT_EQ(in.init, 0u);
  std::vector<i16> x = noise(4000, 1000, 3);
  // Noise stays within 1000 either way, so this sample is the known peak that fixes the gain.
  x[100] = 2000;
  Zazaridiru2ApiAudioType a{static_cast<u32>(x.size()), 0, x.data()};
  EXPECT_EQ(zazaridiru2_api_process(in.inst, nullptr, &a, nullptr, 12, 0, 4), 5u);
  EXPECT_EQ(zazaridiru2_api_process(in.inst, nullptr, &a, nullptr, 16, 0, 3), 5u);
  EXPECT_EQ(zazaridiru2_api_process(in.inst, nullptr, nullptr, nullptr, 16, 0, 4), 5u);
  EXPECT_EQ(zazaridiru2_api_process(nullptr, nullptr, &a, nullptr, 16, 0, 4), 5u);
  u64 junk[8] = {};
  EXPECT_EQ(zazaridiru2_api_process(junk, nullptr, &a, nullptr, 16, 0, 4), 2u);
  // The refused calls above must not have scaled the audio already.
  EXPECT_EQ(x[100], 2000);
  const std::vector<i16> before = x;
  ASSERT_EQ(in.process(x), 0u);
  EXPECT_EQ(x[100], 8192);
  // The peak of 2000 is brought to 8192, a gain of 32768 / 8000. The division is done in integers
  // and cuts towards zero: -3 becomes -98304 / 8000 = -12.
  for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(x[i], before[i] * 32768 / 8000) << i;
}

TEST(Zazaridiru2Api, MergedFirstStageRule) {
  // What the engine would answer for one frame. When accepted is false the frame was refused and
  // its status and level must be ignored.
  struct Frame {
    u16 status;
    u32 level;
    bool accepted = true;
  };
  struct Seq {
    std::vector<Frame> frames;  // audio frames, then the zero frames (missing ones: status 1)
    u32 audio;
    std::vector<u32> fed;
  };
  auto run = [](u8 mode, Seq& s) {
    // The callback captures nothing and gets the sequence through ctx, as a plain function pointer
    // needs. It records each index it is asked for, so the test can see which frames were skipped
    // as well as the final level.
    return zazaridiru2_api::first_stage_score(
        mode, s.audio,
        [](void* ctx, u32 i, u16* status, u32* level) {
          Seq& q = *static_cast<Seq*>(ctx);
          q.fed.push_back(i);
          const Frame f = i < q.frames.size() ? q.frames[i] : Frame{1, 0};
          *status = f.status;
          *level = f.level;
          return f.accepted;
        },
        &s);
  };
  struct Case {
    const char* what;
    u8 mode;
    std::vector<Frame> frames;
    u32 audio;
    u32 best;
    u32 fed;  // frames handed to the engine
  };
  // At most 25 zero frames follow the audio, so 4 audio frames give 29 when nothing stops early.
  // In mode 3, status 5 can only raise the level, while status 2 sets it and skips the remaining
  // audio. In the third row frame 0 detects, frame 1 is skipped and 25 zero frames follow, which
  // makes 26. Bit 3 takes the highest level of all accepted frames and keeps going after a
  // detection, even with mode 11.
  const Case cases[] = {
      {"mode 3: waiting raises, others leave", 3, {{5, 30}, {1, 90}, {5, 20}, {4, 99}}, 4, 30, 29},
      {"mode 3: detection sets a lower level and skips the audio", 3, {{5, 80}, {2, 40}, {5, 90}, {5, 95}}, 4, 40, 27},
      {"mode 3: a zero frame raises after the detection", 3, {{2, 40}, {1, 0}, {5, 60}}, 2, 60, 26},
      {"mode 3: a detection in the zero frames ends the feeding", 3, {{5, 10}, {1, 0}, {2, 7}, {5, 99}}, 2, 7, 3},
      {"mode 3: refused frames count for nothing", 3, {{5, 70, false}, {5, 20}}, 2, 20, 27},
      {"bit 3: every accepted frame raises", 8, {{1, 30}, {2, 10}, {4, 50}, {5, 5}}, 4, 50, 29},
      {"bit 3 with others: a detection does not stop", 11, {{2, 10}, {1, 60}}, 2, 60, 27},
  };
  for (const Case& c : cases) {
    Seq s{c.frames, c.audio, {}};
    EXPECT_EQ(run(c.mode, s), c.best) << c.what;
    EXPECT_EQ(s.fed.size(), c.fed) << c.what;
  }
}

// parts picks the content: 2 is keyword and user, 1 the keyword alone, 0 an empty container, and 3
// adds a second keyword part.
std::vector<u8> merged_model(u8 skip, const std::vector<u8>& user, int parts = 2) {
  std::vector<std::pair<u32, std::vector<u8>>> p = {{VOP3_PART_GMM, keyword_model(skip)}, {VOP3_PART_VOP2, user}};
  if (parts == 1) p.pop_back();
  if (parts == 0) p.clear();
  if (parts == 3) p.push_back(p[0]);
  return kvtest::vop3_container(p);
}

TEST(Zazaridiru2Api, MergedSizesLayoutAndRun) {
  const std::vector<u8> user = user_model();
  Instance in(merged_model(10, user));
  ASSERT_EQ(in.req, 0u);
  ASSERT_EQ(in.init, 0u);
  const std::vector<u8> kw = keyword_model(10);
  u32 sizes[7] = {};
  ASSERT_EQ(RudirEredazMultiKW_gmm_get_size_req_wrapper(kw.data(), static_cast<u32>(kw.size()), sizes), 0u);
  Vop2MatchDataType probe;
  Vop2ModelRecordType urec{16000, static_cast<u32>(user.size()), const_cast<u8*>(user.data())};
  u32 ws = 0;
  ASSERT_EQ(Zazaridiru2_match_init(&probe, &urec, nullptr, &ws), 0u);
  EXPECT_EQ(in.mem.state_size, 3744u);
  EXPECT_EQ(in.mem.workspace_size, ws);
  // The engine's arena comes first, rounded up to a multiple of 8 so that the matcher behind it is
  // aligned: 1001 would become 1008. The matcher's state and workspace follow as in a plain model.
  EXPECT_EQ(in.mem.total, ((sizes[6] + 7) & ~7u) + 3744u + ws);
  EXPECT_EQ(in.mem.scratch_size, 2000u);
  // The instance is the reserved area after the two directory entries; its first slot is the
  // matcher, placed after the engine's arena; the record now names the user-model part.
  EXPECT_EQ(in.inst, static_cast<void*>(in.model.data() + 48));
  auto* out = static_cast<_RudirEredazMultiKWGmmOutputType*>(in.inst);
  EXPECT_EQ(out->reserved, reinterpret_cast<u8*>(in.memory.data()) + ((sizes[6] + 7) & ~7u));
  EXPECT_EQ(in.rec.size, user.size());
  EXPECT_EQ(in.rec.model, in.model.data() + 96 + kw.size());
  u8 kind = 0;
  EXPECT_EQ(revavovevi3_get_version(in.inst, &kind), 0u);
  EXPECT_EQ(kind, 3);
  const float score = 50.0f;
  EXPECT_EQ(zazaridiru2_api_set(in.inst, 6, const_cast<float*>(&score), 4), 0u);
  // The set call returns 0, but a merged model takes this score from its own first stage, so the
  // value is not stored.
  EXPECT_EQ(in.matcher().tbx_present, 0u);  // ignored

  // Configuration byte 39 = 10: the first 1600 samples do not reach the matcher.
  std::vector<i16> x = noise(16000, 3000, 9);
  Zazaridiru2ApiAudioType a{};
  ASSERT_EQ(in.process(x, &a), 0u);
  EXPECT_EQ(a.count, 16000u - 1600u);
  EXPECT_EQ(a.samples, x.data() + 1600);
  EXPECT_EQ(in.matcher().fe.buffered_samples, 16000 - 1600);
  EXPECT_EQ(in.matcher().tbx_present, 1u);
  // The first-stage level reaches up to 255, beyond the 100 that identifier 6 allows for a plain
  // model.
  EXPECT_LE(in.matcher().tbx_score, 255.0f);
  const Vop2MatchResultType r = in.result();
  EXPECT_NE(r.combined_score, -1024.0f);  // the first-stage score took part
  // A shorter utterance feeds nothing to the matcher.
  ASSERT_EQ(zazaridiru2_api_set(in.inst, 3, nullptr, 0), 0u);
  std::vector<i16> short_x = noise(1000, 3000, 4);
  ASSERT_EQ(in.process(short_x, &a), 0u);
  // 1000 samples are fewer than the 1600 held back. The count goes to 0 and the call still
  // succeeds.
  EXPECT_EQ(a.count, 0u);
  EXPECT_EQ(in.matcher().fe.buffered_samples, 0);

  // Byte 39 = 0: everything reaches it.
  Instance all(merged_model(0, user));
  ASSERT_EQ(all.init, 0u);
  std::vector<i16> y = noise(16000, 3000, 9);
  ASSERT_EQ(all.process(y, &a), 0u);
  EXPECT_EQ(all.matcher().fe.buffered_samples, 16000);
}

TEST(Zazaridiru2Api, MergedModelsWithoutTheirParts) {
  const std::vector<u8> user = user_model();
  struct Case {
    int parts;
    u32 req, init;
  };
  // With no parts, sizing succeeds and reports 0 bytes, and only init refuses the model. A doubled
  // keyword part is already refused when sizing.
  for (const Case& c : {Case{0, 0, 7}, Case{3, 7, 7}}) {
    std::vector<u8> m = merged_model(0, user, c.parts);
    Vop2ModelRecordType r{16000, static_cast<u32>(m.size()), m.data()};
    // Filled with 9 so that a total of 0 shows that the call wrote it.
    Zazaridiru2ApiMemoryType mem{9, 9, 9, 9};
    EXPECT_EQ(zazaridiru2_api_get_req(1, &mem, nullptr, 2, &r), c.req) << c.parts;
    if (c.req == 0) {
      EXPECT_EQ(mem.total, 0u);
    }
    // A fixed half megabyte, since sizing gives no usable total for these models.
    std::vector<u64> memory(1 << 16);
    void* inst = nullptr;
    EXPECT_EQ(zazaridiru2_api_init(&inst, 2, &r, memory.data()), c.init) << c.parts;
  }
  // A keyword part alone: no matcher, so the instance is refused by every call.
  Instance kw_only(merged_model(0, user, 1));
  ASSERT_EQ(kw_only.init, 0u);
  u8 kind = 0;
  EXPECT_EQ(revavovevi3_get_version(kw_only.inst, &kind), 2u);
  std::vector<i16> x(1600, 5);
  EXPECT_EQ(kw_only.process(x), 2u);
}

// Three recordings of one voice enrolled and written; other phrases of that voice score above
// the same phrases of another voice.
TEST(Zazaridiru2Api, EnrolledModelVerifiesItsVoice) {
  Vop2EnrollParamType p;
  Zazaridiru2_enroll_load_default_param(&p);
  Vop2EnrollDataType st{};
  i32 size = 0;
  // The first call has no workspace and returns the size; the second gets the memory and may leave
  // the size pointer null.
  ASSERT_EQ(Zazaridiru2_enroll_init(&st, &p, nullptr, &size), 0u);
  std::vector<u64> ws(static_cast<size_t>(size) / 8 + 1);
  ASSERT_EQ(Zazaridiru2_enroll_init(&st, &p, ws.data(), nullptr), 0u);
  for (const char* name : {"speaker_a_1.raw", "speaker_a_2.raw", "speaker_a_3.raw"}) {
    std::vector<i16> x = clip(name);
    ASSERT_GT(x.size(), 30000u);
    ASSERT_EQ(Zazaridiru2_enroll_process(&st, x.data(), static_cast<i32>(x.size())), 0u);
    // Each recording is closed before the next one starts, so the three count as separate
    // enrollments in one model.
    ASSERT_EQ(Zazaridiru2_enroll_finalize_one_recording(&st), 0u) << name;
  }
  // The size is asked for after the recordings are in, then the buffer is made and filled. The
  // written bytes go straight into the verifier, which checks that both sides agree on the format.
  Zazaridiru2_enroll_model_get_buffersize(&st, &size);
  std::vector<u8> model(static_cast<size_t>(size));
  ASSERT_EQ(Zazaridiru2_enroll_model_serialize(&st, model.data()), 0u);

  Instance in(model);
  ASSERT_EQ(in.init, 0u);
  // Phrases 4 and 5 were not enrolled, so the comparison rests on the voice and not on repeated
  // words.
  for (const char* phrase : {"4", "5"}) {
    float score[2];
    for (int v = 0; v < 2; ++v) {
      std::vector<i16> x = clip(std::string("speaker_") + (v ? "b_" : "a_") + phrase + ".raw");
      ASSERT_GT(x.size(), 20000u);
      // Without this reset the audio of the previous clip would still be part of the score.
      ASSERT_EQ(zazaridiru2_api_set(in.inst, 3, nullptr, 0), 0u);
      ASSERT_EQ(in.process(x), 0u);
      score[v] = in.result().speaker_score;
    }
    // The enrolled voice has to win by more than 1.0, so a near tie counts as a failure.
    EXPECT_GT(score[0], score[1] + 1.0f) << "phrase " << phrase << ": " << score[0] << " vs " << score[1];
  }
}

}  // namespace
