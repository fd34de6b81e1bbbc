// Initialising, feeding and reading a handle's engine.
#include <cstdio>
#include <cstring>
#include <new>

#include "KenvarBigSoundModel.h"
#include "api/handle/handle_engines.h"
#include "api/overrides/settings_resolvers.h"
#include "api/reading/container_types.h"
#include "api/reading/model_reading.h"
#include "model/container/xmo_model.h"
#include "xmo_api.h"

namespace xmo {
namespace {

// Creates the detector if the handle has none, otherwise configures the present one again; a null
// given means the online defaults. The handle must be empty or already hold an end-point detector,
// which initOnlineVAD checks, or get_if below would return null.
u32 init_endpoint(kenvar_epd_module& h, const kenvar_epd_params* given) {
  kenvar_epd_params params;
  if (given != nullptr) {
    std::memcpy(&params, given, sizeof params);
  } else if (u32 rc = kvapi::copy_epd_defaults(kvapi::EpdDefaults::kOnline, &params); rc != KENVAR_SUCCESS) {
    return rc;
  }
  if (h.engine.empty()) {
    kvapi::EndpointEngine e;
    e.detector.reset(new (std::nothrow) EndPointDetection());
    if (e.detector == nullptr) return KENVAR_FAILURE;
    h.engine.set(std::move(e));
    h.kind = kvapi::EndpointEngine::kKind;
  }
  if (h.engine.get_if<kvapi::EndpointEngine>()->configure(params) != KENVAR_SUCCESS) {
    // A detector that failed to initialise is unusable, so it is not kept, even if it worked
    // before this call.
    h.release_engine();
    return KENVAR_FAILURE;
  }
  return KENVAR_SUCCESS;
}

u32 init_gmm(kenvar_epd_module& h, const _IndividualSoundModelInfo& entry) {
  if (entry.size == 0) return KENVAR_FAILURE;
  h.modelCopy.reset(new (std::nothrow) u8[entry.size]);
  if (h.modelCopy == nullptr) return KENVAR_FAILURE;
  std::memcpy(h.modelCopy.get(), entry.data, entry.size);
  h.modelSize = entry.size;
  kvapi::GmmEngine e;
  e.core.reset(new (std::nothrow) RudirEredaz2Core());
  // The core copies one enable byte per keyword and active pair (at most 255): keyword 0 only.
  u8 enables[256] = {1};
  RudirEredaz2Core::_tag_InitializeParameters p{};
  p.gain = 256;
  p.model = h.modelCopy.get();
  p.modelSize = h.modelSize;
  p.mode = 1;
  p.overrideCount = 0;
  p.overrides = nullptr;
  p.pairSensitivity = 69;
  p.keywordEndMask = 1;
  p.enables = enables;
  if (e.core == nullptr || e.core->initialize(p) != 0) {
    // The core must go before release_engine frees the model bytes it reads; as a local, e would
    // otherwise outlive them.
    e.core.reset();
    h.release_engine();
    return KENVAR_FAILURE;
  }
  h.engine.set(std::move(e));
  h.kind = kvapi::GmmEngine::kKind;
  return KENVAR_SUCCESS;
}

// The core keeps its own copy of the entry; a failed one is destroyed and its status returned.
// Its log lines allocate: short of memory they throw, answered with 1.
u32 init_neural(kenvar_epd_module& h, const _IndividualSoundModelInfo& entry) {
  // The core stays in a local until it is initialised, so every early return destroys it and
  // leaves the handle without engine.
  kvapi::NeuralEngine e;
  e.core.reset(new (std::nothrow) ZadXSCore());
  if (e.core == nullptr) return KENVAR_FAILURE;
  try {
    if (const u32 rc = e.core->initialize(entry.data, entry.size); rc != KENVAR_SUCCESS) return rc;
  } catch (const std::bad_alloc&) {
    return KENVAR_FAILURE;
  }
  h.engine.set(std::move(e));
  h.kind = kvapi::NeuralEngine::kKind;
  return KENVAR_SUCCESS;
}

u32 init_from_container(kenvar_epd_module& h, u8* model, u32 size) {
  std::fputs("Do model sanity checking", stdout);
  // The old engine goes before the new model is checked, so any failure below leaves the handle
  // without engine.
  h.release_engine();
  KenvarBigSoundModel container;
  if (u32 rc = kvapi::read_container(container, model, size); rc != KENVAR_SUCCESS) return rc;
  _IndividualSoundModelInfo entry{};
  // The alternative keyword model wins when its indicator bit is set; the ordinary one is looked
  // up only without that bit.
  if ((container.getIndicator() & kvapi::kTypeAlternativeKeywordModel) != 0) {
    if (container.getIndividualModelInfo(kvapi::kTypeAlternativeKeywordModel, &entry) != 0)
      return KENVAR_BAD_ARGUMENT;
  } else if (container.getIndividualModelInfo(kvapi::kTypeKeywordModel, &entry) != 0) {
    return KENVAR_CORRUPT_MODEL;
  }
  // With second 0, the GMM kind goes to the GMM core and any other kind to the neural core. With a
  // nonzero second only the two neural kinds are accepted, so a GMM entry with second 1 is
  // unsupported.
  if (entry.kind == KENVAR_ENTRY_GMM_KEYWORD && entry.second == 0) return init_gmm(h, entry);
  if (entry.second == 0 || entry.kind == KENVAR_ENTRY_NEURAL_KEYWORD_A ||
      entry.kind == KENVAR_ENTRY_NEURAL_KEYWORD_B)
    return init_neural(h, entry);
  return KENVAR_UNSUPPORTED_MODEL;
}

}  // namespace

u32 initOnlineVAD(kenvar_epd_module* handle, kenvar_epd_params* params, u8* model, u32 size) {
  // Model and size go together: a model with size 0, or a size without a model, is refused.
  if (handle == nullptr || (model == nullptr) != (size == 0)) return KENVAR_BAD_ARGUMENT;
  // With a model, params is not used.
  if (model != nullptr) return init_from_container(*handle, model, size);
  // Only an end-point detector takes new detector parameters.
  if (!handle->engine.empty() &&
      !handle->engine.holds<kvapi::EndpointEngine>())
    return KENVAR_BAD_ARGUMENT;
  return init_endpoint(*handle, params);
}

u32 runOnlineVAD(kenvar_epd_module* handle, i8* pcm, u32 bytes) {
  if (handle == nullptr || pcm == nullptr) return KENVAR_BAD_ARGUMENT;
  if (bytes < kvapi::kFrameBytes) return KENVAR_SUCCESS;
  // Only whole frames are fed, and the remainder is not kept for the next call: 1000 bytes give 3
  // frames of 320 bytes, and the last 40 are dropped.
  const u32 frames = bytes / kvapi::kFrameBytes;
  const u8* data = reinterpret_cast<const u8*>(pcm);
  return kvapi::with_engine(handle->engine, [&](auto& e) { return e.feed(data, frames); });
}

u32 getOnlineVADResult(kenvar_epd_module* handle, xmo_vad_result* result) {
  if (handle == nullptr || result == nullptr) return KENVAR_BAD_ARGUMENT;
  return kvapi::with_engine(handle->engine, [&](auto& e) { return e.result(result); });
}

}  // namespace xmo
