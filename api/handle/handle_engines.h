// The handle of the online detection interface and the engines it can own. Each engine kind is
// one adapter holding its engine object; the handle holds at most one of them, so a new kind is
// one more adapter, one more slot in HandleEngine and one more line in with_engine.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>

#include "EndPointDetection.h"
#include "RudirEredaz2Core.h"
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

// At most one engine, typed by kind. (Not std::variant: its exception type would be exported.)
class HandleEngine {
 public:
  bool empty() const { return !endpoint_ && !gmm_; }
  void clear() {
    endpoint_.reset();
    gmm_.reset();
  }
  // Replaces whatever engine there was.
  void set(EndpointEngine&& e) {
    clear();
    endpoint_.emplace(std::move(e));
  }
  void set(GmmEngine&& e) {
    clear();
    gmm_.emplace(std::move(e));
  }
  template <typename T>
  T* get_if() {
    if constexpr (std::is_same_v<T, EndpointEngine>) return endpoint_ ? &*endpoint_ : nullptr;
    else return gmm_ ? &*gmm_ : nullptr;
  }
  template <typename T>
  bool holds() const {
    if constexpr (std::is_same_v<T, EndpointEngine>) return endpoint_.has_value();
    else return gmm_.has_value();
  }

 private:
  std::optional<EndpointEngine> endpoint_;
  std::optional<GmmEngine> gmm_;
};

// Runs op on the engine that is present (every kind has the same operations); 2 without one.
// A new kind is added here as well.
template <typename Op>
u32 with_engine(HandleEngine& engine, Op op) {
  if (auto* e = engine.get_if<EndpointEngine>()) return op(*e);
  if (auto* e = engine.get_if<GmmEngine>()) return op(*e);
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
