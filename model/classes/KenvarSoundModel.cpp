// The version-5 keyword model object: reading, writing, queries, float exchange of thresholds
// and trained GMMs, and the edits with their status translation.
#include "KenvarSoundModel.h"

#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include "core/fixed/q_round.h"
#include "kenvar/kenvar_status.h"
#include "model/edit/tbx_assigner.h"
#include "model/edit/tbx_delete.h"
#include "model/edit/tbx_merge.h"
#include "model/edit/tbx_register.h"
#include "model/keyword/tbx_codec.h"
#include "model/keyword/tbx_layout.h"
#include "model/keyword/tbx_lookup.h"
#include "model/keyword/tbx_memory.h"
#include "model/keyword/tbx_setters.h"

namespace {

// Status codes (the API's numbering).

// The status of each codec code, in code order.
struct CodeStatus {
  // Read only by the compile-time order check; convertErrorCode goes by position in the table.
  tbx_result code;
  kenvar_status status;
};
// The translation cannot be turned back: several codes share KENVAR_FAILURE, and both
// TBX_MERGE_CONFLICT and TBX_NOTHING_TO_MERGE become KENVAR_MERGE_CONFLICT.
constexpr CodeStatus kStatusOfCode[] = {
    {TBX_SUCCESS, KENVAR_SUCCESS},
    {TBX_FAILURE, KENVAR_FAILURE},
    {TBX_WRONG_VERSION, KENVAR_UNSUPPORTED_MODEL},
    {TBX_UNKNOWN_ID, KENVAR_FAILURE},
    {TBX_CODE_4, KENVAR_FAILURE},
    {TBX_COUNT_MISMATCH, KENVAR_FAILURE},
    {TBX_CODE_6, KENVAR_FAILURE},
    {TBX_NULL_ARGUMENT, KENVAR_BAD_ARGUMENT},
    {TBX_OUT_OF_RANGE, KENVAR_BAD_ARGUMENT},
    {TBX_BAD_MODEL, KENVAR_CORRUPT_MODEL},
    {TBX_CODE_10, KENVAR_FAILURE},
    {TBX_LAST_KEYWORD, KENVAR_LAST_KEYWORD},
    {TBX_KEYWORD_NOT_FOUND, KENVAR_UNKNOWN_KEYWORD},
    {TBX_USER_NOT_FOUND, KENVAR_UNKNOWN_USER},
    {TBX_USER_EXISTS, KENVAR_FAILURE},
    {TBX_PAIR_ACTIVE, KENVAR_PAIR_ALREADY_ACTIVE},
    {TBX_PAIR_NOT_ACTIVE, KENVAR_PAIR_NOT_ACTIVE},
    {TBX_PAIR_USER_DEFINED, KENVAR_USER_DEFINED_KEYWORD},
    {TBX_MERGE_CONFLICT, KENVAR_MERGE_CONFLICT},
    {TBX_NOTHING_TO_MERGE, KENVAR_MERGE_CONFLICT},
};
constexpr bool in_code_order() {
  for (u32 i = 0; i < std::size(kStatusOfCode); ++i) {
    if (kStatusOfCode[i].code != i) return false;
  }
  return true;
}
// Guards the lookup by index: a row inserted or swapped out of place would shift statuses without
// a sign. A new code needs its row at the index equal to its value, and the 20 raised.
static_assert(in_code_order() && std::size(kStatusOfCode) == 20);

// Fixed-point scales.
constexpr double kWeightScale = 16.0, kMeanScale = 2048.0, kInvvarScale = 128.0;
// The threshold tables hold 16-bit entries, so the scale sets both step and range: keyword
// thresholds run from -1 to just under 1 in steps of 1/32768, user thresholds from -512 to just
// under 512 in steps of 1/64. The value 0.5 is 16384 in the first and 32 in the second.
constexpr double kKeywordThresholdScale = 32768.0, kUserThresholdScale = 64.0;

using kv::fx::to_q16;
using kv::fx::to_q32;

// The scales are powers of two, so the reciprocal is exact in float and a 16-bit v converts
// without rounding: -96 at scale 64 gives -1.5. A wider v keeps only float's 24 significant bits.
float from_fixed(i32 v, double scale) { return static_cast<float>(v) * static_cast<float>(1.0 / scale); }

// Appends row `row` of a table of `width` entries per row, each / scale.
void append_row(zeb::vector<float>& out, const kv::le_i16* table, u64 row, u64 width, double scale) {
  // Adds behind what out already holds. With width 3, row 2 reads entries 6, 7 and 8.
  for (u64 i = 0; i < width; ++i) out.push_back(from_fixed(table[row * width + i], scale));
}

// A copy of a table of rows x width entries whose row `row` holds values[0..width) in fixed
// point, handed to the array setter `id`.
u32 set_row(_TBX_ModelType* model, u32 id, const kv::le_i16* table, u64 rows, u64 width, u64 row,
            const zeb::vector<float>& values, double scale) {
  // The array setter takes a whole table, so changing one row means handing over all of them.
  // values must hold at least width entries and row must be below rows; both callers check this
  // first.
  const u64 n = rows * width;
  std::unique_ptr<kv::le_i16[]> copy(new (std::nothrow) kv::le_i16[n == 0 ? 1 : n]);
  if (!copy) return KENVAR_BAD_ARGUMENT;
  // Two bytes per entry. The other rows keep their stored fixed-point values this way, with no
  // trip through float that could round them.
  tbx_layout::copy_bytes(copy.get(), table, 2 * n);
  // With width 4 and row 1 this overwrites entries 4 to 7. The copy is freed when this function
  // returns, so the setter must not keep the pointer.
  for (u64 i = 0; i < width; ++i) copy[row * width + i] = to_q16(values[i], scale);
  return convertErrorCode(static_cast<int>(tbx_model_set_array(model, id, copy.get(), tbx_layout::clamp_u32(n))));
}

}  // namespace

extern "C" {

u32 convertErrorCode(int code) {
  // Codes outside the table, such as -1 or 20, fall back to the general failure. The sign is
  // tested before the cast, which would turn a negative code into a huge index.
  if (code < 0 || static_cast<u64>(code) >= std::size(kStatusOfCode)) return KENVAR_FAILURE;
  return kStatusOfCode[code].status;
}

}  // extern "C"

bool isInvalidModelVersion(const _TBX_ModelType* model) {
  return model == nullptr || model->global_header_model_version != 5;
}

// ---- Life cycle -----------------------------------------------------------------------------

KenvarSoundModel::KenvarSoundModel() : model(tbx_model_create(5)), buffer(nullptr) {}

KenvarSoundModel::~KenvarSoundModel() { dealloc(); }

// Frees the model together with the bytes it may have been decoded from, and nulls both pointers
// so that a repeated call finds nothing left to free. Pointers taken from the model's tables are
// dead afterwards.
void KenvarSoundModel::dealloc() {
  delete[] buffer;
  buffer = nullptr;
  tbx_model_destroy(model);
  model = nullptr;
}

// Takes ownership of next. It must be neither the current model nor one that points into this
// object's buffer, because dealloc frees both before next is stored.
void KenvarSoundModel::install(_TBX_ModelType* next) {
  dealloc();
  model = next;
}

// The gate before v5 is used: where it is false, the model is missing or its header carries
// another version.
bool KenvarSoundModel::hasV5() const { return model != nullptr && model->global_header_model_version == 5; }

// ---- Reading, writing, copying ----------------------------------------------------------------

namespace {

// The arguments readFrom refuses before it copies anything.
bool readable(const u8* data, u32 size) { return size <= TBX_MAX_PAYLOAD_BYTES && (data != nullptr || size == 0); }

}  // namespace

u32 KenvarSoundModel::readFrom(u8* data, u32 size) {
  // The old model goes before the input is looked at, so a refused or failed read leaves a new
  // model and not the previous one.
  dealloc();
  model = tbx_model_create(5);
  if (model == nullptr) return KENVAR_BAD_ARGUMENT;
  if (!readable(data, size)) return KENVAR_BAD_ARGUMENT;
  buffer = new (std::nothrow) u8[size == 0 ? 1 : size];
  if (buffer == nullptr) return KENVAR_BAD_ARGUMENT;
  // The decoded model is a view that can point into this copy, so buffer has to live as long as
  // the model. The caller's data is free to go after the return.
  if (size != 0) std::memcpy(buffer, data, size);

  // The body is bounded by the bytes present, whatever the payload field says.
  const u32 rc = tbx_model_decode_buffer(buffer, size, tbx_body_rule::present, model);
  // Tested before rc, so a foreign version is reported as such even when decoding failed as well.
  // The header keeps that version, and hasV5 then turns the later calls away.
  if (model->global_header_model_version != 5) return KENVAR_UNSUPPORTED_MODEL;
  // A partly decoded view would hold counts without their arrays: leave an empty model.
  if (rc != TBX_SUCCESS) std::memset(static_cast<void*>(&model->v5), 0, sizeof(model->v5));
  return convertErrorCode(static_cast<int>(rc));
}

u32 KenvarSoundModel::writeTo(u8* out) const {
  if (model == nullptr || out == nullptr) return KENVAR_BAD_ARGUMENT;
  if (!hasV5()) return KENVAR_UNSUPPORTED_MODEL;
  return convertErrorCode(static_cast<int>(tbx_model_serializer(model, out)));
}

u32 KenvarSoundModel::getBinaryModelSize() const {
  // Without a model the answer is the global header alone, not 0.
  return model == nullptr ? TBX_GLOBAL_HEADER_BYTES : tbx_model_get_size(model);
}

u32 KenvarSoundModel::assignFrom(KenvarSoundModel& other) {
  // The copy is built before the old model goes, so that assigning from itself works.
  _TBX_ModelType* next = tbx_model_create(5);
  if (next == nullptr) {
    dealloc();
    return KENVAR_BAD_ARGUMENT;  // no memory
  }
  const u32 rc = other.model == nullptr ? TBX_FAILURE : tbx_model_assigner(other.model, next);
  // Done whatever rc says: after a failed copy this object holds the new model and not its old
  // contents. other.model must not be read past this point, since other may be this object.
  install(next);
  return rc;
}

u32 KenvarSoundModel::mergeFrom(KenvarSoundModel& a, KenvarSoundModel& b) {
  // The merges read a and b, which may be this object: its old model goes only at the end.
  _TBX_ModelType* trial = tbx_model_create(5);
  if (trial == nullptr) {
    dealloc();
    return KENVAR_BAD_ARGUMENT;  // no memory
  }
  if (a.model == nullptr || b.model == nullptr ||
      a.model->global_header_model_version != b.model->global_header_model_version ||
      a.model->global_header_model_version != 5) {
    // A refused merge still replaces the old contents, here with the fresh trial model, so no
    // failure path keeps the model from before the call.
    install(trial);
    return KENVAR_FAILURE;
  }
  // b first: a conflict that only this order meets is reported too.
  u32 rc = tbx_model_merger_v5(b.model, a.model, trial);
  if (rc != TBX_SUCCESS) {
    install(trial);
    return convertErrorCode(static_cast<int>(rc));
  }
  // The trial only served to find conflicts. The result that is kept comes from a second merge
  // with a first, into a model of its own so that nothing of the trial remains in it.
  tbx_model_destroy(trial);
  _TBX_ModelType* merged = tbx_model_create(5);
  if (merged == nullptr) {
    dealloc();
    return KENVAR_BAD_ARGUMENT;
  }
  rc = tbx_model_merger_v5(a.model, b.model, merged);
  install(merged);
  return convertErrorCode(static_cast<int>(rc));
}

// ---- Queries --------------------------------------------------------------------------------

u16 KenvarSoundModel::getNumKeywords() const {
  // A 0 stands both for no model and for a model without keywords; the four getters below answer
  // in the same way.
  return model == nullptr ? 0 : model->v5.configuration.configuration_number_keywords;
}
u16 KenvarSoundModel::getNumUsers() const {
  return model == nullptr ? 0 : model->v5.configuration.configuration_number_users;
}
u16 KenvarSoundModel::getNumKeywordThresholds() const {
  return model == nullptr ? 0 : model->v5.configuration.configuration_number_keyword_sensitivity_levels;
}
u16 KenvarSoundModel::getNumUserThresholds() const {
  return model == nullptr ? 0 : model->v5.configuration.configuration_number_user_sensitivity_levels;
}
u16 KenvarSoundModel::getNumActiveUserModels() const {
  return model == nullptr ? 0 : model->v5.configuration.configuration_number_active_user_models;
}

namespace {

// The spell getters' statuses from the lookup's codes.
u32 spell_status(u32 rc) {
  // Coarser than convertErrorCode: TBX_BAD_MODEL, for one, becomes KENVAR_FAILURE here where the
  // table would give KENVAR_CORRUPT_MODEL.
  switch (rc) {
    case TBX_SUCCESS:
      return KENVAR_SUCCESS;
    case TBX_OUT_OF_RANGE:
    case TBX_NULL_ARGUMENT:
      return KENVAR_BAD_ARGUMENT;
    default:
      return KENVAR_FAILURE;
  }
}

i32 find_index(const tbx_lookup::NameArea& names, const char* name) {
  // Null is answered before the lookup sees it, and any negative lookup result becomes the single
  // value -1, so callers need only test for a negative index.
  if (name == nullptr) return -1;
  const i64 r = tbx_lookup::find_name(names, name);
  return r < 0 ? -1 : static_cast<i32>(r);
}

}  // namespace

u32 KenvarSoundModel::getKeywordSpell(i16 index, char* out) const {
  if (model == nullptr) return KENVAR_BAD_ARGUMENT;
  if (!hasV5()) return KENVAR_UNSUPPORTED_MODEL;
  // The index range and a null out are not tested here; they come back through the lookup's codes,
  // both as KENVAR_BAD_ARGUMENT.
  return spell_status(tbx_lookup::keyword_spell(model->v5, index, out));
}

u32 KenvarSoundModel::getUserSpell(i16 index, char* out) const {
  if (model == nullptr) return KENVAR_BAD_ARGUMENT;
  if (!hasV5()) return KENVAR_UNSUPPORTED_MODEL;
  return spell_status(tbx_lookup::user_spell(model->v5, index, out));
}

i32 KenvarSoundModel::findKeywordIdByName(const char* name) const {
  return hasV5() ? find_index(tbx_lookup::keyword_names(model->v5), name) : -1;
}

i32 KenvarSoundModel::findUserIdByName(const char* name) const {
  return hasV5() ? find_index(tbx_lookup::user_names(model->v5), name) : -1;
}

i32 KenvarSoundModel::findActiveUserId(i16 keyword, u16 user) const {
  // The lookup takes a signed 16-bit user, and the cast would turn 32768 into -32768, so the upper
  // half of the u16 range is refused first.
  if (!hasV5() || user >= 32768) return -1;
  u16 index = 0;
  if (tbx_lookup::active_user_index(model->v5, keyword, static_cast<i16>(user), &index) != TBX_SUCCESS) return -1;
  return index;
}

bool KenvarSoundModel::isKeywordUserAssociated(int keyword, int user) {
  if (!hasV5()) return false;
  const _TBX_ConfigurationTypeV5& c = model->v5.configuration;
  // Tested on the signed arguments, before the casts below would turn a negative one into a huge
  // index.
  if (keyword < 0 || keyword >= c.configuration_number_keywords || user < 0 || user >= c.configuration_number_users) {
    return false;
  }
  // The table has one row per user and one column per keyword: with 3 keywords, user 1 and keyword
  // 2 are entry 1 * 3 + 2 = 5. pairStates uses the same layout.
  const u64 p = static_cast<u64>(user) * c.configuration_number_keywords + static_cast<u64>(keyword);
  return model->v5.user_model.user_model_num_user_state_per_keyword[p] != 0;
}

bool KenvarSoundModel::isUserDefinedKeyword(int keyword) {
  if (!hasV5()) return false;
  const u64 flags = model->v5.keyword_model.keyword_model_user_defined_keyword_bit_flags;
  // The mask keeps the shift below 64, beyond which it would be undefined. Keyword 3 reads bit 3,
  // and keyword 67 comes round to the same bit, as in setUserDefinedKeywords.
  return ((flags >> (static_cast<u32>(keyword) & 63u)) & 1u) != 0;
}

u16 KenvarSoundModel::getLanguageID(int keyword) {
  // The 0 returned here cannot be told from a stored 0, so a caller that must know the difference
  // checks the index itself.
  if (!hasV5() || keyword < 0 || keyword >= model->v5.configuration.configuration_number_keywords) return 0;
  return model->v5.keyword_model.keyword_model_locale_id_per_keywords[keyword];
}

bool KenvarSoundModel::isEnsemble() { return hasV5() && model->v5.configuration.configuration_is_ensemble != 0; }

bool KenvarSoundModel::isStripped() {
  if (!hasV5()) return false;
  const u64 k_count = model->v5.configuration.configuration_number_keywords;
  const u64 u_count = model->v5.configuration.configuration_number_users;
  // Without keywords the extra row has no entries, so there is nothing left to strip.
  if (k_count == 0) return true;
  // The impostor table has one row more than there are users, and the last row belongs to the
  // UBMs. With 2 users and 3 keywords it starts at entry 6 and has 3 entries; the model counts as
  // stripped when none of them is set.
  const kv::le_u16* ubm_row = model->v5.user_model.user_model_num_impostor_state_per_keyword + u_count * k_count;
  return tbx_lookup::count_set(ubm_row, k_count) == 0;
}

u32 KenvarSoundModel::getUserThresholdSeeds(int keyword, _UserThresholdSeedTypeV5* out) {
  if (model == nullptr || out == nullptr) return KENVAR_BAD_ARGUMENT;
  if (!hasV5()) return KENVAR_UNSUPPORTED_MODEL;
  if (keyword < 0 || keyword >= model->v5.configuration.configuration_number_keywords) return KENVAR_BAD_ARGUMENT;
  // Copies the record's bytes as stored. Unlike the threshold getters this converts nothing to
  // float.
  std::memcpy(out, &model->v5.keyword_model.keyword_model_user_threshold_seeds_per_keywords[keyword], sizeof *out);
  return KENVAR_SUCCESS;
}

// ---- Thresholds -----------------------------------------------------------------------------

u32 KenvarSoundModel::getKeywordThresholds(int keyword, zeb::vector<float>& out) const {
  if (model == nullptr) return KENVAR_BAD_ARGUMENT;
  if (!hasV5()) return KENVAR_UNSUPPORTED_MODEL;
  const _TBX_ConfigurationTypeV5& c = model->v5.configuration;
  if (keyword < 0 || keyword >= c.configuration_number_keywords) return KENVAR_BAD_ARGUMENT;
  // out is not cleared: with 3 levels, asking for keywords 0 and 1 in turn leaves 6 values in it.
  // A caller that wants a single row passes an empty vector.
  append_row(out, model->v5.keyword_model.keyword_model_keyword_thresholds, static_cast<u64>(keyword),
             c.configuration_number_keyword_sensitivity_levels, kKeywordThresholdScale);
  return KENVAR_SUCCESS;
}

u32 KenvarSoundModel::getUserThresholds(int activeIndex, zeb::vector<float>& out) const {
  if (model == nullptr) return KENVAR_BAD_ARGUMENT;
  if (!hasV5()) return KENVAR_UNSUPPORTED_MODEL;
  const _TBX_ConfigurationTypeV5& c = model->v5.configuration;
  // Rows are counted by active user models, so the limit is that count and not the number of
  // users.
  if (activeIndex < 0 || activeIndex >= c.configuration_number_active_user_models) return KENVAR_BAD_ARGUMENT;
  append_row(out, model->v5.user_model.user_model_thresholds, static_cast<u64>(activeIndex),
             c.configuration_number_user_sensitivity_levels, kUserThresholdScale);
  return KENVAR_SUCCESS;
}

u32 KenvarSoundModel::setKeywordThresholds(int keyword, const zeb::vector<float>& values) {
  if (model == nullptr) return KENVAR_BAD_ARGUMENT;
  if (!hasV5()) return KENVAR_UNSUPPORTED_MODEL;
  const _TBX_ConfigurationTypeV5& c = model->v5.configuration;
  const u64 lk = c.configuration_number_keyword_sensitivity_levels;
  // Too few values are refused because set_row reads lk of them without a test. With 3 levels, 2
  // values fail, while of 5 the first 3 are used.
  if (keyword < 0 || keyword >= c.configuration_number_keywords || values.size() < lk) return KENVAR_BAD_ARGUMENT;
  return set_row(model, TBX_ID_KEYWORD_THRESHOLDS, model->v5.keyword_model.keyword_model_keyword_thresholds,
                 c.configuration_number_keywords, lk, static_cast<u64>(keyword), values, kKeywordThresholdScale);
}

u32 KenvarSoundModel::setUserThresholds(int activeIndex, zeb::vector<float>& values) {
  if (model == nullptr) return KENVAR_BAD_ARGUMENT;
  if (!hasV5()) return KENVAR_UNSUPPORTED_MODEL;
  const _TBX_ConfigurationTypeV5& c = model->v5.configuration;
  const u64 lu = c.configuration_number_user_sensitivity_levels;
  if (activeIndex < 0 || activeIndex >= c.configuration_number_active_user_models || values.size() < lu) {
    return KENVAR_BAD_ARGUMENT;
  }
  // Goes through the same scale as getUserThresholds: 1.5 is stored as 96 and read back as 1.5.
  return set_row(model, TBX_ID_USER_THRESHOLDS, model->v5.user_model.user_model_thresholds,
                 c.configuration_number_active_user_models, lu, static_cast<u64>(activeIndex), values,
                 kUserThresholdScale);
}

// ---- Trained user data ----------------------------------------------------------------------

u32 KenvarSoundModel::stateGaussians(u32 state, u64* first, u64* count) const {
  // user_physical_state_gauss_offset is used as a number of Gaussians per state, so a state's
  // first Gaussian is the sum of the entries before it. With 4, 2 and 3, state 2 starts at 6 and
  // has 3. The outputs may be used only after KENVAR_SUCCESS.
  if (model == nullptr) return KENVAR_BAD_ARGUMENT;
  if (!hasV5()) return KENVAR_UNSUPPORTED_MODEL;
  const _TBX_UserPhysicalStateTypeV5& ps = model->v5.user_physical_state;
  if (state >= ps.num_user_physical_states) return KENVAR_BAD_ARGUMENT;
  *first = tbx_layout::sum_u32(ps.user_physical_state_gauss_offset, state);
  *count = ps.user_physical_state_gauss_offset[state];
  // The counts come from the model data, and the callers index the arrays with them unchecked. In
  // the example above 6 + 3 = 9 passes with a total of 9 and is corrupt with a total of 8.
  if (*first + *count > ps.num_user_physical_states_total_gaussian) return KENVAR_CORRUPT_MODEL;
  return KENVAR_SUCCESS;
}

u32 KenvarSoundModel::checkTrainedVectors(u64 count, const zeb::vector<float>& weights,
                                          const zeb::vector<zeb::vector<float>>& means,
                                          const zeb::vector<zeb::vector<float>>& invvars) const {
  // Reads v5 without a test of its own: callers must have had a successful stateGaussians first,
  // which also supplies count.
  const u64 d = model->v5.user_physical_state.num_user_physical_states_dimension;
  // The outer sizes come first because the loop indexes means and invvars up to count. Longer
  // vectors are accepted and their surplus is ignored.
  if (weights.size() < count || means.size() < count || invvars.size() < count) return KENVAR_BAD_ARGUMENT;
  for (u64 g = 0; g < count; ++g) {
    if (means[g].size() < d || invvars[g].size() < d) return KENVAR_BAD_ARGUMENT;
  }
  return KENVAR_SUCCESS;
}

u32 KenvarSoundModel::loadTrainedData(u32 state, zeb::vector<float>& weights, zeb::vector<zeb::vector<float>>& means,
                                      zeb::vector<zeb::vector<float>>& invvars) {
  u64 first = 0, count = 0;
  const u32 rc = stateGaussians(state, &first, &count);
  if (rc != KENVAR_SUCCESS) return rc;
  const _TBX_UserPhysicalStateTypeV5& ps = model->v5.user_physical_state;
  // Rows are padded to a multiple of 4 entries, so the step between Gaussians is row and not d:
  // with d = 13 the step is 16, and Gaussian 2 starts at entry 32.
  const u64 d = ps.num_user_physical_states_dimension, row = tbx_layout::align4(d);
  // Sets the exact sizes, whatever the vectors held before, in contrast to the threshold getters,
  // which append. Slots added to means and invvars are zero-filled, which is a valid empty vector,
  // so the inner resize can work on them.
  weights.resize(count);
  means.resize(count);
  invvars.resize(count);
  for (u64 g = 0; g < count; ++g) {
    const u64 at = (first + g) * row;
    // Weights have one entry per Gaussian and are indexed without the row step that the means and
    // inverse variances need.
    weights[g] = from_fixed(ps.user_physical_state_weight_gconst[first + g], kWeightScale);
    means[g].resize(d);
    invvars[g].resize(d);
    for (u64 j = 0; j < d; ++j) {
      means[g][j] = from_fixed(ps.user_physical_state_means[at + j], kMeanScale);
      invvars[g][j] = from_fixed(ps.user_physical_state_invvar[at + j], kInvvarScale);
    }
  }
  return KENVAR_SUCCESS;
}

u32 KenvarSoundModel::writeTrainedData(u32 state, const zeb::vector<float>& weights,
                                       const zeb::vector<zeb::vector<float>>& means,
                                       const zeb::vector<zeb::vector<float>>& invvars) {
  u64 first = 0, count = 0;
  u32 rc = stateGaussians(state, &first, &count);
  // Sizes are checked before the first store, so a refused call leaves the model's numbers
  // untouched.
  if (rc == KENVAR_SUCCESS) rc = checkTrainedVectors(count, weights, means, invvars);
  if (rc != KENVAR_SUCCESS) return rc;
  // Writes straight into the model's arrays, without a setter, which works because neither the
  // counts nor the dimension change. For a model that was read in, these can be bytes of buffer,
  // never of the caller's data.
  _TBX_UserPhysicalStateTypeV5& ps = model->v5.user_physical_state;
  const u64 d = ps.num_user_physical_states_dimension, row = tbx_layout::align4(d);
  for (u64 g = 0; g < count; ++g) {
    const u64 at = (first + g) * row;
    // The weight goes through the 32-bit conversion: -2.5 at scale 16 is stored as -40.
    ps.user_physical_state_weight_gconst[first + g] = to_q32(weights[g], kWeightScale);
    for (u64 j = 0; j < d; ++j) {
      // A value of 1.5 becomes 3072 as a mean and 192 as an inverse variance. The padding entries
      // from d up to row are left as they are.
      ps.user_physical_state_means[at + j] = to_q16(means[g][j], kMeanScale);
      ps.user_physical_state_invvar[at + j] = to_q16(invvars[g][j], kInvvarScale);
    }
  }
  return KENVAR_SUCCESS;
}

u32 KenvarSoundModel::pairStates(const char* keyword, const char* user, u32* userState, u32* impostorState) const {
  // The keyword is looked up first, so when both names are unknown the status is
  // KENVAR_UNKNOWN_KEYWORD.
  const i32 k = findKeywordIdByName(keyword);
  if (k < 0) return KENVAR_UNKNOWN_KEYWORD;
  const i32 u = findUserIdByName(user);
  if (u < 0) return KENVAR_UNKNOWN_USER;
  // Both lookups found a name, so the model is version 5.
  const _TBX_ModelTypeV5& v = model->v5;
  const u64 k_count = v.configuration.configuration_number_keywords;
  const u64 u_count = v.configuration.configuration_number_users;
  const u64 p = static_cast<u64>(u) * k_count + static_cast<u64>(k);
  const _TBX_UserModelTypeV5& um = v.user_model;
  // A pair counts as active here only with an entry in both tables, since one state is needed from
  // each list.
  if (um.user_model_num_user_state_per_keyword[p] == 0 || um.user_model_num_impostor_state_per_keyword[p] == 0) {
    return KENVAR_PAIR_NOT_ACTIVE;
  }
  // The state lists hold entries for active pairs only, so the position is the number of set pairs
  // before p. With the pair entries 1, 0, 1, 1 and p = 3, two are set before it and a is 2.
  const u64 a = tbx_lookup::count_set(um.user_model_num_user_state_per_keyword, p);
  // Entry a of both state lists; each list and each state index is checked against the model.
  const u64 impostors = tbx_layout::sum_u16(um.user_model_num_impostor_state_per_keyword, (u_count + 1) * k_count);
  // The two lists differ in length: the impostor list also covers the UBM row, hence the sum over
  // u_count + 1 rows, while the user list is bounded by the active user models.
  if (a >= v.configuration.configuration_number_active_user_models || a >= impostors) return KENVAR_CORRUPT_MODEL;
  *userState = um.user_model_user_physical_state_index_per_user[a];
  *impostorState = um.user_model_user_physical_state_index_per_impostor[a];
  const u32 nu = v.user_physical_state.num_user_physical_states;
  if (*userState >= nu || *impostorState >= nu) return KENVAR_CORRUPT_MODEL;
  return KENVAR_SUCCESS;
}

u32 KenvarSoundModel::setTrainedUserData(char* keyword, char* user, KenvarTrainedUserModel& userModel,
                                         KenvarTrainedUserModel& impostorModel) {
  u32 user_state = 0, impostor_state = 0;
  u32 rc = pairStates(keyword, user, &user_state, &impostor_state);
  if (rc != KENVAR_SUCCESS) return rc;
  // Both GMMs are checked before either is written.
  u64 first = 0, count = 0;
  // The order matters: first and count are reused, so the user vectors must be checked before the
  // impostor state overwrites them. writeTrainedData repeats these checks on unchanged data, so
  // the second write is not refused after the first has been done.
  if ((rc = stateGaussians(user_state, &first, &count)) != KENVAR_SUCCESS ||
      (rc = checkTrainedVectors(count, userModel.weights, userModel.means, userModel.invvars)) != KENVAR_SUCCESS ||
      (rc = stateGaussians(impostor_state, &first, &count)) != KENVAR_SUCCESS ||
      (rc = checkTrainedVectors(count, impostorModel.weights, impostorModel.means, impostorModel.invvars)) !=
          KENVAR_SUCCESS) {
    return rc;
  }
  rc = writeTrainedData(user_state, userModel.weights, userModel.means, userModel.invvars);
  if (rc != KENVAR_SUCCESS) return rc;
  // Written last, so if both indexes name the same state, the impostor values are the ones that
  // stay.
  return writeTrainedData(impostor_state, impostorModel.weights, impostorModel.means, impostorModel.invvars);
}

u32 KenvarSoundModel::getTrainedUserData(char* keyword, char* user, KenvarTrainedUserModel& userModel,
                                         KenvarTrainedUserModel& impostorModel) {
  u32 user_state = 0, impostor_state = 0;
  u32 rc = pairStates(keyword, user, &user_state, &impostor_state);
  if (rc != KENVAR_SUCCESS) return rc;
  // The user vectors are already filled when the impostor load runs, so after a failure there
  // userModel holds new data and the status alone tells that the pair is incomplete.
  rc = loadTrainedData(user_state, userModel.weights, userModel.means, userModel.invvars);
  if (rc != KENVAR_SUCCESS) return rc;
  return loadTrainedData(impostor_state, impostorModel.weights, impostorModel.means, impostorModel.invvars);
}

// ---- Editing --------------------------------------------------------------------------------

u32 KenvarSoundModel::registerNewUser(char* user) {
  if (model == nullptr) return KENVAR_BAD_ARGUMENT;
  if (!hasV5()) return KENVAR_UNSUPPORTED_MODEL;
  // Some detail is lost in the table: TBX_USER_EXISTS comes out as the general KENVAR_FAILURE,
  // whereas TBX_PAIR_ACTIVE has a status of its own.
  return convertErrorCode(static_cast<int>(tbx_model_register_user_v5(model, user)));
}

u32 KenvarSoundModel::registerNewActiveUserModel(char* keyword, char* user) {
  if (model == nullptr) return KENVAR_BAD_ARGUMENT;
  if (!hasV5()) return KENVAR_UNSUPPORTED_MODEL;
  return convertErrorCode(static_cast<int>(tbx_model_register_active_user_v5(model, keyword, user)));
}

u32 KenvarSoundModel::setUserDefinedKeywords(int keyword) {
  if (model == nullptr) return KENVAR_BAD_ARGUMENT;
  if (!hasV5()) return KENVAR_UNSUPPORTED_MODEL;
  // The setter takes the whole flag word, so the stored bits are read first and one is added:
  // flags 1 and keyword 2 give 1 | 4 = 5. The 64-bit 1 is needed for shifts past 31.
  const u64 flags =
      model->v5.keyword_model.keyword_model_user_defined_keyword_bit_flags | (u64{1} << (static_cast<u32>(keyword) & 63u));
  return convertErrorCode(static_cast<int>(tbx_model_set_value(model, TBX_ID_USER_DEFINED_FLAGS, &flags)));
}

u32 KenvarSoundModel::removeKeyword(const char* keyword) {
  if (model == nullptr) return KENVAR_BAD_ARGUMENT;
  // The three removals answer another version with KENVAR_FAILURE, not with the
  // KENVAR_UNSUPPORTED_MODEL of the registrations.
  if (!hasV5()) return KENVAR_FAILURE;
  // One deleter serves the three removals, and the null argument tells it which kind is meant:
  // null in the user's place here, null in the keyword's place in removeUser.
  return convertErrorCode(static_cast<int>(tbx_model_deleter_v5(model, keyword, nullptr)));
}

u32 KenvarSoundModel::removeUser(const char* user) {
  if (model == nullptr) return KENVAR_BAD_ARGUMENT;
  if (!hasV5()) return KENVAR_FAILURE;
  return convertErrorCode(static_cast<int>(tbx_model_deleter_v5(model, nullptr, user)));
}

u32 KenvarSoundModel::removeKeywordUserPair(const char* keyword, const char* user) {
  if (model == nullptr) return KENVAR_BAD_ARGUMENT;
  if (!hasV5()) return KENVAR_FAILURE;
  // Both names must be given: with a null user this would be the very call that removeKeyword
  // makes, with a null keyword that of removeUser.
  return convertErrorCode(static_cast<int>(tbx_model_deleter_v5(model, keyword, user)));
}

// Works on the UBM entries that isStripped looks for in the last row of the impostor table.
u32 KenvarSoundModel::strip() {
  if (model == nullptr) return KENVAR_BAD_ARGUMENT;
  if (!hasV5()) return KENVAR_UNSUPPORTED_MODEL;
  // The UBMs of keywords 0 to K-1 in turn, planned together and installed once.
  return convertErrorCode(static_cast<int>(tbx_model_stripper_v5(model)));
}
