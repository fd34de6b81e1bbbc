// Model-level operations of the library API (C++ linkage), beside the plain functions of
// kenvarsoundmodel2vendor.h. Statuses are the kenvar_status values.
#pragma once

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_run_mode.h"
#include "kenvarsoundmodel2vendor.h"

struct _TBX_ModelType;
struct _XMO_ModelType;
class KenvarSoundModel;
class KenvarUserRecording;

// Peak and RMS level (dBFS), clipped samples (32767 or -32768) and their percentage over the
// recording's samples. Nothing is written for an empty recording or a null output; silence gives
// -inf levels.
KENVAR_EXPORT void getSegmentStats(const KenvarUserRecording& recording, segmentedRecordingStats_t* stats);

namespace xmo {

// Model kinds answered by getSoundModelVersion (the kenvar_model_kind values).
enum : u8 {
  KIND_KEYWORD_MODEL = KENVAR_MODEL_KEYWORD,
  KIND_CONTAINER_V3 = KENVAR_MODEL_CONTAINER_V3,
  KIND_CONTAINER_V4 = KENVAR_MODEL_CONTAINER_V4,
  KIND_CONTAINER_V5 = KENVAR_MODEL_CONTAINER_V5,
  KIND_CONTAINER_V6 = KENVAR_MODEL_CONTAINER_V6,
};

// Classifies a model buffer (2 for null data or a size outside 1..100,000,000; 6 when it is
// neither a version-5 keyword model nor a container).
KENVAR_EXPORT u32 getSoundModelVersion(kenvar_model_type* model, u8* kind);

// Answers of querySoundModel for a decoded keyword model (versions 1 to 4, version 5) and a
// decoded container.
KENVAR_EXPORT u32 querySoundModelV4(_TBX_ModelType* model, kenvar_sound_model_info* info);
KENVAR_EXPORT u32 querySoundModelV5(_TBX_ModelType* model, kenvar_sound_model_info* info);
KENVAR_EXPORT u32 queryBigSoundModel(_XMO_ModelType* model, kenvar_sound_model_info* info);

// Lists the individual models of a serialized container; the data pointers point into the
// caller's buffer. 23 for a container the container decoder refuses (a bad header, a count
// outside 1..5, entries of size or type 0, or payloads not back to back inside the buffer).
KENVAR_EXPORT u32 parseIndividualModel(kenvar_model_type* model, xmo_parsed_info* info);

// Bit (index mod 64) of a version-5 model's user-defined-keyword flags.
KENVAR_EXPORT bool isUserDefinedKeyword(_TBX_ModelType* model, i16 index);

// Reads a whole file into a malloc'd buffer that the caller frees. 1 when the file cannot be
// read, is empty or is larger than a u32 size; 2 for a null output pointer.
KENVAR_EXPORT u32 loadModelFromFile(const char* path, u8** data, u32* size);

// Edits into a buffer allocated here with new[] (the caller releases it with delete[]); on
// failure no buffer is left allocated and the result record is untouched.
KENVAR_EXPORT u32 mergeModelsWithMemoryAllocation(u16 numModels, kenvar_model_type** models, kenvar_model_type* result);
KENVAR_EXPORT u32 deleteFromModelWithAllocation(kenvar_model_type* model, char* keyword, char* user, kenvar_model_type* result);
// Removes the enrolled user of a container, whatever keyword phrase is given.
KENVAR_EXPORT u32 deleteFromBigSoundModelWithAllocation(kenvar_model_type* model, char* keyword, char* user,
                                          kenvar_model_type* result);
// Copies the entries of types 1, 2, 4, 8 and 16 into outputs[0..4] (null and 0 for an absent
// type) and reports the sum of the container's entry types.
KENVAR_EXPORT u32 parseBigSoundModelwithMemoryAllocation(kenvar_model_type* model, kenvar_model_type** outputs, u16* types);

// The handle of xmoInit; callers hold only a pointer to it.
struct kenvar_epd_module;

// (Re)initialises a handle: without a model an end-point detector (the given record, else the
// online defaults); with a container model the engine of its keyword entry, replacing the
// handle's old engine and model copy. 2 for a null handle, a model without size or the reverse,
// and for no model on a GMM or neural handle.
KENVAR_EXPORT u32 initOnlineVAD(kenvar_epd_module* handle, kenvar_epd_params* params, u8* model, u32 size);
// Feeds whole 320-byte frames; fewer than 320 bytes do nothing.
KENVAR_EXPORT u32 runOnlineVAD(kenvar_epd_module* handle, i8* pcm, u32 bytes);
KENVAR_EXPORT u32 getOnlineVADResult(kenvar_epd_module* handle, xmo_vad_result* result);

// The model's size once the user is registered and the pair active (on the caller's decoded
// model, which this changes), plus 12 bytes. 3 unknown keyword; 2 a user-defined keyword.
KENVAR_EXPORT u32 getUserKeywordModelSize(KenvarSoundModel& model, char* keyword, char* user, u32& size);
// Container header size for a set of entry types: 424 + 16 per bit 1, 2, 4, 8 and 16. Always 0.
KENVAR_EXPORT u32 getBigSMUserKeywordModelHeaderSize(u32 types, char* keyword, char* user, u32& size);

// The best level over the detections of the keyword (mode 1: of the keyword and user pair) in
// the recording, through a detection core of that entry only; model is a version-5 keyword
// model (a container's type-1 entry). 2 null keyword or level, or an unknown mode; 3 unknown
// keyword; 4 unknown user; 7 the pair not active.
KENVAR_EXPORT u32 runsUserKeywordDetection(kenvar_running_mode_type mode, kenvar_model_type* model,
                                           kenvar_user_recording* recording, char* keyword, char* user,
                                           short* level);

}  // namespace xmo
