// The engine pair through the loader, in the orders its callers use: the utility's (per
// instance), the keyword detector's (one work area installed for every instance) and the DNN
// verifier's (reset and tensor information before nri_preapply). Outputs are checked against the
// same network image run through LayerNet, with the port conversion computed here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "neural/nri_util/nri_interfaces.h"
#include "nri/nri_engine_image.h"
#include "support/nri_image_writer.h"

namespace {

using kvtest::NriPort;

// Owns one loaded interface table: build 0 is the fixed-point engine, build 1 the float one. An
// Engine has to be declared before the Instances that use it, since their destructors still call
// through its table.
struct Engine {
  NriInterfaceTable t{};
  bool loaded = false;
  explicit Engine(u32 build) {
    loaded = get_nri_interfaces(&t, build) == 0;
    if (loaded) {
      // Faults are armed with a null handle, so they are not tied to an instance. Clearing them
      // here keeps one armed earlier from answering in this test.
      u32 key = NRI_TEST_KEY;
      t.nri_set_property(nullptr, NRI_TEST_PROP_CLEAR, &key);
    }
  }
  ~Engine() { release_nri_interfaces(&t); }
  // With a null handle the caller reads engine-wide values such as live_instances; with an
  // instance's handle it reads that instance's own, such as registered_buffers. The key has to be
  // in the record before the call.
  NriTestProbe probe(void* h = nullptr) const {
    NriTestProbe p{};
    p.key = NRI_TEST_KEY;
    EXPECT_EQ(t.nri_get_property(h, NRI_TEST_PROP_PROBE, &p), 0u);
    return p;
  }
  // nth counts matching calls from the arming: 3 hits only the third one, 0 hits each of them
  // until a clear. With perform set to 1 the call still does its work and only the answer is
  // replaced.
  u32 arm(u32 entry, u32 property, u32 nth, u32 result, u32 perform = 0) const {
    NriTestFault f{NRI_TEST_KEY, entry, property, nth, result, perform};
    return t.nri_set_property(nullptr, NRI_TEST_PROP_FAULT, &f);
  }
};

// One instance with its work area and the tensor information of one input and one output.
struct Instance {
  // Held by reference, so the Engine must outlive this object. Local objects are destroyed in
  // reverse order, which makes declaring the Engine first sufficient.
  const Engine& e;
  void* h = nullptr;
  // The engine is handed a pointer into this vector, so it must not be resized after work_area. It
  // also outlives nri_deinit, because members are destroyed after the destructor body has run.
  std::vector<u8> work;
  NriTensorInfo in{}, out{};
  explicit Instance(const Engine& engine) : e(engine) {}
  ~Instance() {
    // A test that calls nri_deinit itself has to set h to null afterwards, or the handle would be
    // released a second time here.
    if (h) e.t.nri_deinit(h);
  }
  // A refused init leaves h null, so it can be tried again on the same object. Calling it while h
  // holds a live instance would overwrite the only copy of that handle.
  u32 init(std::vector<u8>& image) { return e.t.nri_init(&h, image.data(), static_cast<u32>(image.size()), 0); }
  // Asks for the size, allocates it plus `extra` bytes and installs the result. It has to follow
  // nri_preapply, since the size query answers 1 before that. The installed size includes the
  // extra bytes, so an area larger than required has to be accepted.
  u32 work_area(u32 extra = 0) {
    NriScratchMem s{};
    if (u32 r = e.t.nri_get_property(h, NRI_PROP_SCRATCH_MEM, &s)) return r;
    work.assign(s.size + extra, 0);
    NriScratchMem set{work.data(), s.size + extra, 0};
    return e.t.nri_set_property(h, NRI_PROP_SCRATCH_MEM, &set);
  }
  // Fills the sizes, indices and descriptors that step depends on. The records are cleared first
  // so nothing from an earlier query remains, and the input record keeps kind 0. The data pointers
  // are set only once nri_apply has succeeded.
  u32 info(u32 in_index, u32 out_index) {
    in = NriTensorInfo{};
    in.index = in_index;
    out = NriTensorInfo{};
    out.index = out_index;
    out.kind = NRI_KIND_OUTPUT;
    if (u32 r = e.t.nri_get_property(h, NRI_PROP_TENSOR_INFO, &in)) return r;
    return e.t.nri_get_property(h, NRI_PROP_TENSOR_INFO, &out);
  }
  // The utility's order: nri_init, nri_preapply, property 0, nri_apply, property 4.
  u32 utility_order(std::vector<u8>& image, u32 in_index, u32 out_index) {
    // Each later call runs only while r is 0, so the first refusal is what the caller sees and
    // nothing after it is attempted.
    u32 r = init(image);
    if (!r) r = e.t.nri_preapply(h);
    if (!r) r = work_area();
    if (!r) r = e.t.nri_apply(h);
    if (!r) r = info(in_index, out_index);
    return r;
  }
  // The verifier's: both records cleared to {0, 0}, reset, then nri_preapply and the rest.
  u32 verifier_order(std::vector<u8>& image, u32 in_index, u32 out_index) {
    u32 r = init(image);
    NriTensorInfo a{}, b{};
    if (!r) r = e.t.nri_get_property(h, NRI_PROP_TENSOR_INFO, &a);
    if (!r) r = e.t.nri_get_property(h, NRI_PROP_TENSOR_INFO, &b);
    // The 99 comes from this helper, not from the engine, so a failed comparison with 0 tells this
    // case apart from a refused call.
    if (!r && (a.data != nullptr || b.data != nullptr)) return 99;  // no data before nri_apply
    // The reset is sent before nri_preapply, so it has to be accepted by an instance that has no
    // work area yet.
    u32 reset[3] = {0, 1, 0};
    if (!r) r = e.t.nri_set_property(h, NRI_PROP_RESET, reset);
    if (!r) r = e.t.nri_preapply(h);
    if (!r) r = work_area(64);
    if (!r) r = e.t.nri_apply(h);
    if (!r) r = info(in_index, out_index);
    return r;
  }
  // One step with one input entry from `bytes` and one output entry into `result`; the output
  // entry carries kind 0 as the verifier sends it.
  u32 step(const void* bytes, std::vector<u8>& result) {
    // The caller must supply at least in.byte_size bytes. Copying them into a block of exactly
    // that size means a read past the declared input leaves the allocation, where a sanitizer can
    // see it.
    std::vector<u8> input(static_cast<const u8*>(bytes), static_cast<const u8*>(bytes) + in.byte_size);
    // When the size already fits, resize keeps the old contents; new bytes become 0. The keyword
    // test uses this to show that a step with result 2 leaves the outputs alone.
    result.resize(out.byte_size);
    NriExecEntry ie{in.index, 0, input.data(), in.byte_size, in.descriptor};
    NriExecEntry oe{out.index, 0, result.data(), out.byte_size, out.descriptor};
    // The record points at the two local entries, so it is valid only for the length of the call.
    // One record is sent, matching the count of 1 passed to nri_execute.
    NriExecRecord rec{&ie, 1, 0, &oe, 1, 0};
    return e.t.nri_execute(h, &rec, 1);
  }
};

// A frame is 160 samples, so 24 frames give 3840 values. The cast drops the fraction, and the
// scale of 3000 stays well inside the i16 range.
std::vector<i16> pcm(int frames, u32 seed) {
  const std::vector<float> v = kvtest::nn_random_floats(static_cast<size_t>(frames) * 160, seed, 3000.0f);
  std::vector<i16> p(v.size());
  for (size_t i = 0; i < v.size(); ++i) p[i] = static_cast<i16>(v[i]);
  return p;
}

// The stream-state test compares instances made from one net's image with other nets built
// separately. That works only because the same recipe gives the same network each time.
kvtest::NnKeywordRecipe small_recipe() {
  kvtest::NnKeywordRecipe r;
  r.c1 = 4;
  r.c2 = 4;
  r.H = 8;
  r.D = 8;
  r.classes = 3;
  return r;
}

// Copies instead of casting the pointer, which avoids alignment and aliasing trouble. Leftover
// bytes are dropped: 13 bytes give 3 floats. It suits only outputs that the port leaves as floats.
std::vector<float> as_floats(const std::vector<u8>& b) {
  std::vector<float> f(b.size() / 4);
  std::memcpy(f.data(), b.data(), f.size() * 4);
  return f;
}

// The reference's step: 2 when the pass ran out of input, else 0 with the output tensor's floats.
u32 ref_step(kvtest::NriTestNet& n, const void* input, size_t bytes, std::vector<float>* out) {
  // The bytes go into the input tensor without conversion, so they must already have its element
  // type and must not exceed its size. On a nonzero result *out keeps its previous contents.
  std::memcpy(n.ref->at(n.in)->data, input, bytes);
  if (!n.ref->forward()) return n.ref->net()->status == 2 ? 2 : 1;
  *out = n.ref->values(n.out);
  return 0;
}

TEST(NriEngine, VersionNeedsNoHandle) {
  // The two builds differ in one flag: only build 0 reports fixed point.
  struct Case {
    u32 build, flags;
  } cases[] = {{0, NRI_VERSION_FLAG_FIXED_POINT | NRI_VERSION_FLAG_32BIT}, {1, NRI_VERSION_FLAG_32BIT}};
  for (const Case& c : cases) {
    Engine e(c.build);
    ASSERT_TRUE(e.loaded);
    NriVersion v{};
    EXPECT_EQ(e.t.nri_get_property(nullptr, NRI_PROP_VERSION, &v), 0u);
    EXPECT_EQ(v.major, 1u);
    EXPECT_EQ(v.minor, 0u);
    EXPECT_EQ(v.flags, c.flags) << "build " << c.build;
    EXPECT_EQ(e.t.nri_get_property(nullptr, NRI_PROP_VERSION, nullptr), 1u);
  }
}

TEST(NriEngine, KeywordNetworkMatchesLayerNetInBothCallersOrders) {
  for (u32 build : {0u, 1u}) {
    for (int order = 0; order < 2; ++order) {
      SCOPED_TRACE(testing::Message() << "build " << build << " order " << order);
      // The reference carries stream state from frame to frame, so each combination of build and
      // order starts with a new one.
      kvtest::NriTestNet n = kvtest::nri_keyword_net(small_recipe());
      ASSERT_FALSE(n.network.empty());
      std::vector<u8> image = kvtest::nri_image(n, NriPort{}, NriPort{}, order == 0 ? 384 : 0).bytes;
      // Compared with the image after the whole setup has run, so a change made by any of those
      // calls would show.
      const std::vector<u8> before = image;
      Engine e(build);
      ASSERT_TRUE(e.loaded);
      Instance r(e);
      ASSERT_EQ(order == 0 ? r.utility_order(image, n.in_port, n.out_port) : r.verifier_order(image, n.in_port, n.out_port), 0u);
      EXPECT_EQ(image, before) << "the caller's image is not patched";
      // 160 samples of 2 bytes give 320, the byte count that ref_step copies for each frame.
      EXPECT_EQ(r.in.byte_size, 160u * 2);
      EXPECT_NE(r.in.data, nullptr);
      const std::vector<i16> p = pcm(24, 3);
      int done = 0, waiting = 0;
      std::vector<float> expect;
      std::vector<u8> got, last;
      for (int f = 0; f < 24; ++f) {
        // The reference and the engine each take every frame exactly once, in the same order.
        // Skipping one on either side would shift their streams and make the later comparisons
        // meaningless.
        const u32 want = ref_step(n, p.data() + 160 * f, 320, &expect);
        // Starts from the last good output so that an untouched buffer can be recognised when the
        // answer is 2. Before the first output `last` is empty, and step then extends `got` with
        // zeros.
        got = last;
        const u32 res = r.step(p.data() + 160 * f, got);
        ASSERT_EQ(res, want) << "frame " << f;
        if (res == 2) {
          ++waiting;
          EXPECT_EQ(got, last.empty() ? std::vector<u8>(got.size(), 0) : last) << "outputs keep their last values";
          continue;
        }
        ++done;
        // The floats are compared for exact equality, without a tolerance, in the fixed-point
        // build as well as the float one.
        EXPECT_EQ(as_floats(got), expect) << "frame " << f;
        last = got;
      }
      // Shows that the branch for missing input was really taken; otherwise the check that outputs
      // keep their values could pass without having run.
      EXPECT_GT(waiting, 0);
      EXPECT_GT(done, 10);
    }
  }
}

// The fixed build's converted ports against LayerNet fed the converted floats.
TEST(NriEngine, FixedBuildConvertsPortsWithSaturation) {
  // On input a port's integer stands for integer / 2^q; on output the integer is the value times
  // 2^q, rounded. A shift of 12 reads 4096 as 1.0, and an output shift of -2 turns 8.0 into 2.
  struct Case {
    NriPort in, out;
    float scale;  // input values before conversion
  } cases[] = {
      {{NRI_PORT_I32, 12}, {NRI_PORT_I32, 20}, 4096.0f},
      {{NRI_PORT_I8, 5}, {NRI_PORT_I8, 6}, 100.0f},
      {{NRI_PORT_I32, 0}, {NRI_PORT_I8, 12}, 3.0f},  // outputs saturate at +-127
      {{NRI_PORT_TENSOR, 0}, {NRI_PORT_I32, -2}, 1.0f},
  };
  const i32 I = 6, H = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "in " << c.in.kind << "/" << c.in.q << " out " << c.out.kind << "/" << c.out.q);
    kvtest::NriTestNet n = kvtest::nri_gru_net(I, H, 9);
    std::vector<u8> image = kvtest::nri_image(n, c.in, c.out).bytes;
    Engine e(0);
    ASSERT_TRUE(e.loaded);
    Instance r(e);
    ASSERT_EQ(r.utility_order(image, n.in_port, n.out_port), 0u);
    // Integer ports of 32 bits and unconverted float ports both take 4 bytes an element, 8-bit
    // ports take 1. Six inputs therefore make 24 or 6 bytes.
    const u32 in_elem = c.in.kind == NRI_PORT_I32 ? 4 : c.in.kind == NRI_PORT_I8 ? 1 : 4;
    const u32 out_elem = c.out.kind == NRI_PORT_I8 ? 1 : 4;
    ASSERT_EQ(r.in.byte_size, I * in_elem);
    ASSERT_EQ(r.out.byte_size, H * out_elem);
    bool saturated = false;
    for (int f = 0; f < 4; ++f) {
      const std::vector<float> raw = kvtest::nn_random_floats(I, 20 + f, c.scale);
      std::vector<u8> bytes(I * in_elem);
      std::vector<float> fed(I);
      for (i32 i = 0; i < I; ++i) {
        // The fraction is dropped before the paths split, so the integer sent to the engine and
        // the float fed to the reference come from the same whole number. An unconverted port gets
        // the raw value instead.
        const double v = std::trunc(raw[i]);
        if (c.in.kind == NRI_PORT_I32) {
          const i32 x = static_cast<i32>(v);
          std::memcpy(&bytes[4 * i], &x, 4);
          fed[i] = static_cast<float>(v / std::pow(2.0, c.in.q));
        } else if (c.in.kind == NRI_PORT_I8) {
          // Clamping comes before the cast because converting a value outside the i8 range is
          // undefined. The reference is fed from the clamped x: with a shift of 5, 96 becomes 3.0
          // on both sides.
          const i8 x = static_cast<i8>(std::clamp(v, -128.0, 127.0));
          bytes[i] = static_cast<u8>(x);
          fed[i] = static_cast<float>(x / std::pow(2.0, c.in.q));
        } else {
          fed[i] = raw[i];
          std::memcpy(&bytes[4 * i], &raw[i], 4);
        }
      }
      std::vector<float> expect;
      ASSERT_EQ(ref_step(n, fed.data(), fed.size() * 4, &expect), 0u);
      std::vector<u8> got;
      ASSERT_EQ(r.step(bytes.data(), got), 0u);
      for (i32 k = 0; k < H; ++k) {
        // With a shift of 12, an output of 0.5 scales to 2048 and is then limited to 127 on an
        // 8-bit port; with a shift of 6 it becomes 32 and passes unchanged.
        const double scaled = static_cast<double>(expect[k]) * std::pow(2.0, c.out.q);
        const double lo = c.out.kind == NRI_PORT_I8 ? -128 : -2147483648.0, hi = c.out.kind == NRI_PORT_I8 ? 127 : 2147483647.0;
        // llround takes halves away from zero, and the limits are applied after rounding. This
        // order fixes which integer is expected at the edges of the range.
        const double want = std::clamp(static_cast<double>(std::llround(scaled)), lo, hi);
        // Stays true once one value in some frame has reached a limit.
        saturated = saturated || want == lo || want == hi;
        double have;
        if (c.out.kind == NRI_PORT_I8) {
          have = static_cast<i8>(got[k]);
        } else {
          i32 x;
          std::memcpy(&x, &got[4 * k], 4);
          have = x;
        }
        EXPECT_EQ(have, want) << "frame " << f << " value " << k;
      }
    }
    // At this shift an output beyond about 0.031 in size, 127 / 4096, already reaches the limit.
    // The check makes sure the case did exercise saturation.
    if (c.out.kind == NRI_PORT_I8 && c.out.q == 12) {
        EXPECT_TRUE(saturated);
      }
  }
}

TEST(NriEngine, FloatBuildRefusesConvertedPorts) {
  kvtest::NriTestNet n = kvtest::nri_gru_net(4, 3, 2);
  for (NriPort p : {NriPort{NRI_PORT_I32, 3}, NriPort{NRI_PORT_I8, 0}}) {
    std::vector<u8> image = kvtest::nri_image(n, p, NriPort{}).bytes;
    Engine e(1);
    ASSERT_TRUE(e.loaded);
    Instance r(e);
    // The refusal comes from nri_init itself, so no handle is returned and no instance is left to
    // release.
    EXPECT_EQ(r.init(image), 1u);
    EXPECT_EQ(r.h, nullptr);
    EXPECT_EQ(e.probe().live_instances, 0u);
  }
}

// Two instances of one caller image, fed different audio, follow their own references; a reset
// (property 3) restarts one as if new.
TEST(NriEngine, InstancesKeepSeparateStreamStateAndResetClearsIt) {
  for (u32 build : {0u, 1u}) {
    SCOPED_TRACE(testing::Message() << "build " << build);
    kvtest::NriTestNet a = kvtest::nri_keyword_net(small_recipe());
    kvtest::NriTestNet b = kvtest::nri_keyword_net(small_recipe());
    // This net has not seen a frame when the reset happens, so it shows what a new stream would
    // answer.
    kvtest::NriTestNet fresh = kvtest::nri_keyword_net(small_recipe());
    std::vector<u8> image = kvtest::nri_image(a, NriPort{}, NriPort{}).bytes;
    Engine e(build);
    ASSERT_TRUE(e.loaded);
    Instance ra(e), rb(e);
    ASSERT_EQ(ra.utility_order(image, a.in_port, a.out_port), 0u);
    ASSERT_EQ(rb.utility_order(image, a.in_port, a.out_port), 0u);
    EXPECT_EQ(e.probe().live_instances, 2u);
    // Both instances come from the same bytes in memory, yet each must have an input tensor of its
    // own.
    EXPECT_NE(ra.in.data, rb.in.data);
    EXPECT_GT(e.probe(ra.h).instance_scratch, 0u) << "each plans in a scratch area of its own";
    const std::vector<i16> pa = pcm(20, 5), pb = pcm(20, 6);
    std::vector<float> expect;
    std::vector<u8> got;
    for (int f = 0; f < 20; ++f) {
      // The two streams are interleaved frame by frame, so state shared between the instances
      // would show as a mismatch in one of them.
      u32 want = ref_step(a, pa.data() + 160 * f, 320, &expect);
      ASSERT_EQ(ra.step(pa.data() + 160 * f, got), want);
      if (want == 0) {
        EXPECT_EQ(as_floats(got), expect) << "a, frame " << f;
      }
      want = ref_step(b, pb.data() + 160 * f, 320, &expect);
      ASSERT_EQ(rb.step(pb.data() + 160 * f, got), want);
      if (want == 0) {
        EXPECT_EQ(as_floats(got), expect) << "b, frame " << f;
      }
    }
    // After the reset ra is fed b's audio instead of its own and continues without another
    // nri_preapply or nri_apply. The installed work area stays in use.
    u32 reset[3] = {0, 1, 0};
    ASSERT_EQ(e.t.nri_set_property(ra.h, NRI_PROP_RESET, reset), 0u);
    for (int f = 0; f < 20; ++f) {
      const u32 want = ref_step(fresh, pb.data() + 160 * f, 320, &expect);
      ASSERT_EQ(ra.step(pb.data() + 160 * f, got), want) << "frame " << f;
      if (want == 0) {
        EXPECT_EQ(as_floats(got), expect) << "after reset, frame " << f;
      }
    }
  }
}

// nri_init finds the table after any 8-aligned header, at any alignment of the caller's bytes.
TEST(NriEngine, FindsThePortTableAfterLeadingBytes) {
  kvtest::NriTestNet n = kvtest::nri_gru_net(4, 3, 2);
  for (size_t leading : {0u, 8u, 384u, 512u, 4096u}) {
    for (size_t shift : {0u, 4u, 1u}) {
      kvtest::NriImage image = kvtest::nri_image(n, NriPort{}, NriPort{}, leading);
      // The filler lies before the pointer given to nri_init and is not counted in the size. It
      // only moves the start address, so a shift of 1 makes the image begin at an odd distance
      // from the buffer's start.
      std::vector<u8> buffer(shift, 0xEE);
      buffer.insert(buffer.end(), image.bytes.begin(), image.bytes.end());
      Engine e(0);
      ASSERT_TRUE(e.loaded);
      void* h = nullptr;
      EXPECT_EQ(e.t.nri_init(&h, buffer.data() + shift, static_cast<u32>(image.bytes.size()), 0), 0u)
          << "leading " << leading << " shift " << shift;
      // No Instance owns this handle, so it has to be released in each round.
      EXPECT_EQ(e.t.nri_deinit(h), 0u);
    }
  }
}

TEST(NriEngine, RefusesBrokenImages) {
  kvtest::NriTestNet n = kvtest::nri_gru_net(4, 3, 2);
  const kvtest::NriImage good = kvtest::nri_image(n, NriPort{}, NriPort{}, 16);
  // The knob edits the image bytes, while size_change alters only the size told to nri_init. With
  // -8 the bytes are intact but the engine is told of 8 fewer.
  struct Case {
    const char* what;
    void (*knob)(kvtest::NriImage&);
    i64 size_change;
  } cases[] = {
      {"no magic", [](kvtest::NriImage& i) { i.setMagic(0x12345678); }, 0},
      {"table size", [](kvtest::NriImage& i) { i.setTableSize(24); }, 0},
      {"more inputs than the network", [](kvtest::NriImage& i) {
         // The current count is read back from the table and raised by one. The table size then
         // grows by 8 to make room for the extra entry, so the refusal is due to the count and not
         // to a size that disagrees with it.
         i.setInputCount(i.bytes[i.table + 4] + 1u);
         i.setTableSize(static_cast<u32>(i.network - i.table + 8));
       }, 0},
      {"unknown port kind", [](kvtest::NriImage& i) { i.setPortKind(0, 9); }, 0},
      {"Q shift beyond 31", [](kvtest::NriImage& i) {
         // The kind is changed first so that the shift belongs to a converting port. 32 is the
         // first value above the limit of 31.
         i.setPortKind(0, NRI_PORT_I32);
         i.setPortQ(0, 32);
       }, 0},
      {"network start code", [](kvtest::NriImage& i) { i.setNetworkStartCode(0x6e657431); }, 0},
      {"network beyond the bytes", [](kvtest::NriImage& i) { i.setNetworkTotalSize(static_cast<i32>(i.bytes.size())); }, 0},
      {"bytes cut short", [](kvtest::NriImage&) {}, -8},
      {"table at an odd offset", [](kvtest::NriImage& i) { i.bytes.insert(i.bytes.begin(), 4, 0); }, 0},
  };
  for (const Case& c : cases) {
    kvtest::NriImage image = good;
    c.knob(image);
    // The sum is done in i64, so the negative change is subtracted properly before the result is
    // narrowed.
    const u32 size = static_cast<u32>(static_cast<i64>(image.bytes.size()) + c.size_change);
    Engine e(0);
    ASSERT_TRUE(e.loaded);
    // Starts as a non-null value, so finding null afterwards proves that a failed nri_init writes
    // the handle.
    void* h = reinterpret_cast<void*>(1);
    EXPECT_EQ(e.t.nri_init(&h, image.bytes.data(), size, 0), 1u) << c.what;
    EXPECT_EQ(h, nullptr) << c.what;
    EXPECT_EQ(e.probe().live_instances, 0u) << c.what;
  }
  // Past the scan limit.
  kvtest::NriImage far = kvtest::nri_image(n, NriPort{}, NriPort{}, NRI_PORT_SCAN_LIMIT);
  Engine e(1);
  void* h = nullptr;
  // The table begins exactly NRI_PORT_SCAN_LIMIT bytes in, which is already too far, although the
  // image is otherwise built like the accepted ones.
  EXPECT_EQ(e.t.nri_init(&h, far.bytes.data(), static_cast<u32>(far.bytes.size()), 0), 1u);
  EXPECT_EQ(e.t.nri_init(nullptr, far.bytes.data(), static_cast<u32>(far.bytes.size()), 0), 1u);
  EXPECT_EQ(e.t.nri_init(&h, nullptr, 64, 0), 1u);
}

TEST(NriEngine, RefusesEachCheckOfTheCallOrder) {
  kvtest::NriTestNet n = kvtest::nri_gru_net(4, 3, 2);
  std::vector<u8> image = kvtest::nri_image(n, NriPort{}, NriPort{}).bytes;
  Engine e(0);
  ASSERT_TRUE(e.loaded);
  const NriInterfaceTable& t = e.t;
  Instance r(e);
  ASSERT_EQ(r.init(image), 0u);
  NriScratchMem s{};
  // One instance goes through the whole order here. After each refused call the proper next call
  // has to succeed, so a refusal must leave the instance as it was.
  EXPECT_EQ(t.nri_get_property(r.h, NRI_PROP_SCRATCH_MEM, &s), 1u) << "property 0 before nri_preapply";
  EXPECT_EQ(t.nri_apply(r.h), 1u) << "nri_apply before nri_preapply";
  ASSERT_EQ(t.nri_preapply(r.h), 0u);
  EXPECT_EQ(t.nri_apply(r.h), 1u) << "nri_apply before a work area";
  ASSERT_EQ(t.nri_get_property(r.h, NRI_PROP_SCRATCH_MEM, &s), 0u);
  EXPECT_GT(s.size, 0u);
  std::vector<u8> area(s.size);
  // One byte short of the required size is enough to be refused, and a null area is refused even
  // with the right size.
  NriScratchMem small{area.data(), s.size - 1, 0}, null_area{nullptr, s.size, 0};
  EXPECT_EQ(t.nri_set_property(r.h, NRI_PROP_SCRATCH_MEM, &small), 1u);
  EXPECT_EQ(t.nri_set_property(r.h, NRI_PROP_SCRATCH_MEM, &null_area), 1u);
  NriTensorInfo info{};
  ASSERT_EQ(t.nri_get_property(r.h, NRI_PROP_TENSOR_INFO, &info), 0u);
  EXPECT_EQ(info.data, nullptr) << "no data pointer before nri_apply";
  // Four input floats make 16 bytes and, just below, three output floats make 12, the sizes the
  // entries have to state exactly.
  std::vector<u8> x(16);
  std::vector<u8> y(12);
  NriExecEntry ie{0, 0, x.data(), 16, 0};
  NriExecEntry oe{0, 1, y.data(), 12, 0};
  // The same record is refused before nri_apply and accepted after it, so the call order is the
  // only thing that can explain the difference.
  NriExecRecord rec{&ie, 1, 0, &oe, 1, 0};
  EXPECT_EQ(t.nri_execute(r.h, &rec, 1), 1u) << "execute before nri_apply";
  NriScratchMem ok{area.data(), s.size, 0};
  ASSERT_EQ(t.nri_set_property(r.h, NRI_PROP_SCRATCH_MEM, &ok), 0u);
  ASSERT_EQ(t.nri_apply(r.h), 0u);
  ASSERT_EQ(t.nri_get_property(r.h, NRI_PROP_TENSOR_INFO, &info), 0u);
  EXPECT_NE(info.data, nullptr);
  ASSERT_EQ(t.nri_execute(r.h, &rec, 1), 0u);

  struct Bad {
    const char* what;
    NriExecRecord rec;
    u32 n;
  };
  // Each of these differs from the accepted entry in one field: 12 bytes in place of 16, no data,
  // or n.inputs, which is one past the last valid index.
  NriExecEntry wrong_size{0, 0, x.data(), 12, 0}, null_data{0, 0, nullptr, 16, 0}, far_index{n.inputs, 0, x.data(), 16, 0};
  NriExecEntry two[2] = {ie, ie};
  const Bad bad[] = {
      {"n other than 1", rec, 2},
      {"more outputs than the network", {&ie, 1, 0, two, 2, 0}, 1},
      {"entries missing", {nullptr, 1, 0, &oe, 1, 0}, 1},
      {"wrong size", {&wrong_size, 1, 0, &oe, 1, 0}, 1},
      {"null data", {&null_data, 1, 0, &oe, 1, 0}, 1},
      {"index beyond the inputs", {&far_index, 1, 0, &oe, 1, 0}, 1},
  };
  for (const Bad& b : bad) {
    // nri_execute is given a mutable record, so the constant table entry is copied first.
    NriExecRecord copy = b.rec;
    EXPECT_EQ(t.nri_execute(r.h, &copy, b.n), 1u) << b.what;
  }
  EXPECT_EQ(t.nri_execute(r.h, nullptr, 1), 1u);

  NriTensorInfo bad_kind{};
  bad_kind.kind = 2;
  EXPECT_EQ(t.nri_get_property(r.h, NRI_PROP_TENSOR_INFO, &bad_kind), 1u);
  NriTensorSize bad_index{n.inputs, 0, 0};
  EXPECT_EQ(t.nri_get_property(r.h, NRI_PROP_TENSOR_SIZE, &bad_index), 1u);
  NriPortNum bad_ports{3, 0};
  EXPECT_EQ(t.nri_get_property(r.h, NRI_PROP_PORT_NUM, &bad_ports), 1u);
  EXPECT_EQ(t.nri_get_property(r.h, 99, &info), 1u);
  EXPECT_EQ(t.nri_set_property(r.h, 99, &info), 1u);
  EXPECT_EQ(t.nri_get_property(r.h, NRI_PROP_TENSOR_INFO, nullptr), 1u);
  EXPECT_EQ(t.nri_set_property(r.h, NRI_PROP_RESET, nullptr), 1u);

  // Handles: null, unknown and freed ones answer 1 everywhere.
  void* freed = r.h;
  ASSERT_EQ(t.nri_deinit(r.h), 0u);
  // Keeps the Instance's destructor from releasing the handle again; `freed` still holds the old
  // value for the checks below.
  r.h = nullptr;
  // The engine has to recognise handles without following them, since neither the freed one nor
  // 0x1234 points at a live instance.
  for (void* h : {static_cast<void*>(nullptr), freed, reinterpret_cast<void*>(0x1234)}) {
    EXPECT_EQ(t.nri_deinit(h), 1u);
    EXPECT_EQ(t.nri_preapply(h), 1u);
    EXPECT_EQ(t.nri_apply(h), 1u);
    // The record still points at valid buffers of the right sizes, so the handle is the only
    // reason for the refusal.
    EXPECT_EQ(t.nri_execute(h, &rec, 1), 1u);
    EXPECT_EQ(t.nri_get_property(h, NRI_PROP_TENSOR_INFO, &info), 1u);
    EXPECT_EQ(t.nri_set_property(h, NRI_PROP_RESET, &info), 1u);
  }
  EXPECT_EQ(e.probe().live_instances, 0u);
}

TEST(NriEngine, AnswersPortCountsSizesMemoryAndRegistrations) {
  kvtest::NriTestNet n = kvtest::nri_gru_net(4, 3, 2);
  // Converted ports change the reported sizes: four 8-bit inputs take 4 bytes where floats would
  // take 16, and three 32-bit outputs take 12.
  std::vector<u8> image = kvtest::nri_image(n, NriPort{NRI_PORT_I8, 2}, NriPort{NRI_PORT_I32, 8}).bytes;
  Engine e(0);
  Instance r(e);
  ASSERT_EQ(r.utility_order(image, n.in_port, n.out_port), 0u);
  NriPortNum in{NRI_KIND_INPUT, 0}, out{NRI_KIND_OUTPUT, 0};
  ASSERT_EQ(e.t.nri_get_property(r.h, NRI_PROP_PORT_NUM, &in), 0u);
  ASSERT_EQ(e.t.nri_get_property(r.h, NRI_PROP_PORT_NUM, &out), 0u);
  EXPECT_EQ(in.count, n.inputs);
  EXPECT_EQ(out.count, n.outputs);
  NriTensorSize si{n.in_port, NRI_KIND_INPUT, 0}, so{n.out_port, NRI_KIND_OUTPUT, 0};
  ASSERT_EQ(e.t.nri_get_property(r.h, NRI_PROP_TENSOR_SIZE, &si), 0u);
  ASSERT_EQ(e.t.nri_get_property(r.h, NRI_PROP_TENSOR_SIZE, &so), 0u);
  EXPECT_EQ(si.byte_size, 4u);
  EXPECT_EQ(so.byte_size, 12u);
  EXPECT_EQ(r.in.byte_size, 4u);
  EXPECT_EQ(r.out.byte_size, 12u);
  EXPECT_EQ(r.in.descriptor, NRI_DESCRIPTOR(NRI_PORT_I8, 2, 1));
  NriMemDetails m{};
  ASSERT_EQ(e.t.nri_get_property(r.h, NRI_PROP_MEM_DETAILS, &m), 0u);
  EXPECT_EQ(m.model_buf_size, n.network.size());
  EXPECT_GT(m.scratch_total, 0u);
  EXPECT_GT(m.persistent_total, 0u);
  EXPECT_GE(m.peak_non_lpi, m.model_buf_size);

  // The list points at this entry, so changing reg.flag later changes what the next call does
  // without building a new list.
  NriBufferEntry reg{r.in.data, r.in.byte_size, NRI_BUFFER_REGISTER};
  NriBufferList list{1, 0, &reg};
  ASSERT_EQ(e.t.nri_set_property(r.h, NRI_PROP_REGISTER_BUFFER, &list), 0u);
  ASSERT_EQ(e.t.nri_set_property(r.h, NRI_PROP_REGISTER_BUFFER, &list), 0u);
  EXPECT_EQ(e.probe(r.h).registered_buffers, 1u) << "a buffer registered twice is one";
  reg.flag = NRI_BUFFER_DEREGISTER;
  // One deregistration undoes two registrations, so registrations are not counted.
  ASSERT_EQ(e.t.nri_set_property(r.h, NRI_PROP_REGISTER_BUFFER, &list), 0u);
  EXPECT_EQ(e.probe(r.h).registered_buffers, 0u);
  NriBufferEntry null_reg{nullptr, 4, NRI_BUFFER_REGISTER}, bad_flag{r.in.data, 4, 7};
  for (NriBufferEntry* b : {&null_reg, &bad_flag}) {
    NriBufferList l{1, 0, b};
    EXPECT_EQ(e.t.nri_set_property(r.h, NRI_PROP_REGISTER_BUFFER, &l), 1u);
  }
  NriBufferList missing{1, 0, nullptr};
  EXPECT_EQ(e.t.nri_set_property(r.h, NRI_PROP_REGISTER_BUFFER, &missing), 1u);
}

// The work area is filled with a pattern at every execute: nothing may be kept there.
TEST(NriEngine, WorkAreaIsOverwrittenAtEveryExecute) {
  kvtest::NriTestNet n = kvtest::nri_gru_net(4, 3, 2);
  std::vector<u8> image = kvtest::nri_image(n, NriPort{}, NriPort{}).bytes;
  Engine e(1);
  Instance r(e);
  ASSERT_EQ(r.utility_order(image, n.in_port, n.out_port), 0u);
  // Zeroes the area after setup, so a 0xA5 found later must have been written by the execute that
  // follows.
  std::fill(r.work.begin(), r.work.end(), 0);
  const std::vector<float> x = {1, 2, 3, 4};
  std::vector<u8> got;
  ASSERT_EQ(r.step(x.data(), got), 0u);
  // The count has to equal the full size, so no byte of the caller's area may hold anything else
  // once the step has returned.
  EXPECT_EQ(std::count(r.work.begin(), r.work.end(), 0xA5), static_cast<long>(r.work.size()));
  const NriTestProbe p = e.probe(r.h);
  EXPECT_EQ(p.last_work_area, r.work.data());
  EXPECT_EQ(p.last_result, 0u);
  EXPECT_EQ(p.work_size, r.work.size());
}

TEST(NriEngine, ArmedFaultsAnswerTheirResult) {
  kvtest::NriTestNet n = kvtest::nri_gru_net(4, 3, 2);
  std::vector<u8> image = kvtest::nri_image(n, NriPort{}, NriPort{}).bytes;
  Engine e(0);
  ASSERT_TRUE(e.loaded);
  // The third execute answers 6, the others run.
  Instance r(e);
  ASSERT_EQ(r.utility_order(image, n.in_port, n.out_port), 0u);
  ASSERT_EQ(e.arm(NRI_TEST_EXECUTE, 0, 3, 6), 0u);
  const std::vector<float> x = {1, 2, 3, 4};
  std::vector<u8> got;
  const u32 expect[] = {0, 0, 6, 0};
  // Counting starts when the fault is armed: calls one and two run, the third answers 6, and the
  // fourth runs again because the fault applied to one call only.
  for (u32 want : expect) EXPECT_EQ(r.step(x.data(), got), want);
  // Every init fails until cleared.
  ASSERT_EQ(e.arm(NRI_TEST_INIT, 0, 0, 1), 0u);
  Instance r2(e);
  // Tried twice, since nth 0 has to fail repeated calls and not just the first. The handle stays
  // null after each, so the same object can be used for the attempt that succeeds.
  EXPECT_EQ(r2.init(image), 1u);
  EXPECT_EQ(r2.init(image), 1u);
  u32 key = NRI_TEST_KEY;
  ASSERT_EQ(e.t.nri_set_property(nullptr, NRI_TEST_PROP_CLEAR, &key), 0u);
  EXPECT_EQ(r2.init(image), 0u);
  // Property 12 registers and answers 5.
  ASSERT_EQ(e.arm(NRI_TEST_SET, NRI_PROP_REGISTER_BUFFER, 0, 5, 1), 0u);
  NriBufferEntry reg{r.in.data, r.in.byte_size, NRI_BUFFER_REGISTER};
  NriBufferList list{1, 0, &reg};
  // The answer is 5 although the buffer does get registered, which the next check confirms. A
  // caller cannot conclude from such a result that nothing happened.
  EXPECT_EQ(e.t.nri_set_property(r.h, NRI_PROP_REGISTER_BUFFER, &list), 5u);
  EXPECT_EQ(e.probe(r.h).registered_buffers, 1u);
  // A record without the key is refused.
  NriTestFault keyless{0, NRI_TEST_INIT, 0, 0, 1, 0};
  EXPECT_EQ(e.t.nri_set_property(nullptr, NRI_TEST_PROP_FAULT, &keyless), 1u);
  const NriTestProbe p = e.probe();
  EXPECT_EQ(p.live_instances, 2u);
  // Only r2's successful init came after the clear, so the counter restarts there. The live count
  // does not: it still includes r, which was made earlier.
  EXPECT_EQ(p.inits, 1u);
}

}  // namespace
