// The exported handle functions: create, set, get and feed.
#include <cstring>
#include <new>

#include "api/handle/handle_engines.h"
#include "api/overrides/override_blocks.h"
#include "kenvarsoundmodel2vendor.h"
#include "xmo_api.h"

namespace {

using xmo::kenvar_epd_module;

constexpr u8 kVersionBytes[8] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x01, 0x06};

kenvar_epd_module* as_handle(void* handle) { return static_cast<kenvar_epd_module*>(handle); }

bool has_engine(const kenvar_epd_module* h) {
  return h != nullptr && !h->engine.empty();
}

// Runs op on the handle's engine; 2 for a null handle or one without engine.
template <typename Op>
u32 with_engine(kenvar_epd_module* h, Op op) {
  return h == nullptr ? u32{KENVAR_BAD_ARGUMENT} : kvapi::with_engine(h->engine, op);
}

u32 set_params(kenvar_epd_module* h, const void* record, u32 size) {
  if (h == nullptr || record == nullptr || size != sizeof(xmo_param_record) || !has_engine(h))
    return KENVAR_BAD_ARGUMENT;
  xmo_param_record params;
  // Copied bytewise, since the caller's record need not be aligned.
  std::memcpy(&params, record, sizeof params);
  // The end-point detector is reconfigured through initOnlineVAD instead of its own set_params.
  // That path also releases the engine when the configuration fails, and later calls that need an
  // engine then answer KENVAR_BAD_ARGUMENT.
  if (h->engine.holds<kvapi::EndpointEngine>())
    return xmo::initOnlineVAD(h, &params.epd, nullptr, 0);
  return with_engine(h, [&](auto& e) { return e.set_params(params); });
}

}  // namespace

extern "C" {

// Without a model (null and size 0) the new handle gets an end-point detector with default
// parameters; with one, the container's keyword entry decides the engine. The handle is passed out
// only on success, so a failed call leaves the caller nothing to destroy.
u32 xmoInit(void** handle, i32 id, void* /*unused0*/, void* /*unused1*/, u8* model, u32 size) {
  if (handle == nullptr || id != XMO_ID_INIT) return KENVAR_BAD_ARGUMENT;
  kenvar_epd_module* h = new (std::nothrow) kenvar_epd_module();
  if (h == nullptr) return KENVAR_FAILURE;
  const u32 rc = xmo::initOnlineVAD(h, nullptr, model, size);
  if (rc != KENVAR_SUCCESS) {
    delete h;
    return rc;
  }
  *handle = h;
  return KENVAR_SUCCESS;
}

u32 xmoSet(void* handle, i32 id, void* record, u32 size) {
  kenvar_epd_module* h = as_handle(handle);
  switch (id) {
    case XMO_ID_RESET:
      return with_engine(h, [](auto& e) { return e.reset(); });
    case XMO_ID_PARAMS:
      return set_params(h, record, size);
    case XMO_ID_DESTROY:
      // Also a handle a failed re-initialisation left without engine.
      if (h == nullptr) return KENVAR_BAD_ARGUMENT;
      delete h;
      return KENVAR_SUCCESS;
    // The two override ids do not use the handle, so it may be null.
    case XMO_ID_TRAINING_OVERRIDES:
      return kvapi::install_training_overrides(record, size);
    case XMO_ID_UDK_OVERRIDES:
      return kvapi::install_udk_overrides(record, size);
    default:
      return KENVAR_BAD_ARGUMENT;
  }
}

// The size must match the requested record exactly. The directory and the result are built in a
// local and copied out only on success, so a failed call leaves record as it was, though written
// may already be set.
u32 xmoGet(void* handle, i32 id, void* record, u32 size, u32* written) {
  if (record == nullptr || size == 0 || written == nullptr) return KENVAR_BAD_ARGUMENT;
  switch (id) {
    case XMO_ID_VERSION:
      if (size != sizeof kVersionBytes) return KENVAR_BAD_ARGUMENT;
      std::memcpy(record, kVersionBytes, sizeof kVersionBytes);
      *written = sizeof kVersionBytes;
      return KENVAR_SUCCESS;
    case XMO_ID_DIRECTORY: {
      if (size != sizeof(xmo_parsed_info)) return KENVAR_BAD_ARGUMENT;
      *written = sizeof(xmo_parsed_info);
      // For this id the handle argument is a kenvar_model_type, not a handle made by xmoInit.
      auto* model = static_cast<kenvar_model_type*>(handle);
      if (model == nullptr || model->data == nullptr || model->size == 0) return KENVAR_BAD_ARGUMENT;
      xmo_parsed_info info{};
      const u32 rc = xmo::parseIndividualModel(model, &info);
      if (rc == KENVAR_SUCCESS) std::memcpy(record, &info, sizeof info);
      return rc;
    }
    case XMO_ID_RESULT: {
      if (size != sizeof(xmo_vad_result)) return KENVAR_BAD_ARGUMENT;
      *written = sizeof(xmo_vad_result);
      xmo_vad_result result{};
      const u32 rc = xmo::getOnlineVADResult(as_handle(handle), &result);
      if (rc == KENVAR_SUCCESS) std::memcpy(record, &result, sizeof result);
      return rc;
    }
    default:
      return KENVAR_BAD_ARGUMENT;
  }
}

u32 xmoProcess(void* handle, void* /*unused0*/, i8* pcm, void* /*unused1*/, u32 bytes, void* /*unused2*/, i32 id) {
  kenvar_epd_module* h = as_handle(handle);
  // The engine is checked here because runOnlineVAD answers a buffer shorter than one frame with
  // success, even when there is no engine.
  if (h == nullptr || pcm == nullptr || bytes == 0 || id != XMO_ID_PROCESS || !has_engine(h))
    return KENVAR_BAD_ARGUMENT;
  return xmo::runOnlineVAD(h, pcm, bytes);
}

}  // extern "C"
