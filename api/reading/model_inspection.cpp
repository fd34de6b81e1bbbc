// Model inspection: the model kind, the serialized size, the header with the keyword/user
// matrix, and the keyword phrases and user names.

#include <new>

#include "KenvarBigSoundModel.h"
#include "KenvarSoundModel.h"
#include "api/reading/api_args.h"
#include "api/reading/container_types.h"
#include "api/reading/model_reading.h"
#include "model/container/xmo_model.h"
#include "tbx/tbx_model.h"
#include "xmo_api.h"

namespace {

// Header arrays under construction; released unless handed to the caller.
class HeaderBuild {
 public:
  HeaderBuild() = default;
  HeaderBuild(const HeaderBuild&) = delete;
  HeaderBuild& operator=(const HeaderBuild&) = delete;
  ~HeaderBuild() { releaseSoundModelHeader(&h_); }

  kenvar_sound_model_header& header() { return h_; }

  // Allocates the per-keyword arrays (the locale ids only when asked) and the pair matrix for
  // the header's counts, all zeroed. False when an allocation fails.
  bool allocate(bool with_locales) {
    const u16 k = h_.numKeywords;
    h_.isUserDefinedKeyword = new (std::nothrow) u8[k]();
    h_.numUsersSetPerKw = new (std::nothrow) u16[k]();
    if (with_locales) h_.langPerKw = new (std::nothrow) u16[k]();
    h_.userKeywordModelActiveMatrix = new (std::nothrow) u16*[h_.numUsers]();
    if (h_.isUserDefinedKeyword == nullptr || h_.numUsersSetPerKw == nullptr ||
        (with_locales && h_.langPerKw == nullptr) || h_.userKeywordModelActiveMatrix == nullptr) {
      return false;
    }
    for (u32 u = 0; u < h_.numUsers; ++u) {
      h_.userKeywordModelActiveMatrix[u] = new (std::nothrow) u16[k]();
      if (h_.userKeywordModelActiveMatrix[u] == nullptr) return false;
    }
    return true;
  }

  // Hands the finished header over; nothing is released afterwards.
  void give_to(kenvar_sound_model_header* out) {
    *out = h_;
    h_ = kenvar_sound_model_header{};
  }

 private:
  kenvar_sound_model_header h_{};
};

u32 fill_keyword_model_header(KenvarSoundModel& model, HeaderBuild& build) {
  kenvar_sound_model_header& h = build.header();
  h.numKeywords = model.getNumKeywords();
  h.numUsers = model.getNumUsers();
  h.numActiveUserKeywordModels = model.getNumActiveUserModels();
  h.isStripped = model.isStripped() ? 1 : 0;
  h.model_indicator = kvapi::kTypeKeywordModel;
  if (!build.allocate(true)) return KENVAR_FAILURE;
  for (u32 k = 0; k < h.numKeywords; ++k) {
    h.isUserDefinedKeyword[k] = model.isUserDefinedKeyword(static_cast<int>(k)) ? 1 : 0;
    h.langPerKw[k] = model.getLanguageID(static_cast<int>(k));
    for (u32 u = 0; u < h.numUsers; ++u) {
      if (!model.isKeywordUserAssociated(static_cast<int>(k), static_cast<int>(u))) continue;
      h.userKeywordModelActiveMatrix[u][k] = 1;
      ++h.numUsersSetPerKw[k];
    }
  }
  return KENVAR_SUCCESS;
}

// A container holding more than a keyword model: at most one keyword (its phrase) and one
// user (its name), paired when both are there.
u32 fill_container_header(KenvarBigSoundModel& container, HeaderBuild& build) {
  kenvar_sound_model_header& h = build.header();
  h.numKeywords = static_cast<u16>(container.getNumKeywords());
  h.numUsers = static_cast<u16>(container.getNumUsers());
  h.numActiveUserKeywordModels = (h.numKeywords == 1 && h.numUsers == 1) ? 1 : 0;
  h.isStripped = 0;
  h.model_indicator = static_cast<u16>(container.getIndicator());
  if (!build.allocate(false)) return KENVAR_FAILURE;
  // The flag of a GMM keyword model's keyword 0, decoded in place for this alone (0 when the
  // entry does not decode).
  bool user_defined = false;
  _IndividualSoundModelInfo entry{};
  if (container.getIndividualModelInfo(kvapi::kTypeKeywordModel, &entry) == KENVAR_SUCCESS &&
      entry.kind == XMO_KIND_GMM_KEYWORD_MODEL) {
    _TBX_ModelType keyword{};
    user_defined = kvapi::decode_keyword_model(entry.data, entry.size, &keyword) == TBX_SUCCESS &&
                   keyword.global_header_model_version == 5 && xmo::isUserDefinedKeyword(&keyword, 0);
  }
  if (h.numKeywords > 0) {
    h.isUserDefinedKeyword[0] = user_defined ? 1 : 0;
    h.numUsersSetPerKw[0] = h.numActiveUserKeywordModels;
    for (u32 u = 0; u < h.numUsers; ++u) h.userKeywordModelActiveMatrix[u][0] = 1;
  }
  return KENVAR_SUCCESS;
}

u32 fill_header(kvapi::CallerModel& read, HeaderBuild& build) {
  if (read.kind() == xmo::KIND_KEYWORD_MODEL) return fill_keyword_model_header(read.keyword_model(), build);
  KenvarBigSoundModel& container = read.container();
  // The indicator is a 16-bit field: a sum with any other bit would be reported as something
  // the container is not.
  const u32 indicator = container.getIndicator();
  if ((indicator & ~kvapi::kDefinedTypes) != 0) return KENVAR_CORRUPT_MODEL;
  if (indicator != kvapi::kTypeKeywordModel) return fill_container_header(container, build);
  // Only a keyword model: the header of that model, unless it is a neural one.
  _IndividualSoundModelInfo entry{};
  u32 rc = container.getIndividualModelInfo(kvapi::kTypeKeywordModel, &entry);
  if (rc != KENVAR_SUCCESS) return rc;
  if (entry.kind == XMO_KIND_NEURAL_KEYWORD_MODEL_5 || entry.kind == XMO_KIND_NEURAL_KEYWORD_MODEL_6) {
    return KENVAR_CORRUPT_MODEL;
  }
  KenvarSoundModel keyword;
  rc = kvapi::read_keyword_model(keyword, entry.data, entry.size, kvapi::Bytes::kInPlace);
  return rc != KENVAR_SUCCESS ? rc : fill_keyword_model_header(keyword, build);
}

// Copies the model's names (keyword phrases or user names) into the caller's buffers: from a
// keyword model name i into buffer i (it needs as many buffers as names), from a container its
// phrase into every buffer or its user name into the first. Null buffers are skipped. The
// buffers and the count are written only once every name has been read; for user names a
// failure after the argument checks sets the count to 0.
enum class Names { kKeywords, kUsers };

u32 copy_names(kenvar_model_type* model, u16* count, char** buffers, Names which) {
  if (count == nullptr || buffers == nullptr || *count == 0 || !kvapi::model_ok(model)) return KENVAR_BAD_ARGUMENT;
  auto fail = [&](u32 rc) {
    if (which == Names::kUsers) *count = 0;
    return rc;
  };
  kvapi::CallerModel read;
  u32 rc = read.read(model);
  if (rc != KENVAR_SUCCESS) return fail(rc);
  char name[KENVAR_MAX_STRING_BYTES];
  if (read.kind() == xmo::KIND_KEYWORD_MODEL) {
    KenvarSoundModel& keyword = read.keyword_model();
    const u16 n = which == Names::kKeywords ? keyword.getNumKeywords() : keyword.getNumUsers();
    if (n > *count) return fail(KENVAR_BAD_ARGUMENT);
    auto get = [&](u16 i, char* out) {
      return which == Names::kKeywords ? keyword.getKeywordSpell(static_cast<i16>(i), out)
                                       : keyword.getUserSpell(static_cast<i16>(i), out);
    };
    for (u16 i = 0; i < n; ++i) {  // every name readable before any is handed out
      rc = get(i, name);
      if (rc != KENVAR_SUCCESS) return fail(rc);
    }
    for (u16 i = 0; i < n; ++i) {
      if (buffers[i] != nullptr) get(i, buffers[i]);
    }
    *count = n;
    return KENVAR_SUCCESS;
  }
  KenvarBigSoundModel& container = read.container();
  rc = which == Names::kKeywords ? container.getKeywordSpell(name) : container.getUserSpell(name);
  if (rc != KENVAR_SUCCESS) return fail(rc);
  const u16 copies = which == Names::kKeywords ? *count : 1;
  for (u16 i = 0; i < copies; ++i) {
    if (buffers[i] != nullptr) kvapi::copy_name(buffers[i], name);
  }
  *count = static_cast<u16>(which == Names::kKeywords ? container.getNumKeywords() : container.getNumUsers());
  return KENVAR_SUCCESS;
}

}  // namespace

namespace xmo {

u32 getSoundModelVersion(kenvar_model_type* model, u8* kind) { return kvapi::classify(model, kind); }

}  // namespace xmo

extern "C" {

u32 getBinaryModelSize(kenvar_model_type* model, u32* size) {
  if (size == nullptr || model == nullptr) return KENVAR_BAD_ARGUMENT;
  kvapi::CallerModel read;
  const u32 rc = read.read(model);
  if (rc != KENVAR_SUCCESS) return rc;
  *size = read.kind() == xmo::KIND_KEYWORD_MODEL ? read.keyword_model().getBinaryModelSize()
                                                 : read.container().getBinaryModelSize();
  return KENVAR_SUCCESS;
}

u32 getSoundModelHeader(kenvar_model_type* model, kenvar_sound_model_header* header) {
  if (header == nullptr || !kvapi::model_ok(model)) return KENVAR_BAD_ARGUMENT;
  // Zeroed first: after a failure the record holds no arrays, and releasing it frees nothing.
  *header = kenvar_sound_model_header{};
  kvapi::CallerModel read;
  u32 rc = read.read(model);
  if (rc != KENVAR_SUCCESS) return rc;
  HeaderBuild build;
  rc = fill_header(read, build);
  if (rc == KENVAR_SUCCESS) build.give_to(header);
  return rc;
}

u32 getKeywordPhrases(kenvar_model_type* model, u16* count, char** phrases) {
  return copy_names(model, count, phrases, Names::kKeywords);
}

u32 getUserNames(kenvar_model_type* model, u16* count, char** names) {
  return copy_names(model, count, names, Names::kUsers);
}

}  // extern "C"
