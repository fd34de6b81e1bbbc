// The handle of the online detection interface and the engines it can own. Each engine kind is
// one adapter holding its engine object; the handle holds at most one of them, so a new kind is
// one more adapter, one more slot in HandleEngine and one more line in with_engine.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "EndPointDetection.h"
#include "RudirEredaz2Core.h"
#include "ZadXSCore.h"
#include "kenvarsoundmodel2vendor.h"

#pragma GCC visibility push(hidden)

namespace kvapi {

// Samples of one fed frame.
inline constexpr u32 kFrameSamples = 160;
inline constexpr u32 kFrameBytes = 2 * kFrameSamples;

// Kind 1: the end-point detector.
struct EndpointEngine {
  std::unique_ptr<EndPointDetection> detector;

  static constexpr u32 kKind = KENVAR_HANDLE_ENDPOINT;
  // 0, or 1 when the detector cannot be initialised (it is then unusable).
  u32 configure(const kenvar_epd_params& params);
  u32 feed(const u8* pcm, u32 frames);
  u32 result(xmo_vad_result* out);
  u32 reset();
  u32 set_params(const xmo_param_record& record);
};

// Kind 2: the GMM detection core over the handle's copy of the keyword model.
struct GmmEngine {
  std::unique_ptr<RudirEredaz2Core> core;

  static constexpr u32 kKind = KENVAR_HANDLE_GMM;
  u32 feed(const u8* pcm, u32 frames);
  u32 result(xmo_vad_result* out);
  u32 reset();
  u32 set_params(const xmo_param_record& record);
};

// Kind 3: the neural detection core; it keeps its own copy of the model.
struct NeuralEngine {
  std::unique_ptr<ZadXSCore> core;

  static constexpr u32 kKind = KENVAR_HANDLE_NEURAL;
  // 0, or 1 when stage 1 fails on a frame (the rest of the call is dropped).
  u32 feed(const u8* pcm, u32 frames);
  u32 result(xmo_vad_result* out);
  u32 reset();
  u32 set_params(const xmo_param_record& record);
};

// At most one engine, typed by kind. (Not std::variant: its exception type would be exported.)
class HandleEngine {
 public:
  bool empty() const { return !endpoint_ && !gmm_ && !neural_; }
  void clear() {
    endpoint_.reset();
    gmm_.reset();
    neural_.reset();
  }
  // Replaces whatever engine there was.
  template <typename T>
  void set(T&& e) {
    clear();
    slot<std::remove_cvref_t<T>>(*this).emplace(std::forward<T>(e));
  }
  template <typename T>
  T* get_if() {
    auto& s = slot<T>(*this);
    return s ? &*s : nullptr;
  }
  template <typename T>
  bool holds() const {
    return slot<T>(*this).has_value();
  }

 private:
  template <typename T, typename Self>
  static auto& slot(Self& self) {
    if constexpr (std::is_same_v<T, EndpointEngine>) return self.endpoint_;
    else if constexpr (std::is_same_v<T, GmmEngine>) return self.gmm_;
    else return self.neural_;
  }

  std::optional<EndpointEngine> endpoint_;
  std::optional<GmmEngine> gmm_;
  std::optional<NeuralEngine> neural_;
};

// Runs op on the engine that is present (every kind has the same operations); 2 without one.
// A new kind is added here as well.
template <typename Op>
u32 with_engine(HandleEngine& engine, Op op) {
  if (auto* e = engine.get_if<EndpointEngine>()) return op(*e);
  if (auto* e = engine.get_if<GmmEngine>()) return op(*e);
  if (auto* e = engine.get_if<NeuralEngine>()) return op(*e);
  return KENVAR_BAD_ARGUMENT;
}

}  // namespace kvapi

namespace xmo {

struct kenvar_epd_module {
  u32 kind = 0;  // 0 without engine
  // The GMM kind's model: the core reads it in place, so it outlives the engine (declared first).
  std::unique_ptr<u8[]> modelCopy;
  u32 modelSize = 0;
  kvapi::HandleEngine engine;

  void release_engine() {
    engine.clear();
    modelCopy.reset();
    modelSize = 0;
    kind = 0;
  }
};

}  // namespace xmo

#pragma GCC visibility pop
