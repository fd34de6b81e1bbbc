// KenvarBigSoundModel: reading, writing and editing containers, with the status tables.
#include "KenvarBigSoundModel.h"

#include <cstring>
#include <new>

#include "KenvarSoundModel.h"
#include "kenvar/kenvar_status.h"
#include "model/container/xmo_model.h"
#include "tbx/tbx_model.h"

namespace {

// The default constructor takes the first version, as does readFrom when there is no container;
// the constructor with an argument falls back to it. The second is used only when mergeFrom has to
// make the container itself.
constexpr u32 kDefaultVersion = 0x600, kMergeVersion = 0x400;

// The registration and write tables are the main table cut after codes 10 and 6: every later
// code gives 1.
u32 cut_status(u32 code, u32 last) {
  // Code 7, TBX_NULL_ARGUMENT, shows the effect of the cut: with last = 10 it goes through the
  // table and gives KENVAR_BAD_ARGUMENT, with last = 6 it is already KENVAR_FAILURE.
  if (code > last) return KENVAR_FAILURE;
  return convertErrorCode(static_cast<int>(code));
}
u32 registration_status(u32 code) { return cut_status(code, TBX_CODE_10); }
u32 write_status(u32 code) { return cut_status(code, TBX_CODE_6); }

// Null counts as not valid, so callers such as getNumKeywords can pass container without a null
// test of their own and still read its fields after a true result.
bool valid(const _XMO_ModelType* c) { return c != nullptr && xmo_model_is_valid_version(c->global_header_model_version); }

// Back to an empty container of `version` (nothing points into a buffer any more).
void reset(_XMO_ModelType* c, u32 version) {
  std::memset(&c->v3, 0, sizeof c->v3);
  c->global_header_magic_number = XMO_MAGIC;
  c->global_header_payload_bytes = 0;
  c->global_header_model_version = version;
}

}  // namespace

KenvarBigSoundModel::KenvarBigSoundModel() : container(xmo_model_create(kDefaultVersion)), buffer(nullptr) {}

// A version other than the three listed becomes 0x600 without a failure: 0x200 gives a 0x600
// container. Creation can also leave container null, which is why the methods test it before use.
KenvarBigSoundModel::KenvarBigSoundModel(unsigned int version)
    : container(xmo_model_create(version == 0x300 || version == 0x400 || version == 0x500 ? version : kDefaultVersion)),
      buffer(nullptr) {}

KenvarBigSoundModel::~KenvarBigSoundModel() { dealloc(); }

// Frees both together, since a decoded container can point into buffer, and nulls both, so that a
// later call or the destructor does not free them again.
void KenvarBigSoundModel::dealloc() {
  delete[] buffer;
  buffer = nullptr;
  xmo_model_destroy(container);
  container = nullptr;
}

u32 KenvarBigSoundModel::readFrom(unsigned char* data, unsigned int size) {
  // Read before dealloc frees the container, so that the new one keeps the version of the old. The
  // old contents are lost even when a check below refuses the input.
  const u32 version = container != nullptr ? container->global_header_model_version : kDefaultVersion;
  dealloc();
  container = xmo_model_create(version);
  if (container == nullptr) return KENVAR_BAD_ARGUMENT;
  if (!xmo_model_is_valid_version(version)) return KENVAR_UNSUPPORTED_MODEL;
  if (size > XMO_MAX_PAYLOAD_BYTES || (data == nullptr && size != 0)) return KENVAR_BAD_ARGUMENT;
  // Size 0 passes the checks above and gets one byte here, so empty input also reaches the
  // decoder, which decides what it means.
  buffer = new (std::nothrow) u8[size == 0 ? 1 : size];
  if (buffer == nullptr) return KENVAR_BAD_ARGUMENT;
  // Decoding works on this private copy, so the caller may free or change data as soon as readFrom
  // returns.
  if (size != 0) std::memcpy(buffer, data, size);
  if (xmo_model_decoder_sized(buffer, size, container) != TBX_SUCCESS) {
    delete[] buffer;
    buffer = nullptr;
    // Takes the version saved at the start, whatever the failed decoding left in the header. The
    // buffer is already gone here, so the fields that might refer to it must be cleared.
    reset(container, version);
    return KENVAR_CORRUPT_MODEL;
  }
  return KENVAR_SUCCESS;
}

// out comes without a length, so its room cannot be checked here; the caller sizes it beforehand
// with getBinaryModelSize.
u32 KenvarBigSoundModel::writeTo(unsigned char* out) {
  if (container == nullptr || out == nullptr) return KENVAR_BAD_ARGUMENT;
  return write_status(xmo_model_serializer(container, out));
}

u32 KenvarBigSoundModel::getBinaryModelSize() { return container == nullptr ? 0 : xmo_model_get_size(container); }

u32 KenvarBigSoundModel::mergeFrom(_IndividualSoundModelInfo* info, char* keywordSpell, char* userName) {
  if (container == nullptr) container = xmo_model_create(kMergeVersion);
  if (info == nullptr || container == nullptr || info->data == nullptr || info->size == 0) return KENVAR_BAD_ARGUMENT;
  _XMO_ModelTypeV3& v = container->v3;
  // Keeps types unique in the directory. find stops at the first match, so a second entry of the
  // same type could not be reached through it.
  for (u32 i = 0; i < v.number_models; ++i) {
    if (v.entries[i].type == info->type) return KENVAR_MODEL_TYPE_EXISTS;
  }
  if (!valid(container)) return KENVAR_BAD_ARGUMENT;
  if (xmo_model_merger_v3(info->type, info->data, info->size, &v) != TBX_SUCCESS) return KENVAR_BAD_ARGUMENT;
  // Relies on the merger having put the new entry last and counted it. kind and second are not
  // among the merger's arguments, so they are filled in here.
  _XMO_DirectoryEntryType& added = v.entries[v.number_models - 1];
  added.kind = info->kind;
  added.second = info->second;

  // The first spelling given is stored, later ones must equal it exactly: with "a" stored, "a"
  // passes and "b" gives KENVAR_UNKNOWN_KEYWORD. Null skips the step. The user name below follows
  // the same rule.
  if (keywordSpell != nullptr) {
    if (v.keyword_spell_length != 0) {
      if (std::strcmp(v.keyword_spell, keywordSpell) != 0) return KENVAR_UNKNOWN_KEYWORD;
    } else if (xmo_model_set_keyword_spell(container, keywordSpell) != TBX_SUCCESS) {
      return KENVAR_BAD_ARGUMENT;
    }
  }
  if (userName != nullptr) {
    if (v.user_name_length == 0) {
      if (xmo_model_register_user(container, userName) != TBX_SUCCESS) return KENVAR_BAD_ARGUMENT;
    } else if (std::strcmp(v.user_name, userName) != 0) {
      return KENVAR_UNKNOWN_USER;
    }
  }
  return KENVAR_SUCCESS;
}

u32 KenvarBigSoundModel::getIndicator() {
  if (container == nullptr) return 0;
  // Entries of types 1 and 4 give 5, an empty directory gives 0. The sum names a set of types
  // unambiguously only if they are separate bits: 1 and 2 together give the same 3 as a single
  // type 3.
  u32 sum = 0;
  for (u32 i = 0; i < container->v3.number_models; ++i) sum += container->v3.entries[i].type;
  return sum;
}

// Gives null for a missing container as well as for an absent type, so the callers need one test.
// The pointer goes into the container and must not be kept across an edit or dealloc.
const _XMO_DirectoryEntryType* KenvarBigSoundModel::find(unsigned short type) const {
  if (container == nullptr) return nullptr;
  for (u32 i = 0; i < container->v3.number_models; ++i) {
    if (container->v3.entries[i].type == type) return &container->v3.entries[i];
  }
  return nullptr;
}

u32 KenvarBigSoundModel::parseTo(unsigned short type, unsigned int size, unsigned char* out) {
  if (out == nullptr) return KENVAR_BAD_ARGUMENT;
  const _XMO_DirectoryEntryType* e = find(type);
  if (e == nullptr) return KENVAR_FAILURE;
  // The size must match exactly; a larger out is refused too. getIndividualModelSize gives the
  // number to pass.
  if (size != e->size) return KENVAR_BAD_ARGUMENT;
  std::memcpy(out, container->v3.payload + e->offset, size);
  return KENVAR_SUCCESS;
}

u32 KenvarBigSoundModel::getIndividualModelSize(unsigned short type, unsigned int* size) {
  const _XMO_DirectoryEntryType* e = find(type);
  if (e == nullptr || size == nullptr) return KENVAR_BAD_ARGUMENT;
  *size = e->size;
  return KENVAR_SUCCESS;
}

u32 KenvarBigSoundModel::getIndividualModelInfo(unsigned short type, _IndividualSoundModelInfo* info) {
  const _XMO_DirectoryEntryType* e = find(type);
  if (e == nullptr || info == nullptr) return KENVAR_BAD_ARGUMENT;
  // Lends a pointer into the container's payload instead of copying as parseTo does: it must not
  // be used after readFrom, setBigSoundModelVersion or the destructor.
  info->data = container->v3.payload + e->offset;
  info->size = e->size;
  info->type = e->type;
  info->kind = e->kind;
  info->second = e->second;
  return KENVAR_SUCCESS;
}

u32 KenvarBigSoundModel::deleteModel(unsigned short type) {
  if (find(type) == nullptr) return KENVAR_BAD_ARGUMENT;
  if (!valid(container)) return KENVAR_FAILURE;
  return xmo_model_deleter_v3(&container->v3, type);
}

u32 KenvarBigSoundModel::getNumKeywords() { return valid(container) && container->v3.keyword_spell_length != 0 ? 1 : 0; }

u32 KenvarBigSoundModel::getNumUsers() { return valid(container) && container->v3.user_name_length != 0 ? 1 : 0; }

// Copies the whole field and not just length characters, so out needs XMO_STRING_BYTES bytes. The
// last byte is then forced to NUL, which ends the text even if the stored field has no terminator.
// The callers test container first because they form the field's address before valid runs here.
u32 KenvarBigSoundModel::copyString(const char* field, u32 length, char* out) const {
  if (!valid(container)) return KENVAR_FAILURE;
  if (out == nullptr) return KENVAR_BAD_ARGUMENT;
  if (length > XMO_MAX_STRING_LENGTH) return KENVAR_CORRUPT_MODEL;
  std::memcpy(out, field, XMO_STRING_BYTES);
  out[XMO_MAX_STRING_LENGTH] = '\0';
  return KENVAR_SUCCESS;
}

u32 KenvarBigSoundModel::getKeywordSpell(char* out) {
  if (container == nullptr) return KENVAR_BAD_ARGUMENT;
  return copyString(container->v3.keyword_spell, container->v3.keyword_spell_length, out);
}

u32 KenvarBigSoundModel::getUserSpell(char* out) {
  if (container == nullptr) return KENVAR_BAD_ARGUMENT;
  return copyString(container->v3.user_name, container->v3.user_name_length, out);
}

u32 KenvarBigSoundModel::findKeywordIdBySpell(const char* spell) {
  if (spell == nullptr) return KENVAR_BAD_ARGUMENT;
  char stored[XMO_STRING_BYTES];
  // A refused getter leaves stored unset, so it is made an empty text before strcmp reads it.
  if (getKeywordSpell(stored) != KENVAR_SUCCESS) stored[0] = '\0';
  return std::strcmp(stored, spell) == 0 ? KENVAR_SUCCESS : KENVAR_UNKNOWN_KEYWORD;
}

u32 KenvarBigSoundModel::findUserIdByName(const char* name) {
  if (name == nullptr) return KENVAR_BAD_ARGUMENT;
  char stored[XMO_STRING_BYTES];
  if (getUserSpell(stored) != KENVAR_SUCCESS) stored[0] = '\0';
  return std::strcmp(stored, name) == 0 ? KENVAR_SUCCESS : KENVAR_UNKNOWN_USER;
}

u32 KenvarBigSoundModel::registerNewUser(char* name) {
  if (container == nullptr) return KENVAR_BAD_ARGUMENT;
  return registration_status(xmo_model_register_user(container, name));
}

u32 KenvarBigSoundModel::getBigSoundModelVersion() {
  return container == nullptr ? 0 : container->global_header_model_version;
}

u32 KenvarBigSoundModel::setBigSoundModelVersion(int version) {
  const u32 v = static_cast<u32>(version);
  // Tested before dealloc, so a refused version leaves the object as it was, while an accepted one
  // discards the contents. A negative argument wraps, -1 to 0xFFFFFFFF, and is judged as that
  // number.
  if (!xmo_model_is_valid_version(v)) return KENVAR_BAD_ARGUMENT;
  dealloc();
  container = xmo_model_create(v);
  return container == nullptr ? KENVAR_BAD_ARGUMENT : KENVAR_SUCCESS;
}

// The leading :: picks the global function; without it the name would find this member and the
// call would recurse without end.
u32 KenvarBigSoundModel::convertErrorCode(int code) { return ::convertErrorCode(code); }

bool KenvarBigSoundModel::isInvalidBigSoundModelVersion(const _XMO_ModelType* model) { return !valid(model); }
