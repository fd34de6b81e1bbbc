// KenvarSoundModel: a version-5 keyword model held as an owned copy of its bytes and the decoded
// model that points into that copy. It answers questions about keywords and users, exchanges
// trained user GMMs and thresholds as floats, runs the edits (register, remove, strip, merge)
// and translates every codec result into an API status code.
//
//   KenvarSoundModel m;
//   if (m.readFrom(data, size) != 0) return ...;        // 23 corrupt, 6 other version, 2 too big
//   i32 k = m.findKeywordIdByName("hey");
//   zeb::vector<float> t;
//   m.getKeywordThresholds(k, t);                          // appends Lk values
//   std::vector<u8> out(m.getBinaryModelSize());
//   m.writeTo(out.data());
//
// Status codes: 0 success, 1 failure, 2 bad argument or out of memory, 3 keyword not found,
// 4 user not found, 5 pair not active, 6 unsupported model version, 7 pair already active,
// 8 merge conflict or nothing to merge, 13 the only keyword cannot be removed, 19 the keyword is
// user-defined, 23 corrupt model.
//
// Index arguments are checked: an index outside the model's counts, or a value vector shorter
// than the model needs, gives 2 (false or 0 from the queries without a status) and changes
// nothing. State indexes taken from the model are checked too (23 when one is out of range). An
// edit that is refused leaves the model as it was (one that runs out of memory may leave it
// partly edited: it must then not be written, only discarded or replaced by the next read); the
// object stays safe to destroy. Names from callers are read up to 200 bytes; a name with no NUL
// within 200 bytes counts as its first 199 characters.
#pragma once

#include "zeb/zeb_vector.h"
#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

struct _TBX_ModelType;             // tbx/tbx_model.h
struct _UserThresholdSeedTypeV5;   // tbx/tbx_model.h

extern "C" {

// Codec result code (0..19) to status code; 1 for any other value.
KENVAR_EXPORT u32 convertErrorCode(int code);

}  // extern "C"

// True when the model is not version 5 (also for a null model). C++ linkage, as its overload for
// FEx models (KenvarSoundModel_FEx.h).
KENVAR_EXPORT bool isInvalidModelVersion(const _TBX_ModelType* model);

// A user GMM in floats: per Gaussian the constant (model Q4), a row of D means (Q11) and a row
// of D inverse variances (Q7).
struct KenvarTrainedUserModel {
  zeb::vector<float> weights;
  zeb::vector<zeb::vector<float>> means;
  zeb::vector<zeb::vector<float>> invvars;
};

class KENVAR_EXPORT KenvarSoundModel {
 public:
  KenvarSoundModel();
  virtual ~KenvarSoundModel();
  KenvarSoundModel(const KenvarSoundModel&) = delete;
  KenvarSoundModel& operator=(const KenvarSoundModel&) = delete;

  // Releases the buffer and the model; the object then holds neither.
  void dealloc();

  // ---- Reading, writing, copying ----
  // Copies `size` bytes and decodes the copy: 0; 2 above 1,000,000 bytes or no memory; 23 a bad
  // header (also shorter than 12 bytes) or body; 6 any version but 5 (1 to 4 decode but are
  // refused). The caller's bytes are not referenced afterwards.
  u32 readFrom(u8* data, u32 size);
  // Writes getBinaryModelSize() bytes: 0; 6 when the model is not version 5.
  u32 writeTo(u8* out) const;
  // Body size + 12 for a version-5 model, else 12.
  u32 getBinaryModelSize() const;
  // A deep copy of other's model that owns all its arrays (no buffer). Codec result, untranslated:
  // 0; 1 a model not version 5 or no memory; 2 no memory for the new model; a setter's code.
  u32 assignFrom(KenvarSoundModel& other);
  // This object becomes the merge of a and b (a's keywords and users first). Both orders are
  // merged, so a conflict found in either is reported. 1 when the versions differ or are not 5.
  u32 mergeFrom(KenvarSoundModel& a, KenvarSoundModel& b);

  // ---- Queries ----
  u16 getNumKeywords() const;           // K
  u16 getNumUsers() const;              // U
  u16 getNumKeywordThresholds() const;  // Lk
  u16 getNumUserThresholds() const;     // Lu
  u16 getNumActiveUserModels() const;   // A
  // Name into a 200-byte buffer (at most 199 characters): 0; 2 no model, index out of range or
  // null buffer; 6 not version 5; 1 no keywords (users) or a broken name area.
  u32 getKeywordSpell(i16 index, char* out) const;
  u32 getUserSpell(i16 index, char* out) const;
  // Lowest index whose name (cut to 199 characters) equals `name`; -1 when null or absent.
  i32 findKeywordIdByName(const char* name) const;
  i32 findUserIdByName(const char* name) const;
  // Active index of the pair; -1 when not active, out of range, or the model is not version 5.
  i32 findActiveUserId(i16 keyword, u16 user) const;
  bool isKeywordUserAssociated(int keyword, int user);
  bool isUserDefinedKeyword(int keyword);  // bit (keyword mod 64) of the flags
  u16 getLanguageID(int keyword);          // 0 for an index out of range
  bool isEnsemble();
  bool isStripped();  // no keyword has a UBM (true for K = 0); false without a version-5 model
  u32 getUserThresholdSeeds(int keyword, _UserThresholdSeedTypeV5* out);

  // ---- Thresholds (floats; keyword thresholds Q15, user thresholds Q6) ----
  // Append the Lk (Lu) values to `out`, which is not cleared.
  u32 getKeywordThresholds(int keyword, zeb::vector<float>& out) const;
  u32 getUserThresholds(int activeIndex, zeb::vector<float>& out) const;
  // Replace the row with the first Lk (Lu) values, rounded half away from zero and clamped.
  u32 setKeywordThresholds(int keyword, const zeb::vector<float>& values);
  u32 setUserThresholds(int activeIndex, zeb::vector<float>& values);

  // ---- Trained user data ----
  // User physical state `state` as floats (the vectors are resized to G and G x D), or from
  // floats in place (the vectors must hold G weights and G rows of at least D values).
  // 2 for a state out of range or short vectors, 23 for Gaussians outside the model's arrays.
  // Loading and writing back keeps every mean and inverse variance, and every weight word within
  // [-2^24, 2^24]; a larger word keeps only what a float holds of it (2^24 + 1 becomes 2^24).
  u32 loadTrainedData(u32 state, zeb::vector<float>& weights, zeb::vector<zeb::vector<float>>& means,
                      zeb::vector<zeb::vector<float>>& invvars);
  u32 writeTrainedData(u32 state, const zeb::vector<float>& weights, const zeb::vector<zeb::vector<float>>& means,
                       const zeb::vector<zeb::vector<float>>& invvars);
  // The pair's user GMM and impostor GMM: 3 keyword unknown, 4 user unknown, 5 pair not active,
  // 1 no version-5 model or no active index, 23 a state list that does not fit the model.
  u32 setTrainedUserData(char* keyword, char* user, KenvarTrainedUserModel& userModel,
                         KenvarTrainedUserModel& impostorModel);
  u32 getTrainedUserData(char* keyword, char* user, KenvarTrainedUserModel& userModel,
                         KenvarTrainedUserModel& impostorModel);

  // ---- Editing (2 without a model) ----
  u32 removeKeyword(const char* keyword);                        // 1 when not version 5
  u32 removeUser(const char* user);                              // 1 when not version 5
  u32 removeKeywordUserPair(const char* keyword, const char* user);  // 1 when not version 5
  u32 registerNewUser(char* user);                               // 6 when not version 5
  u32 registerNewActiveUserModel(char* keyword, char* user);     // 6 when not version 5
  u32 strip();                                                   // every keyword's UBM; 6
  u32 setUserDefinedKeywords(int keyword);                       // sets bit (keyword mod 64); 6

  // Owned: the decoded model (a zero-filled version-5 model from construction on; null only
  // when memory was short) and the copy of the bytes it points into (null until readFrom).
  _TBX_ModelType* model;
  u8* buffer;

 private:
  KENVAR_HIDDEN bool hasV5() const;
  // Replaces the model and the buffer by `next` (with no buffer), releasing the old ones.
  KENVAR_HIDDEN void install(_TBX_ModelType* next);
  // The pair's user and impostor states, after the checks of the trained-data operations.
  KENVAR_HIDDEN u32 pairStates(const char* keyword, const char* user, u32* userState, u32* impostorState) const;
  // First Gaussian and Gaussian count of a user physical state: 2 out of range, 23 outside the arrays.
  KENVAR_HIDDEN u32 stateGaussians(u32 state, u64* first, u64* count) const;
  // 0 when the vectors hold `count` weights and rows of at least D values, else 2.
  KENVAR_HIDDEN u32 checkTrainedVectors(u64 count, const zeb::vector<float>& weights, const zeb::vector<zeb::vector<float>>& means,
                          const zeb::vector<zeb::vector<float>>& invvars) const;
};
