// Speaker verification behind the engine protocol: size query, initialisation on caller memory,
// set/get by identifier and processing. A plain instance is the caller's memory (matcher state
// and workspace); a merged instance (keyword model plus user model) is the 48-byte reserved
// area of the merged model buffer, which must stay alive and writable: its first slot points to
// the matcher, the rest are the keyword engine's pointers. The keyword engine's best
// user-verification level over the utterance becomes the matcher's first-stage score.
//
//   Zazaridiru2ApiMemoryType mem; zazaridiru2_api_get_req(1, &mem, nullptr, 2, &record);
//   void* inst; zazaridiru2_api_init(&inst, 2, &record, memory);   // mem.total bytes
//   zazaridiru2_api_process(inst, nullptr, &audio, nullptr, 16, 0, 4);
//   zazaridiru2_api_get(inst, 5, &result, 24, &written);
#pragma once

#include <stddef.h>

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"
#include "neural/vop2_match/vop2_match.h"

extern "C" {

#define ZAZARIDIRU2_API_OK 0u
#define ZAZARIDIRU2_API_ENGINE_FAILED 1u
#define ZAZARIDIRU2_API_NOT_MATCHER 2u
#define ZAZARIDIRU2_API_BAD_MODE 3u
#define ZAZARIDIRU2_API_BAD_ARGUMENT 5u
#define ZAZARIDIRU2_API_NOT_RECOGNISED 7u
#define ZAZARIDIRU2_API_SCRATCH 2000u
#define ZAZARIDIRU2_API_ZERO_FRAMES 25

typedef struct Zazaridiru2ApiMemoryType {
  u32 state_size;
  u32 workspace_size;
  u32 total;
  u32 scratch_size;  // reported only
} Zazaridiru2ApiMemoryType;

typedef struct Zazaridiru2ApiAudioType {
  u32 count;  // samples
  u32 reserved;
  i16* samples;
} Zazaridiru2ApiAudioType;

static_assert(sizeof(Zazaridiru2ApiMemoryType) == 16);
static_assert(sizeof(Zazaridiru2ApiAudioType) == 16 && offsetof(Zazaridiru2ApiAudioType, samples) == 8);

KENVAR_EXPORT u32 zazaridiru2_api_get_req(u32 one, Zazaridiru2ApiMemoryType* memory, void* ignored, u32 two,
                                         Vop2ModelRecordType* model);
KENVAR_EXPORT u32 zazaridiru2_api_init(void** instance, u32 two, Vop2ModelRecordType* model, void* memory);
KENVAR_EXPORT u32 zazaridiru2_api_set(void* instance, u32 id, void* data, u32 size);
KENVAR_EXPORT u32 zazaridiru2_api_get(void* instance, u32 id, void* out, u32 size, u32* written);
KENVAR_EXPORT u32 zazaridiru2_api_process(void* instance, void* ignored, Zazaridiru2ApiAudioType* audio,
                                         void* ignored2, u32 record_size, u32 ignored3, u32 four);
// Kind 2 for a plain instance, 3 for a merged one.
KENVAR_EXPORT u32 revavovevi3_get_version(void* instance, u8* kind);

}  // extern "C"

namespace zazaridiru2_api {

// The merged first-stage rule: the engine is fed audio_frames audio frames, then the 25 zero
// frames; fn feeds frame i (i >= audio_frames: a zero frame) and answers whether the engine
// accepted it, with its status and level. Mode 3: status 5 raises the best level, status 2 sets
// it and ends the current loop (the audio: on to the zero frames; the zero frames: done). Other
// modes (bit 3 set; the caller refuses the rest) raise it on every accepted frame.
using FrameFn = bool (*)(void* ctx, u32 frame, u16* status, u32* level);
u32 first_stage_score(u8 mode, u32 audio_frames, FrameFn fn, void* ctx);

}  // namespace zazaridiru2_api
