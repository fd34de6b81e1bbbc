// Model slots of stage 1: loading, description, runtime memory, engine instances, resets.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "neural/zad_stage1/zad_stage1_internal.h"
#include "neural/zad_stage1/zad_xs_module.h"

namespace zad_stage1 {
namespace {

// Longest bounder window a model may set (frames).
constexpr u64 kMaxBounderFrames = 4096;

// Rounds up to the next multiple of 8, so 12 becomes 16 while 16 stays 16. Both the size formula
// and the layout use it, and the two have to round alike.
u64 align8(u64 v) { return (v + 7) & ~u64{7}; }
// Copies the id out byte by byte, so the record need not be aligned for a u32. The caller must
// have checked the pointer first.
u32 read_id(const void* record) {
  u32 v;
  std::memcpy(&v, record, 4);
  return v;
}

// Gives null until the utility table has been set, and callers turn that into an error code before
// they touch the engine.
NriUtility* utility(const ZadStage1Instance* s) { return s->nri ? s->nri->utility : nullptr; }

// The values a model's images give, with the fallbacks of initialisation.
struct ModelValues {
  // Zero means that neither image gave the value. Callers either replace it with a default or let
  // it stand.
  u64 n = 0, Lb = 0, D = 0, Lp = 0, offset = 0, min_frames = 0;
};

// Asks the detector image first and, for some values, the bounder image when the detector gives 0.
// The slot's parser table must already be filled by mem_info_model; without a sized twin of it
// every value stays 0.
ModelValues read_values(const ZadStage1Instance* s, int slot, const u8* det, u32 det_size, const u8* bnd,
                        u32 bnd_size, bool runtime_query) {
  const ZadModelSizedParserTable* t = zad_model_sized_twin(&s->data[slot].parser);
  ModelValues v;
  if (!t) return v;
  auto value = [&](ZadSizedValueAccessor f, bool fallback) -> u64 {
    if (!f) return 0;
    u64 x = f(det, det_size);
    if (x == 0 && fallback) x = f(bnd, bnd_size);
    return x;
  };
  // Only the memory query may take the keyword count from the bounder image. Initialisation passes
  // false and counts the detector's keywords alone, so the two calls can see different counts for
  // the same images.
  v.n = value(t->num_keywords, runtime_query);
  v.Lb = value(t->bnd_len_framer, true);
  v.D = t->bnd_dim_input(det, det_size);
  if (v.D == 0) v.D = t->bnd_dim_input(bnd, bnd_size);
  v.Lp = value(t->zad_len_framer, false);
  v.offset = value(t->bnd_offset, true);
  v.min_frames = value(t->n_min_detect_frame, false);
  return v;
}

// The channel count comes from the instance, so a size worked out for one count does not hold
// after num_channels changes.
RuntimeShape shape_of(const ZadStage1Instance* s, int slot, const ModelValues& v) {
  RuntimeShape r{s->data[slot].init.generation, v.n, s->num_channels, v.Lb, v.D, v.Lp};
  return r;
}

}  // namespace

u64 runtime_size(const RuntimeShape& r) {
  const u64 n = r.n, C = r.C;
  // S covers everything but the windows. With one keyword and one channel it is 80 + 24 + 136 + 56
  // + 24 + 312 + 304 = 936 bytes.
  const u64 S = 80 + 24 * n + C * align8(44 * n + 88) + C * (C * align8(12 * n) + 40) + 24 * C + 312 * C + 304;
  u64 W;
  // Generation 6 keeps one window of 4-byte words per channel, whatever the keyword count;
  // generation 5 keeps one of bytes per keyword and channel. The fixed 10240 equals 160 frames of
  // 64 values, the same defaults that init_model fills in for a missing length or dimension.
  if (r.generation == 6) W = align8(4 * C * r.Lb * r.D);
  else if (r.Lp == 0 || r.D == 0) W = n * C * 10240;
  else W = n * C * align8(r.Lp) * r.D;
  return S + W;
}

// Walks the same regions in the same order whether or not it commits, so a dry run with a null
// base gives exactly the bytes that a committing run will use. Any region added here must be taken
// in both modes, with pointers formed and memory written only under commit.
u64 lay_out_runtime(ZadStage1Instance* s, int slot, const RuntimeShape& r, u8* base, bool commit) {
  const u64 n = r.n, C = r.C;
  u64 at = 0;
  // Hands out the next region and moves the offset on to a multiple of 8. Regions are therefore
  // 8-byte aligned only if the base is.
  auto take = [&](u64 bytes) -> u8* {
    u8* p = commit ? base + at : nullptr;
    at = align8(at + bytes);
    return p;
  };
  ZadStage1ModelSlot& m = s->slot[slot];
  auto* params = reinterpret_cast<ZadXsModelParams*>(take(sizeof(ZadXsModelParams)));
  // Six words per keyword in one block: three control points, then one score threshold, one
  // threshold index and one inverse scale. With two keywords these start at words 0, 6, 8 and 10.
  i32* words = reinterpret_cast<i32*>(take(24 * n));
  if (commit) {
    m.params = params;
    params->control_points = words;
    params->threshold_score = words + 3 * n;
    params->threshold_index = words + 4 * n;
    params->bnd_inv_scale = words + 5 * n;
  }
  // Four pointer tables with one entry per channel. The loops below fill the entries, so the
  // tables have to be placed first.
  auto** states = reinterpret_cast<ZadXsNetworkState**>(take(8 * C));
  auto** results = reinterpret_cast<ZadXsResultRecord**>(take(8 * C));
  auto** exec = reinterpret_cast<NriExecRecord**>(take(8 * C));
  auto** batches = reinterpret_cast<ZadTensorBatch**>(take(8 * C));
  auto* bounder_batch = reinterpret_cast<ZadTensorBatch*>(take(sizeof(ZadTensorBatch)));
  if (commit) {
    m.states = states, m.results = results, m.exec = exec, m.detector_batches = batches;
    m.bounder_batch = bounder_batch;
  }
  // Bytes of one channel's window. The per-frame code steps through a generation 5 window with the
  // unrounded length, so rounding Lp up here only leaves spare room at the end.
  const u64 window = r.generation == 6 ? 4 * r.Lb * r.D : n * align8(r.Lp) * r.D;
  for (u64 c = 0; c < C; ++c) {
    auto* batch = reinterpret_cast<ZadTensorBatch*>(take(sizeof(ZadTensorBatch)));
    auto* state = reinterpret_cast<ZadXsNetworkState*>(take(sizeof(ZadXsNetworkState)));
    i32* arrays = reinterpret_cast<i32*>(take(12 * n));
    void* win = nullptr;
    // The window lies before the execute record in generation 6 and after it in generation 5,
    // hence the two separate tests around the record.
    if (r.generation == 6) win = take(window);
    auto* rec = reinterpret_cast<NriExecRecord*>(take(sizeof(NriExecRecord)));
    if (r.generation != 6) win = take(window);
    if (commit) {
      batches[c] = batch;
      states[c] = state;
      exec[c] = rec;
      // Three arrays of n words share the 12 * n bytes. They are not cleared here, unlike the
      // batch and the execute record, whose counts must read as zero until the ports have been
      // filled in.
      state->detection_frame = reinterpret_cast<u32*>(arrays);
      state->best_score = arrays + n;
      state->current_score = arrays + 2 * n;
      state->bounder_window = win;
      state->frame_counter = 2;
      std::memset(batch, 0, sizeof *batch);
      std::memset(rec, 0, sizeof *rec);
    }
  }
  auto* bounder_exec = reinterpret_cast<NriExecRecord*>(take(sizeof(NriExecRecord)));
  if (commit) {
    m.bounder_exec = bounder_exec;
    std::memset(bounder_exec, 0, sizeof *bounder_exec);
    std::memset(bounder_batch, 0, sizeof *bounder_batch);
  }
  for (u64 c = 0; c < C; ++c) {
    auto* rec = reinterpret_cast<ZadXsResultRecord*>(take(sizeof(ZadXsResultRecord)));
    u32* arrays = reinterpret_cast<u32*>(take(44 * n));
    if (commit) {
      results[c] = rec;
      // Treats the result record as eleven consecutive pointers and gives each an array of n
      // words, which makes up the 44 * n bytes. With two keywords, field 3 starts at word 6. A
      // change to the record's fields must be matched here.
      u32** fields = reinterpret_cast<u32**>(rec);
      for (u64 f = 0; f < 11; ++f) fields[f] = arrays + f * n;
      std::memset(arrays, 0, 44 * n);
    }
  }
  return at;
}

// The free marker is refused up front, because otherwise it would match the first empty slot. The
// index found serves both the data and the slot arrays.
int loaded_slot(const ZadStage1Instance* s, u32 id) {
  if (id == ZAD_STAGE1_FREE_ID) return -1;
  for (int i = 0; i < static_cast<int>(ZAD_STAGE1_MAX_MODELS); ++i)
    if (s->data[i].load.model_id == id) return i;
  return -1;
}

int checked_slot(const ZadStage1Instance* s, u32 id) {
  const int slot = loaded_slot(s, id);
  if (slot < 0) __android_log_print(ANDROID_LOG_ERROR, kTag, "invalid model id\n");
  return slot;
}

// A channel outside the instance's range reaches the module as a null state. For a channel in
// range the slot must have been laid out already, since its state table lives in the runtime
// memory.
u32 module_set(ZadStage1Instance* s, int slot, u32 channel, u32 id, void* record, u32 size) {
  ZadStage1ModelSlot& m = s->slot[slot];
  ZadXsNetworkState* state = channel < s->num_channels ? m.states[channel] : nullptr;
  return generation6(s, slot) ? zad6xs_set(state, m.params, id, record, size)
                              : zad5xs_set(state, m.params, id, record, size);
}

// Only claims a slot for the id; parser, runtime memory and engine instances come with later
// calls. The same id cannot be loaded twice, and the first free slot is taken, so slot order need
// not follow loading order once models have been unloaded.
u32 load_model(ZadStage1Instance* s, void* record, u32 size) {
  if (!record || size != 4) return kBad;
  const u32 id = read_id(record);
  if (id == ZAD_STAGE1_FREE_ID) return kBad;
  if (loaded_slot(s, id) >= 0) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Sound model with the given model id is currently active\n");
    return kFail;
  }
  if (s->num_models >= ZAD_STAGE1_MAX_MODELS) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Maximum allowed models are already active\n");
    return kFail;
  }
  for (u32 i = 0; i < ZAD_STAGE1_MAX_MODELS; ++i)
    if (s->data[i].load.model_id == ZAD_STAGE1_FREE_ID) {
      s->data[i].load.model_id = id;
      ++s->num_models;
      return kOk;
    }
  return kFail;
}

u32 unload_model(ZadStage1Instance* s, void* record) {
  if (!record) return kBad;
  const u32 id = read_id(record);
  const int slot = checked_slot(s, id);
  if (slot < 0) return kBad;
  if (!initialised(s, slot)) return kOk;
  NriUtility* u = utility(s);
  if (!u) return kFail;
  // The engine instances go first, while the init record still describes them. If one cannot be
  // released, the function returns with the slot still loaded and its records untouched.
  for (u32 c = 0; c < s->num_channels; ++c)
    if (s->nri->deinit(u, ZAD_STAGE1_DETECTOR_INSTANCE(id, c)) != 0) return kFail;
  if (s->nri->deinit(u, ZAD_STAGE1_BOUNDER_INSTANCE(id)) != 0) return kFail;
  s->data[slot].load.model_id = ZAD_STAGE1_FREE_ID;
  ZadStage1InitRecord& r = s->data[slot].init;
  // The generation is carried over the wipe, while the id goes back to the free marker so that the
  // per-frame loop skips the slot. The parser table is cleared too, so the next model here needs
  // its own mem_info_model call.
  const u32 generation = r.generation;
  std::memset(&r, 0, sizeof r);
  r.model_id = ZAD_STAGE1_FREE_ID;
  r.generation = generation;
  std::memset(&s->data[slot].parser, 0, sizeof s->data[slot].parser);
  --s->num_models;
  return kOk;
}

// Finds out which form the model has, reports where its two images lie and stores the matching
// parser table in the slot. It has to run before data_mem_req_model and init_model, which both
// read the images through that table.
u32 mem_info_model(ZadStage1Instance* s, void* record, u32 size) {
  if (!record || size != sizeof(ZadStage1MemInfoModel)) return kBad;
  auto* r = static_cast<ZadStage1MemInfoModel*>(record);
  if (!r->model || r->model_size == 0) return kBad;
  const int slot = checked_slot(s, r->model_id);
  if (slot < 0) return kBad;
  const ZadModelForm form = zad_model_form_sized(r->model, r->model_size);
  const ZadModelSizedParserTable* t = zad_model_sized_parser_of_form(form);
  const u64 det_off = t->kw_model_offset(r->model, r->model_size);
  const u64 bnd_off = t->bnd_model_offset(r->model, r->model_size);
  const u64 det_size = t->kw_size_with_header(r->model, r->model_size);
  const u64 bnd_size = t->bnd_size_with_header(r->model, r->model_size);
  // Nothing is stored until both images end inside the model. An image at offset 64 with a size of
  // 100 needs a model of at least 164 bytes.
  if (det_off + det_size > r->model_size || bnd_off + bnd_size > r->model_size) return kBad;
  s->data[slot].parser = *zad_model_parser_of_form(form);
  // Selects the module, the window layout and the detector step used for this slot from now on.
  s->data[slot].init.generation = (form == ZAD_FORM_ZAD6_PMODEL || form == ZAD_FORM_ZAD6_LEGACY) ? 6 : 5;
  r->detector_offset = static_cast<u32>(det_off);
  r->bounder_offset = static_cast<u32>(bnd_off);
  r->detector_size = static_cast<u32>(det_size);
  r->bounder_size = static_cast<u32>(bnd_size);
  r->reserved0 = 0;
  return kOk;
}

// The size the runtime-memory query reports for these images, 0 for a refused model.
static u64 reported_runtime_size(ZadStage1Instance* s, int slot, const u8* det, u32 det_size, const u8* bnd, u32 bnd_size) {
  const ModelValues v = read_values(s, slot, det, det_size, bnd, bnd_size, true);
  if (v.n > ZAD_XS_MAX_KEYWORDS) return 0;
  RuntimeShape shape = shape_of(s, slot, v);
  u64 need = runtime_size(shape);
  // The regions need a little more than the formula in rare shapes (no keywords, several
  // channels, a window of an odd number of words): report what the layout takes.
  if (shape.generation != 6) {
    // The dry run needs real numbers where the formula uses its fixed 10240, so the same 64 and
    // 160 as in init_model stand in for missing values.
    shape.D = shape.D ? shape.D : 64;
    shape.Lp = shape.Lp ? shape.Lp : 160;
  }
  const u64 used = lay_out_runtime(s, slot, shape, nullptr, false);
  return used > need ? used : need;
}

u32 data_mem_req_model(ZadStage1Instance* s, void* record, u32 size) {
  if (!record || size != sizeof(ZadStage1DataMemReqModel)) return kBad;
  auto* r = static_cast<ZadStage1DataMemReqModel*>(record);
  const int slot = checked_slot(s, r->model_id);
  if (slot < 0 || !r->detector_image || !r->bounder_image || !zad_model_sized_twin(&s->data[slot].parser)) return kBad;
  const u64 need =
      reported_runtime_size(s, slot, r->detector_image, r->detector_size, r->bounder_image, r->bounder_size);
  // Zero stands for too many keywords, and the record's size field has only 32 bits, so larger
  // needs are refused instead of being cut short.
  if (need == 0 || need > 0xFFFFFFFFull) return kBad;
  r->runtime_size = static_cast<u32>(need);
  return kOk;
}

u32 create_instances(ZadStage1Instance* s, int slot) {
  NriUtility* u = utility(s);
  if (!u) return kFail;
  const ZadStage1InitRecord& r = s->data[slot].init;
  // The signed byte is widened with its sign before it becomes a u32, so -1 reaches the engine as
  // 0xFFFFFFFF.
  u32 det_value = static_cast<u32>(static_cast<i32>(r.detector_value));
  u32 bnd_value = static_cast<u32>(static_cast<i32>(r.bounder_value));
  // A one-entry property list, laid out as a count followed by the entry and passed through a
  // cast. The entry points at a local value, and swapping that pointer reuses the list for the
  // bounder.
  struct {
    u32 count, reserved;
    NriProperty entry;
  } props = {1, 0, {NRI_UTIL_PROP_INSTANCE_VALUE, &det_value}};
  // Each channel gets its own detector instance from the same image, while one bounder serves all
  // channels. For model id 5 and channel 2 the instance id is 0x10000005, and the bounder's is
  // 0x4000005.
  for (u32 c = 0; c < s->num_channels; ++c)
    if (s->nri->init(u, ZAD_STAGE1_DETECTOR_INSTANCE(r.model_id, c), r.detector_image, r.detector_size,
                     reinterpret_cast<const NriPropertyList*>(&props)) != 0)
      return kFail;
  props.entry.value = &bnd_value;
  if (s->nri->init(u, ZAD_STAGE1_BOUNDER_INSTANCE(r.model_id), r.bounder_image, r.bounder_size,
                   reinterpret_cast<const NriPropertyList*>(&props)) != 0)
    return kFail;
  // Channel 0 stands for all detectors in this printout. A failed query also fails the creation.
  for (u32 id : {ZAD_STAGE1_DETECTOR_INSTANCE(r.model_id, 0), ZAD_STAGE1_BOUNDER_INSTANCE(r.model_id)}) {
    NriMemDetails d{};
    if (s->nri->get_property(u, id, NRI_PROP_MEM_DETAILS, &d) != 0) return kFail;
    std::printf("\n------nRI memory details of instance %lx ------\n", static_cast<unsigned long>(id));
    std::printf("model_buf_size: %d\n", static_cast<int>(d.model_buf_size));
    std::printf("persistent_total: %d\n", static_cast<int>(d.persistent_total));
    std::printf("scratch_total: %d\n", static_cast<int>(d.scratch_total));
    std::printf("current_mem_alloc (LPI): %d\n", static_cast<int>(d.current_lpi));
    std::printf("current_mem_alloc (non-LPI): %d\n", static_cast<int>(d.current_non_lpi));
    std::printf("peak_mem_alloc (LPI): %d\n", static_cast<int>(d.peak_lpi));
    std::printf("peak_mem_alloc (non-LPI): %d\n", static_cast<int>(d.peak_non_lpi));
  }
  return kOk;
}

u32 init_model(ZadStage1Instance* s, void* record, u32 size) {
  if (!record || size != sizeof(ZadStage1InitModel)) return kBad;
  auto* r = static_cast<ZadStage1InitModel*>(record);
  const int slot = checked_slot(s, r->model_id);
  if (slot < 0) return kBad;
  if (!r->detector_image || !r->bounder_image || !r->runtime || !zad_model_sized_twin(&s->data[slot].parser))
    return kBad;
  ModelValues v = read_values(s, slot, r->detector_image, r->detector_size, r->bounder_image, r->bounder_size, false);
  if (v.n > ZAD_XS_MAX_KEYWORDS) return kFail;
  const bool g6 = generation6(s, slot);
  // Defaults for values the images leave out. They must agree with those in reported_runtime_size,
  // or a host that allocates the reported size could be refused below.
  if (v.min_frames == 0) v.min_frames = 80;
  if (!g6 && v.D == 0) v.D = 64;
  if (!g6 && v.Lp == 0) v.Lp = 160;
  const RuntimeShape shape = shape_of(s, slot, v);
  const u64 reported =
      reported_runtime_size(s, slot, r->detector_image, r->detector_size, r->bounder_image, r->bounder_size);
  // Both sizes are tested because the reported one may count keywords from the bounder image,
  // while the layout uses the values of this call.
  if (reported > r->runtime_size || lay_out_runtime(s, slot, shape, nullptr, false) > r->runtime_size) return kBad;
  // Values a host cannot give through 32-bit parameter fields.
  if (v.Lb > 0x7FFFFFFF || v.D > 0x7FFFFFFF || v.Lp > 0x7FFFFFFF || v.offset > 0x7FFFFFFF) return kBad;
  // The bounder runs once per window frame for every result: a window the model sets at up to
  // 2^31 frames would make one result take hours. 4096 frames (41 s) is far beyond any keyword.
  const u64 bounder_runs = g6 ? v.Lb : std::min<u64>(v.Lb < 1 ? v.Lp : v.Lb, v.Lp);
  if (bounder_runs > kMaxBounderFrames) return kBad;

  ZadStage1InitRecord& init = s->data[slot].init;
  // From here on the slot counts as initialised, and the refusals above have left its init record
  // unchanged.
  init.model_id = r->model_id;
  init.detector_size = r->detector_size;
  init.bounder_size = r->bounder_size;
  init.runtime_size = r->runtime_size;
  init.detector_value = r->detector_value;
  init.bounder_value = r->bounder_value;
  init.detector_image = r->detector_image;
  init.bounder_image = r->bounder_image;
  init.runtime = r->runtime;

  // This sets the slot's params pointer and the per-channel tables, so nothing below may move
  // ahead of it.
  lay_out_runtime(s, slot, shape, r->runtime, true);
  ZadXsModelParams* p = s->slot[slot].params;
  const u32 n = static_cast<u32>(v.n);
  p->generation = init.generation;
  p->num_keywords = static_cast<i32>(n);
  p->suspended = 0;
  p->bnd_len_framer = static_cast<i32>(v.Lb);
  p->zad_len_framer = g6 ? 0 : static_cast<i32>(v.Lp);
  p->bnd_offset = static_cast<i32>(v.offset);
  p->bnd_dim_input = static_cast<i32>(v.D);
  p->min_detect_frames = static_cast<u32>(v.min_frames);
  const ZadModelSizedParserTable* t = zad_model_sized_twin(&s->data[slot].parser);
  // The detector's scales win over the bounder's. With neither they are zero, and every frame that
  // generation 5 adds to its window then comes out as zeros.
  const i32* inv = t->bnd_inv_scale(r->detector_image, r->detector_size, n);
  if (!inv) inv = t->bnd_inv_scale(r->bounder_image, r->bounder_size, n);
  const i32* cp = t->threshold_control_point(r->detector_image, r->detector_size, 3 * n);
  if (inv) std::memcpy(p->bnd_inv_scale, inv, 4 * n);
  else std::memset(p->bnd_inv_scale, 0, 4 * n);
  if (cp && t->num_keywords(r->detector_image, r->detector_size) == n) std::memcpy(p->control_points, cp, 12 * n);
  else std::memset(p->control_points, 0, 12 * n);

  // The engine instances must exist before the reset at the end, which sends a property to each of
  // them.
  if (create_instances(s, slot) != kOk) return kFail;
  pdkxs_threshold_init_default(p, 1);
  for (u32 c = 0; c < s->num_channels; ++c) {
    ZadXsNetworkState* st = s->slot[slot].states[c];
    st->frame_counter = 2;
    if (g6) zad6xs_result_reinit(st, p, s->slot[slot].results[c]);
    else zad5xs_result_reinit(st, p, s->slot[slot].results[c]);
  }
  return reset_model(s, slot);
}

u32 reset_model(ZadStage1Instance* s, int slot) {
  // Takes the id from the init record, so the slot must be initialised. Each channel has its
  // engine instance reset first and its module state second, and the shared bounder follows last;
  // an error stops the sequence where it stands.
  NriUtility* u = utility(s);
  if (!u) return kBad;
  const u32 id = s->data[slot].init.model_id;
  for (u32 c = 0; c < s->num_channels; ++c) {
    u32 reset[3] = {0, 1, 0};
    if (s->nri->set_property(u, ZAD_STAGE1_DETECTOR_INSTANCE(id, c), NRI_PROP_RESET, reset) != 0) return kFail;
    if (module_set(s, slot, c, ZAD_XS_ID_RESET, s->slot[slot].results[c], 0) != 0) return kFail;
  }
  u32 reset[3] = {0, 1, 0};
  if (s->nri->set_property(u, ZAD_STAGE1_BOUNDER_INSTANCE(id), NRI_PROP_RESET, reset) != 0) return kFail;
  return kOk;
}

}  // namespace zad_stage1
