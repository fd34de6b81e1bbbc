// Record creators and releasers of the GMM engine. Every block is zero-filled, so a record's
// fields that no caller sets read as 0.
#include <cstdlib>

#include "RudirEredaz2Core.h"
#include "gmm/driver/engine_records.h"

namespace {

// Allocates and frees the engine's records with calloc and free, for a fixed-point and a float
// build. Two traits structs name each build's record types, version and model view, and shared
// templates use them to check the model, add up its keyword and pair counts and size the arrays.
// The xmo functions wrap these templates and set the fields particular to one build. A count of 0
// still allocates one element, so a null block means that allocation failed. Each record goes back
// through its matching release function, while model bytes given to a param record stay the
// caller's.
template <typename T>
T* zeroed(u64 count = 1) {
  return static_cast<T*>(std::calloc(count == 0 ? 1 : count, sizeof(T)));
}

// The record types and model view of each build.
struct FixedRecords {
  using Model = _TBX_ModelType;
  using Param = _RudirEredazMultiKWParamType;
  using Report = _RudirEredazMultiKWReportType;
  static constexpr u32 kVersion = 5;
  static const _TBX_ConfigurationTypeV5& configuration(const Model* m) { return m->v5.configuration; }
  // No keyword index and no channel yet.
  static void finish_report(Report* r) {
    // Zero would name the first keyword, and likewise the first channel below, so the zero fill
    // cannot stand for "none".
    r->keywordIndex = 0xFF;
    r->channel = 0xFF;
  }
};

// Offers the same member names as FixedRecords, so the templates compile for either build; its
// reports need nothing beyond the zero fill.
struct FloatRecords {
  using Model = _TBX_ModelType_FEx;
  using Param = _RudirEredazMultiKWParamType_f;
  using Report = _RudirEredazMultiKWReportType_f;
  static constexpr u32 kVersion = 501;
  static const _TBX_ConfigurationType_FEx& configuration(const Model* m) { return m->fex.configuration; }
  static void finish_report(Report*) {}
};

template <class B>
u32 keywords(const typename B::Model* m) {
  return B::configuration(m).configuration_number_keywords;
}
template <class B>
u32 pairs(const typename B::Model* m) {
  return B::configuration(m).configuration_number_active_user_models;
}
// The version tells which view of the model is valid, so it is checked before any count is read. A
// zeroed model has version 0 and is refused by both builds.
template <class B>
bool decoded(const typename B::Model* m) {
  return m != nullptr && m->global_header_model_version == B::kVersion;
}

// The enable and sensitivity arrays of a parameter record: entries (K + P) mod 256.
template <typename P>
P* param_with_arrays(u32 entries) {
  P* p = zeroed<P>();
  if (p == nullptr) return nullptr;
  // The count is cut to 8 bits before the arrays are sized, so field and arrays agree: K = 200 and
  // P = 60 give 260, stored as 4, with 4 bytes in each array.
  p->entryCount = static_cast<u8>(entries);
  p->enable = zeroed<u8>(p->entryCount);
  p->sensitivity = zeroed<u8>(p->entryCount);
  // Either pointer may be null here, which free accepts.
  if (p->enable == nullptr || p->sensitivity == nullptr) {
    std::free(p->enable);
    std::free(p->sensitivity);
    std::free(p);
    return nullptr;
  }
  return p;
}

// The model pointer is not freed, because create_param only borrowed it.
template <typename P>
void release_param(P* p) {
  if (p == nullptr) return;
  std::free(p->enable);
  std::free(p->sensitivity);
  std::free(p);
}

template <typename R>
void release_report(R* r) {
  if (r == nullptr) return;
  std::free(r->levels);
  std::free(r);
}

// A parameter record of (K + P) mod 256 entries over the caller's model bytes.
template <class B>
typename B::Param* create_param(const typename B::Model* model, unsigned char* bytes, unsigned int size) {
  // Null covers both a refused model and a failed allocation; a caller that must tell them apart
  // has to check the version first.
  if (!decoded<B>(model)) return nullptr;
  auto* p = param_with_arrays<typename B::Param>(keywords<B>(model) + pairs<B>(model));
  if (p == nullptr) return nullptr;
  p->model = bytes;
  p->modelSize = size;
  return p;
}

// A report whose level array holds K + P (full sum) zeroed bytes.
template <class B>
typename B::Report* create_report(const typename B::Model* model) {
  if (!decoded<B>(model)) return nullptr;
  const u32 entries = keywords<B>(model) + pairs<B>(model);
  auto* r = zeroed<typename B::Report>();
  if (r == nullptr) return nullptr;
  // Unlike the param arrays, this one is sized before the count is cut: a sum of 260 gives 260
  // level bytes but an entryCount of 4.
  r->levels = zeroed<u8>(entries);
  if (r->levels == nullptr) {
    std::free(r);
    return nullptr;
  }
  r->entryCount = static_cast<u8>(entries);
  B::finish_report(r);
  return r;
}

}  // namespace

namespace xmo {

_RudirEredazMultiKWDataType** createRudirEredazData(unsigned char channels) {
  if (channels == 0) return nullptr;
  // The extra slot stays null and ends the array, which is how releaseRudirEredazData finds its
  // length; 3 channels take 4 slots.
  auto** array = zeroed<_RudirEredazMultiKWDataType*>(u64{channels} + 1);
  auto* model = zeroed<_TBX_ModelType>();
  if (array == nullptr || model == nullptr) {
    std::free(array);
    std::free(model);
    return nullptr;
  }
  for (u32 c = 0; c < channels; ++c) {
    array[c] = zeroed<_RudirEredazMultiKWDataType>();
    if (array[c] == nullptr) {
      // Undoes a partial build: if block 2 fails, blocks 0 and 1 are freed, then the array and the
      // model.
      for (u32 i = 0; i < c; ++i) std::free(array[i]);
      std::free(array);
      std::free(model);
      return nullptr;
    }
    // All channels share this one model block, so it must be freed once, not per channel.
    array[c]->model = model;
    array[c]->gate = nullptr;
    array[c]->channels = channels;
  }
  return array;
}

_RudirEredazMultiKWParamType* createRudirEredazParam(_TBX_ModelType* model, unsigned char* bytes, unsigned int size,
                                                     unsigned char channels) {
  auto* p = create_param<FixedRecords>(model, bytes, size);
  if (p == nullptr) return nullptr;
  p->channels = channels;
  p->reportRejection = 0;
  p->gateOn = 0;
  p->classifier = nullptr;
  p->gateThreshold = 0;
  return p;
}

_RudirEredazMultiKWReportType* createRudirEredazReport(_TBX_ModelType* model) {
  return create_report<FixedRecords>(model);
}

// Only null is checked, not the version, and the count comes from the fixed-point view, so the
// model must already be decoded as that build. With no keywords the result is still one zeroed
// entry.
_MultipleKeywordDetectionResultEntryType* createKeywordDetectionResults(_TBX_ModelType* model) {
  if (model == nullptr) return nullptr;
  return zeroed<_MultipleKeywordDetectionResultEntryType>(keywords<FixedRecords>(model));
}

_MultipleUserVerificationResultEntryType* createUserVerificationResults(_TBX_ModelType* model) {
  if (model == nullptr) return nullptr;
  return zeroed<_MultipleUserVerificationResultEntryType>(pairs<FixedRecords>(model));
}

unsigned char** createScratchpadBuffer(int size, unsigned char channels) {
  // A negative size would turn into a huge value in the 64-bit cast below, so it is refused here;
  // size 0 gives one-byte blocks.
  if (channels == 0 || size < 0) return nullptr;
  auto** array = zeroed<unsigned char*>(channels);
  if (array == nullptr) return nullptr;
  for (u32 c = 0; c < channels; ++c) {
    array[c] = zeroed<unsigned char>(static_cast<u64>(size));
    if (array[c] == nullptr) {
      // Passing c as the count frees just the blocks made so far, and then the array.
      releaseScratchpadBuffer(array, static_cast<unsigned char>(c));
      return nullptr;
    }
  }
  return array;
}

_RudirEredazMultiKWParamType_f* createRudirEredazParam_f(_TBX_ModelType_FEx* model, unsigned char* bytes,
                                                         unsigned int size) {
  auto* p = create_param<FloatRecords>(model, bytes, size);
  if (p == nullptr) return nullptr;
  p->keywordEndMask = 0;
  return p;
}

_RudirEredazMultiKWReportType_f* createRudirEredazReport_f(_TBX_ModelType_FEx* model) {
  return create_report<FloatRecords>(model);
}

// The float normaliser's arrays stay in the engine's arena (RudirEredazMultiKW_get_size_f).
_RudirEredazMultiKWDataType_f* createRudirEredazData_f() { return zeroed<_RudirEredazMultiKWDataType_f>(); }

void releaseRudirEredazData(_RudirEredazMultiKWDataType** data) {
  if (data == nullptr) return;
  if (data[0] != nullptr) {
    // The model is reachable only through the channel blocks, so it goes before they are freed.
    std::free(data[0]->model);
    // Every block the creator made, up to the null entry that ends the array: the channel
    // field is the count the parameter record gave at init, which may be smaller.
    for (u32 c = 0; data[c] != nullptr; ++c) std::free(data[c]);
  }
  std::free(data);
}

// This array has no ending null, so channels must equal the count given at creation: a smaller one
// leaks blocks and a larger one reads past the end.
void releaseScratchpadBuffer(unsigned char** blocks, unsigned char channels) {
  if (blocks == nullptr) return;
  for (u32 c = 0; c < channels; ++c) std::free(blocks[c]);
  std::free(blocks);
}

void releaseRudirEredazParam(_RudirEredazMultiKWParamType* param) { release_param(param); }
void releaseRudirEredazParam_f(_RudirEredazMultiKWParamType_f* param) { release_param(param); }
void releaseRudirEredazReport(_RudirEredazMultiKWReportType* report) { release_report(report); }
void releaseRudirEredazReport_f(_RudirEredazMultiKWReportType_f* report) { release_report(report); }
// Frees the record alone; the scratch block handed to the engine belongs to whoever allocated it.
void releaseRudirEredazData_f(_RudirEredazMultiKWDataType_f* data) { std::free(data); }
void releaseKeywordDetectionResults(_MultipleKeywordDetectionResultEntryType* results) { std::free(results); }
void releaseUserVerificationResults(_MultipleUserVerificationResultEntryType* results) { std::free(results); }

}  // namespace xmo
