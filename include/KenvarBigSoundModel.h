// KenvarBigSoundModel: a container model (model/container/xmo_model.h) held as an owned copy of
// its bytes and the decoded container that points into that copy. The rest of the library reads,
// edits and writes containers through it; every codec result is translated into an API status
// code.
//
//   KenvarBigSoundModel c;
//   if (c.readFrom(data, size) != 0) return ...;          // 23 corrupt, 2 too big or no memory
//   _IndividualSoundModelInfo info;
//   if (c.getIndividualModelInfo(1, &info) == 0) ...       // info.data points into the container
//   c.mergeFrom(&user_model, phrase, user);                // append one more entry
//   std::vector<u8> out(c.getBinaryModelSize());
//   c.writeTo(out.data());
//
// Status codes as KenvarSoundModel's (KenvarSoundModel.h), and 25 for a type already present.
// Entries are looked up by their 16-bit type: the first entry of that type. Without a container
// (after dealloc or when memory was short) every operation but readFrom, mergeFrom and
// setBigSoundModelVersion gives 2 (or 0 where it answers a count, a size or a version).
#pragma once

#include "kenvar/kenvar_export.h"
#include "kenvar/kenvar_types.h"

// model/container/xmo_model.h
struct _XMO_ModelType;
struct _XMO_DirectoryEntryType;
struct _IndividualSoundModelInfo;

class KENVAR_EXPORT KenvarBigSoundModel {
 public:
  KenvarBigSoundModel();  // an empty container of version 0x600
  // An empty container of that version when it is 0x300, 0x400 or 0x500, else 0x600.
  explicit KenvarBigSoundModel(unsigned int version);
  virtual ~KenvarBigSoundModel();
  KenvarBigSoundModel(const KenvarBigSoundModel&) = delete;
  KenvarBigSoundModel& operator=(const KenvarBigSoundModel&) = delete;

  // Releases the buffer and the container; the object then holds neither.
  void dealloc();

  // Copies `size` bytes and decodes the copy: 0 (the container takes the buffer's version);
  // 2 above 100,000,000 bytes or no memory; 6 when the object's own version is invalid; 23 a bad
  // header or body. After a failure the object holds an empty container of its former version.
  // Without a container the former version counts as 0x600.
  u32 readFrom(unsigned char* data, unsigned int size);
  // Writes getBinaryModelSize() bytes: 0; 6 an invalid version; 2 without a container or out.
  u32 writeTo(unsigned char* out);
  u32 getBinaryModelSize();  // xmo_model_get_size

  // Appends one entry (kind and second field from the info) and stores the spell and user name
  // when the container has none: 0; 2 null or empty info, an invalid version or a failed
  // append; 25 the type is already present; 3 (4) the stored spell (user name) differs from the
  // given one (the entry stays). Without a container one of version 0x400 is created first.
  u32 mergeFrom(_IndividualSoundModelInfo* info, char* keywordSpell, char* userName);

  u32 getIndicator();  // the sum of the entries' types
  // Copies the entry's payload into `out`: 0; 2 null out or size other than the entry's; 1 no
  // such entry.
  u32 parseTo(unsigned short type, unsigned int size, unsigned char* out);
  u32 getIndividualModelSize(unsigned short type, unsigned int* size);  // 2 no such entry
  // data points into the container's payload area (valid until the next edit or read).
  u32 getIndividualModelInfo(unsigned short type, _IndividualSoundModelInfo* info);
  // 2 no such entry, 1 invalid version, else the codec's 0 or 1.
  u32 deleteModel(unsigned short type);

  u32 getNumKeywords();  // 1 with a valid version and a spell, else 0
  u32 getNumUsers();     // 1 with a valid version and a user name, else 0
  // The stored string into a 200-byte buffer: 0; 1 invalid version; 2 null out; 23 a stored
  // length above 199.
  u32 getKeywordSpell(char* out);
  u32 getUserSpell(char* out);
  // 0 when the name equals the stored spell (user name); 3 (4) when not; 2 for a null name.
  u32 findKeywordIdBySpell(const char* spell);
  u32 findUserIdByName(const char* name);
  // Stores the user name: 0; 2 null name; 6 invalid version; 23 no entry yet.
  u32 registerNewUser(char* name);

  u32 getBigSoundModelVersion();
  // 2 for an invalid version (nothing changes); else the object starts an empty container of
  // that version: 0.
  u32 setBigSoundModelVersion(int version);

  // Codec result code (0..19) to status code through the main table; 1 for any other value.
  u32 convertErrorCode(int code);
  // True unless the container's version is 0x300, 0x400, 0x500 or 0x600 (also for null).
  bool isInvalidBigSoundModelVersion(const _XMO_ModelType* model);

  // Owned: the decoded container (null only after dealloc or when memory was short) and the
  // copy of the bytes it points into (null until readFrom).
  _XMO_ModelType* container;
  u8* buffer;

 private:
  KENVAR_HIDDEN const _XMO_DirectoryEntryType* find(unsigned short type) const;
  KENVAR_HIDDEN u32 copyString(const char* field, u32 length, char* out) const;
};
