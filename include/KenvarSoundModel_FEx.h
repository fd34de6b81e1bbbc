// KenvarSoundModel_FEx: an FEx keyword model (version 501) held for the float detector. It reads
// either form: an FEx buffer is copied, a version-5 buffer is converted (its bytes are kept as
// the source buffer); the decoded view points into the object's FEx buffer.
//
//   KenvarSoundModel_FEx m;
//   if (m.readFrom(data, size) != 0) return ...;   // 1 bad header or body, 6 other version
//   i32 k = m.findKeywordIdByName("hey");
//
// Status codes as KenvarSoundModel's (KenvarSoundModel.h), through the FEx table: the same as
// the main table except that an inconsistent model (codec code 9) gives 1.
#pragma once

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

struct _TBX_ModelType_FEx;  // tbx/tbx_fex.h

extern "C" {

// Codec result code (0..19) to status code through the FEx table; 1 for any other value.
KENVAR_EXPORT u32 convertErrorCode_FEx(int code);

}  // extern "C"

// True when the model is not version 501 (also for a null model).
KENVAR_EXPORT bool isInvalidModelVersion(const _TBX_ModelType_FEx* model);

class KENVAR_EXPORT KenvarSoundModel_FEx {
 public:
  KenvarSoundModel_FEx();
  virtual ~KenvarSoundModel_FEx();
  KenvarSoundModel_FEx(const KenvarSoundModel_FEx&) = delete;
  KenvarSoundModel_FEx& operator=(const KenvarSoundModel_FEx&) = delete;

  // Releases the model and both buffers; the object then holds nothing.
  void dealloc();

  // Reads an FEx or a version-5 buffer of `size` bytes: 0; 1 a bad global header (magic,
  // payload above 1,000,000, shorter than 12 bytes), a bad body, a conversion refused or a copy
  // that could not be allocated; 2 no memory for the model or the converted buffer's size was
  // wrong; 6 any version but 5 and 501. After a failure the object holds an empty model and no
  // buffers. The caller's bytes are not referenced afterwards.
  u32 readFrom(unsigned char* data, unsigned int size);
  u32 readFromAndConvertIfNeed(unsigned char* data, unsigned int size);

  // K of the decoded model (0 when there is none).
  u16 getNumKeywords();
  // Keyword `index`'s spell into the 200-byte `out` (at most 199 characters): 0; 2 for an index
  // outside 0..K-1 or a null out; 1 when the spell lies outside the spell area.
  u32 getKeywordSpell(short index, char* out);
  // The first keyword whose spell (as getKeywordSpell gives it) equals `name`; -1 for a null
  // name or none.
  i32 findKeywordIdByName(const char* name);

  // The decoded model (empty unless a read succeeded; null after dealloc), the FEx buffer it
  // points into and, after a conversion, the version-5 source (null when there is none).
  const _TBX_ModelType_FEx* getModel() const { return model; }
  const u8* getBuffer() const { return fexBuffer; }
  u32 getBufferSize() const { return fexSize; }
  const u8* getSourceBuffer() const { return sourceBuffer; }
  u32 getSourceBufferSize() const { return sourceSize; }

 private:
  _TBX_ModelType_FEx* model;
  u8* fexBuffer;
  u32 fexSize;
  u8* sourceBuffer;
  u32 sourceSize;
};
