// The DNN verifier on the float engine: init checks as one table, windowing and normalisation
// through a probe embedder, the threshold table against a plain double loop on every kernel
// path, level mapping, raw mode, and an enrol -> verify round trip on a frequency-bank embedder.
#include "neural/dnnuv/dnnuv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/kernel_path.h"
#include "nri/nri_engine_image.h"
#include "support/dnn_model_builder.h"
#include "support/float_engine_unload.h"
#include "support/nn_network_builders.h"

namespace {

// Start of each failure message. The source line and function name follow it, so the tests compare
// this part at position 0 and look for the rest by search.
const char* const kPrefix = "audio-systems/uv/DNNUV_Lib/src/dnnuv:";

// Window positions the probe network copies to its output. The first ten sit on edges: 0 and 31999
// are the window's ends, and 24000 centred samples fill 4000 to 27999, so 3999/4000 and
// 27999/28000 straddle both borders of the padding. The loop fills the list up to DNNUV_DIM with
// spread-out positions.
std::vector<i32> probe_positions() {
  std::vector<i32> p = {0, 1, 3999, 4000, 4001, 15999, 16000, 27999, 28000, 31999};
  for (i32 i = 0; p.size() < DNNUV_DIM; ++i) p.push_back(57 + 251 * i);
  return p;
}

// One verifier on its own buffer and tensor memory; releases the engine instance at the end.
struct Verifier {
  // Holds the model and, at DNNUV_STATE_OFFSET, the live Uv state. The instance points into these
  // bytes, so the vector must not be resized or reallocated after init.
  std::vector<u8> buffer;
  // Two records of 72 bytes, 144 together. Index 1 is the output tensor, which output() reads and
  // some tests write directly.
  NriTensorInfo memory[2] = {};
  void* instance = nullptr;
  std::string out;
  // The instance gets only the address of these bytes, so they are a member and live as long as
  // the verifier that uses them.
  std::vector<u8> scratch;

  explicit Verifier(std::vector<u8> b) : buffer(std::move(b)) {}
  // The destructor body runs before the members are destroyed, so release() still finds the state
  // in buffer and the scratch memory in place.
  ~Verifier() { release(); }
  Uv* uv() { return reinterpret_cast<Uv*>(buffer.data() + DNNUV_STATE_OFFSET); }
  // Stdout is captured around the one call only, so out holds just what init printed. Instance
  // keeps its null value when init fails.
  u32 init(u32 memory_size = sizeof memory) {
    DnnuvModelRecord rec{16000, static_cast<u32>(buffer.size()), buffer.data()};
    testing::internal::CaptureStdout();
    const u32 r = dnnuv_v1_init(&instance, 1, &rec, memory, memory_size);
    out = testing::internal::GetCapturedStdout();
    return r;
  }
  // The host's scratch (set id 3) when the model carries none.
  u32 install_scratch() {
    // Two steps: ask the engine how many bytes it needs, then hand over a zeroed block of that
    // size. The first non-zero code is returned, so a failed query allocates nothing. Needs a
    // successful init.
    DnnuvScratchRecord need{};
    if (u32 r = dnnuv_v1_get(instance, DNNUV_GET_ENGINE_SCRATCH, &need, sizeof need, nullptr)) return r;
    scratch.assign(need.size, 0);
    DnnuvScratchRecord rec{0, need.size, reinterpret_cast<uintptr_t>(scratch.data())};
    return dnnuv_v1_set(instance, DNNUV_SET_SCRATCH, &rec, sizeof rec);
  }
  // The length goes in as bytes, two per sample: 24000 samples are passed as 48000.
  u32 process(const std::vector<i16>& s, u32 mode) {
    return dnnuv_v1_process(instance, 0, s.data(), 0, static_cast<u32>(s.size() * 2), 0, mode);
  }
  // Copies DNNUV_DIM floats, so a later process() does not change what a test already holds. The
  // output tensor must be bound to scratch memory first.
  std::vector<float> output() const {
    const float* e = static_cast<const float*>(memory[1].data);
    return std::vector<float>(e, e + DNNUV_DIM);
  }
  // The fields start with values that show whether the call wrote them: a decision of 7 is neither
  // 0 nor 1. The first word must come back untouched, and the reported count is 4 although the
  // record is larger.
  DnnuvResult result() {
    DnnuvResult r{0xabcdef01u, 7, 0.0f, -1};
    u32 written = 0;
    EXPECT_EQ(dnnuv_v1_get(instance, DNNUV_GET_RESULT, &r, sizeof r, &written), 0u);
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(r.reserved, 0xabcdef01u);
    return r;
  }
  // Works from the state in the buffer and not from instance, which stays null after a failed
  // init. A buffer below DNNUV_MIN_MODEL_SIZE has no complete state to look at, and without a
  // handle and nri_deinit there is nothing to release, for example after a test has released the
  // instance itself.
  void release() {
    Uv* u = buffer.size() >= DNNUV_MIN_MODEL_SIZE ? uv() : nullptr;
    if (u && u->handle && u->intf.nri_deinit) {
      EXPECT_EQ(dnnuv_v1_set(u, DNNUV_SET_RELEASE, nullptr, 0), 0u);
    }
  }
};

// A model whose embedding is the normalised window sampled at probe_positions(). It carries 4096
// bytes of scratch, so process() works straight after init, without install_scratch().
kvtest::DnnModelBuilder probe_builder() {
  kvtest::DnnModelBuilder b;
  b.setNetwork(kvtest::dnn_probe_network(probe_positions()));
  b.setScratch(4096);
  return b;
}

// The engine is unloaded on both sides of each test, so no engine state passes from one to the
// next. TearDown runs after the locals of the test body are gone, hence after each Verifier has
// released its instance.
class DnnVerifier : public testing::Test {
 protected:
  void SetUp() override { kvtest::unload_float_engine(); }
  void TearDown() override { kvtest::unload_float_engine(); }
};

TEST_F(DnnVerifier, GetReqReportsTheTensorMemory) {
  const u32 rate = 16000, other = 8000;
  // The first word is a marker that the call must leave alone; the three nines must all be
  // overwritten.
  u32 out[4] = {0x11111111u, 9, 9, 9};
  EXPECT_EQ(dnnuv_v1_get_req(2, out, 16, 1, &rate, 16), 0u);
  EXPECT_EQ(out[0], 0x11111111u);
  EXPECT_EQ(out[1], 0u);
  // The same 144 bytes that init demands as tensor memory: two NriTensorInfo records.
  EXPECT_EQ(out[2], 144u);
  EXPECT_EQ(out[3], 0u);
  // From here each call differs from the accepted one in a single argument: the leading id, the
  // output size, the count, the size of the rate argument, and the rate itself.
  EXPECT_EQ(dnnuv_v1_get_req(1, out, 16, 1, &rate, 16), 2u);
  EXPECT_EQ(dnnuv_v1_get_req(2, out, 12, 1, &rate, 16), 2u);
  EXPECT_EQ(dnnuv_v1_get_req(2, out, 16, 0, &rate, 16), 2u);
  EXPECT_EQ(dnnuv_v1_get_req(2, out, 16, 1, &rate, 8), 2u);
  EXPECT_EQ(dnnuv_v1_get_req(2, out, 16, 1, &other, 16), 2u);
}

TEST_F(DnnVerifier, InitChecksInOrder) {
  const kvtest::DnnModelBuilder good = probe_builder();
  // The mismatch messages print this size, so it is taken from the unmodified builder and the
  // expected texts are put together from it.
  const u32 model_size = good.modelSize();
  struct Case {
    const char* name;
    // Changes one property of a copy of the good model, so that the check under test is the one
    // that refuses.
    std::function<void(kvtest::DnnModelBuilder&)> knob;
    i64 extra_bytes;
    u32 want;
    std::string message;  // the text after the prefix, line and function name
  };
  // The codes follow the kind of failure: 5 for wrong content (start code, footer, network), 4 for
  // sizes that do not agree, 1 for a property the engine rejects. In the case of a scratch word
  // without its bytes the message prints the same number twice, because the buffer equals the
  // model size but the announced 4096 bytes are absent.
  const Case cases[] = {
      {"good", [](kvtest::DnnModelBuilder&) {}, 0, 0, ""},
      {"start code", [](kvtest::DnnModelBuilder& b) { b.setStartCode(0x12345678u); }, 0, 5,
       "mismatched start code 0x12345678, but 0x20565520 expected\n"},
      {"state size", [](kvtest::DnnModelBuilder& b) { b.setStateSize(7); }, 0, 4,
       "Uv structure size mismatch, sizeof(Uv)=525840, but 7 given\n"},
      {"buffer model + 4, scratch 0", [](kvtest::DnnModelBuilder& b) { b.setScratch(0, 4); }, 0, 4,
       "buffer size(" + std::to_string(model_size + 4) + ") is mismatched to model size(" + std::to_string(model_size) +
           ")\n"},
      {"scratch word without the bytes", [](kvtest::DnnModelBuilder& b) { b.setScratch(4096, 0); }, 0, 4,
       "buffer size(" + std::to_string(model_size) + ") is mismatched to model size(" + std::to_string(model_size) +
           ")\n"},
      {"model size below state and footer",
       [](kvtest::DnnModelBuilder& b) {
         // With an empty network only the state and the footer remain, so taking one byte off the
         // declared model size is enough to fall below the minimum.
         b.setNetwork({});
         b.setModelSizeDelta(-1);
       },
       0, 4, "Unexpected footer size in model file\n"},
      {"footer text", [](kvtest::DnnModelBuilder& b) { b.setFooter(" UV_MODX"); }, 0, 5,
       "Unexpected footer  UV_MODX, ' UV_MODE' expected\n"},
      {"network the engine refuses", [](kvtest::DnnModelBuilder& b) { b.setNetwork(std::vector<u8>(256, 0x5a)); }, 0, 5,
       "Error in nri_init_network\n"},
      {"carried scratch below the engine's need", [](kvtest::DnnModelBuilder& b) { b.setScratch(64); }, 0, 1,
       "nri_set_property NRI_PROP_SCRATCH_MEM error type 1 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::DnnModelBuilder b = good;
    c.knob(b);
    Verifier v(b.write());
    EXPECT_EQ(v.init(), c.want);
    if (c.message.empty()) {
      EXPECT_EQ(v.out, "");
      // On success the instance is the state inside the caller's buffer, not a separate
      // allocation.
      EXPECT_EQ(v.instance, v.uv());
    } else {
      // The message is checked in three parts because the source line between prefix and function
      // name may change: prefix at the start, function name with the text somewhere after it, and
      // the text at the very end.
      EXPECT_EQ(v.out.rfind(kPrefix, 0), 0u) << v.out;
      EXPECT_NE(v.out.find(" dnnuv_v1_init " + c.message), std::string::npos) << v.out;
      // Distance from the text to the end of the output. "Error in nri_init_network" and its
      // newline are 26 characters, so 26 must remain; anything printed afterwards would make it
      // more.
      EXPECT_EQ(v.out.size() - v.out.find(c.message), c.message.size()) << v.out;
      EXPECT_EQ(v.instance, nullptr);
    }
  }
}

TEST_F(DnnVerifier, InitArgumentsAndShortBuffers) {
  Verifier v(probe_builder().write());
  DnnuvModelRecord rec{16000, static_cast<u32>(v.buffer.size()), v.buffer.data()};
  void* inst = nullptr;
  // One instance is the only count used successfully here; a count of 2 gives code 2, null
  // pointers give 3 and sizes that do not fit give 4.
  EXPECT_EQ(dnnuv_v1_init(&inst, 2, &rec, v.memory, 144), 2u);
  EXPECT_EQ(dnnuv_v1_init(&inst, 1, nullptr, v.memory, 144), 3u);
  EXPECT_EQ(dnnuv_v1_init(&inst, 1, &rec, nullptr, 144), 3u);
  // The size of 100 would be too small as well, so the 3 shows that the null pointer is checked
  // before the size.
  DnnuvModelRecord null_model{16000, 100, nullptr};
  EXPECT_EQ(dnnuv_v1_init(&inst, 1, &null_model, v.memory, 144), 3u);
  EXPECT_EQ(dnnuv_v1_init(&inst, 1, &rec, v.memory, 0), 4u);
  EXPECT_EQ(dnnuv_v1_init(&inst, 1, &rec, v.memory, 143), 4u);  // the two records do not fit
  DnnuvModelRecord empty{16000, 0, v.buffer.data()};
  EXPECT_EQ(dnnuv_v1_init(&inst, 1, &empty, v.memory, 144), 4u);
  // None of the refusals above may write the instance pointer.
  EXPECT_EQ(inst, nullptr);

  // Buffers too short for the state and footer are refused before anything past them is read:
  // each is a heap block of exactly its size (ASan reports a read past it).
  for (u32 size : {16u, 17u, 24u, 4096u, DNNUV_NETWORK_OFFSET, DNNUV_MIN_MODEL_SIZE - 1}) {
    SCOPED_TRACE(size);
    std::unique_ptr<u8[]> b(new u8[size]);
    // The bytes are the beginning of a valid model, so the length is the only thing wrong with the
    // block. The last size, DNNUV_MIN_MODEL_SIZE - 1, is a single byte short.
    std::memcpy(b.get(), v.buffer.data(), size);
    DnnuvModelRecord r{16000, size, b.get()};
    testing::internal::CaptureStdout();
    EXPECT_EQ(dnnuv_v1_init(&inst, 1, &r, v.memory, 144), 4u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("buffer size(" + std::to_string(size) + ") is too small\n"), std::string::npos) << out;
  }
}

TEST_F(DnnVerifier, InitEngineFailures) {
  // No engine in the working directory.
  const std::filesystem::path empty =
      std::filesystem::temp_directory_path() / ("dnnuv_empty_" + std::to_string(getpid()));
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  std::filesystem::create_directories(empty);
  const std::filesystem::path back = std::filesystem::current_path();
  {
    Verifier v(probe_builder().write());
    // The working directory belongs to the whole process, so it is switched for the init call only
    // and put back before the results are checked.
    std::filesystem::current_path(empty);
    const u32 r = v.init();
    std::filesystem::current_path(back);
    EXPECT_EQ(r, 1u);
    EXPECT_NE(v.out.find(" dnnuv_v1_init Unable to obtain nRI interfaces\n"), std::string::npos) << v.out;
  }
  std::filesystem::remove_all(empty);

  // The engine's fault control: nri_init, the reset and nri_preapply failing.
  NriInterfaceTable t{};
  // Gives the test its own access to the engine's control properties, which are set with a null
  // instance. Faults armed here take effect in the init calls below.
  ASSERT_EQ(get_nri_interfaces(&t, 1), 0u);
  struct Case {
    u32 entry, property, want;
    const char* message;
  };
  // Each row makes one engine entry fail, with a property where the entry takes one, and names the
  // code and message init must give. A failing network init is 5, all others 1. The last row shows
  // that init itself already runs an apply.
  const Case cases[] = {
      {NRI_TEST_INIT, 0, 5, "Error in nri_init_network\n"},
      {NRI_TEST_GET, NRI_PROP_TENSOR_INFO, 1, "[ERROR] Failed to get Tensor info\n"},
      {NRI_TEST_SET, NRI_PROP_RESET, 1, "dnnuv_v1_reinit error \n"},
      {NRI_TEST_PREAPPLY, 0, 1, "nri pre-apply error \n"},
      {NRI_TEST_APPLY, 0, 1, "[ERROR] Failed to apply \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    u32 key = NRI_TEST_KEY;
    // Clearing before arming keeps the fault of the previous row from firing first and hiding the
    // one under test.
    ASSERT_EQ(t.nri_set_property(nullptr, NRI_TEST_PROP_CLEAR, &key), 0u);
    NriTestFault f{NRI_TEST_KEY, c.entry, c.property, 1, 3, 0};
    ASSERT_EQ(t.nri_set_property(nullptr, NRI_TEST_PROP_FAULT, &f), 0u);
    Verifier v(probe_builder().write());
    EXPECT_EQ(v.init(), c.want);
    EXPECT_NE(v.out.find(c.message), std::string::npos) << v.out;
  }
  // The last fault is still armed after the loop; it is cleared while the interface table is still
  // valid, before the release.
  u32 key = NRI_TEST_KEY;
  t.nri_set_property(nullptr, NRI_TEST_PROP_CLEAR, &key);
  release_nri_interfaces(&t);
}

// The probe's output is the normalised window at the listed positions; the reference is the
// window built here, normalised in double.
TEST_F(DnnVerifier, WindowingAndNormalisation) {
  // One verifier serves all cases on purpose: the user vector keeps growing across them and is
  // compared with sum at the end.
  Verifier v(probe_builder().write());
  ASSERT_EQ(v.init(), 0u);
  const std::vector<i32> pos = probe_positions();
  // A repeatable signal between -10000 and 10010: it starts -10000, -2081, 5838, -6254. Values
  // repeat only after 20011 samples and neighbours lie far apart, so a window shifted by one
  // sample shows up in the comparison.
  auto samples = [](size_t n) {
    std::vector<i16> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<i16>(static_cast<i32>((i * 7919) % 20011) - 10000);
    return s;
  };
  struct Case {
    size_t n;
    size_t first;  // first sample used
    size_t at;     // its window position
    size_t len;
  };
  // Shorter input is padded equally on both sides: 24000 samples start at (32000 - 24000) / 2 =
  // 4000, and 100 samples at 15950. Longer input is cut: for 64000 samples the last 48000 begin at
  // 16000, and their central 32000 begin (48000 - 32000) / 2 = 8000 later, at sample 24000.
  const Case cases[] = {
      {24000, 0, 4000, 24000},          // centred with zeros around
      {32000, 0, 0, 32000},             // exactly the window
      {40000, 4000, 0, 32000},          // the central part
      {64000, 16000 + 8000, 0, 32000},  // the last 48000, then their centre
      {48000, 8000, 0, 32000},          // 96000 bytes: all of them
      {100, 0, 15950, 100},
  };
  // Adds the embeddings in float and in the order of the process() calls, as the accumulated user
  // vector must, so the comparison below can ask for exact equality.
  std::vector<float> sum(DNNUV_DIM, 0.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const std::vector<i16> s = samples(c.n);
    std::vector<double> w(DNNUV_WINDOW, 0.0);
    for (size_t i = 0; i < c.len; ++i) w[c.at + i] = s[c.first + i];
    // Mean and deviation cover the whole window, padding zeros included, and the variance is
    // divided by the full length, not by the length less one.
    double mean = 0.0, var = 0.0;
    for (double x : w) mean += x;
    mean /= DNNUV_WINDOW;
    for (double x : w) var += (x - mean) * (x - mean);
    const double sd = std::sqrt(var / DNNUV_WINDOW);
    ASSERT_EQ(v.process(s, DNNUV_MODE_ENROLL), 0u);
    const std::vector<float> e = v.output();
    for (size_t q = 0; q < pos.size(); ++q) {
      // The reference is computed in double, so a small tolerance is allowed here; the next test
      // checks the float result exactly.
      EXPECT_NEAR(e[q], (w[pos[q]] - mean) / sd, 2e-5) << "position " << pos[q];
      sum[q] += e[q];
    }
  }
  // Mode 11 adds every embedding, mode 12 none.
  for (size_t q = 0; q < DNNUV_DIM; ++q) EXPECT_EQ(v.uv()->user[q], sum[q]);
  // A verify call between two checks of the same sum: it succeeds but must leave the user vector
  // unchanged.
  ASSERT_EQ(v.process(samples(5000), DNNUV_MODE_VERIFY), 0u);
  for (size_t q = 0; q < DNNUV_DIM; ++q) EXPECT_EQ(v.uv()->user[q], sum[q]);

  // Silence (and any constant window) stops before the network: 1, nothing added.
  u32 executes_before = 0;
  {
    // The engine counts its network executions. Reading the count before and after the refused
    // calls shows that the network was not run for them, which the return code alone would not
    // tell.
    NriTestProbe p{};
    p.key = NRI_TEST_KEY;
    ASSERT_EQ(v.uv()->intf.nri_get_property(nullptr, NRI_TEST_PROP_PROBE, &p), 0u);
    executes_before = p.executes;
  }
  EXPECT_EQ(v.process(std::vector<i16>(16000, 0), DNNUV_MODE_ENROLL), 1u);
  // A non-zero constant needs the full 32000 samples: a shorter run would be padded with zeros,
  // and the window would no longer be constant. With a deviation of 0 there is nothing to divide
  // by.
  EXPECT_EQ(v.process(std::vector<i16>(32000, 5), DNNUV_MODE_ENROLL), 1u);
  NriTestProbe p{};
  p.key = NRI_TEST_KEY;
  ASSERT_EQ(v.uv()->intf.nri_get_property(nullptr, NRI_TEST_PROP_PROBE, &p), 0u);
  EXPECT_EQ(p.executes, executes_before);
  for (size_t q = 0; q < DNNUV_DIM; ++q) EXPECT_EQ(v.uv()->user[q], sum[q]);

  // Arguments.
  const std::vector<i16> s = samples(100);
  // A null instance is 3; null samples, a length of zero and an unknown mode are 2. The 200 is the
  // byte length of the 100 samples.
  EXPECT_EQ(dnnuv_v1_process(nullptr, 0, s.data(), 0, 200, 0, 11), 3u);
  EXPECT_EQ(dnnuv_v1_process(v.instance, 0, nullptr, 0, 200, 0, 11), 2u);
  EXPECT_EQ(dnnuv_v1_process(v.instance, 0, s.data(), 0, 0, 0, 11), 2u);
  EXPECT_EQ(dnnuv_v1_process(v.instance, 0, s.data(), 0, 200, 0, 13), 2u);
}

// The normalised window bit for bit as the plain arithmetic gives it: the mean a float sum in
// order, the variance a double sum, b + r v in float; signals whose partial sums stay small and
// ones that pass 2^24 (a large offset), lengths that are no multiple of the blocks.
TEST_F(DnnVerifier, NormalisationIsThePlainFloatArithmetic) {
  Verifier v(probe_builder().write());
  ASSERT_EQ(v.init(), 0u);
  const std::vector<i32> pos = probe_positions();
  struct Case {
    const char* name;
    size_t n;
    i32 offset;
    float scale;
  };
  // Odd lengths cannot be centred evenly: 24001 samples start at (32000 - 24001) / 2 = 3999,
  // leaving 3999 zeros before and 4000 after. With an offset of 30000 the running sum passes 2^24
  // after roughly 560 samples; from there float additions round, and the order of summation
  // changes the result.
  const Case cases[] = {{"speech-like", 32000, 0, 8000.0f},      {"short odd length", 24001, 0, 3000.0f},
                        {"large offset", 32000, 30000, 2000.0f}, {"offset, odd length", 20003, -25000, 5000.0f},
                        {"full scale", 32000, 0, 32767.0f},      {"tiny", 70, 0, 3.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> r = kvtest::nn_random_floats(c.n, 31, c.scale);
    std::vector<i16> s(c.n);
    for (size_t i = 0; i < c.n; ++i)
      s[i] = static_cast<i16>(std::max(-32768.0f, std::min(32767.0f, std::round(r[i]) + static_cast<float>(c.offset))));
    std::vector<float> w(DNNUV_WINDOW, 0.0f);
    // Integer division rounds down, so the spare zero of an odd length goes behind the samples.
    const size_t at = (DNNUV_WINDOW - c.n) / 2;
    for (size_t i = 0; i < c.n; ++i) w[at + i] = s[i];
    // Must stay a float sum from the first position to the last. A double sum or another order
    // rounds differently for the large offsets, and the exact comparison below would fail.
    float sum = 0.0f;
    for (float x : w) sum += x;
    const float mean = sum / 32000.0f;
    double sq = 0.0;
    for (float x : w) {
      const float d = x - mean;
      // Both factors are widened before the multiplication, so each product is exact in double and
      // only the addition rounds.
      sq += static_cast<double>(d) * static_cast<double>(d);
    }
    // The division is done in double and the quotient narrowed before the root, so this is the
    // float square root. Each conversion affects the last bit.
    const float dev = std::sqrt(static_cast<float>(sq / 32000.0));
    // (x - mean) / dev is rewritten as b + rr * x, with the mean folded into b. It is equal on
    // paper but rounds differently, so the expectation below has to use this form.
    const float rr = 1.0f / dev, b = -mean * rr;
    ASSERT_EQ(v.process(s, DNNUV_MODE_VERIFY), 0u);
    const std::vector<float> e = v.output();
    for (size_t q = 0; q < pos.size(); ++q) EXPECT_EQ(e[q], b + rr * w[pos[q]]) << "position " << pos[q];
  }
}

TEST_F(DnnVerifier, ScratchFromTheHostAndTensorsBeforeIt) {
  kvtest::DnnModelBuilder b = probe_builder();
  // The model carries no scratch of its own, so init succeeds but the tensors stay without memory
  // until the host supplies some.
  b.setScratch(0);
  Verifier v(b.write());
  ASSERT_EQ(v.init(), 0u);
  const std::vector<i16> s(1000, 3);
  std::vector<i16> t = s;
  t[10] = 400;
  // No scratch yet: the input tensor has no data.
  EXPECT_EQ(v.process(t, DNNUV_MODE_VERIFY), 2u);
  DnnuvResult r{};
  EXPECT_EQ(dnnuv_v1_get(v.instance, DNNUV_GET_RESULT, &r, sizeof r, nullptr), 2u);
  DnnuvScratchRecord sr{9, 9, 9};
  ASSERT_EQ(dnnuv_v1_get(v.instance, DNNUV_GET_SCRATCH, &sr, sizeof sr, nullptr), 0u);
  EXPECT_EQ(sr.size, 0u);
  // A work area below the engine's need is refused, the right one binds the tensors.
  DnnuvScratchRecord need{};
  // This asks for what the engine needs, while DNNUV_GET_SCRATCH above reports what the model
  // carries, here 0.
  ASSERT_EQ(dnnuv_v1_get(v.instance, DNNUV_GET_ENGINE_SCRATCH, &need, sizeof need, nullptr), 0u);
  ASSERT_GT(need.size, 0u);
  std::vector<u8> small(need.size - 1);
  DnnuvScratchRecord bad{0, need.size - 1, reinterpret_cast<uintptr_t>(small.data())};
  // One byte too few is refused with 1. The refusal leaves the instance usable: the correct block
  // is accepted right after it.
  EXPECT_EQ(dnnuv_v1_set(v.instance, DNNUV_SET_SCRATCH, &bad, sizeof bad), 1u);
  ASSERT_EQ(v.install_scratch(), 0u);
  EXPECT_EQ(v.process(t, DNNUV_MODE_VERIFY), 0u);
  // The 1000 samples start at (32000 - 1000) / 2 = 15500, so window positions 0 and 1, the first
  // two probes, are both padding.
  EXPECT_EQ(v.output()[0], v.output()[1]);  // both zeros of the window: b
}

TEST_F(DnnVerifier, ThresholdTableMatchesThePlainLoopOnEveryPath) {
  std::vector<float> cohort = kvtest::dnn_cohort(3);
  std::fill(cohort.begin() + 5 * DNNUV_DIM, cohort.begin() + 6 * DNNUV_DIM, 0.0f);  // a zero-norm member
  std::vector<float> user(DNNUV_DIM);
  const std::vector<float> noise = kvtest::nn_random_floats(DNNUV_DIM, 11, 0.5f);
  // The user lies close to cohort members 17 and 300, with noise on top, so the similarities to
  // the cohort are spread and not all alike.
  for (int i = 0; i < DNNUV_DIM; ++i) user[i] = cohort[17 * DNNUV_DIM + i] + cohort[300 * DNNUV_DIM + i] + noise[i];
  const std::vector<float> want = kvtest::dnn_plain_table(cohort.data(), user.data());
  // Checks the reference itself: thresholds must not fall as the level rises, otherwise a scan
  // from the top level down would not find a meaningful one.
  for (int i = 1; i < DNNUV_LEVELS; ++i) ASSERT_GE(want[i], want[i - 1]);

  for (kv::KernelPath path : {kv::KernelPath::kBaseline, kv::KernelPath::kAvx2}) {
    if (!kv::kernel_path_supported(path)) continue;
    SCOPED_TRACE(static_cast<int>(path));
    // Holds the kernel path for the rest of this iteration, so init and the table calculation both
    // run on it.
    kv::KernelPathOverride pin(path);
    kvtest::DnnModelBuilder b = probe_builder();
    b.setCohort(cohort);
    b.setUser(user);
    Verifier v(b.write());
    ASSERT_EQ(v.init(), 0u);
    // Computes the table from the cohort and user vector stored in the state; the get below only
    // copies it out.
    ASSERT_EQ(dnnuv_v1_set(v.instance, DNNUV_SET_TABLE, nullptr, 0), 0u);
    float got[DNNUV_LEVELS];
    u32 written = 0;
    ASSERT_EQ(dnnuv_v1_get(v.instance, DNNUV_GET_TABLE, got, sizeof got, &written), 0u);
    EXPECT_EQ(written, 400u);
    // Compares the bits, which is stricter than float equality (0.0 and -0.0 differ here). The
    // loop after it names the level that is off.
    EXPECT_EQ(std::memcmp(got, want.data(), sizeof got), 0);
    for (int i = 0; i < DNNUV_LEVELS; ++i) EXPECT_EQ(got[i], want[i]) << i;
  }
}

// Levels from embeddings written into the output tensor, against a plain loop.
TEST_F(DnnVerifier, LevelMappingWithMargin) {
  const std::vector<float> cohort = kvtest::dnn_cohort(5);
  std::vector<float> user(DNNUV_DIM);
  // Member 40 with 3.0 added to every seventh component: near one cohort member, yet with a
  // direction of its own.
  for (int i = 0; i < DNNUV_DIM; ++i) user[i] = cohort[40 * DNNUV_DIM + i] + (i % 7 == 0 ? 3.0f : 0.0f);
  kvtest::DnnModelBuilder b = probe_builder();
  b.setCohort(cohort);
  b.setUser(user);
  b.setLevel(60);
  b.setMargin(5.0f);  // init clears it outside raw mode
  Verifier v(b.write());
  ASSERT_EQ(v.init(), 0u);
  float margin = 1.0f;
  ASSERT_EQ(dnnuv_v1_get(v.instance, DNNUV_GET_MARGIN, &margin, 4, nullptr), 0u);
  EXPECT_EQ(margin, 0.0f);
  ASSERT_EQ(dnnuv_v1_set(v.instance, DNNUV_SET_TABLE, nullptr, 0), 0u);
  const float* table = v.uv()->table;

  const std::vector<float> noise = kvtest::nn_random_floats(DNNUV_DIM, 8, 1.0f);
  // The first embedding is the user itself. The second is cohort member 40, whose highest cohort
  // similarity is about 1, so its score cannot rise noticeably above 0. The loop below adds
  // mixtures that drift away from the user as mix grows.
  std::vector<std::vector<float>> embeddings = {
      user, std::vector<float>(cohort.begin() + 40 * DNNUV_DIM, cohort.begin() + 41 * DNNUV_DIM)};
  for (float mix : {0.3f, 0.6f, 1.0f, 2.0f}) {
    std::vector<float> e(DNNUV_DIM);
    for (int i = 0; i < DNNUV_DIM; ++i) e[i] = user[i] + mix * std::fabs(noise[i]) * 4.0f;
    embeddings.push_back(e);
  }
  std::vector<i32> levels;
  for (kv::KernelPath path : {kv::KernelPath::kBaseline, kv::KernelPath::kAvx2}) {
    if (!kv::kernel_path_supported(path)) continue;
    kv::KernelPathOverride pin(path);
    for (float m : {0.0f, 0.02f, -0.05f}) {
      ASSERT_EQ(dnnuv_v1_set(v.instance, DNNUV_SET_MARGIN, &m, 4), 0u);
      for (const std::vector<float>& e : embeddings) {
        // Writing the output tensor directly stands in for process(): the result is calculated
        // from whatever embedding lies there, so chosen vectors can be scored without audio.
        std::memcpy(v.memory[1].data, e.data(), sizeof(float) * DNNUV_DIM);
        float mx = -INFINITY;
        for (int k = 0; k < DNNUV_COHORT; ++k)
          mx = std::max(mx, kvtest::dnn_plain_cosine(&cohort[k * DNNUV_DIM], e.data()));
        // Similarity to the user less the best similarity to any cohort member, so an embedding
        // scores high only when it is closer to the user than to all the others.
        const float score = kvtest::dnn_plain_cosine(e.data(), user.data()) - mx;
        i32 level = 0;
        // Takes the highest level whose threshold plus margin is reached and stops there; level 0
        // means none was. With a threshold of 0.30 and a margin of 0.02 the score has to reach
        // 0.32.
        for (int l = 99; l >= 1 && level == 0; --l)
          if (score >= table[l] + m) level = l;
        const DnnuvResult r = v.result();
        EXPECT_EQ(r.score, score);
        EXPECT_EQ(r.level, level) << "margin " << m;
        // 60 is the level set in the model: a level of 60 accepts and 59 does not.
        EXPECT_EQ(r.decision, level >= 60 ? 1u : 0u);
        levels.push_back(level);
      }
    }
  }
  // Entry 0 belongs to the first supported path, margin 0 and the user vector.
  EXPECT_EQ(levels[0], 99);  // the user's own direction
  // Makes sure the cases do not all end at the top level, where a wrong mapping could go
  // unnoticed.
  EXPECT_LT(*std::min_element(levels.begin(), levels.end()), 99);
}

TEST_F(DnnVerifier, RawModeAndTheLevelSetting) {
  for (u8 raw : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(raw));
    kvtest::DnnModelBuilder b = probe_builder();
    b.setRawMode(raw);
    b.setCohort(kvtest::dnn_cohort(9));
    std::vector<float> user(DNNUV_DIM);
    for (int i = 0; i < DNNUV_DIM; ++i) user[i] = static_cast<float>(i % 5);
    b.setUser(user);
    Verifier v(b.write());
    ASSERT_EQ(v.init(), 0u);
    u32 mode = 9;
    ASSERT_EQ(dnnuv_v1_get(v.instance, DNNUV_GET_RAW_MODE, &mode, 4, nullptr), 0u);
    EXPECT_EQ(mode, raw);
    struct Level {
      i32 in, stored, word;
    };
    // Outside raw mode the level is clamped to 0..99, so 150 becomes 99 and -5 becomes 0, and the
    // caller's own word is rewritten with the clamped value. Raw mode stores and returns the
    // number as given.
    const Level levels[] = {{150, raw ? 150 : 99, raw ? 150 : 99}, {-5, raw ? -5 : 0, raw ? -5 : 0}, {42, 42, 42}};
    for (const Level& l : levels) {
      i32 word = l.in;
      ASSERT_EQ(dnnuv_v1_set(v.instance, DNNUV_SET_LEVEL, &word, 4), 0u);
      EXPECT_EQ(word, l.word);
      i32 stored = 0;
      u32 written = 0;
      ASSERT_EQ(dnnuv_v1_get(v.instance, DNNUV_GET_LEVEL, &stored, 4, &written), 0u);
      EXPECT_EQ(stored, l.stored);
      EXPECT_EQ(written, 4u);
    }
    if (!raw) continue;
    float scale = 0, offset = 0;
    ASSERT_EQ(dnnuv_v1_get(v.instance, DNNUV_GET_RAW_SCALE, &scale, 4, nullptr), 0u);
    ASSERT_EQ(dnnuv_v1_get(v.instance, DNNUV_GET_RAW_OFFSET, &offset, 4, nullptr), 0u);
    EXPECT_EQ(scale, 100.0f);
    EXPECT_EQ(offset, -21.0f);
    // The table is left alone.
    ASSERT_EQ(dnnuv_v1_set(v.instance, DNNUV_SET_TABLE, nullptr, 0), 0u);
    // The set call reports success in raw mode but calculates nothing, so the table keeps its
    // zeros.
    for (float t : v.uv()->table) EXPECT_EQ(t, 0.0f);
    float s2 = 2.0f;
    ASSERT_EQ(dnnuv_v1_set(v.instance, DNNUV_SET_RAW_SCALE, &s2, 4), 0u);
    std::vector<float> e(DNNUV_DIM);
    for (int i = 0; i < DNNUV_DIM; ++i) e[i] = static_cast<float>((i * 3) % 7);
    std::memcpy(v.memory[1].data, e.data(), sizeof(float) * DNNUV_DIM);
    const double cd = [&] {
      double ab = 0, aa = 0, bb = 0;
      for (int i = 0; i < DNNUV_DIM; ++i) ab += e[i] * user[i], aa += e[i] * e[i], bb += user[i] * user[i];
      return ab / std::sqrt(aa * bb);
    }();
    const DnnuvResult r = v.result();
    // In raw mode the score is cosine * scale + offset, without cohort or table. With scale 2 and
    // offset -21 and vectors that have no negative components it lies between -21 and -19.
    EXPECT_NEAR(r.score, cd * 2.0 - 21.0, 1e-5);
    // Rounds to the nearest integer by floor(x + 0.5): -20.3 gives floor(-19.8) = -20. Negative
    // levels are kept, not clamped.
    EXPECT_EQ(r.level, static_cast<i32>(std::floor(cd * 2.0 - 21.0 + 0.5)));
    // 42 is the last level stored by the loop above, so reordering that table changes this
    // threshold.
    EXPECT_EQ(r.decision, r.level >= 42 ? 1u : 0u);
  }
}

TEST_F(DnnVerifier, SetAndGetIdentifiers) {
  Verifier v(probe_builder().write());
  ASSERT_EQ(v.init(), 0u);
  u32 word = 5;
  struct SetCase {
    i32 id;
    bool data;
    u32 size, want;
  };
  // Code 2 marks an id that cannot be set, or a pointer or size given to an id that takes no data
  // (6, 8, 10). Where a value is expected, a null pointer is 3 and a wrong size 4. The final row,
  // id 8 with neither, is accepted.
  const SetCase sets[] = {
      {2, false, 0, 2},  {4, false, 0, 2},  {9, false, 0, 2}, {11, false, 0, 2}, {12, false, 0, 2},
      {16, false, 0, 2}, {-1, false, 0, 2}, {7, true, 4, 2},  {7, true, 2, 4},   {5, false, 4, 3},
      {5, true, 8, 4},   {13, false, 4, 3}, {14, true, 3, 4}, {6, true, 0, 2},   {6, false, 4, 2},
      {8, true, 0, 2},   {10, false, 1, 2}, {3, true, 8, 4},  {3, false, 16, 3}, {8, false, 0, 0},
  };
  for (const SetCase& c : sets)
    EXPECT_EQ(dnnuv_v1_set(v.instance, c.id, c.data ? &word : nullptr, c.size), c.want) << c.id << " " << c.size;
  EXPECT_EQ(dnnuv_v1_set(nullptr, 8, nullptr, 0), 3u);
  // Three different values that float represents exactly, so each must come back unchanged from
  // the id it was set under.
  const float values[3] = {1.5f, -2.5f, 0.125f};
  for (int i = 0; i < 3; ++i) {
    float f = values[i], g = 0;
    ASSERT_EQ(dnnuv_v1_set(v.instance, 13 + i, &f, 4), 0u);
    ASSERT_EQ(dnnuv_v1_get(v.instance, 13 + i, &g, 4, nullptr), 0u);
    EXPECT_EQ(g, f);
  }

  u8 out[400];
  u32 written = 77;
  struct GetCase {
    u32 id, size, want;
  };
  // The first seven rows are ids that cannot be read and give 2. The others can be read but get a
  // wrong size and give 4: id 0 wants 8 bytes, id 5 wants 4 and id 16 wants 24.
  const GetCase gets[] = {{1, 16, 2},  {2, 16, 2}, {8, 16, 2}, {10, 4, 2}, {11, 4, 2}, {12, 56, 2},
                          {17, 24, 2}, {0, 4, 4},  {5, 8, 4},  {6, 4, 4},  {9, 12, 4}, {16, 16, 4}};
  for (const GetCase& c : gets) EXPECT_EQ(dnnuv_v1_get(v.instance, c.id, out, c.size, &written), c.want) << c.id;
  EXPECT_EQ(dnnuv_v1_get(v.instance, 5, nullptr, 4, &written), 3u);
  EXPECT_EQ(dnnuv_v1_get(nullptr, 5, out, 4, &written), 3u);
  // The version is the one value here that is available without an instance; id 5 with a null
  // instance was refused just above.
  ASSERT_EQ(dnnuv_v1_get(nullptr, 0, out, 8, &written), 0u);
  EXPECT_EQ(written, 8u);
  const u8 version[8] = {0, 0, 0, 0, 0, 1, 1, 1};
  EXPECT_EQ(std::memcmp(out, version, 8), 0);
  DnnuvScratchRecord sr{1, 2, 3};
  ASSERT_EQ(dnnuv_v1_get(v.instance, 4, &sr, 16, nullptr), 0u);
  EXPECT_EQ(sr.size, 4096u);

  // Get 16: no auxiliary tensor is attached (init clears the slot a stored model may carry).
  std::vector<u8> dest(100, 0xee);
  DnnuvAuxRequest req{0, 0, nullptr, 100, 0};
  // A null destination is refused even though no tensor is attached and nothing would be copied.
  EXPECT_EQ(dnnuv_v1_get(v.instance, 16, &req, 24, &written), 2u);
  req.destination = dest.data();
  // Starts at 5 so that the 0 checked below must have been written by the call.
  written = 5;
  EXPECT_EQ(dnnuv_v1_get(v.instance, 16, &req, 24, &written), 0u);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(dest, std::vector<u8>(100, 0xee));
  // An attached one: at most its byte size is copied, and a count below 72 is refused.
  std::vector<u8> aux_data(80);
  for (size_t i = 0; i < aux_data.size(); ++i) aux_data[i] = static_cast<u8>(i);
  NriTensorInfo aux{};
  aux.data = aux_data.data();
  aux.byte_size = 80;
  // Only the address goes into the state. The local record must therefore stay alive while it is
  // attached, and it is detached again below before it goes out of scope.
  v.uv()->aux = &aux;
  req.count = 71;
  EXPECT_EQ(dnnuv_v1_get(v.instance, 16, &req, 24, &written), 2u);
  req.count = 100;
  ASSERT_EQ(dnnuv_v1_get(v.instance, 16, &req, 24, &written), 0u);
  // The count matches the 24-byte request record, not the 80 bytes copied to the destination.
  EXPECT_EQ(written, 24u);
  EXPECT_TRUE(std::equal(aux_data.begin(), aux_data.end(), dest.begin()));
  // 100 bytes were requested but the tensor has 80, so the first byte behind them keeps its fill
  // value.
  EXPECT_EQ(dest[80], 0xee);
  v.uv()->aux = nullptr;

  // Release clears the handle; a second release reaches no instance.
  ASSERT_EQ(dnnuv_v1_set(v.instance, 10, nullptr, 0), 0u);
  EXPECT_EQ(v.uv()->handle, nullptr);
  // With the handle gone, further calls on the instance return 1. The Verifier destructor also
  // sees the null handle and does not release again.
  EXPECT_EQ(dnnuv_v1_set(v.instance, 10, nullptr, 0), 1u);
  EXPECT_EQ(dnnuv_v1_set(v.instance, 8, nullptr, 0), 1u);
}

TEST_F(DnnVerifier, CosineAndSort) {
  const std::vector<float> a = kvtest::nn_random_floats(DNNUV_DIM, 21, 3.0f);
  const std::vector<float> b = kvtest::nn_random_floats(DNNUV_DIM, 22, 3.0f);
  double ab = 0, aa = 0, bb = 0;
  for (int i = 0; i < DNNUV_DIM; ++i) ab += a[i] * b[i], aa += a[i] * a[i], bb += b[i] * b[i];
  EXPECT_NEAR(dnnuv_v1_cosine_similarity(a.data(), b.data()), ab / std::sqrt(aa * bb), 1e-6);
  EXPECT_NEAR(dnnuv_v1_cosine_similarity(a.data(), a.data()), 1.0, 1e-6);
  const std::vector<float> zero(DNNUV_DIM, 0.0f);
  // A zero vector has no direction; the function returns exactly 0 instead of the NaN that 0 / 0
  // would give. The cohort with a zero-norm member in the table test depends on this.
  EXPECT_EQ(dnnuv_v1_cosine_similarity(a.data(), zero.data()), 0.0f);
  EXPECT_EQ(dnnuv_v1_cosine_similarity(zero.data(), zero.data()), 0.0f);

  const std::vector<std::vector<float>> inputs = {
      kvtest::nn_random_floats(1024, 4, 1.0f), std::vector<float>(50, 2.0f), {3, 1, 2}, {1}, {}, [] {
        std::vector<float> s(1000);
        for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i);  // ascending: worst case
        return s;
      }()};
  for (const std::vector<float>& in : inputs) {
    std::vector<float> got = in, want = in;
    // Both bounds are inclusive. A single element gives the range 0..0 and the empty vector 0..-1,
    // and neither may touch memory outside the data.
    dnnuv_v1_quick_sort(got.data(), 0, static_cast<i32>(got.size()) - 1);
    std::sort(want.begin(), want.end(), std::greater<float>());
    EXPECT_EQ(got, want);
  }
  // A sub-range only.
  std::vector<float> part = {9, 1, 5, 3, 7, 0};
  // Indices 1 to 4 hold 1, 5, 3, 7 and come out as 7, 5, 3, 1.
  dnnuv_v1_quick_sort(part.data(), 1, 4);
  EXPECT_EQ(part, (std::vector<float>{9, 7, 5, 3, 1, 0}));
}

TEST_F(DnnVerifier, EnrolThenVerify) {
  kvtest::DnnModelBuilder b;
  b.setNetwork(kvtest::dnn_embedder_network());
  ASSERT_GT(b.modelSize(), DNNUV_MIN_MODEL_SIZE);
  b.setCohort(kvtest::dnn_tone_cohort(13, 30, 64));  // other voices: higher tones than the user's
  b.setLevel(50);
  std::vector<u8> user_model;
  {
    Verifier enrol(b.write());
    ASSERT_EQ(enrol.init(), 0u);
    ASSERT_EQ(enrol.install_scratch(), 0u);
    // Three utterances in the same band with different seeds; each enrol call adds its embedding
    // to the user vector, and the instance is reset after each one.
    for (u32 seed : {1u, 2u, 3u}) {
      ASSERT_EQ(enrol.process(kvtest::dnn_tones(500, 1500, seed), DNNUV_MODE_ENROLL), 0u);
      ASSERT_EQ(dnnuv_v1_set(enrol.instance, DNNUV_SET_RESET, nullptr, 0), 0u);
    }
    // Has to follow the last utterance, because the thresholds are derived from the user vector as
    // it stands at this moment.
    ASSERT_EQ(dnnuv_v1_set(enrol.instance, DNNUV_SET_TABLE, nullptr, 0), 0u);
    // The buffer is the enrolled model: user vector and table lie in the state inside it. The copy
    // is taken before the enrol verifier is destroyed at the end of the block.
    user_model = enrol.buffer;
  }
  Verifier verify(user_model);
  // Init must accept a state that has already been in use and keep its user vector and table,
  // since this part neither enrols nor recalculates the table. Scratch is installed anew because
  // the earlier block belonged to the enrol verifier.
  ASSERT_EQ(verify.init(), 0u);
  ASSERT_EQ(verify.install_scratch(), 0u);
  // Same band as the enrolment but with a new seed, so it is not a repeat of an enrolled
  // utterance.
  ASSERT_EQ(verify.process(kvtest::dnn_tones(500, 1500, 7), DNNUV_MODE_VERIFY), 0u);
  const DnnuvResult same = verify.result();
  ASSERT_EQ(dnnuv_v1_set(verify.instance, DNNUV_SET_RESET, nullptr, 0), 0u);
  ASSERT_EQ(verify.process(kvtest::dnn_tones(2200, 3300, 7), DNNUV_MODE_VERIFY), 0u);
  const DnnuvResult other = verify.result();
  // The bounds leave wide room around the decision level of 50: the enrolled band must reach 90
  // and the foreign one stay at 20 or below.
  EXPECT_GE(same.level, 90) << same.score;
  EXPECT_EQ(same.decision, 1u);
  EXPECT_LE(other.level, 20) << other.score;
  EXPECT_EQ(other.decision, 0u);
}

}  // namespace
