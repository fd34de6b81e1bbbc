// Stage 1 of the neural keyword detector: slots, ids, runtime memory, model initialisation on
// the fixed engine, scratch and tensor batches, thresholds and resets.
#include <android/log.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "neural/zad_stage1/zad_stage1.h"
#include "neural/zad_stage1/zad_xs_module.h"
#include "nri/nri_engine_image.h"
#include "platform/log_capture.h"
#include "support/neural_model_builder.h"

namespace {

using kvtest::NeuralModel;
using kvtest::NeuralModelDesc;

// The engine's test probe through a second interface table on the loaded library.
struct Probe {
  NriInterfaceTable t{};
  Probe() { EXPECT_EQ(get_nri_interfaces(&t, 0), 0u); }
  ~Probe() { release_nri_interfaces(&t); }
  // With no handle the probe gives engine-wide figures such as live_instances and
  // registered_buffers. With an instance's handle the tests read that instance's work_size from
  // it.
  NriTestProbe get(void* handle = nullptr) const {
    NriTestProbe p{};
    p.key = NRI_TEST_KEY;
    EXPECT_EQ(t.nri_get_property(handle, NRI_TEST_PROP_PROBE, &p), 0u);
    return p;
  }
};

// A model as the host keeps it: the model bytes, its copied images and its runtime memory.
struct Loaded {
  // The wrapper is given raw pointers into these vectors. After initialisation the model's
  // parameter block sits at the very start of runtime, so runtime must not be resized or freed
  // while the model is in use.
  NeuralModel model;
  std::vector<u8> det, bnd, runtime;
  u32 runtime_size = 0;
};

class Stage1 : public testing::Test {
 protected:
  // Some tests call TearDown and SetUp themselves inside a loop to get an empty wrapper for each
  // case. The pairs stay balanced because the framework's own TearDown matches the last SetUp.
  void SetUp() override {
    ASSERT_EQ(zad_xs_stage1_wrapper_init(&w_), 0u);
    probe_ = std::make_unique<Probe>();
  }
  void TearDown() override {
    // The probe gives back its interface table before the wrapper shuts the engine down, and the
    // static block goes last because the library instance is reached through the same wrapper. The
    // test, not the wrapper's engine shutdown, frees that block.
    probe_.reset();
    zad_xs_stage1_wrapper_nri_deinit(&w_.nri);
    std::free(w_.static_memory);
    platform_log::stopCapture();
  }
  ZadStage1Instance* inst() const { return static_cast<ZadStage1Instance*>(w_.zad_stage1_lib_ptr); }
  u32 set(u32 id, void* r, u32 size) { return zad_xs_stage1_wrapper_set(&w_, id, r, size); }
  u32 get(u32 id, void* r, u32 size) {
    // A recognisable value is stored first, so a count checked after the call must have been
    // written by that call and cannot be left over from an earlier one.
    written_ = 0xDEAD;
    return zad_xs_stage1_wrapper_get(&w_, id, r, size, &written_);
  }
  u32 set_id(u32 param, u32 id) { return set(param, &id, 4); }

  // Asks for the size for C channels, then hands over memory of that size. The query itself
  // records the channel count, which later sizes the runtime memory, so tests call this before
  // add(). The 0xAB fill makes missing clearing visible.
  u32 channels(u32 C) {
    ZadStage1DataMemQuery q{16000, 0, C, 0};
    if (u32 r = get(PARAM_ID_ZAD_STAGE1_DATA_MEM, &q, sizeof q)) return r;
    channel_mem_.assign(q.size, 0xAB);
    ZadStage1MemParam m{q.size, 0, channel_mem_.data()};
    return set(PARAM_ID_ZAD_STAGE1_DATA_MEM, &m, sizeof m);
  }
  // Load, describe and size a model; `init` also initialises it.
  u32 add(u32 id, Loaded& l, bool init = true) {
    // Each stage adds its own hundred to the library's result, so one number tells where a load
    // failed: 304 means that the runtime memory query, the third stage, returned 4. Zero means
    // that all requested stages passed.
    if (u32 r = set_id(PARAM_ID_ZAD_STAGE1_LOAD_MODEL, id)) return 100 + r;
    ZadStage1MemInfoModel info{};
    info.model_id = id;
    info.model_size = static_cast<u32>(l.model.bytes.size());
    info.model = l.model.bytes.data();
    if (u32 r = get(PARAM_ID_ZAD_STAGE1_MEM_INFO_MODEL, &info, sizeof info)) return 200 + r;
    // The two images are copied out of the model at the offsets just reported, and the later calls
    // receive the copies. Initialisation therefore has to work from separate image buffers and not
    // from positions within the model.
    l.det.assign(l.model.bytes.begin() + info.detector_offset,
                 l.model.bytes.begin() + info.detector_offset + info.detector_size);
    l.bnd.assign(l.model.bytes.begin() + info.bounder_offset,
                 l.model.bytes.begin() + info.bounder_offset + info.bounder_size);
    ZadStage1DataMemReqModel req{id, 0, info.detector_size, info.bounder_size, l.det.data(), l.bnd.data()};
    if (u32 r = get(PARAM_ID_ZAD_STAGE1_DATA_MEM_REQ_MODEL, &req, sizeof req)) return 300 + r;
    l.runtime_size = req.runtime_size;
    // The nonzero fill ensures that any zero or default value the tests later find in this memory
    // was put there by initialisation.
    l.runtime.assign(req.runtime_size, 0xCD);
    if (!init) return 0;
    ZadStage1InitModel im{id, info.detector_size, info.bounder_size, req.runtime_size, 3, -2,
                          l.det.data(), l.bnd.data(), l.runtime.data()};
    if (u32 r = set(PARAM_ID_ZAD_STAGE1_INIT_MODEL, &im, sizeof im)) return 400 + r;
    return 0;
  }
  // Call this after the models are initialised, since the required size depends on the engine
  // instances that exist. A failed size query returns 100 plus the code, while a refused hand-over
  // returns the bare code.
  u32 scratch() {
    ZadStage1MemParam m{};
    if (u32 r = get(PARAM_ID_ZAD_STAGE1_SCRATCH_PARAM, &m, sizeof m)) return 100 + r;
    scratch_.assign(m.size, 0);
    m.data = scratch_.data();
    return set(PARAM_ID_ZAD_STAGE1_SCRATCH_PARAM, &m, sizeof m);
  }
  // Searches the load records, so a model that is loaded but not initialised is found too. Passing
  // 0xFFFFFFFF would find the first free slot, because free records hold that value.
  int slot_of(u32 id) const {
    for (int i = 0; i < 8; ++i)
      if (inst()->data[i].load.model_id == id) return i;
    return -1;
  }
  // The id must be loaded: slot_of() gives -1 for an unknown one, and that is used here as an
  // index unchecked.
  const ZadXsModelParams* params(u32 id) const { return inst()->slot[slot_of(id)].params; }

  ZadXsWrapperInstance w_{};
  std::unique_ptr<Probe> probe_;
  // These buffers are members because the library keeps pointers into them after the hand-over
  // calls return; locals of the helpers would be gone by then.
  std::vector<u8> channel_mem_, scratch_;
  u32 written_ = 0;
};

// Builds the model bytes only; the image copies and the runtime memory stay empty until add()
// fills them.
Loaded model(const NeuralModelDesc& d) {
  Loaded l;
  l.model = kvtest::build_neural_model(d);
  return l;
}

TEST_F(Stage1, StaticMemoryAndDefaults) {
  u32 size = 0;
  EXPECT_EQ(zad_stage1_get_req(PARAM_ID_ZAD_STAGE1_STATIC_MEM, &size, 12), 0u);
  EXPECT_EQ(size, 3448u);
  EXPECT_EQ(zad_stage1_get_req(PARAM_ID_ZAD_STAGE1_STATIC_MEM, &size, 8), 4u);
  EXPECT_EQ(zad_stage1_get_req(PARAM_ID_ZAD_STAGE1_DATA_MEM, &size, 12), 4u);
  // Filling the block with 0x5A shows that the defaults below come from zad_stage1_init and not
  // from memory that happened to be zero. One byte less than 3448 is already refused.
  std::vector<u8> mem(3448, 0x5A);
  void* s = nullptr;
  EXPECT_EQ(zad_stage1_init(&s, nullptr, nullptr, nullptr, 3448), 4u);
  EXPECT_EQ(zad_stage1_init(&s, nullptr, nullptr, mem.data(), 0), 4u);
  EXPECT_EQ(zad_stage1_init(&s, nullptr, nullptr, mem.data(), 3447), 4u);
  ASSERT_EQ(zad_stage1_init(&s, nullptr, nullptr, mem.data(), 3448), 0u);
  const auto* i = static_cast<const ZadStage1Instance*>(s);
  EXPECT_EQ(i->num_models, 0u);
  EXPECT_EQ(i->num_channels, 0u);
  // A free slot is marked by 0xFFFFFFFF in both its load and its init record, and each slot's load
  // pointer refers to the data entry with the same index.
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(i->data[k].load.model_id, 0xFFFFFFFFu);
    EXPECT_EQ(i->data[k].init.model_id, 0xFFFFFFFFu);
    EXPECT_EQ(i->data[k].init.runtime_size, 0u);
    EXPECT_EQ(i->slot[k].load, &i->data[k].load);
  }
  u16 gain[13];
  u32 w = 0;
  // The gain record is two 16-bit words, switch and count, followed by one word per gain. With
  // count 0 it is 4 bytes; with nine gains it is 4 + 9 x 2 = 22 bytes, as used in MemoryHandOver.
  ASSERT_EQ(zad_stage1_get(s, PARAM_ID_ZAD_STAGE1_GAIN, gain, 4, &w), 0u);  // switch 0, count 0
  EXPECT_EQ(gain[0], 0);
  EXPECT_EQ(gain[1], 0);
  // Defaults of the filter: two stages, shifts 1, the first stage's b0.
  std::vector<u8> hpf(52);
  ASSERT_EQ(zad_stage1_get(s, PARAM_ID_ZAD_STAGE1_HPF, hpf.data(), 52, &w), 0u);
  EXPECT_EQ(w, 52u);
  u16 head[6];
  // The head is read as six 16-bit words: the switch, the stage count and four shifts. That is 12
  // bytes, which is why the first coefficient is fetched from offset 12. Copying avoids reading a
  // byte buffer through a wider type.
  std::memcpy(head, hpf.data(), 12);
  EXPECT_EQ(head[0], 0);
  EXPECT_EQ(head[1], 2);
  EXPECT_EQ(head[2], 1);
  EXPECT_EQ(head[5], 1);
  i32 b0;
  std::memcpy(&b0, hpf.data() + 12, 4);
  EXPECT_EQ(static_cast<u32>(b0), 0x392A8CBCu);
}

TEST_F(Stage1, SlotsLoadUnloadAndValidate) {
  ASSERT_EQ(channels(1), 0u);
  Loaded first = model(NeuralModelDesc{});
  ASSERT_EQ(add(10, first), 0u);
  // Ids 11 to 17 add seven models to the one already loaded, which fills all eight slots.
  for (u32 id = 11; id < 18; ++id) EXPECT_EQ(set_id(PARAM_ID_ZAD_STAGE1_LOAD_MODEL, id), 0u);
  EXPECT_EQ(inst()->num_models, 8u);
  platform_log::startCapture();
  platform_log::clearCaptured();
  EXPECT_EQ(set_id(PARAM_ID_ZAD_STAGE1_LOAD_MODEL, 99), 1u);
  EXPECT_EQ(inst()->num_models, 8u);
  // The table is still full here, yet the message is the one for a duplicate. This fixes the order
  // of the checks: an id already in use is reported before the lack of a free slot.
  EXPECT_EQ(set_id(PARAM_ID_ZAD_STAGE1_LOAD_MODEL, 12), 1u);
  ASSERT_EQ(platform_log::captured().size(), 2u);
  EXPECT_EQ(platform_log::captured()[0].text, "Maximum allowed models are already active\n");
  EXPECT_EQ(platform_log::captured()[1].text, "Sound model with the given model id is currently active\n");
  EXPECT_EQ(platform_log::captured()[1].tag, "ZAD_XS");
  EXPECT_EQ(platform_log::captured()[1].priority, ANDROID_LOG_ERROR);
  // A loaded, never initialised id stays loaded.
  EXPECT_EQ(set_id(PARAM_ID_ZAD_STAGE1_UNLOAD_MODEL, 13), 0u);
  // The unload call reported success but released nothing, because model 13 had no init record.
  // Callers cannot take a zero result as proof that a slot became free.
  EXPECT_EQ(inst()->num_models, 8u);
  EXPECT_EQ(zad_model_id_validation(13, inst()->slots), 13u);
  // Unloading the initialised one frees its slot and its engine instances.
  EXPECT_EQ(probe_->get().live_instances, 2u);
  EXPECT_EQ(set_id(PARAM_ID_ZAD_STAGE1_UNLOAD_MODEL, 10), 0u);
  EXPECT_EQ(probe_->get().live_instances, 0u);
  EXPECT_EQ(inst()->num_models, 7u);
  EXPECT_EQ(inst()->data[0].init.model_id, 0xFFFFFFFFu);
  EXPECT_EQ(inst()->data[0].init.detector_image, nullptr);
  EXPECT_EQ(zad_model_id_validation(10, inst()->slots), 0xFFFFFFFFu);
  EXPECT_EQ(set_id(PARAM_ID_ZAD_STAGE1_LOAD_MODEL, 99), 0u);
  // The new model lands in slot 0, which model 10 has just vacated, so slot indices are reused and
  // must not be kept across an unload.
  EXPECT_EQ(slot_of(99), 0);
  EXPECT_EQ(zad_model_id_validation(0xFFFFFFFFu, inst()->slots), 0xFFFFFFFFu);
  // All eight slots are taken again at this point, so a result of 4 and not 1 shows that the
  // reserved id is rejected before the capacity check.
  EXPECT_EQ(set_id(PARAM_ID_ZAD_STAGE1_LOAD_MODEL, 0xFFFFFFFFu), 4u);
}

TEST_F(Stage1, WrongSizesInvalidIdsAndUnknownIds) {
  ASSERT_EQ(channels(1), 0u);
  Loaded l = model(NeuralModelDesc{});
  ASSERT_EQ(add(7, l), 0u);
  std::vector<u8> rec(512, 0);
  // The sizes listed are the exact ones the calls accept. The loop tries one byte more and one
  // byte less; RESET, whose size is zero, is tried with 1 and 8 instead.
  const struct {
    bool is_set;
    u32 id, size;
  } sized[] = {
      {false, PARAM_ID_ZAD_STAGE1_VERSION, 16},        {false, PARAM_ID_ZAD_STAGE1_FEATURE_MACS, 8},
      {false, PARAM_ID_ZAD_STAGE1_LOAD, 4},            {false, PARAM_ID_ZAD_STAGE1_NUM_KEYWORDS, 8},
      {true, PARAM_ID_ZAD_STAGE1_SCRATCH_PARAM, 16},   {false, PARAM_ID_ZAD_STAGE1_SCRATCH_PARAM, 16},
      {true, PARAM_ID_ZAD_STAGE1_SUSPEND_MODEL, 4},    {true, PARAM_ID_ZAD_STAGE1_THRESHOLD, 68},
      {false, PARAM_ID_ZAD_STAGE1_THRESHOLD, 68},      {true, PARAM_ID_ZAD_STAGE1_RESET, 0},
      {true, PARAM_ID_ZAD_STAGE1_CREATE_INSTANCES, 4}, {true, PARAM_ID_ZAD_STAGE1_NRI_UTIL, 48},
      {true, PARAM_ID_ZAD_STAGE1_MIN_DETECT_FRAMES, 8}, {false, PARAM_ID_ZAD_STAGE1_RESULT_MEM, 12},
      {false, PARAM_ID_ZAD_STAGE1_MEM_INFO_MODEL, 40}, {false, PARAM_ID_ZAD_STAGE1_DATA_MEM_REQ_MODEL, 32},
      {true, PARAM_ID_ZAD_STAGE1_DATA_MEM, 16},        {false, PARAM_ID_ZAD_STAGE1_DATA_MEM, 16},
      {true, PARAM_ID_ZAD_STAGE1_LOAD_MODEL, 4},       {true, PARAM_ID_ZAD_STAGE1_INIT_MODEL, 48},
      {true, PARAM_ID_ZAD_STAGE1_RESET_MODEL, 4},      {true, PARAM_ID_ZAD_STAGE1_GAIN, 4},
      {false, PARAM_ID_ZAD_STAGE1_GAIN, 4},            {true, PARAM_ID_ZAD_STAGE1_HPF, 52},
      {false, PARAM_ID_ZAD_STAGE1_HPF, 52},
  };
  for (const auto& c : sized)
    for (u32 size : {c.size + 1, c.size ? c.size - 1 : 8u}) {
      SCOPED_TRACE(std::to_string(c.id) + (c.is_set ? " set " : " get ") + std::to_string(size));
      std::fill(rec.begin(), rec.end(), 0);
      const u32 id7 = 7;
      // The record begins with the id of a loaded model, so for records that start with an id the
      // refusal must come from the size.
      std::memcpy(rec.data(), &id7, 4);
      EXPECT_EQ(c.is_set ? set(c.id, rec.data(), size) : get(c.id, rec.data(), size), 4u);
    }
  // Checked ids with an id no load record holds.
  const struct {
    bool is_set;
    u32 id, size;
  } checked[] = {
      {false, PARAM_ID_ZAD_STAGE1_VERSION, 16},        {false, PARAM_ID_ZAD_STAGE1_NUM_KEYWORDS, 8},
      {true, PARAM_ID_ZAD_STAGE1_SUSPEND_MODEL, 4},    {true, PARAM_ID_ZAD_STAGE1_THRESHOLD, 68},
      {false, PARAM_ID_ZAD_STAGE1_THRESHOLD, 68},      {true, PARAM_ID_ZAD_STAGE1_CREATE_INSTANCES, 4},
      {true, PARAM_ID_ZAD_STAGE1_MIN_DETECT_FRAMES, 8}, {true, PARAM_ID_ZAD_STAGE1_UNLOAD_MODEL, 4},
      {true, PARAM_ID_ZAD_STAGE1_RESET_MODEL, 4},      {false, PARAM_ID_ZAD_STAGE1_MEM_INFO_MODEL, 40},
      {false, PARAM_ID_ZAD_STAGE1_DATA_MEM_REQ_MODEL, 32}, {true, PARAM_ID_ZAD_STAGE1_INIT_MODEL, 48},
  };
  // Id 8 was simply never loaded. 0xFFFFFFFF is the harder case: the seven free slots hold exactly
  // that value, so a plain search would match one of them if the marker were not rejected.
  for (u32 bad : {8u, 0xFFFFFFFFu})
    for (const auto& c : checked) {
      SCOPED_TRACE(c.id);
      std::vector<u8> r(64, 0);
      std::memcpy(r.data(), &bad, 4);
      const u64 model_size = l.model.bytes.size();
      // This query also needs a model size at offset 24 and a model pointer at offset 32. They are
      // filled in with good values so that the id is the one thing left to refuse.
      if (c.id == PARAM_ID_ZAD_STAGE1_MEM_INFO_MODEL) {
        std::memcpy(r.data() + 24, &model_size, 4);
        u8* p = l.model.bytes.data();
        std::memcpy(r.data() + 32, &p, 8);
      }
      platform_log::startCapture();
      platform_log::clearCaptured();
      EXPECT_EQ(c.is_set ? set(c.id, r.data(), c.size) : get(c.id, r.data(), c.size), 4u);
      // Exactly one message is expected, so a check repeated in both the wrapper and the library,
      // each with its own log line, would fail here.
      ASSERT_EQ(platform_log::captured().size(), 1u);
      EXPECT_EQ(platform_log::captured()[0].text, "invalid model id\n");
      platform_log::stopCapture();
    }
  // Ids that are not handled are accepted without effect, whatever the size. get() presets the
  // written count to 0xDEAD, so the zero below proves that the library stored it.
  for (u32 id : {0u, 22u, 99u, 101u, 300u}) {
    written_ = 5;
    EXPECT_EQ(set(id, rec.data(), 3), 0u);
    EXPECT_EQ(get(id, rec.data(), 3), 0u);
    EXPECT_EQ(written_, 0u);
  }
  EXPECT_EQ(inst()->num_models, 1u);
}

// Runtime memory sizes, worked out by hand: S + W over (generation, n, C, Lb, D, Lp).
TEST_F(Stage1, RuntimeSizeTable) {
  // W is the window memory of all channels. Generation 6 takes 4 x Lb x D bytes per channel,
  // rounded up to 8: the first row is 936 + 4 x 40 x 8 = 2216. Generation 5 takes n x align8(Lp) x
  // D: the fourth row is 1008 + 2 x 24 x 8 = 1392. If D or Lp is zero, or the form is legacy,
  // generation 5 uses 64 and 160 for both, hence three rows with 63744.
  const struct {
    ZadModelForm form;
    u32 n, C, Lb, D, Lp, want;
  } cases[] = {
      {ZAD_FORM_ZAD6_PMODEL, 1, 1, 40, 8, 0, 2216},    {ZAD_FORM_ZAD6_LEGACY, 3, 2, 41, 9, 0, 4768},
      {ZAD_FORM_ZAD6_PMODEL, 8, 9, 100, 64, 0, 246096}, {ZAD_FORM_ZAD5_PMODEL, 2, 1, 40, 8, 20, 1392},
      {ZAD_FORM_ZAD5_PMODEL, 3, 4, 10, 5, 23, 4936},   {ZAD_FORM_ZAD5_PMODEL, 2, 3, 40, 0, 20, 63744},
      {ZAD_FORM_ZAD5_PMODEL, 2, 3, 40, 8, 0, 63744},   {ZAD_FORM_ZAD5_PMODEL, 8, 9, 40, 64, 160, 752976},
      {ZAD_FORM_ZAD5_LEGACY, 2, 3, 40, 8, 20, 63744},  {ZAD_FORM_ZAD6_PMODEL, 0, 1, 40, 8, 0, 2128},
  };
  u32 id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(id);
    TearDown();
    SetUp();
    ASSERT_EQ(channels(c.C), 0u);
    NeuralModelDesc d;
    d.form = c.form, d.n = c.n, d.Lb = c.Lb, d.D = c.D, d.Lp = c.Lp;
    Loaded l = model(d);
    // Without initialisation add() stops after the size query, so the size can be checked without
    // creating any engine instance.
    ASSERT_EQ(add(id, l, false), 0u);
    EXPECT_EQ(l.runtime_size, c.want);
    EXPECT_EQ(written_, 32u);
    ++id;
  }
  // Keyword counts beyond 8 are refused, and so is a runtime size beyond 32 bits.
  NeuralModelDesc d;
  // The refusal already comes from the runtime memory query: 304 is stage 300 plus result 4.
  d.n = 9;
  Loaded l = model(d);
  EXPECT_EQ(add(50, l, false), 304u);
  // Eight keywords are allowed, so the window must be what is refused: 4 x 65536 x 65535 bytes is
  // about 17.2 billion, well past the 32-bit limit of about 4.29 billion. A wrapped product would
  // look like a small, valid size.
  d.n = 8, d.Lb = 0x10000, d.D = 0xFFFF;
  Loaded big = model(d);
  EXPECT_EQ(add(51, big, false), 304u);
}

TEST_F(Stage1, ModelInformationChecksTheModelSize) {
  ASSERT_EQ(channels(1), 0u);
  ASSERT_EQ(set_id(PARAM_ID_ZAD_STAGE1_LOAD_MODEL, 3), 0u);
  for (ZadModelForm form : {ZAD_FORM_ZAD5_PMODEL, ZAD_FORM_ZAD6_LEGACY}) {
    NeuralModelDesc d;
    d.form = form;
    NeuralModel m = kvtest::build_neural_model(d);
    // The reserved word starts as 9, so the zero expected afterwards must have been written by the
    // query.
    ZadStage1MemInfoModel info{3, 0, 0, 0, 0, 9, static_cast<u32>(m.bytes.size()), 0, m.bytes.data()};
    ASSERT_EQ(get(PARAM_ID_ZAD_STAGE1_MEM_INFO_MODEL, &info, sizeof info), 0u);
    EXPECT_EQ(info.detector_offset, m.detector_offset);
    EXPECT_EQ(info.bounder_offset, m.bounder_offset);
    EXPECT_EQ(info.detector_size, m.detector_size);
    EXPECT_EQ(info.bounder_size, m.bounder_size);
    EXPECT_EQ(info.reserved0, 0u);
    // The query has a lasting effect beyond its answers: it stores the generation and a copy of
    // the parser table in the model's slot, before any initialisation. That is why add() runs it
    // ahead of the later stages.
    EXPECT_EQ(inst()->data[slot_of(3)].init.generation, kvtest::neural_generation(form));
    EXPECT_EQ(std::memcmp(&inst()->data[slot_of(3)].parser, get_zad_xs_model_parser(m.bytes.data()),
                          sizeof(ZadModelParserTable)),
              0);
    // The builder's size is exact, so a model one byte shorter can no longer hold both images.
    info.model_size -= 1;
    EXPECT_EQ(get(PARAM_ID_ZAD_STAGE1_MEM_INFO_MODEL, &info, sizeof info), 4u);
    info.model = nullptr;
    EXPECT_EQ(get(PARAM_ID_ZAD_STAGE1_MEM_INFO_MODEL, &info, sizeof info), 4u);
  }
  // A stored size past the model.
  NeuralModelDesc d;
  // The size stored inside the model is far larger than the model itself. It must be checked
  // against model_size before anyone uses it to copy an image.
  d.stored_bounder_size = 0x7FFFFFF0u;
  NeuralModel m = kvtest::build_neural_model(d);
  ZadStage1MemInfoModel info{3, 0, 0, 0, 0, 0, static_cast<u32>(m.bytes.size()), 0, m.bytes.data()};
  EXPECT_EQ(get(PARAM_ID_ZAD_STAGE1_MEM_INFO_MODEL, &info, sizeof info), 4u);
}

TEST_F(Stage1, InitModelReadsTheImagesAndCreatesTheEngineInstances) {
  for (ZadModelForm form : {ZAD_FORM_ZAD6_PMODEL, ZAD_FORM_ZAD5_LEGACY}) {
    SCOPED_TRACE(form);
    TearDown();
    SetUp();
    ASSERT_EQ(channels(3), 0u);
    NeuralModelDesc d;
    d.form = form;
    d.n = 2;
    // Each keyword has three ascending control points, stored one keyword after the other: 1000,
    // 2000, 3000 for the first and 100, 200, 400 for the second.
    d.control_points = {1000, 2000, 3000, 100, 200, 400};
    Loaded l = model(d);
    ASSERT_EQ(add(0x12345678, l), 0u);
    const NriTestProbe p = probe_->get();
    EXPECT_EQ(p.live_instances, 4u);  // three detectors and the bounder
    const ZadXsModelParams* q = params(0x12345678);
    EXPECT_EQ(static_cast<const void*>(q), l.runtime.data());
    EXPECT_EQ(q->generation, kvtest::neural_generation(form));
    EXPECT_EQ(q->num_keywords, 2);
    EXPECT_EQ(q->suspended, 0u);
    EXPECT_EQ(q->bnd_len_framer, 40);
    EXPECT_EQ(q->bnd_offset, 3);
    EXPECT_EQ(q->min_detect_frames, 30u);
    // The legacy form of generation 5 gives the fixed dimensions 64 and 160, although the
    // builder's description has an input dimension of 8.
    EXPECT_EQ(q->bnd_dim_input, form == ZAD_FORM_ZAD5_LEGACY ? 64 : 8);
    if (form == ZAD_FORM_ZAD5_LEGACY) {
      EXPECT_EQ(q->zad_len_framer, 160);
    }
    EXPECT_EQ(std::vector<i32>(q->control_points, q->control_points + 6), d.control_points);
    EXPECT_EQ(std::vector<i32>(q->bnd_inv_scale, q->bnd_inv_scale + 2), kvtest::neural_inv_scales(d));
    EXPECT_EQ(q->threshold_index[0], 75);
    // The default index 75 lies one step above 74, the index of the third control point. Steps
    // there are 2 x (3000 - 2000) / 25 = 80, giving 3080; for the second keyword they are 2 x 200
    // / 25 = 16, giving 416.
    EXPECT_EQ(q->threshold_score[0], 3080);
    EXPECT_EQ(q->threshold_index[1], 75);
    EXPECT_EQ(q->threshold_score[1], 400 + 2 * 200 / 25);
    const ZadStage1ModelSlot& s = inst()->slot[slot_of(0x12345678)];
    for (u32 c = 0; c < 3; ++c) {
      const u8* lo = l.runtime.data();
      const u8* hi = lo + l.runtime.size();
      // The per-channel structures must lie inside the caller's runtime memory and on 8-byte
      // boundaries, since they hold pointers themselves.
      for (const void* ptr : {static_cast<const void*>(s.states[c]), static_cast<const void*>(s.results[c]),
                              static_cast<const void*>(s.exec[c]), static_cast<const void*>(s.detector_batches[c]),
                              static_cast<const void*>(s.states[c]->bounder_window)}) {
        EXPECT_GE(static_cast<const u8*>(ptr), lo);
        EXPECT_LT(static_cast<const u8*>(ptr), hi);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(ptr) % 8, 0u);
      }
      // A fresh channel counts frames from 2, not 0. Scores start at -1000000000, below any score
      // used here, and frame numbers start at 0xFFFFFFFF, which stands for no frame.
      EXPECT_EQ(s.states[c]->frame_counter, 2u);
      EXPECT_EQ(s.states[c]->best_score[1], -1000000000);
      EXPECT_EQ(s.results[c]->start_frame[0], 0xFFFFFFFFu);
      EXPECT_EQ(s.results[c]->best_score[0], -1000000000);
    }
    // The last per-channel result array ends inside the runtime memory.
    const u8* end = reinterpret_cast<const u8*>(s.results[2]->unused10 + 2);
    EXPECT_LE(end, l.runtime.data() + l.runtime.size());
    // Queries of the initialised model.
    u32 v[4] = {0x12345678, 0, 0, 0};
    ASSERT_EQ(get(PARAM_ID_ZAD_STAGE1_VERSION, v, 16), 0u);
    u64 version;
    // The 64-bit version follows two 32-bit words, the first being the model id.
    std::memcpy(&version, v + 2, 8);
    EXPECT_EQ(version, form == ZAD_FORM_ZAD5_LEGACY ? 0x0503050300000000ull : 0x0600060000000000ull);
    u32 k[2] = {0x12345678, 0};
    ASSERT_EQ(get(PARAM_ID_ZAD_STAGE1_NUM_KEYWORDS, k, 8), 0u);
    EXPECT_EQ(k[1], 2u);
    u32 load = 0;
    ASSERT_EQ(get(PARAM_ID_ZAD_STAGE1_LOAD, &load, 4), 0u);
    // With three channels the expected load is 4500 for generation 5 and 4500 + 2100 = 6600 for
    // generation 6.
    EXPECT_EQ(load, 3u * 1500 + (form == ZAD_FORM_ZAD5_LEGACY ? 0u : 700u * 3));
    u32 macs[2] = {0, 7};
    ASSERT_EQ(get(PARAM_ID_ZAD_STAGE1_FEATURE_MACS, macs, 8), 0u);
    EXPECT_EQ(macs[0], 1070100u);
    // The second word went in as 7, so the query has to clear it.
    EXPECT_EQ(macs[1], 0u);
  }
}

TEST_F(Stage1, InitModelFallsBackToTheBounderImageAndTheDefaults) {
  ASSERT_EQ(channels(1), 0u);
  NeuralModelDesc d;
  // The parameter values are stored in the bounder image alone. The window length, offset and
  // input dimension are then taken from there, while the keyword count stays 0 and the minimum
  // frame count falls back to 80.
  d.values_in_detector = false;
  d.values_in_bounder = true;
  d.Lb = 17, d.bnd_offset = 6, d.D = 5;
  Loaded l = model(d);
  ASSERT_EQ(add(1, l), 0u);
  const ZadXsModelParams* q = params(1);
  EXPECT_EQ(q->num_keywords, 0);  // read from the detector image only
  EXPECT_EQ(q->bnd_len_framer, 17);
  EXPECT_EQ(q->bnd_offset, 6);
  EXPECT_EQ(q->bnd_dim_input, 5);
  EXPECT_EQ(q->min_detect_frames, 80u);

  NeuralModelDesc z;
  z.form = ZAD_FORM_ZAD5_PMODEL;
  // With no sections in the detector image nothing can be read. Generation 5 has defaults for the
  // input dimension, detector window length and minimum frames, but the bounder window length has
  // none and stays 0.
  z.detector_sections = 0;
  Loaded l5 = model(z);
  ASSERT_EQ(add(2, l5), 0u);
  const ZadXsModelParams* q5 = params(2);
  EXPECT_EQ(q5->num_keywords, 0);
  EXPECT_EQ(q5->bnd_dim_input, 64);
  EXPECT_EQ(q5->zad_len_framer, 160);
  EXPECT_EQ(q5->min_detect_frames, 80u);
  EXPECT_EQ(q5->bnd_len_framer, 0);
}

TEST_F(Stage1, InitModelRefusals) {
  ASSERT_EQ(channels(2), 0u);
  Loaded l = model(NeuralModelDesc{});
  ASSERT_EQ(add(5, l, false), 0u);
  ZadStage1InitModel im{5, static_cast<u32>(l.det.size()), static_cast<u32>(l.bnd.size()), l.runtime_size - 8, 0, 0,
                        l.det.data(), l.bnd.data(), l.runtime.data()};
  EXPECT_EQ(set(PARAM_ID_ZAD_STAGE1_INIT_MODEL, &im, sizeof im), 4u);  // runtime memory too small
  // A refused call must leave the init record marked as free, so the model stays loaded and
  // initialisation can be tried again without another load.
  EXPECT_EQ(inst()->data[slot_of(5)].init.model_id, 0xFFFFFFFFu);
  // The size is put right first, so that the null pointer is the remaining cause of refusal.
  im.runtime_size += 8;
  im.runtime = nullptr;
  EXPECT_EQ(set(PARAM_ID_ZAD_STAGE1_INIT_MODEL, &im, sizeof im), 4u);
  // Nine keywords in the detector image.
  NeuralModelDesc d;
  d.n = 9;
  Loaded nine = model(d);
  // add() cannot be used for this model, because the runtime memory query would already refuse
  // nine keywords. The steps are done by hand with a generous 65536 bytes, so that initialisation
  // itself has to notice the count.
  ASSERT_EQ(set_id(PARAM_ID_ZAD_STAGE1_LOAD_MODEL, 6), 0u);
  ZadStage1MemInfoModel info{6, 0, 0, 0, 0, 0, static_cast<u32>(nine.model.bytes.size()), 0, nine.model.bytes.data()};
  ASSERT_EQ(get(PARAM_ID_ZAD_STAGE1_MEM_INFO_MODEL, &info, sizeof info), 0u);
  std::vector<u8> det(nine.model.bytes.begin() + info.detector_offset,
                      nine.model.bytes.begin() + info.detector_offset + info.detector_size);
  std::vector<u8> runtime(1 << 16);
  ZadStage1InitModel bad{6, info.detector_size, 0, 1 << 16, 0, 0, det.data(), det.data(), runtime.data()};
  EXPECT_EQ(set(PARAM_ID_ZAD_STAGE1_INIT_MODEL, &bad, sizeof bad), 1u);
  EXPECT_EQ(inst()->data[slot_of(6)].init.model_id, 0xFFFFFFFFu);
  // An engine failure after the record was taken leaves the model counted as initialised.
  std::vector<u8> junk(64, 0);
  // The runtime memory is valid and of the right size here; the images are 64 zero bytes that the
  // engine cannot use. Unlike the refusals above, this failure comes after the init record has
  // been filled.
  ZadStage1InitModel fail{5, 64, 64, l.runtime_size, 0, 0, junk.data(), junk.data(), l.runtime.data()};
  EXPECT_EQ(set(PARAM_ID_ZAD_STAGE1_INIT_MODEL, &fail, sizeof fail), 1u);
  EXPECT_EQ(inst()->data[slot_of(5)].init.model_id, 5u);
}

TEST_F(Stage1, ScratchAndTensorBatches) {
  ASSERT_EQ(channels(2), 0u);
  Loaded a = model(NeuralModelDesc{});
  NeuralModelDesc d5;
  d5.form = ZAD_FORM_ZAD5_PMODEL;
  Loaded b = model(d5);
  ASSERT_EQ(add(1, a), 0u);
  ASSERT_EQ(add(2, b), 0u);
  ZadStage1MemParam m{};
  ASSERT_EQ(get(PARAM_ID_ZAD_STAGE1_SCRATCH_PARAM, &m, sizeof m), 0u);
  EXPECT_EQ(written_, 16u);
  u32 largest = 0;
  // One scratch area serves all engine instances, so its size is the largest single work size and
  // not their sum. The list covers the detectors and bounders of both models, and 4096 is the
  // lower limit.
  for (const NriUtilInstance* i = w_.nri->utility->head; i; i = i->next)
    largest = std::max(largest, probe_->get(i->handle).work_size);
  EXPECT_GT(largest, 0u);
  EXPECT_EQ(m.size, std::max(largest, 4096u));
  std::vector<u8> area(m.size + 64);
  ZadStage1MemParam small{4095, 0, area.data()};
  EXPECT_EQ(set(PARAM_ID_ZAD_STAGE1_SCRATCH_PARAM, &small, sizeof small), 4u);
  // A refused area must not be remembered.
  EXPECT_EQ(inst()->scratch, nullptr);
  m.data = area.data();
  ASSERT_EQ(set(PARAM_ID_ZAD_STAGE1_SCRATCH_PARAM, &m, sizeof m), 0u);
  EXPECT_EQ(inst()->scratch, area.data());
  // The feature stage works in the same area as the engine, so neither may expect its contents to
  // survive the other's run.
  EXPECT_EQ(inst()->feature_work, area.data());
  // Every port of every instance registered: per model 2 detectors x 4 ports and the bounder's 2.
  EXPECT_EQ(probe_->get().registered_buffers, 2u * (2 * 4 + 2));
  for (u32 id : {1u, 2u}) {
    const ZadStage1ModelSlot& s = inst()->slot[slot_of(id)];
    for (u32 c = 0; c < 2; ++c) {
      const ZadTensorBatch& t = *s.detector_batches[c];
      EXPECT_EQ(t.input_count, 2u);
      EXPECT_EQ(t.output_count, 2u);
      EXPECT_EQ(t.input_size[0], 160u);
      EXPECT_EQ(t.inputs[0].size, 160u);
      EXPECT_NE(t.inputs[0].data, nullptr);
      EXPECT_EQ(t.outputs[1].kind, 1u);
      // The execution record points at the batch's own tensor array instead of a copy, so a change
      // to the batch is seen by the next execution.
      EXPECT_EQ(s.exec[c]->inputs, t.inputs);
      EXPECT_EQ(s.exec[c]->output_count, 2u);
    }
    // The bounder has one batch and one execution record per model, shared by the channels, where
    // detectors have one of each per channel.
    EXPECT_EQ(s.bounder_exec->inputs, s.bounder_batch->inputs);
    EXPECT_EQ(s.bounder_batch->input_count, 1u);
  }
}

TEST_F(Stage1, ScratchOfALargeEngineInstanceAndTooManyPorts) {
  ASSERT_EQ(channels(1), 0u);
  NeuralModelDesc d;
  // Forty input and output pairs raise the bounder's work size above 4096, so the size query must
  // return the engine's figure. The model still initialises and the query succeeds; the port limit
  // is first enforced when the scratch area is handed over.
  d.bounder_pairs = 40;
  Loaded l = model(d);
  ASSERT_EQ(add(3, l), 0u);
  ZadStage1MemParam m{};
  ASSERT_EQ(get(PARAM_ID_ZAD_STAGE1_SCRATCH_PARAM, &m, sizeof m), 0u);
  u32 largest = 0;
  for (const NriUtilInstance* i = w_.nri->utility->head; i; i = i->next)
    largest = std::max(largest, probe_->get(i->handle).work_size);
  EXPECT_GT(largest, 4096u);
  EXPECT_EQ(m.size, largest);
  scratch_.assign(m.size, 0);
  m.data = scratch_.data();
  EXPECT_EQ(set(PARAM_ID_ZAD_STAGE1_SCRATCH_PARAM, &m, sizeof m), 4u);  // 40 bounder inputs
}

TEST_F(Stage1, TensorBatchRefusals) {
  // The sizes miss their limits narrowly, with n = 2 and D = 8 unless given. For generation 6, 7
  // words are 28 bytes against 4D = 32. In the third case one word is exactly 4D for D = 1 but
  // below 4n = 8. The large second input is 81 words or 324 bytes against 2 x 8 x 20 = 320, and 15
  // output words are 60 bytes against 4nD = 64.
  const struct {
    const char* name;
    ZadModelForm form;
    u32 second_input;  // words of the detector's second input and output
    bool mismatch_log;
    u32 bounder_words = 0;
    u32 D = 8;
  } cases[] = {
      {"generation 6 bounder input below 4D", ZAD_FORM_ZAD6_PMODEL, 0, false, 7},
      {"generation 5 bounder input below nD", ZAD_FORM_ZAD5_LEGACY, 0, false, 15},
      {"bounder output below 4n (input 4D)", ZAD_FORM_ZAD6_PMODEL, 0, false, 1, 1},
      {"generation 5 second input above n x D x Lp", ZAD_FORM_ZAD5_PMODEL, 2 * 8 * 20 / 4 + 1, true},
      {"generation 6 output 1 below 4D", ZAD_FORM_ZAD6_PMODEL, 7, false},
      {"generation 5 output 1 below 4nD", ZAD_FORM_ZAD5_PMODEL, 15, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_EQ(channels(1), 0u);
    NeuralModelDesc d;
    d.form = c.form;
    // Zero leaves the builder's normal size in place, so each case departs from a valid model in
    // one respect.
    d.second_input_words = c.second_input;
    d.bounder_words = c.bounder_words;
    d.D = c.D;
    Loaded l = model(d);
    ASSERT_EQ(add(4, l), 0u);
    ZadStage1MemParam m{};
    ASSERT_EQ(get(PARAM_ID_ZAD_STAGE1_SCRATCH_PARAM, &m, sizeof m), 0u);
    scratch_.assign(m.size, 0);
    m.data = scratch_.data();
    platform_log::startCapture();
    platform_log::clearCaptured();
    // Tensor size faults return 1, unlike the refusals of bad arguments, which return 4. The
    // detector batch is already filled in at that point, which is why its counts and sizes can be
    // inspected below.
    EXPECT_EQ(set(PARAM_ID_ZAD_STAGE1_SCRATCH_PARAM, &m, sizeof m), 1u);
    const ZadTensorBatch& t = *inst()->slot[slot_of(4)].detector_batches[0];
    EXPECT_EQ(t.input_count, 2u);
    if (c.second_input) {
      EXPECT_EQ(t.input_size[1], 4u * c.second_input);
    }
    const bool logged = platform_log::captured().size() == 1 &&
                        platform_log::captured()[0].text == "tensor size mismatch, update pModel header\n";
    EXPECT_EQ(logged, c.mismatch_log);
    platform_log::stopCapture();
  }
}

TEST_F(Stage1, ThresholdsAndResets) {
  ASSERT_EQ(channels(2), 0u);
  NeuralModelDesc d;
  d.n = 3;
  d.control_points = {1000, 2000, 3000, 10, 20, 30, -100, 0, 100};
  Loaded l = model(d);
  ASSERT_EQ(add(9, l), 0u);
  // Reset before channel memory... the memory is there; before scratch it is refused.
  EXPECT_EQ(set(PARAM_ID_ZAD_STAGE1_RESET, nullptr, 0), 4u);
  ASSERT_EQ(scratch(), 0u);
  // Keywords may be given in any order, and each index belongs to the keyword at the same
  // position: keyword 2 gets 50, keyword 0 gets 100 and keyword 1 gets 0.
  ZadStage1ThresholdParamType t{9, {2, 0, 1}, {50, 100, 0}};
  ASSERT_EQ(set(PARAM_ID_ZAD_STAGE1_THRESHOLD, &t, sizeof t), 0u);
  const ZadXsModelParams* q = params(9);
  EXPECT_EQ(q->threshold_index[2], 50);
  EXPECT_EQ(q->threshold_score[2], 0 + (100 / 25) * 1);
  EXPECT_EQ(q->threshold_index[0], 100);
  // Index 100 is 26 steps above 74, and the steps beyond the third control point are 80 wide, so
  // the score is 5080.
  EXPECT_EQ(q->threshold_score[0], 3000 + 80 * 26);
  EXPECT_EQ(q->threshold_score[1], 0);
  // The getter answers in the order of the keywords asked for, not in keyword order.
  ZadStage1ThresholdParamType back{9, {1, 2, 0}, {0, 0, 0}};
  ASSERT_EQ(get(PARAM_ID_ZAD_STAGE1_THRESHOLD, &back, sizeof back), 0u);
  EXPECT_EQ(back.threshold_index[0], 0u);
  EXPECT_EQ(back.threshold_index[1], 50u);
  EXPECT_EQ(back.threshold_index[2], 100u);
  // Refusals: the positions before the refused one stay set.
  const struct {
    u32 kw[3], idx[3];
  } refused[] = {{{0, 1, 3}, {10, 11, 12}}, {{0, 0x80000000u, 1}, {10, 11, 12}}, {{0, 1, 2}, {10, 101, 12}}};
  for (const auto& r : refused) {
    ZadStage1ThresholdParamType x{9, {r.kw[0], r.kw[1], r.kw[2]}, {r.idx[0], r.idx[1], r.idx[2]}};
    EXPECT_EQ(set(PARAM_ID_ZAD_STAGE1_THRESHOLD, &x, sizeof x), 4u);
    EXPECT_EQ(q->threshold_index[0], 10);
    ZadStage1ThresholdParamType y = x;
    // The third case has valid keywords and still fails, so the getter also checks the index
    // fields it is about to overwrite. Callers should pass indices within 0 to 100, for example
    // zeros.
    EXPECT_EQ(get(PARAM_ID_ZAD_STAGE1_THRESHOLD, &y, sizeof y), 4u);
  }
  // Minimum frames and suspension.
  i32 frames[2] = {9, 44};
  EXPECT_EQ(set(PARAM_ID_ZAD_STAGE1_MIN_DETECT_FRAMES, frames, 8), 0u);
  EXPECT_EQ(q->min_detect_frames, 44u);
  // A negative count is refused and the earlier 44 stays in force.
  frames[1] = -1;
  EXPECT_EQ(set(PARAM_ID_ZAD_STAGE1_MIN_DETECT_FRAMES, frames, 8), 4u);
  EXPECT_EQ(q->min_detect_frames, 44u);
  EXPECT_EQ(set_id(PARAM_ID_ZAD_STAGE1_SUSPEND_MODEL, 9), 0u);
  EXPECT_EQ(q->suspended, 1u);
  // Scores and detections as a frame path would leave them; a reset clears them, keeps thresholds.
  const ZadStage1ModelSlot& s = inst()->slot[slot_of(9)];
  for (u32 c = 0; c < 2; ++c) {
    s.states[c]->frame_counter = 77;
    s.states[c]->best_score[1] = 5;
    s.states[c]->current_score[2] = 6;
    s.states[c]->detection_frame[0] = 70;
    s.results[c]->best_score[1] = 5;
    s.results[c]->unused10[0] = 3;
    // The size is that of a generation 6 window: 4 x Lb x D with Lb = 40 and D = 8, or 1280 bytes
    // per channel.
    std::memset(s.states[c]->bounder_window, 0x11, 4 * 40 * 8);
  }
  // The first 16 bytes are left alone: they are the 8 bytes per channel that precede the two
  // 1128-byte channel states.
  std::memset(channel_mem_.data() + 16, 0x22, 2 * 1128);
  const NriTestProbe before = probe_->get();
  ASSERT_EQ(set(PARAM_ID_ZAD_STAGE1_RESET, nullptr, 0), 0u);
  for (u32 c = 0; c < 2; ++c) {
    EXPECT_EQ(s.states[c]->frame_counter, 2u);
    EXPECT_EQ(s.states[c]->best_score[1], -1000000000);
    EXPECT_EQ(s.states[c]->current_score[2], -1000000000);
    EXPECT_EQ(s.states[c]->detection_frame[0], 0xFFFFFFFFu);
    EXPECT_EQ(s.results[c]->best_score[1], -1000000000);
    EXPECT_EQ(s.results[c]->unused10[0], 0u);
    const u8* w = static_cast<const u8*>(s.states[c]->bounder_window);
    EXPECT_EQ(std::vector<u8>(w, w + 4 * 40 * 8), std::vector<u8>(4 * 40 * 8, 0));
  }
  EXPECT_EQ(std::vector<u8>(channel_mem_.begin() + 16, channel_mem_.begin() + 16 + 2 * 1128),
            std::vector<u8>(2 * 1128, 0));
  // Keyword 2 still has the 50 from the first successful call, because each refused call stopped
  // before or without reaching it. Keyword 0 has index 10, which maps to 10 x 1000 / 25 = 400.
  EXPECT_EQ(q->threshold_index[2], 50);
  EXPECT_EQ(q->threshold_index[0], 10);
  EXPECT_EQ(q->threshold_score[0], 400);
  (void)before;
  EXPECT_EQ(set_id(PARAM_ID_ZAD_STAGE1_RESET_MODEL, 9), 0u);
}

TEST_F(Stage1, MemoryHandOver) {
  EXPECT_EQ(set(PARAM_ID_ZAD_STAGE1_RESET, nullptr, 0), 4u);  // no channel memory, no scratch
  // Nine channels are the maximum and one is the minimum, so both 10 and 0 are refused; a first
  // field other than 16000 is refused as well.
  ZadStage1DataMemQuery q{16000, 0, 10, 0};
  EXPECT_EQ(get(PARAM_ID_ZAD_STAGE1_DATA_MEM, &q, sizeof q), 4u);
  q.channels = 0;
  EXPECT_EQ(get(PARAM_ID_ZAD_STAGE1_DATA_MEM, &q, sizeof q), 4u);
  q = {8000, 0, 2, 0};
  EXPECT_EQ(get(PARAM_ID_ZAD_STAGE1_DATA_MEM, &q, sizeof q), 4u);
  q = {16000, 0, 9, 0};
  ASSERT_EQ(get(PARAM_ID_ZAD_STAGE1_DATA_MEM, &q, sizeof q), 0u);
  // Each channel needs 1128 bytes of state and 8 bytes in front: 9 x 1128 + 72 = 10224.
  EXPECT_EQ(q.size, 9u * 1136);
  // The size query stores the channel count, so asking for a different count changes the instance
  // even if no memory is handed over.
  EXPECT_EQ(inst()->num_channels, 9u);
  std::vector<u8> mem(9 * 1136, 0xEE);
  ZadStage1MemParam m{9 * 1136 - 1, 0, mem.data()};
  EXPECT_EQ(set(PARAM_ID_ZAD_STAGE1_DATA_MEM, &m, sizeof m), 4u);
  m.size += 1;
  ASSERT_EQ(set(PARAM_ID_ZAD_STAGE1_DATA_MEM, &m, sizeof m), 0u);
  for (u32 c = 0; c < 9; ++c) {
    EXPECT_EQ(reinterpret_cast<u8*>(inst()->channels[c]), mem.data() + 72 + 1128 * c);
  }
  // The fill value 0xEE must be gone: handing the memory over clears the channel states.
  EXPECT_EQ(std::vector<u8>(mem.begin() + 72, mem.end()), std::vector<u8>(9 * 1128, 0));
  // Result memory: 16 + 32 per loaded model; the entries as initialised.
  ASSERT_EQ(set_id(PARAM_ID_ZAD_STAGE1_LOAD_MODEL, 4), 0u);
  u32 rs[3] = {};
  ASSERT_EQ(get(PARAM_ID_ZAD_STAGE1_RESULT_MEM, rs, 12), 0u);
  EXPECT_EQ(rs[0], 48u);
  // Six 64-bit words give the 48 bytes and also the 8-byte alignment needed by the pointer inside
  // the result header.
  std::vector<u64> block(6, 0);
  ASSERT_EQ(set(PARAM_ID_ZAD_STAGE1_RESULT_MEM, block.data(), 48), 0u);
  const auto* r = reinterpret_cast<const ZadStage1ResultType*>(block.data());
  EXPECT_EQ(r->count, 0u);
  EXPECT_EQ(reinterpret_cast<const u8*>(r->entries), reinterpret_cast<const u8*>(block.data()) + 16);
  EXPECT_EQ(r->entries[0].model_id, 0xFFFFFFFFu);
  EXPECT_EQ(r->entries[0].best_score, -1000000000);
  EXPECT_EQ(r->entries[0].reserved, 0xFFFFFFFFu);
  EXPECT_EQ(inst()->result_capacity, 1u);
  EXPECT_EQ(set(PARAM_ID_ZAD_STAGE1_RESULT_MEM, block.data(), 0), 4u);
  // Gains: count above 9 refused; a set and get round trip.
  u16 g[11] = {1, 9, 100, 200, 300, 400, 500, 600, 700, 800, 900};
  ASSERT_EQ(set(PARAM_ID_ZAD_STAGE1_GAIN, g, 22), 0u);
  u16 back[11] = {};
  ASSERT_EQ(get(PARAM_ID_ZAD_STAGE1_GAIN, back, 22), 0u);
  EXPECT_EQ(std::vector<u16>(back, back + 11), std::vector<u16>(g, g + 11));
  // The 24 bytes match a record with ten gains, so it is the count above nine that is refused and
  // not the size.
  u16 ten[12] = {1, 10};
  EXPECT_EQ(set(PARAM_ID_ZAD_STAGE1_GAIN, ten, 24), 4u);
  // Filter: five stages refused; a wrong getter size prints both sizes.
  std::vector<u8> hpf(124, 0);
  // The stage count is the second 16-bit word, at offset 2. The size of 124 follows the pattern of
  // the default record, 4 + 24 per stage (52 for two stages), so the refusal is due to the count.
  const i16 five = 5;
  std::memcpy(hpf.data() + 2, &five, 2);
  EXPECT_EQ(set(PARAM_ID_ZAD_STAGE1_HPF, hpf.data(), 124), 4u);
  testing::internal::CaptureStdout();
  // The refused set left the two default stages in place, so the getter still needs 52 bytes. A
  // one-stage size of 28 is refused, and the two sizes go to standard output, not to the log.
  EXPECT_EQ(get(PARAM_ID_ZAD_STAGE1_HPF, hpf.data(), 28), 4u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "28, 52\n");
}

// The confidence mapping: the edge cases and a round trip.
TEST(ZadXsMapping, IndexAndScore) {
  i32 cp[6] = {1000, 2000, 3000, 0, 0, 0};
  ZadXsModelParams p{};
  p.num_keywords = 2;
  p.control_points = cp;
  // Scores map by straight pieces meeting at the control points, with the fraction cut off: 1500
  // is 24 + 500 / 40 = 36. A score of 1000 still belongs to the lowest piece and gives 1000 / 40 =
  // 25. Results are not limited to 0 to 100: 2100000000 gives 74 + 2099997000 / 80.
  const struct {
    i32 score, index;
  } to_index[] = {{3000, 74}, {2000, 49}, {1000, 25}, {500, 12}, {3080, 75}, {0, 0},
                  {-1000000000, -25000000}, {2100000000, 74 + 26249962}, {1500, 36}};
  for (const auto& c : to_index) EXPECT_EQ(zad5xs_map_score_to_index(&p, 0, c.score), c.index) << c.score;
  // Index 24 gives 24 x 40 = 960, but 25 starts the next piece at 1000 + 40 = 1040, so no index
  // yields exactly 1000. Above 74 the step doubles to 80, which makes 100 equal to 3000 + 26 x 80
  // = 5080.
  const struct {
    i32 index, score;
  } to_score[] = {{75, 3080}, {0, 0}, {24, 960}, {25, 1040}, {49, 2000}, {50, 2040}, {74, 3000}, {100, 5080}};
  for (const auto& c : to_score) EXPECT_EQ(zad5xs_map_index_to_score(&p, 0, c.index), c.score) << c.index;
  // Equal control points.
  EXPECT_EQ(zad5xs_map_score_to_index(&p, 1, 0), 0);
  EXPECT_EQ(zad5xs_map_score_to_index(&p, 1, 5), 74);
  // Well-spaced points: index -> score -> index is the identity.
  i32 even[3] = {2500, 5000, 7500};
  p.control_points = even;
  for (i32 i = 0; i <= 100; ++i)
    EXPECT_EQ(zad5xs_map_score_to_index(&p, 0, zad5xs_map_index_to_score(&p, 0, i)), i) << i;
  // The default threshold of every keyword.
  i32 idx[2], score[2];
  p.control_points = cp;
  p.threshold_index = idx;
  p.threshold_score = score;
  pdkxs_threshold_init_default(&p, 1);
  EXPECT_EQ(idx[0], 75);
  EXPECT_EQ(score[0], 3080);
  EXPECT_EQ(idx[1], 75);
  // Index 75 adds twice the width of the last piece divided by 25; that width is zero here, so the
  // score stays 0.
  EXPECT_EQ(score[1], 0);
}

TEST(ZadXsModule, SetAndGetOfBothGenerations) {
  i32 cp[3] = {1000, 2000, 3000}, idx[1], score[1], inv[1];
  ZadXsModelParams p{};
  p.num_keywords = 1;
  p.control_points = cp, p.threshold_index = idx, p.threshold_score = score, p.bnd_inv_scale = inv;
  p.bnd_len_framer = 4, p.bnd_dim_input = 2, p.zad_len_framer = 3;
  u32 det[1], all[11][1];
  i32 best[1], cur[1];
  u8 window[64];
  ZadXsNetworkState st{det, best, cur, window, 9};
  ZadXsResultRecord rr{};
  // The record is treated as eleven consecutive pointers so that each can be given its own
  // one-word array. Adding a member or changing the order of the record breaks this loop and the
  // index checks below.
  u32** f = reinterpret_cast<u32**>(&rr);
  for (int i = 0; i < 11; ++i) f[i] = all[i];
  for (bool g6 : {true, false}) {
    SCOPED_TRACE(g6);
    p.generation = g6 ? 6 : 5;
    auto set = [&](ZadXsNetworkState* s, u32 id, void* r, u32 z) {
      return g6 ? zad6xs_set(s, &p, id, r, z) : zad5xs_set(s, &p, id, r, z);
    };
    auto get = [&](u32 id, void* r, u32 z, u32* w) {
      return g6 ? zad6xs_get(&st, &p, id, r, z, w) : zad5xs_get(&st, &p, id, r, z, w);
    };
    // The state is made dirty again for each generation, otherwise the second pass would find what
    // the first reset left behind.
    std::memset(window, 0x33, sizeof window);
    for (int i = 0; i < 11; ++i) all[i][0] = 0x44;
    st.frame_counter = 9;
    // Id 8 resets the network state and also takes the result record to be cleared; its size
    // argument is 0 here.
    ASSERT_EQ(set(&st, 8, &rr, 0), 0u);
    EXPECT_EQ(st.frame_counter, 2u);
    EXPECT_EQ(det[0], 0xFFFFFFFFu);
    // Window: generation 6 4 x Lb x D = 32 bytes, generation 5 n x align8(Lp) x D = 16.
    const size_t cleared = g6 ? 32 : 16;
    EXPECT_EQ(std::vector<u8>(window, window + cleared), std::vector<u8>(cleared, 0));
    // The byte just past the window must keep its fill, which catches a reset that clears too
    // much.
    EXPECT_EQ(window[cleared], 0x33);
    EXPECT_EQ(all[0][0], 0u);
    EXPECT_EQ(all[1][0], 0xFFFFFFFFu);
    // The reset leaves some result arrays alone: 3 and 4 in both generations, and the last one in
    // generation 5.
    EXPECT_EQ(all[3][0], 0x44u);
    EXPECT_EQ(all[4][0], 0x44u);
    EXPECT_EQ(all[10][0], g6 ? 0u : 0x44u);
    // A missing state gives 1 here, while a null record with a nonzero size gives 4, so the two
    // faults stay distinguishable.
    EXPECT_EQ(set(nullptr, 9, nullptr, 0), 1u);
    EXPECT_EQ(set(&st, 8, nullptr, 4), 4u);
    EXPECT_EQ(set(&st, 6, nullptr, 0), 0u);
    EXPECT_EQ(p.suspended, 1u);
    EXPECT_EQ(set(&st, 5, nullptr, 0), 1u);
    u32 v[4] = {};
    u32 w = 0;
    ASSERT_EQ(get(1, v, 16, &w), 0u);
    EXPECT_EQ(w, 16u);
    // The upper half of the 64-bit version is the fourth word of the record on a little-endian
    // machine.
    EXPECT_EQ(v[3], g6 ? 0x06000600u : 0x05030503u);
    EXPECT_EQ(get(1, v, 15, &w), 4u);
    // An unknown id returns 1 at this level, whereas the stage interface accepts unknown ids and
    // returns 0.
    EXPECT_EQ(get(3, v, 16, &w), 1u);
    u32 k[2] = {};
    ASSERT_EQ(get(4, k, 8, &w), 0u);
    EXPECT_EQ(k[1], 1u);
    EXPECT_EQ(g6 ? zad6xs_result_reinit(nullptr, &p, &rr) : zad5xs_result_reinit(nullptr, &p, &rr), 4u);
    EXPECT_EQ(g6 ? zad6xs_result_reinit(&st, &p, nullptr) : zad5xs_result_reinit(&st, &p, nullptr), 4u);
  }
}

}  // namespace
