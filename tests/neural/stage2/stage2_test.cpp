// The stage-2 wrapper and Stage2UVCore: kind detection, memory needs, argument checks, the
// translation of verifier results into wrapper and status codes, the set/get identifiers on a
// DNN verifier, and an enrol -> verify round trip through the core.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Stage2UVCore.h"
#include "neural/dnnuv/dnnuv.h"
#include "neural/stage2/stage2_uv_wrapper.h"
#include "neural/vop2_api/zazaridiru2_api.h"
#include "neural/vop2_data/vop2_data.h"
#include "neural/vop2_format/vop2_format.h"
#include "nri/nri_engine_image.h"
#include "support/dnn_model_builder.h"
#include "support/float_engine_unload.h"
#include "support/nn_network_builders.h"
#include "support/zazaridiru2_model_builder.h"

namespace {

// Local objects of a test body, such as Wrapped and Stage2UVCore, are destroyed before TearDown
// runs, so their engine instances are released before the engine is unloaded. TearDown also runs
// after a failed ASSERT, so a test that stops half-way still ends with the unload.
class Stage2 : public testing::Test {
 protected:
  void SetUp() override { kvtest::unload_float_engine(); }
  void TearDown() override { kvtest::unload_float_engine(); }
};

// The two words go in at bytes 0 and 4 in the machine's own byte order and the rest stays zero.
// Size must be at least 8, or the copies run past the vector.
std::vector<u8> words(u32 a, u32 b, size_t size = 64) {
  std::vector<u8> m(size, 0);
  std::memcpy(m.data(), &a, 4);
  std::memcpy(m.data() + 4, &b, 4);
  return m;
}

// A probe embedder model (the carried scratch as given).
std::vector<u8> probe_model(u32 scratch) {
  std::vector<i32> p;
  // Dimension i gets i * 250 (0, 250, 500 and so on), so no two dimensions of the probe share a
  // parameter.
  for (i32 i = 0; i < DNNUV_DIM; ++i) p.push_back(i * 250);
  kvtest::DnnModelBuilder b;
  b.setNetwork(kvtest::dnn_probe_network(p));
  b.setScratch(scratch);
  b.setCohort(kvtest::dnn_cohort(3));
  return b.write();
}

// A wrapper instance on its own model and memory; releases the engine instance at the end.
struct Wrapped {
  // The instance holds raw pointers into model and memory, so neither vector may be resized or
  // reassigned between init() and the destructor.
  std::vector<u8> model;
  std::vector<u8> memory;
  void* instance = nullptr;
  std::vector<u8> scratch;

  explicit Wrapped(std::vector<u8> m) : model(std::move(m)) {}
  ~Wrapped() {
    // The order of these checks matters. uv() is a plain offset into the model and would read past
    // the end of one too short to hold the state, so the header's kind and verifier are looked at
    // first. Tests that overwrite either header field must put it back, or the release is skipped.
    if (instance && header()->kind == STAGE2_UV_KIND_DNN && header()->verifier && uv()->handle) {
      EXPECT_EQ(stage2_uv_wrapper_set(instance, STAGE2_UV_SET_RELEASE, nullptr, 0), 0u);
    }
  }
  // The record borrows the model's bytes; it stays valid only while this object lives and the
  // vector keeps its buffer.
  Stage2UvModel record() { return Stage2UvModel{16000, static_cast<u32>(model.size()), model.data()}; }
  // Asks for the memory need first and returns that code if the query refuses, in which case
  // memory stays empty and instance null. Otherwise the result is that of the init call, so a
  // caller sees one code for both steps.
  u32 init() {
    Stage2UvModel rec = record();
    Stage2UvMemory req{};
    if (u32 r = stage2_uv_wrapper_get_req(2, &req, sizeof req, 1, &rec, sizeof rec)) return r;
    // Memory has exactly the size asked for, and the 0xEE fill shows up any field that init
    // expects to be zero without writing it.
    memory.assign(req.memory_size, 0xEE);
    // gtest allows one stdout capture at a time, so init() must not be called while another
    // capture is open.
    testing::internal::CaptureStdout();
    const u32 r = stage2_uv_wrapper_init(&instance, 1, &rec, memory.data(), static_cast<u32>(memory.size()));
    testing::internal::GetCapturedStdout();
    return r;
  }
  // Valid because init places its header at the very start of the caller's memory, which
  // GetReqAndInitArguments checks.
  Stage2UvInstance* header() { return static_cast<Stage2UvInstance*>(instance); }
  // For the DNN kind the verifier's state lies inside the model itself, so settings and enrolment
  // change the model's bytes, and tests can read them back here.
  Uv* uv() { return reinterpret_cast<Uv*>(model.data() + DNNUV_STATE_OFFSET); }
};

TEST_F(Stage2, KindFromTheFirstTwoWords) {
  // The first word picks the family and the second its version. With 0x54783601 the edges 200 and
  // 220 are accepted while 199 and 221 are not; 0x05671093 is accepted with 0x03000000 but not
  // with 210 or 0x03000001; 0x20565520 gives kind 2 with each second word tried. Eight bytes are
  // enough to decide, seven are not.
  struct Case {
    u32 first, second;
    size_t size;
    u32 kind;
  } cases[] = {
      {0x54783601u, 200, 64, 1},         {0x54783601u, 210, 64, 1},        {0x54783601u, 220, 64, 1},
      {0x54783601u, 199, 64, 0},         {0x54783601u, 221, 64, 0},        {0x54783601u, 0x03000000u, 64, 0},
      {0x05671093u, 0x03000000u, 64, 1}, {0x05671093u, 210, 64, 0},        {0x05671093u, 0x03000001u, 64, 0},
      {0x20565520u, 0, 64, 2},           {0x20565520u, 0x03000000u, 64, 2}, {0x20565520u, 210, 8, 2},
      {0x20565520u, 0, 7, 0},            {0x54783601u, 210, 7, 0},         {0x20202020u, 210, 64, 0},
  };
  for (const Case& c : cases) {
    // Exact-size heap blocks: a short model must not be read past its end.
    std::vector<u8> w = words(c.first, c.second, 8);
    std::unique_ptr<u8[]> m(new u8[c.size]);
    // At size 7 the last byte of the second word is left out, so the kind has to be refused on
    // length before that word is read.
    std::memcpy(m.get(), w.data(), c.size < 8 ? c.size : 8);
    if (c.size > 8) std::memset(m.get() + 8, 0, c.size - 8);
    SCOPED_TRACE(testing::Message() << std::hex << c.first << " " << c.second << " size " << std::dec << c.size);
    EXPECT_EQ(stage2_uv_model_kind(m.get(), static_cast<u32>(c.size)), c.kind);
    // Kind 0 must stop both entry points with 5, since a caller may go to init without asking for
    // the memory need.
    if (c.kind == 0) {
      Stage2UvModel rec{16000, static_cast<u32>(c.size), m.get()};
      Stage2UvMemory req{};
      EXPECT_EQ(stage2_uv_wrapper_get_req(2, &req, sizeof req, 1, &rec, sizeof rec), 5u);
      // 256 bytes are well over the 32-byte header, so the 5 from init comes from the model and
      // not from a lack of room.
      std::vector<u8> memory(256);
      void* inst = nullptr;
      EXPECT_EQ(stage2_uv_wrapper_init(&inst, 1, &rec, memory.data(), 256), 5u);
    }
  }
}

TEST_F(Stage2, GetReqAndInitArguments) {
  std::vector<u8> model = probe_model(4096);
  Stage2UvModel rec{16000, static_cast<u32>(model.size()), model.data()};
  // Starting from 9 in each field proves that the zeros expected below were written by the call.
  Stage2UvMemory req{9, 9, 9, 9, 9};
  // The literal sizes 20 and 16 pin the binary layout of the two records: five 32-bit words, and
  // two such words followed by a 64-bit pointer.
  ASSERT_EQ(stage2_uv_wrapper_get_req(2, &req, 20, 1, &rec, 16), 0u);
  EXPECT_EQ(req.reserved, 0u);
  // The total is the 32-byte wrapper header plus the 144 bytes of workspace: 32 + 144 = 176.
  EXPECT_EQ(req.memory_size, 176u);
  EXPECT_EQ(req.state_size, 0u);
  EXPECT_EQ(req.workspace_size, 144u);
  // The model carries 4096 bytes of scratch of its own, yet the caller is asked for none.
  EXPECT_EQ(req.scratch_size, 0u);

  // Each copy spoils one field of a good record, so the code that comes back can be tied to that
  // field.
  Stage2UvModel rate = rec, null_model = rec, empty = rec;
  rate.sample_rate = 8000;
  null_model.model = nullptr;
  empty.size = 0;
  // Each row departs from the accepted call in one argument. The codes fall into groups: 3 for a
  // null pointer, 2 for a wrong id or version, 4 for a wrong record size and 5 for a model record
  // whose contents are refused.
  struct GetReq {
    u8 id;
    Stage2UvMemory* out;
    u32 out_size, version;
    const Stage2UvModel* model;
    u32 model_size, result;
  } get_reqs[] = {
      {2, nullptr, 20, 1, &rec, 16, 3}, {2, &req, 20, 1, nullptr, 16, 3},     {1, &req, 20, 1, &rec, 16, 2},
      {2, &req, 20, 2, &rec, 16, 2},    {2, &req, 16, 1, &rec, 16, 4},        {2, &req, 20, 1, &rec, 24, 4},
      {2, &req, 20, 1, &rate, 16, 5},   {2, &req, 20, 1, &null_model, 16, 5}, {2, &req, 20, 1, &empty, 16, 5},
  };
  for (const GetReq& c : get_reqs)
    EXPECT_EQ(stage2_uv_wrapper_get_req(c.id, c.out, c.out_size, c.version, c.model, c.model_size), c.result);

  std::vector<u8> memory(176);
  void* inst = nullptr;
  // A record with a null model gives 2 here but 5 in the memory query, so the two tables cannot be
  // merged. Size 31 is one byte short of the header; at 32 the header fits and nothing is left of
  // the 144 bytes that should follow.
  struct Init {
    void** instance;
    u32 id;
    const Stage2UvModel* model;
    void* memory;
    u32 size, result;
  } inits[] = {
      {&inst, 1, nullptr, memory.data(), 176, 3}, {&inst, 1, &rec, nullptr, 176, 3}, {nullptr, 1, &rec, memory.data(), 176, 3},
      {&inst, 2, &rec, memory.data(), 176, 2},    {&inst, 1, &null_model, memory.data(), 176, 2},
      {&inst, 1, &rec, memory.data(), 31, 4},     {&inst, 1, &rec, memory.data(), 32, 4},  // no room for the tensors
  };
  testing::internal::CaptureStdout();
  for (const Init& c : inits) EXPECT_EQ(stage2_uv_wrapper_init(c.instance, c.id, c.model, c.memory, c.size), c.result);
  testing::internal::GetCapturedStdout();

  Wrapped w(probe_model(4096));
  ASSERT_EQ(w.init(), 0u);
  // The rest of this test fixes the layout other helpers rely on: the header at the start of the
  // memory, the model record copied into it, and the verifier pointer aimed at the state inside
  // the model.
  EXPECT_EQ(w.instance, static_cast<void*>(w.memory.data()));
  EXPECT_EQ(w.header()->kind, 2u);
  EXPECT_EQ(w.header()->model.sample_rate, 16000u);
  EXPECT_EQ(w.header()->model.size, w.model.size());
  EXPECT_EQ(w.header()->model.model, w.model.data());
  EXPECT_EQ(w.header()->verifier, static_cast<void*>(w.uv()));
}

// Copying the bytes avoids an unaligned or type-punned read, as the records are fetched into plain
// byte arrays.
u32 get_u32_at(const u8* p, size_t at) {
  u32 v;
  std::memcpy(&v, p + at, 4);
  return v;
}

TEST_F(Stage2, SetAndGetOnADnnVerifier) {
  Wrapped w(probe_model(4096));
  ASSERT_EQ(w.init(), 0u);
  void* const in = w.instance;
  // Threshold record: the level at byte 8, clamped outside raw mode.
  for (const auto& [given, stored] : std::vector<std::pair<i32, u32>>{{-5, 0}, {37, 37}, {150, 99}}) {
    // Anti-spoofing is switched on with 0.5 on purpose: this verifier has no place for it, and the
    // read below must give zero for both.
    Stage2UvThreshold t{0, 0, given, 1, 0.5f};
    ASSERT_EQ(stage2_uv_wrapper_set(in, 7, &t, sizeof t), 0u);
    EXPECT_EQ(t.threshold, given);  // the caller's record is left as it was
    u8 out[20];
    // With the 0xAB fill, a zero at bytes 0, 4, 12 and 16 means the call cleared them rather than
    // skipped them.
    std::memset(out, 0xAB, sizeof out);
    u32 written = 0;
    ASSERT_EQ(stage2_uv_wrapper_get(in, 7, out, 20, &written), 0u);
    EXPECT_EQ(get_u32_at(out, 8), stored) << given;
    EXPECT_EQ(get_u32_at(out, 0) | get_u32_at(out, 4) | get_u32_at(out, 12) | get_u32_at(out, 16), 0u);
    // The count covers the level alone, although the whole 20-byte record is filled in.
    EXPECT_EQ(written, 4u);
  }
  // Score parameters: the floats at 48, 52 and 56.
  Stage2UvScoreParams sp{};
  // The weight is given but not looked up afterwards; the three fields read back below are the
  // ones this verifier's state takes over.
  sp.speaker_weight = 9.0f;
  sp.raw_scale = 80.0f;
  sp.raw_offset = -3.5f;
  sp.margin = 0.25f;
  ASSERT_EQ(stage2_uv_wrapper_set(in, 6, &sp, sizeof sp), 0u);
  EXPECT_EQ(w.uv()->raw_scale, 80.0f);
  EXPECT_EQ(w.uv()->raw_offset, -3.5f);
  EXPECT_EQ(w.uv()->margin, 0.25f);

  i32 four = 3;
  // Code 2 marks an identifier or form this verifier refuses, 3 missing data and 4 a wrong size.
  // The two rows for 8 show the order of checks: 3 bytes give 4 and the right 4 bytes still give
  // 2, so size is tested before the refusal. Identifier 9 takes neither data nor size, and giving
  // either one is refused.
  struct SetCase {
    i32 id;
    void* data;
    u32 size, result;
  } sets[] = {
      {2, nullptr, 0, 2},  {14, nullptr, 0, 2}, {4, nullptr, 0, 2},   {5, &four, 4, 2},     {12, nullptr, 0, 2},
      {6, nullptr, 60, 3}, {6, &sp, 59, 4},     {7, &sp, 60, 4},      {8, &four, 4, 2},     {8, &four, 3, 4},
      {9, &four, 0, 2},    {9, nullptr, 4, 2},  {10, &four, 4, 0},    {10, nullptr, 4, 3},  {11, nullptr, 0, 0},
      {3, nullptr, 16, 3}, {3, &sp, 15, 4},
  };
  for (const SetCase& c : sets) EXPECT_EQ(stage2_uv_wrapper_set(in, c.id, c.data, c.size), c.result) << c.id;
  // Identifier 11 needs no data and succeeded above, so the 3 can only come from the missing
  // instance.
  EXPECT_EQ(stage2_uv_wrapper_set(nullptr, 11, nullptr, 0), 3u);

  // 400 bytes hold the largest answer read here, the table of 100 floats behind identifier 9.
  u8 out[400];
  u32 written = 0;
  // Identifiers refused outright give 2; the known ones given a size that is off by a little, such
  // as 399 for 400 or 55 for 56, give 4. The last two rows are accepted calls.
  struct GetCase {
    u32 id, size, result;
  } gets[] = {{1, 8, 2},  {2, 8, 2},  {6, 4, 2},   {10, 4, 2}, {11, 4, 2}, {13, 4, 2}, {14, 4, 2}, {15, 4, 2},
              {17, 4, 2}, {5, 8, 4},  {9, 399, 4}, {12, 55, 4}, {16, 20, 4}, {0, 7, 4}, {3, 16, 0}, {4, 16, 0}};
  for (const GetCase& c : gets) EXPECT_EQ(stage2_uv_wrapper_get(in, c.id, out, c.size, &written), c.result) << c.id;
  EXPECT_EQ(stage2_uv_wrapper_get(in, 4, out, 16, &written), 0u);
  // The second word of the scratch record is the size the model was built with.
  EXPECT_EQ(get_u32_at(out, 4), 4096u);
  EXPECT_EQ(stage2_uv_wrapper_get(in, 5, out, 4, &written), 0u);
  // The same 2 that the header keeps as the kind of this verifier.
  EXPECT_EQ(get_u32_at(out, 0), 2u);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(stage2_uv_wrapper_get(in, 8, out, 4, &written), 0u);
  EXPECT_EQ(get_u32_at(out, 0), 1u);  // levels, not raw scores
  EXPECT_EQ(stage2_uv_wrapper_get(in, 12, nullptr, 56, &written), 3u);
  EXPECT_EQ(stage2_uv_wrapper_get(nullptr, 12, out, 56, &written), 3u);
  // The version needs no instance.
  const u8 version[8] = {0, 0, 0, 0, 0, 1, 0, 1};
  ASSERT_EQ(stage2_uv_wrapper_get(nullptr, 0, out, 8, &written), 0u);
  EXPECT_EQ(std::memcmp(out, version, 8), 0);
  EXPECT_EQ(written, 8u);
  // The table after set 9 is the plain loop's.
  ASSERT_EQ(stage2_uv_wrapper_set(in, 9, nullptr, 0), 0u);
  ASSERT_EQ(stage2_uv_wrapper_get(in, 9, out, 400, &written), 0u);
  EXPECT_EQ(written, 400u);
  // The reference is computed from the cohort and user vector as they stand in the state. memcmp
  // asks for identical bits, so even a different order of float additions in the library could
  // fail this.
  const std::vector<float> plain = kvtest::dnn_plain_table(&w.uv()->cohort[0][0], w.uv()->user);
  EXPECT_EQ(std::memcmp(out, plain.data(), 400), 0);

  // Another verifier kind in the header.
  const u32 kind = w.header()->kind;
  i16 samples[4] = {};
  // Set and get refuse all four foreign kinds with 5. Process agrees for 0, 3 and 6 but answers 2
  // for 7, which is why the expected code is part of the pair.
  for (const auto& [k, process_result] : std::vector<std::pair<u32, u32>>{{0, 5}, {3, 5}, {6, 5}, {7, 2}}) {
    w.header()->kind = k;
    EXPECT_EQ(stage2_uv_wrapper_set(in, 11, nullptr, 0), 5u);
    EXPECT_EQ(stage2_uv_wrapper_get(in, 12, out, 56, &written), 5u);
    EXPECT_EQ(stage2_uv_wrapper_process(in, 0, samples, 0, 8, 0, 15), process_result) << k;
  }
  // Needed before the test ends: the destructor of w releases the engine instance only when the
  // kind is the DNN one.
  w.header()->kind = kind;
  // A header without verifier instance.
  void* const verifier = w.header()->verifier;
  w.header()->verifier = nullptr;
  // The sizes are the right ones for these identifiers, 60 and 20, so the 2 comes from the missing
  // verifier and not from a size check.
  for (i32 id : {6, 7}) EXPECT_EQ(stage2_uv_wrapper_set(in, id, &sp, id == 6 ? 60u : 20u), 2u) << id;
  for (const auto& [id, size] : std::vector<std::pair<u32, u32>>{{4, 16}, {7, 20}, {8, 4}, {9, 400}, {12, 56}})
    EXPECT_EQ(stage2_uv_wrapper_get(in, id, out, size, &written), 2u) << id;
  // Without this the destructor would see a null verifier and leave the engine instance
  // unreleased.
  w.header()->verifier = verifier;
}

TEST_F(Stage2, ProcessArgumentsAndModes) {
  Wrapped w(probe_model(4096));
  ASSERT_EQ(w.init(), 0u);
  std::vector<i16> s(24000);
  // A repeating pattern between -1000 and 1000: i = 55 gives 2035 % 2001 = 34, hence -966. It only
  // has to be something other than silence, which the verifier refuses below.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<i16>((i * 37) % 2001) - 1000;
  // The wrapper counts bytes, not samples: 24000 samples are 48000 bytes.
  const u32 bytes = static_cast<u32>(s.size() * 2);
  EXPECT_EQ(stage2_uv_wrapper_process(nullptr, 0, s.data(), 0, bytes, 0, 14), 3u);
  EXPECT_EQ(stage2_uv_wrapper_process(w.instance, 0, nullptr, 0, bytes, 0, 14), 3u);
  EXPECT_EQ(stage2_uv_wrapper_process(w.instance, 0, s.data(), 0, 0, 0, 14), 4u);
  for (u32 mode : {11u, 12u, 13u, 16u}) EXPECT_EQ(stage2_uv_wrapper_process(w.instance, 0, s.data(), 0, bytes, 0, mode), 2u);
  // 15 (more to come) verifies and leaves the user vector; 14 (last buffer) adds the embedding.
  ASSERT_EQ(stage2_uv_wrapper_process(w.instance, 0, s.data(), 0, bytes, 0, 15), 0u);
  for (float v : w.uv()->user) ASSERT_EQ(v, 0.0f);
  ASSERT_EQ(stage2_uv_wrapper_process(w.instance, 0, s.data(), 0, bytes, 0, 14), 0u);
  // The tensor records start right after the 32-byte header in the caller's memory, and the second
  // of them describes the embedding.
  const float* e = static_cast<const float*>(reinterpret_cast<NriTensorInfo*>(w.memory.data() + 32)[1].data);
  // Exact equality holds because the user vector was still zero before the call with mode 14, and
  // 0 + e is e. A second such call, or one made before the check for zeros, would break the
  // comparison.
  for (int i = 0; i < DNNUV_DIM; ++i) ASSERT_EQ(w.uv()->user[i], e[i]);
  // Silence: the verifier's failure comes through.
  std::vector<i16> zeros(16000, 0);
  EXPECT_EQ(stage2_uv_wrapper_process(w.instance, 0, zeros.data(), 0, 32000, 0, 15), 1u);
}

// Both streams are captured around the one call and released before returning, so it must not be
// used inside another capture. What went to stderr is handed out through err when the caller wants
// to compare it.
i32 core_init(Stage2UVCore& core, std::vector<u8>& model, std::string* err = nullptr) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const i32 r = core.initialize(model.data(), static_cast<u32>(model.size()));
  testing::internal::GetCapturedStdout();
  const std::string e = testing::internal::GetCapturedStderr();
  if (err) *err = e;
  return r;
}

// What each failure becomes in the wrapper and in the core.
TEST_F(Stage2, FailuresThroughWrapperAndCore) {
  // The number after this text is the verifier's own code, which differs from the wrapper's: the
  // table below pairs 1 with 4 and 23 with 5.
  const std::string kInit = "STAGE2_UV_WRAPPER initialization failure : [error_code] ";
  struct Case {
    const char* what;
    std::vector<u8> model;
    u32 wrapper;
    std::string message;
  };
  std::vector<u8> footer = probe_model(4096), state = probe_model(4096), scratch = probe_model(4096);
  // The 8-byte footer text sits just before the 4096 bytes of scratch that end the model, hence
  // the two subtractions.
  std::memcpy(footer.data() + footer.size() - 4096 - 8, "XX_MODE ", 8);
  const u32 bad_state = 1234;
  // The first word of the state holds its size, so this makes the stated size disagree with the
  // real one.
  std::memcpy(state.data() + DNNUV_STATE_OFFSET, &bad_state, 4);
  scratch.pop_back();  // carried scratch one byte short of the stated size
  // An empty message means the memory query refused the model before init was reached, as with the
  // two unknown kinds. The short DNN model has a known first word, gets through the query and
  // fails in init, so it does produce the text.
  std::vector<Case> cases = {
      {"unknown kind", words(0x11111111u, 0), 5, ""},
      {"merged form of an unknown version", words(0x05671093u, 210), 5, ""},
      {"short DNN model", words(0x20565520u, 0), 4, kInit + "1 \n"},
      {"DNN footer text", footer, 5, kInit + "23 \n"},
      {"DNN state size", state, 4, kInit + "1 \n"},
      {"DNN buffer against model size", scratch, 4, kInit + "1 \n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // Wrapped takes its own copy of the model, and the inner scope ends it before the core
      // starts on the same case from unchanged bytes.
      Wrapped w(c.model);
      EXPECT_EQ(w.init(), c.wrapper);
    }
    Stage2UVCore core;
    std::string err;
    EXPECT_EQ(core_init(core, c.model, &err), 1);
    EXPECT_EQ(err, c.message);
    i32 score = 7, decision = 7;
    // After a failed initialize the core holds no usable instance, and these methods must report 1
    // instead of following a null pointer.
    EXPECT_EQ(core.getResult(&score, &decision), 1);
    EXPECT_EQ(core.reinitialize(), 1);
    EXPECT_EQ(core.setThresholdTable(), 1);
    EXPECT_EQ(core.setCustomKeywordThreshold(10), 1);
  }
  // One core goes through two refused calls and then a good initialize, so a refusal must leave it
  // fit for another try.
  Stage2UVCore core;
  EXPECT_EQ(core.initialize(nullptr, 10), 2);
  std::vector<u8> m = probe_model(0);
  EXPECT_EQ(core.initialize(m.data(), 0), 2);
  i16 s[2] = {};
  EXPECT_EQ(core.processBuffer(s, 2, 1), 1);  // no instance: the wrapper's 3
  ASSERT_EQ(core_init(core, m), 0);
  // Count 0 or null samples: refused before the verifier.
  EXPECT_EQ(core.processBuffer(s, 0, 1), 2);
  EXPECT_EQ(core.processBuffer(nullptr, 2, 1), 2);
  std::vector<i16> zeros(16000, 0);
  EXPECT_EQ(core.processBuffer(zeros.data(), 16000, 0), 1);  // the verifier's 1
  i32 score = 0, decision = 0;
  EXPECT_EQ(core.getResult(nullptr, &decision), 2);
  // The failed verification just above does not make the result unavailable; the core still
  // answers 0.
  EXPECT_EQ(core.getResult(&score, &decision), 0);
  EXPECT_EQ(core.reinitialize(), 0);
  // One byte less than the model needs is refused with 2, the core's code for bad arguments.
  EXPECT_EQ(core.getBinarizedModel(static_cast<u32>(m.size()) - 1, m.data()), 2);
}

TEST_F(Stage2, EnrolThenVerifyThroughTheCore) {
  kvtest::DnnModelBuilder b;
  b.setNetwork(kvtest::dnn_embedder_network());
  b.setCohort(kvtest::dnn_tone_cohort(13, 30, 64));
  b.setLevel(50);
  b.setScratch(0);  // the core installs the engine's scratch
  std::vector<u8> model = b.write();
  // Declared outside the block so that the exported model outlives the core that made it.
  std::vector<u8> user_model(model.size());
  {
    Stage2UVCore* core = new Stage2UVCore;
    ASSERT_EQ(core_init(*core, model), 0);
    // Three utterances of the same tones with different seeds are added up in the user vector. The
    // core is reset after each one, so every recording starts afresh while the vector keeps
    // growing.
    for (u32 seed : {1u, 2u, 3u}) {
      std::vector<i16> s = kvtest::dnn_tones(500, 1500, seed);
      ASSERT_EQ(core->processBuffer(s.data(), static_cast<u32>(s.size()), 1), 0);
      ASSERT_EQ(core->reinitialize(), 0);
    }
    // Has to follow the last utterance, because the table is computed from the finished user
    // vector; built earlier it would no longer match.
    ASSERT_EQ(core->setThresholdTable(), 0);
    ASSERT_EQ(core->getBinarizedModel(static_cast<u32>(user_model.size()), user_model.data()), 0);
    // The engine instance in the model's runtime slot ran on scratch of the size it asked for.
    const Uv* uv = reinterpret_cast<const Uv*>(user_model.data() + DNNUV_STATE_OFFSET);
    // The exported copy still contains the engine handle of the running core, so the engine can be
    // asked about it. This must happen while that core exists, which is why it is deleted at the
    // end of the block.
    NriTestProbe p{};
    p.key = NRI_TEST_KEY;
    ASSERT_EQ(uv->intf.nri_get_property(uv->handle, NRI_TEST_PROP_PROBE, &p), 0u);
    EXPECT_GT(p.work_size, 0u);
    // One execution for each of the three utterances.
    EXPECT_EQ(p.executes, 3u);
    EXPECT_NE(p.last_work_area, nullptr);
    NriScratchMem need{};
    ASSERT_EQ(uv->intf.nri_get_property(uv->handle, NRI_PROP_SCRATCH_MEM, &need), 0u);
    EXPECT_EQ(need.size, p.work_size);
    delete core;
  }
  // The enrolled model differs from the empty one in its user vector and table only.
  const Uv* enrolled = reinterpret_cast<const Uv*>(user_model.data() + DNNUV_STATE_OFFSET);
  EXPECT_NE(enrolled->user[0], 0.0f);
  // Recomputing the table from the exported cohort and user vector shows that what was exported
  // belongs together.
  const std::vector<float> plain = kvtest::dnn_plain_table(&enrolled->cohort[0][0], enrolled->user);
  EXPECT_EQ(std::memcmp(enrolled->table, plain.data(), sizeof enrolled->table), 0);

  Stage2UVCore verify;
  // The exported bytes still hold the first core's handle in their runtime slot, and initialize
  // must work on them all the same.
  ASSERT_EQ(core_init(verify, user_model), 0);
  // Seed 7 was not used in enrolment, so the matching clip is a new utterance with the same tones
  // and not a replay. The other clip differs in its frequencies alone.
  std::vector<i16> same = kvtest::dnn_tones(500, 1500, 7), other = kvtest::dnn_tones(2200, 3300, 7);
  i32 score = -1, decision = -1;
  ASSERT_EQ(verify.processBuffer(same.data(), static_cast<u32>(same.size()), 0), 0);
  ASSERT_EQ(verify.getResult(&score, &decision), 0);
  // The model was built with level 50, so a score of 90 or more leads to decision 1 and one of 20
  // or less to decision 0, with a wide margin on both sides.
  EXPECT_GE(score, 90);
  EXPECT_EQ(decision, 1);
  ASSERT_EQ(verify.reinitialize(), 0);
  ASSERT_EQ(verify.processBuffer(other.data(), static_cast<u32>(other.size()), 0), 0);
  ASSERT_EQ(verify.getResult(&score, &decision), 0);
  EXPECT_LE(score, 20);
  EXPECT_EQ(decision, 0);
  // A threshold of -5 is level 0: every level passes.
  ASSERT_EQ(verify.setCustomKeywordThreshold(-5), 0);
  // No audio was processed since the rejected clip: the decision is worked out again from the kept
  // score and the new threshold.
  ASSERT_EQ(verify.getResult(&score, &decision), 0);
  EXPECT_EQ(decision, 1);
  // Verification leaves the user vector and the table as enrollment wrote them; the level is the new one.
  std::vector<u8> again(user_model.size());
  ASSERT_EQ(verify.getBinarizedModel(static_cast<u32>(again.size()), again.data()), 0);
  const Uv* after = reinterpret_cast<const Uv*>(again.data() + DNNUV_STATE_OFFSET);
  EXPECT_EQ(std::memcmp(after->user, enrolled->user, sizeof after->user), 0);
  EXPECT_EQ(std::memcmp(after->table, enrolled->table, sizeof after->table), 0);
  EXPECT_EQ(after->threshold_level, 0u);
}

}  // namespace

namespace {

std::vector<u8> zaz_user_model() {
  Vop2UbmType u{};
  // EXPECT rather than ASSERT, since a fatal assertion returns void and cannot be used in a
  // function that returns a value.
  EXPECT_EQ(Zazaridiru2_model_decode_ubm_sized(vop2::default_ubm(), VOP2_UBM_BYTES, &u), 0u);
  return kvtest::vop2_user_model(kvtest::vop2_user_from(kvtest::vop2_gmm_from(u.gmm), 5));
}

std::vector<i16> clip(const std::string& name) {
  std::string dir = __FILE__;
  // The data folder is found relative to this source file, so the path the compiler recorded must
  // still lead there when the test runs. A file that cannot be opened gives an empty vector, not
  // an error.
  dir = dir.substr(0, dir.rfind('/')) + "/../../data/vop2/";
  std::ifstream f(dir + name, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Two bytes make one sample; the division drops an odd last byte, and the copy below is sized to
  // match.
  std::vector<i16> x(b.size() / 2);
  std::memcpy(x.data(), b.data(), 2 * x.size());
  return x;
}

// The interface driven directly: the reference for what the wrapper reports.
struct Direct {
  std::vector<u8> model;
  Vop2ModelRecordType rec;
  Zazaridiru2ApiMemoryType mem{};
  std::vector<u64> memory;
  void* inst = nullptr;
  explicit Direct(std::vector<u8> m) : model(std::move(m)) {
    // The record points into model, which therefore has to stay in place as long as the instance
    // is used.
    rec = {16000, static_cast<u32>(model.size()), model.data()};
    EXPECT_EQ(zazaridiru2_api_get_req(1, &mem, nullptr, 2, &rec), 0u);
    // A vector of u64 gives 8-byte alignment. The + 1 covers the remainder of the division: a need
    // of 100 bytes gives 13 words, or 104 bytes.
    memory.assign(mem.total / 8 + 1, 0);
    EXPECT_EQ(zazaridiru2_api_init(&inst, 2, &rec, memory.data()), 0u);
  }
};

// The wrapper instance is the core's first field.
void* instance_of(Stage2UVCore& core) {
  // The pointer is read one pointer-size into the object, so this depends on the class layout and
  // must follow if anything is placed before that field. It lets a test use wrapper identifiers on
  // the instance that the core itself runs.
  void* p;
  std::memcpy(&p, reinterpret_cast<u8*>(&core) + sizeof(void*), sizeof p);
  return p;
}

TEST_F(Stage2, ZazaridiruTwoThroughTheWrapper) {
  Direct direct(zaz_user_model());
  Wrapped w(zaz_user_model());
  Stage2UvModel rec = w.record();
  Stage2UvMemory req{};
  ASSERT_EQ(stage2_uv_wrapper_get_req(2, &req, sizeof req, 1, &rec, sizeof rec), 0u);
  EXPECT_EQ(req.reserved, 0u);
  // As with the DNN kind, the wrapper adds its 32-byte header to what the verifier asks for.
  EXPECT_EQ(req.memory_size, direct.mem.total + 32);
  EXPECT_EQ(req.state_size, 3744u);
  EXPECT_EQ(req.workspace_size, direct.mem.workspace_size);
  EXPECT_EQ(req.scratch_size, 2000u);
  // Memory one byte short of the interface's needs.
  std::vector<u8> short_memory(req.memory_size - 1);
  void* inst = nullptr;
  EXPECT_EQ(stage2_uv_wrapper_init(&inst, 1, &rec, short_memory.data(), req.memory_size - 1), 4u);
  ASSERT_EQ(w.init(), 0u);
  EXPECT_EQ(w.header()->kind, 1u);
  // Here the verifier lives in the caller's memory right behind the header, unlike the DNN state,
  // which lies in the model.
  EXPECT_EQ(w.header()->verifier, static_cast<void*>(w.memory.data() + 32));
  void* const in = w.instance;

  // -120 must come back unchanged, together with both anti-spoofing fields; the DNN verifier would
  // have clamped it to 0 and dropped the rest.
  Stage2UvThreshold t{0, 0, -120, 1, 0.25f};
  ASSERT_EQ(stage2_uv_wrapper_set(in, 7, &t, sizeof t), 0u);
  u8 out[400];
  u32 written = 0;
  std::memset(out, 0xAB, 20);
  ASSERT_EQ(stage2_uv_wrapper_get(in, 7, out, 20, &written), 0u);
  Stage2UvThreshold back;
  std::memcpy(&back, out, sizeof back);
  EXPECT_EQ(back.reserved0 | back.reserved1, 0u);
  EXPECT_EQ(back.threshold, -120);
  EXPECT_EQ(back.spoof_enable, 1u);
  EXPECT_EQ(back.spoof_threshold, 0.25f);
  t.threshold = 40000;  // outside the interface's range: its 2 is a failure
  EXPECT_EQ(stage2_uv_wrapper_set(in, 7, &t, sizeof t), 1u);
  Stage2UvScoreParams sp{};
  sp.speaker_weight = 0.5f;
  sp.first_stage_weight = 0.25f;
  sp.offset = 1.5f;
  sp.scale = 2.0f;
  ASSERT_EQ(stage2_uv_wrapper_set(in, 6, &sp, sizeof sp), 0u);
  // Identifier 8 is accepted here although the DNN verifier refuses it with 2, so callers can send
  // the same sequence to either kind.
  for (i32 id : {3, 8, 9, 13}) {
    i32 four = 1;
    const bool data = id == 3 || id == 8;
    EXPECT_EQ(stage2_uv_wrapper_set(in, id, data ? &four : nullptr, id == 3 ? 16u : id == 8 ? 4u : 0u), 0u) << id;
  }
  for (i32 id : {4, 5, 12}) EXPECT_EQ(stage2_uv_wrapper_set(in, id, nullptr, 0), 2u) << id;
  // The first-stage score goes in as an integer and reaches the interface as a float: the direct
  // instance below needs 42.0f under its identifier 6 to match.
  const i32 first = 42;
  ASSERT_EQ(stage2_uv_wrapper_set(in, 10, const_cast<i32*>(&first), 4), 0u);
  // All of these answer with zeros. Identifier 8 was just set to 1 and still reads 0, so accepting
  // the set does not mean that it is stored.
  for (const auto& [id, size] : std::vector<std::pair<u32, u32>>{{3, 16}, {4, 16}, {8, 4}, {9, 400}, {16, 24}}) {
    std::memset(out, 0xAB, size);
    EXPECT_EQ(stage2_uv_wrapper_get(in, id, out, size, &written), 0u) << id;
    for (u32 i = 0; i < size; ++i) ASSERT_EQ(out[i], 0) << id;
  }
  // No audio yet: the matcher's "no frame" (6) is a failure.
  EXPECT_EQ(stage2_uv_wrapper_get(in, 12, out, 56, &written), 1u);

  // The same settings and audio on the interface directly.
  Vop2ThresholdConfigType c{-120.0f, 1, 0.25f};
  ASSERT_EQ(zazaridiru2_api_set(direct.inst, 7, &c, sizeof c), 0u);
  // Paired with values by position: the speaker weight goes to 8, the first-stage weight to 11,
  // the offset to 9 and the scale to 10.
  const u32 ids[4] = {8, 11, 9, 10};
  const float values[4] = {0.5f, 0.25f, 1.5f, 2.0f};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(zazaridiru2_api_set(direct.inst, ids[i], const_cast<float*>(&values[i]), 4), 0u);
  const float f42 = 42.0f;
  ASSERT_EQ(zazaridiru2_api_set(direct.inst, 6, const_cast<float*>(&f42), 4), 0u);
  // Each side gets its own copy of the samples, so a change made to one buffer while processing
  // cannot reach the other run.
  std::vector<i16> x = clip("speaker_a_2.raw"), y = x;
  ASSERT_FALSE(x.empty());
  ASSERT_EQ(stage2_uv_wrapper_process(in, 0, x.data(), 0, static_cast<u32>(2 * x.size()), 0, 15), 0u);
  // The interface counts samples where the wrapper counts bytes, so the same clip is passed as
  // y.size() here and as twice that above.
  Zazaridiru2ApiAudioType a{static_cast<u32>(y.size()), 0, y.data()};
  ASSERT_EQ(zazaridiru2_api_process(direct.inst, nullptr, &a, nullptr, 16, 0, 4), 0u);
  Vop2MatchResultType want{};
  ASSERT_EQ(zazaridiru2_api_get(direct.inst, 5, &want, sizeof want, &written), 0u);

  Stage2UvResultType got;
  std::memset(&got, 0xCD, sizeof got);
  written = 0;
  ASSERT_EQ(stage2_uv_wrapper_get(in, 12, &got, sizeof got, &written), 0u);
  // Six 4-byte fields are reported, which leaves the reserved part of the record with its 0xCD
  // fill.
  EXPECT_EQ(written, 24u);
  for (u8 b : got.reserved) ASSERT_EQ(b, 0xCD);
  EXPECT_EQ(got.decision, want.decision);
  EXPECT_EQ(got.spoof_decision, want.as_decision);
  // Halves round upwards: 2.5 gives 3 and -2.5 gives -2, where std::round would give -3.
  EXPECT_EQ(got.score, static_cast<i32>(std::floor(static_cast<double>(want.combined_score) + 0.5)));
  EXPECT_EQ(got.speaker_score, want.speaker_score);
  EXPECT_EQ(got.first_stage_score, 42.0f);
  EXPECT_EQ(got.spoof_score, want.as_score);
}

TEST_F(Stage2, ZazaridiruTwoThroughTheCore) {
  std::vector<u8> model = zaz_user_model();
  Stage2UVCore core;
  ASSERT_EQ(core_init(core, model), 0);
  void* const in = instance_of(core);
  // Anti-spoofing is switched on first, so that the core's threshold call has something to turn
  // off.
  Stage2UvThreshold t{0, 0, 3, 1, 0.5f};
  ASSERT_EQ(stage2_uv_wrapper_set(in, 7, &t, sizeof t), 0u);
  // The keyword threshold disables anti-spoofing.
  ASSERT_EQ(core.setCustomKeywordThreshold(12), 0);
  Stage2UvThreshold back{};
  u32 written = 0;
  ASSERT_EQ(stage2_uv_wrapper_get(in, 7, &back, sizeof back, &written), 0u);
  EXPECT_EQ(back.threshold, 12);
  EXPECT_EQ(back.spoof_enable, 0u);
  EXPECT_EQ(back.spoof_threshold, 0.0f);
  EXPECT_EQ(core.setCustomKeywordThreshold(40000), 1);  // the interface's range check
  EXPECT_EQ(core.setThresholdTable(), 0);
  i32 score = 0, decision = 0;
  EXPECT_EQ(core.getResult(&score, &decision), 1);  // no audio yet
  std::vector<i16> x = clip("speaker_a_2.raw");
  ASSERT_EQ(core.processBuffer(x.data(), static_cast<u32>(x.size()), 0), 0);
  ASSERT_EQ(core.getResult(&score, &decision), 0);
  Stage2UvResultType r;
  // Reading the record through the wrapper confirms that the core passes the score and decision on
  // unchanged.
  ASSERT_EQ(stage2_uv_wrapper_get(in, 12, &r, sizeof r, &written), 0u);
  EXPECT_EQ(score, r.score);
  EXPECT_EQ(static_cast<u32>(decision), r.decision);
  EXPECT_EQ(core.reinitialize(), 0);
  std::vector<u8> copy(model.size());
  ASSERT_EQ(core.getBinarizedModel(static_cast<u32>(copy.size()), copy.data()), 0);
  // With this kind, setting thresholds and processing audio leave the model bytes alone, so the
  // export equals the input. For the DNN kind the level and user vector would differ.
  EXPECT_EQ(copy, model);

  // Corrupt models: a cut user model, a section offset past the end.
  std::vector<u8> cut(model.begin(), model.begin() + model.size() / 2);
  kvtest::Vop2User bad_offset = kvtest::vop2_user_from(kvtest::vop2_random_gmm(4, 60, 9), 10);
  // The offset is still positive as a signed 32-bit number but far beyond the model, so it has to
  // be caught by a bounds check and not by its sign.
  bad_offset.offsets[0] = 0x7FFFFFF0u;
  for (std::vector<u8> bad : {cut, kvtest::vop2_user_model(bad_offset)}) {
    {
      Wrapped w(bad);
      EXPECT_EQ(w.init(), 5u);  // the decoder's code
    }
    Stage2UVCore c;
    std::string err;
    EXPECT_EQ(core_init(c, bad, &err), 1);
    EXPECT_EQ(err, "");  // refused by the memory query
    EXPECT_EQ(c.processBuffer(x.data(), 100, 0), 1);
  }
}

}  // namespace
