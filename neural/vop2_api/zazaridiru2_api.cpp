/*
 * Puts a speaker matcher, alone or joined to a keyword engine, behind one C interface that works
 * on caller memory. The caller asks for sizes, initialises, optionally sets values, processes an
 * utterance and then reads the result. The calls that take an instance find the matcher through
 * matcher_of, which tells the two forms apart by a marker word. In the merged form the engine
 * hears the audio first, its best level is stored as the matcher's tbx_score, and the matcher then
 * gets the remaining samples. Sizing and initialisation walk the model parts separately, so their
 * byte counts must stay equal.
 */
#include "neural/vop2_api/zazaridiru2_api.h"

#include <cstring>

#include "core/dsp/dsp_kernels.h"
#include "gmm/driver/engine_driver.h"
#include "gmm/driver/one_arena_wrapper.h"
#include "neural/vop2_format/vop2_format.h"
#include "tbx/tbx_model.h"

namespace {

using Output = _RudirEredazMultiKWGmmOutputType;  // its first slot holds the matcher

// Samples per engine frame, 10 ms at the 16000 Hz that zazaridiru2_api_get_req insists on.
constexpr u32 kFrame = 160;
constexpr u32 kMergedVersion = VOP3_VERSION;

// Rounds up to a multiple of 8: 13 + 7 = 20, and clearing the low three bits gives 16, while 16
// stays 16.
u32 round8(u32 n) { return (n + 7u) & ~7u; }

// Copies the bytes, since p may point into a model buffer with no alignment guarantee.
u32 first_word(const void* p) {
  u32 w;
  std::memcpy(&w, p, 4);
  return w;
}

bool is_matcher(const void* p) { return p && first_word(p) == VOP2_MATCH_MARKER; }

// The matcher of an instance and, for a merged one, its engine slots; null when neither.
Vop2MatchDataType* matcher_of(void* inst, Output** merged) {
  *merged = nullptr;
  if (!inst) return nullptr;
  // The plain form is tested first, so that a matcher's own state is not taken for engine slots
  // and a pointer read out of it.
  if (is_matcher(inst)) return static_cast<Vop2MatchDataType*>(inst);
  Output* o = static_cast<Output*>(inst);
  if (!is_matcher(o->reserved)) return nullptr;
  *merged = o;
  return static_cast<Vop2MatchDataType*>(o->reserved);
}

// 7 unless the model starts like a user model or a merged container.
u32 kind_of(const Vop2ModelRecordType* model, bool* merged) {
  // Two 4-byte words are read below, so a shorter buffer has to be refused before that.
  if (model->size < 8) return ZAZARIDIRU2_API_NOT_RECOGNISED;
  const u32 magic = first_word(model->model), version = first_word(model->model + 4);
  if (magic != VOP2_MAGIC && magic != VOP3_MAGIC) return ZAZARIDIRU2_API_NOT_RECOGNISED;
  // Either magic may go with either kind, so the version alone decides: a range of versions is
  // plain, one exact version is merged.
  const bool plain = version >= VOP2_VERSION_MIN && version <= VOP2_VERSION_MAX;
  if (!plain && version != kMergedVersion) return ZAZARIDIRU2_API_NOT_RECOGNISED;
  *merged = !plain;
  return ZAZARIDIRU2_API_OK;
}

// Sizing only: the null workspace asks for the byte count and the probe state is dropped.
// init_matcher later makes the same call on real memory.
u32 matcher_workspace(Vop2ModelRecordType* record, u32* size) {
  Vop2MatchDataType probe;
  return Zazaridiru2_match_init(&probe, record, nullptr, size);
}

u32 parse(Vop2ModelRecordType* model, Vop3ModelPartType* parts, u32* count, u8** reserved) {
  Vop3ModelRecordType rec{model->model, model->size};
  return vop3_parse_models(&rec, parts, count, reserved);
}

// Arena bytes of a keyword-model part, rounded so that the next part stays 8-aligned.
u32 arena_size(const Vop3ModelPartType& part, u32* size) {
  u32 sizes[7] = {};
  if (RudirEredazMultiKW_gmm_get_size_req_wrapper(part.data, part.size, sizes) != 0) return ZAZARIDIRU2_API_ENGINE_FAILED;
  *size = round8(sizes[6]);
  return ZAZARIDIRU2_API_OK;
}

// The workspace starts directly behind the state struct. That is why sizing and init_merged both
// count the struct plus the workspace as one block.
u32 init_matcher(Vop2MatchDataType* m, Vop2ModelRecordType* record) {
  u32 ws = 0;
  u32 r = Zazaridiru2_match_init(m, record, reinterpret_cast<u8*>(m) + sizeof *m, &ws);
  if (r == VOP2_MATCH_OK) r = Zazaridiru2_match_reinit(m);
  return r;
}

// Sets up the parts in file order, each taking the next slice of memory, and makes the reserved
// area the handle. The slices must match what zazaridiru2_api_get_req added up: an engine size of
// 1001 moves p by 1008 there and here. The handle is written last, so after an error the caller's
// pointer keeps its old value.
u32 init_merged(void** instance, Vop2ModelRecordType* model, u8* memory) {
  if (model->size == 0) return ZAZARIDIRU2_API_BAD_ARGUMENT;
  if (first_word(model->model + 4) != kMergedVersion) return ZAZARIDIRU2_API_NOT_MATCHER;
  Vop3ModelPartType parts[VOP3_MAX_PARTS] = {};
  u32 count = 0;
  u8* reserved = nullptr;
  const u32 r = parse(model, parts, &count, &reserved);
  if (r != VOP2_OK) return r;
  if (count == 0 || count > VOP3_MAX_PARTS) return ZAZARIDIRU2_API_NOT_RECOGNISED;
  // The area comes from the file: no pointer in it is followed before this init sets it.
  std::memset(reserved, 0, VOP3_RESERVED_BYTES);
  Output* out = reinterpret_cast<Output*>(reserved);
  u8* p = memory;
  for (u32 i = 0; i < count; ++i) {
    const Vop3ModelPartType part = parts[i];
    if (part.type == VOP3_PART_GMM) {
      u32 size = 0;
      if (arena_size(part, &size) != ZAZARIDIRU2_API_OK) return ZAZARIDIRU2_API_ENGINE_FAILED;
      if (RudirEredazMultiKW_gmm_init(p, part.data, part.size, out) != 0) return ZAZARIDIRU2_API_ENGINE_FAILED;
      p += size;
    } else if (part.type == VOP3_PART_VOP2) {
      *model = {model->sample_rate, part.size, part.data};
      // The caller's record has just been narrowed to the user part. It no longer describes the
      // merged buffer, so it must be filled in again before another merged initialisation.
      Vop2MatchDataType* m = reinterpret_cast<Vop2MatchDataType*>(p);
      const u32 rr = init_matcher(m, model);
      if (rr != VOP2_MATCH_OK) return rr;
      out->reserved = m;
      p += sizeof *m + m->workspace_size;
    }
  }
  *instance = reserved;
  return ZAZARIDIRU2_API_OK;
}

// Carries a merged instance and its audio through the void pointer of first_stage_score, which
// itself knows nothing of the engine.
struct EngineFeed {
  Output* out;
  const i16* samples;
  u32 audio_frames;
};

// One 160-sample frame to the keyword engine and its report.
bool feed_frame(void* ctx, u32 frame, u16* status, u32* level) {
  static const i16 zeros[kFrame] = {};
  const EngineFeed& f = *static_cast<EngineFeed*>(ctx);
  // From audio_frames on, the frame is silence, so f.samples is not read past the last whole
  // frame.
  i16* x[1] = {const_cast<i16*>(frame < f.audio_frames ? f.samples + frame * kFrame : zeros)};
  // A false answer makes first_stage_score pass over this frame and keep its best level.
  if (RudirEredazMultiKW_process(&f.out->channel, x, kFrame, f.out->param) != 0) return false;
  u8 levels[256] = {};
  _RudirEredazMultiKWReportType report{};
  report.levels = levels;
  *status = 0;
  RudirEredazMultiKW_get_result(&f.out->channel, &report, status, f.out->param);
  *level = report.entryCount >= 2 ? levels[1] : 0;  // the first pair after the keyword
  return true;
}

}  // namespace

namespace zazaridiru2_api {

// In mode 3 a detection replaces the best level even when it is lower: waiting levels 40 and 35
// followed by a detected 30 leave 30, which the zero frames may raise again. With 100 audio frames
// the second pass numbers its frames 100 to 124, which is how feed_frame knows them. With no audio
// only the zero frames count.
u32 first_stage_score(u8 mode, u32 audio_frames, FrameFn fn, void* ctx) {
  u32 best = 0;
  for (int zeros = 0; zeros < 2; ++zeros) {
    const u32 first = zeros ? audio_frames : 0, n = zeros ? ZAZARIDIRU2_API_ZERO_FRAMES : audio_frames;
    for (u32 i = 0; i < n; ++i) {
      u16 status = 0;
      u32 level = 0;
      if (!fn(ctx, first + i, &status, &level)) continue;
      if (mode != 3) {
        best = level > best ? level : best;
      } else if (status == gmm::engine::kWaitingEnd) {
        best = level > best ? level : best;
      } else if (status == gmm::engine::kDetected) {
        best = level;
        break;
      }
    }
  }
  return best;
}

}  // namespace zazaridiru2_api

extern "C" {

// For a merged model, total covers the engine arenas as well as the matcher, while state_size and
// workspace_size describe the matcher alone. An arena of 1008 bytes and a matcher block of 5000
// give 6008, so the caller must allocate total and not the sum of the other two.
u32 zazaridiru2_api_get_req(u32 one, Zazaridiru2ApiMemoryType* memory, void*, u32 two, Vop2ModelRecordType* model) {
  if (one != 1 || two != 2 || !memory || !model || model->sample_rate != 16000 || !model->model) {
    return ZAZARIDIRU2_API_BAD_ARGUMENT;
  }
  bool merged = false;
  u32 r = kind_of(model, &merged);
  if (r != ZAZARIDIRU2_API_OK) return r;
  *memory = {};
  if (!merged) {
    u32 ws = 0;
    r = matcher_workspace(model, &ws);
    if (r != VOP2_MATCH_OK) return r;
    *memory = {sizeof(Vop2MatchDataType), ws, static_cast<u32>(sizeof(Vop2MatchDataType)) + ws,
               ZAZARIDIRU2_API_SCRATCH};
    return ZAZARIDIRU2_API_OK;
  }
  Vop3ModelPartType parts[VOP3_MAX_PARTS] = {};
  u32 count = 0;
  u8* reserved = nullptr;
  r = parse(model, parts, &count, &reserved);
  if (r != VOP2_OK) return r;
  if (count > VOP3_MAX_PARTS) return ZAZARIDIRU2_API_NOT_RECOGNISED;
  for (u32 i = 0; i < count; ++i) {
    if (parts[i].type == VOP3_PART_GMM) {
      u32 size = 0;
      if (arena_size(parts[i], &size) != ZAZARIDIRU2_API_OK) return ZAZARIDIRU2_API_ENGINE_FAILED;
      memory->total += size;
    } else if (parts[i].type == VOP3_PART_VOP2) {
      Vop2ModelRecordType rec{model->sample_rate, parts[i].size, parts[i].data};
      u32 ws = 0;
      r = matcher_workspace(&rec, &ws);
      if (r != VOP2_MATCH_OK) return r;
      memory->state_size = sizeof(Vop2MatchDataType);
      memory->workspace_size = ws;
      memory->total += static_cast<u32>(sizeof(Vop2MatchDataType)) + ws;
      memory->scratch_size = ZAZARIDIRU2_API_SCRATCH;
    }
  }
  return ZAZARIDIRU2_API_OK;
}

u32 zazaridiru2_api_init(void** instance, u32 two, Vop2ModelRecordType* model, void* memory) {
  if (two != 2 || !instance || !memory || !model || !model->model) return ZAZARIDIRU2_API_BAD_ARGUMENT;
  bool merged = false;
  const u32 r = kind_of(model, &merged);
  if (r != ZAZARIDIRU2_API_OK) return r;
  if (merged) return init_merged(instance, model, static_cast<u8*>(memory));
  // A plain handle is the memory itself and is written before the matcher is set up, so the return
  // code, not a non-null handle, tells whether it can be used.
  Vop2MatchDataType* m = static_cast<Vop2MatchDataType*>(memory);
  *instance = m;
  return init_matcher(m, model);
}

// The instance is checked before the identifier, so even an identifier without effect needs a
// valid handle. Identifier 3 resets and ignores data and size; 6 and 8 to 11 take one float, and 7
// takes a whole threshold record.
u32 zazaridiru2_api_set(void* instance, u32 id, void* data, u32 size) {
  Output* merged = nullptr;
  Vop2MatchDataType* m = matcher_of(instance, &merged);
  if (!m) return instance ? ZAZARIDIRU2_API_NOT_MATCHER : ZAZARIDIRU2_API_BAD_ARGUMENT;
  if (id < 3 || id > 11 || id == 4 || id == 5) return ZAZARIDIRU2_API_OK;
  if (id == 3) {
    const u32 r = Zazaridiru2_match_reinit(m);
    // The channel is null when the merged model brought no keyword part, because init_merged
    // cleared the slots. Then only the matcher is reset.
    if (r != VOP2_MATCH_OK || !merged || !merged->channel) return r;
    return RudirEredazMultiKW_reinit(&merged->channel, reinterpret_cast<u8*>(merged->param));
  }
  const u32 want = id == 7 ? sizeof(Vop2ThresholdConfigType) : 4u;
  if (!data || size != want) return ZAZARIDIRU2_API_BAD_ARGUMENT;
  if (id == 7) {
    Vop2ThresholdConfigType cfg;
    std::memcpy(&cfg, data, sizeof cfg);
    return Zazaridiru2_match_set_threshold_config(m, &cfg);
  }
  float v;
  std::memcpy(&v, data, 4);
  if (id == 6) {
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(v >= 0.0f && v <= 100.0f)) return ZAZARIDIRU2_API_BAD_ARGUMENT;
    // In a merged instance processing overwrites this score with the engine's level, so the value
    // is checked and then dropped.
    return merged ? ZAZARIDIRU2_API_OK : Zazaridiru2_match_set_tbx_uv_score(m, v);
  }
  return Zazaridiru2_match_set_param(m, static_cast<i32>(id), v);
}

// Identifier 0 answers without looking at the instance, so a null handle is accepted there.
// Identifiers 1 to 4 and those above 7 return OK but leave out and written untouched. For the
// others size must match exactly; a larger buffer is refused.
u32 zazaridiru2_api_get(void* instance, u32 id, void* out, u32 size, u32* written) {
  if (!out) return ZAZARIDIRU2_API_BAD_ARGUMENT;
  if ((id >= 1 && id <= 4) || id > 7) return ZAZARIDIRU2_API_OK;
  static const u8 version[8] = {1, 2, 0, 3, 0, 0, 1, 1};
  const u32 want = id == 0 ? 8u : id == 5 ? sizeof(Vop2MatchResultType) : id == 6 ? 4u : sizeof(Vop2ThresholdConfigType);
  if (size != want) return ZAZARIDIRU2_API_BAD_ARGUMENT;
  if (id == 0) {
    std::memcpy(out, version, 8);
    if (written) *written = 8;
    return ZAZARIDIRU2_API_OK;
  }
  Output* merged = nullptr;
  Vop2MatchDataType* m = matcher_of(instance, &merged);
  if (!m) return instance ? ZAZARIDIRU2_API_NOT_MATCHER : ZAZARIDIRU2_API_BAD_ARGUMENT;
  if (id == 5) {
    // The matcher is finalized before its result is read, and an error from either call returns
    // before out is written.
    u32 r = Zazaridiru2_match_finalize(m);
    if (r != VOP2_MATCH_OK) return r;
    Vop2MatchResultType res;
    r = Zazaridiru2_match_getresult(m, &res);
    if (r != VOP2_MATCH_OK) return r;
    std::memcpy(out, &res, sizeof res);
  } else if (id == 6) {
    std::memcpy(out, &m->tbx_score, 4);
  } else {
    std::memcpy(out, &m->thresholds, sizeof m->thresholds);
  }
  if (written) *written = want;
  return ZAZARIDIRU2_API_OK;
}

u32 zazaridiru2_api_process(void* instance, void*, Zazaridiru2ApiAudioType* audio, void*, u32 record_size, u32,
                            u32 four) {
  if (!instance || !audio || record_size != sizeof(Zazaridiru2ApiAudioType) || four != 4) {
    return ZAZARIDIRU2_API_BAD_ARGUMENT;
  }
  Output* merged = nullptr;
  Vop2MatchDataType* m = matcher_of(instance, &merged);
  if (!m) return ZAZARIDIRU2_API_NOT_MATCHER;
  if (merged && (!merged->channel || !merged->param)) return ZAZARIDIRU2_API_BAD_ARGUMENT;
  if (!m->initialised) return ZAZARIDIRU2_API_NOT_MATCHER;
  if (!audio->samples && audio->count) return ZAZARIDIRU2_API_BAD_ARGUMENT;
  // Runs ahead of both stages, so the engine and the matcher hear the same levels. It is handed
  // the caller's own buffer, not a copy.
  if (m->user.normalised) kv::dsp::peak_normalise(audio->samples, audio->count);
  if (merged) {
    const u8 mode = merged->param->mode;
    // Mode 3 passes, and so does a mode with bit 3 set: 8 and 11 do, 4 does not. A refused call
    // leaves the stored score as it was.
    if (mode != 3 && !(mode & 8)) return ZAZARIDIRU2_API_BAD_MODE;
    m->tbx_present = 1;
    // The engine gets whole frames only: 16100 samples make 100 frames, and the last 100 samples
    // can reach just the matcher.
    EngineFeed feed{merged, audio->samples, audio->count / kFrame};
    m->tbx_score = static_cast<float>(zazaridiru2_api::first_stage_score(mode, feed.audio_frames, feed_frame, &feed));
    // The engine has heard the full utterance by now; only the matcher loses this lead. A value of
    // 20 drops 3200 samples. The caller's audio record itself is moved forward, so it must be
    // filled in again before it is reused.
    const u32 skip = static_cast<u32>(merged->channel->model->v5.configuration.configuration_reserved) * kFrame;
    if (skip > 0) {
      // A shorter utterance leaves nothing for the matcher.
      const u32 n = skip < audio->count ? skip : audio->count;
      if (audio->samples) audio->samples += n;
      audio->count -= n;
    }
  }
  return Zazaridiru2_match_process(m, audio->samples, static_cast<i32>(audio->count));
}

u32 revavovevi3_get_version(void* instance, u8* kind) {
  if (!instance || !kind) return ZAZARIDIRU2_API_BAD_ARGUMENT;
  Output* merged = nullptr;
  if (!matcher_of(instance, &merged)) return ZAZARIDIRU2_API_NOT_MATCHER;
  *kind = merged ? 3 : 2;
  return ZAZARIDIRU2_API_OK;
}

}  // extern "C"
