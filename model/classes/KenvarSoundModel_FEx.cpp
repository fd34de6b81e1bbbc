// KenvarSoundModel_FEx: reading (with the conversion of version-5 input), spell queries and the
// FEx status table.
#include "KenvarSoundModel_FEx.h"

#include <cstdlib>
#include <cstring>

#include "KenvarSoundModel.h"
#include "core/base/bytes.h"
#include "kenvar/kenvar_status.h"
#include "model/keyword/tbx_codec.h"
#include "model/keyword/tbx_lookup.h"
#include "tbx/tbx_fex.h"

namespace {

// The version is set even on an empty model, so isInvalidModelVersion accepts it before anything
// is decoded. Returns null when out of memory.
_TBX_ModelType_FEx* new_model() {
  auto* m = static_cast<_TBX_ModelType_FEx*>(std::calloc(1, sizeof(_TBX_ModelType_FEx)));
  if (m != nullptr) m->global_header_model_version = TBX_FEX_VERSION;
  return m;
}

u8* copy_of(const u8* data, u32 size) {
  // Asks for at least one byte because malloc(0) may return null, which callers would take for a
  // failed allocation.
  auto* p = static_cast<u8*>(std::malloc(size == 0 ? 1 : size));
  if (p != nullptr && size != 0) std::memcpy(p, data, size);
  return p;
}

}  // namespace

extern "C" {

u32 convertErrorCode_FEx(int code) {
  // The main table, except that an inconsistent model (9) is reported as a failure.
  if (code == static_cast<int>(TBX_BAD_MODEL)) return KENVAR_FAILURE;
  return convertErrorCode(code);
}

}  // extern "C"

bool isInvalidModelVersion(const _TBX_ModelType_FEx* model) {
  return model == nullptr || model->global_header_model_version != TBX_FEX_VERSION;
}

KenvarSoundModel_FEx::KenvarSoundModel_FEx()
    : model(new_model()), fexBuffer(nullptr), fexSize(0), sourceBuffer(nullptr), sourceSize(0) {}

KenvarSoundModel_FEx::~KenvarSoundModel_FEx() { dealloc(); }

// Frees and nulls all three blocks, so it can run again on an empty object, as when readFrom is
// followed by the destructor.
void KenvarSoundModel_FEx::dealloc() {
  std::free(model);
  std::free(fexBuffer);
  std::free(sourceBuffer);
  model = nullptr;
  fexBuffer = nullptr;
  sourceBuffer = nullptr;
  fexSize = 0;
  sourceSize = 0;
}

u32 KenvarSoundModel_FEx::readFrom(unsigned char* data, unsigned int size) {
  dealloc();
  model = new_model();
  if (model == nullptr) return KENVAR_BAD_ARGUMENT;

  // The lambda gives every early return below one exit, where a failed read is cleaned up.
  const u32 rc = [&]() -> u32 {
    _TBX_GlobalHeaderType h{};
    if (data == nullptr || tbx_model_global_header_decoder(data, size, &h) != TBX_SUCCESS) return KENVAR_FAILURE;
    if (h.global_header_model_version == TBX_FEX_VERSION) {
      // Decoding works in place, so the bytes are copied into a buffer that lives as long as the
      // model.
      fexBuffer = copy_of(data, size);
      if (fexBuffer == nullptr) return KENVAR_FAILURE;
      fexSize = size;
    } else if (h.global_header_model_version == 5) {
      u8* converted = nullptr;
      u32 converted_size = 0;
      const u32 c = tbx_model_convert_v5_to_fex(data, size, &converted, &converted_size);
      if (c != TBX_SUCCESS) {
        std::free(converted);
        return convertErrorCode_FEx(static_cast<int>(c));
      }
      // The object takes ownership here, before the next allocation, so a failed copy of the
      // source still releases the converted bytes. For version-5 input both forms are kept;
      // otherwise sourceBuffer stays null.
      fexBuffer = converted;
      fexSize = converted_size;
      sourceBuffer = copy_of(data, size);
      if (sourceBuffer == nullptr) return KENVAR_FAILURE;
      sourceSize = size;
    } else {
      return KENVAR_UNSUPPORTED_MODEL;
    }
    const u32 decoded = tbx_model_decoder_FEx_sized(fexBuffer, fexSize, model);
    // Checked ahead of the decoder's own result: a model left with another version is reported as
    // unsupported whatever code came back.
    if (isInvalidModelVersion(model)) return KENVAR_UNSUPPORTED_MODEL;
    return convertErrorCode_FEx(static_cast<int>(decoded));
  }();
  if (rc != KENVAR_SUCCESS) {
    // Nothing partly decoded stays behind: an empty model of version 501 and no buffers.
    std::free(fexBuffer);
    std::free(sourceBuffer);
    fexBuffer = sourceBuffer = nullptr;
    fexSize = sourceSize = 0;
    // The model can hold pointers into the buffer just freed, so it is cleared as a whole.
    // getNumKeywords then returns 0.
    std::memset(model, 0, sizeof *model);
    model->global_header_model_version = TBX_FEX_VERSION;
  }
  return rc;
}

u32 KenvarSoundModel_FEx::readFromAndConvertIfNeed(unsigned char* data, unsigned int size) {
  // readFrom already picks conversion from the version in the header, so both entry points behave
  // alike.
  return readFrom(data, size);
}

u16 KenvarSoundModel_FEx::getNumKeywords() {
  return model == nullptr ? 0 : model->fex.configuration.configuration_number_keywords;
}

u32 KenvarSoundModel_FEx::getKeywordSpell(short index, char* out) {
  // Valid indexes run from 0 to getNumKeywords() - 1. No size is passed for out, so the caller
  // must provide enough room for the spell.
  if (model == nullptr || out == nullptr || index < 0 || index >= getNumKeywords()) return KENVAR_BAD_ARGUMENT;
  return tbx_model_get_keyword_spell_v5_FEx(model, index, out) == TBX_SUCCESS ? KENVAR_SUCCESS : KENVAR_FAILURE;
}

i32 KenvarSoundModel_FEx::findKeywordIdByName(const char* name) {
  if (model == nullptr || name == nullptr) return -1;
  const i64 r = tbx_lookup::find_name(tbx_lookup::keyword_names(model->fex), name);
  return r < 0 ? -1 : static_cast<i32>(r);
}
