/*
 * Turns 16-bit PCM into keyword and speaker decisions for one channel, in f32. Each 160-sample
 * block is scaled, made into features and queued in the normaliser; a batch of queued frames then
 * feeds the keyword search, the optional end-of-keyword search and the user verification. Frame
 * results gather in the channel record, and only after the batch do the status machine and the
 * report read them. Sizing and initialisation walk the same list of blocks, so a change to one
 * needs the same change in the other. Initialisation ends in the reinit step, which sets the
 * status that processing requires.
 */
#include "gmm/driver/engine_driver_f.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "core/fixed/fixed_basic.h"
#include "gmm/frontend/float_greater.h"
#include "gmm/frontend/mfcc_tables.h"
#include "gmm/search/model_check.h"

namespace {

using Data = _RudirEredazMultiKWDataType_f;
using Param = _RudirEredazMultiKWParamType_f;

constexpr u32 kOk = 0, kRefused = 1, kMoreData = 2, kBadCount = 5, kBadModel = 6, kNothingOn = 8;
constexpr u16 kSearching = 1, kDetected = 2, kRejected = 4, kWaitingEnd = 5;

// Rounds up to a multiple of 8, so 13 gives 16 and 16 stays 16. Arena blocks rely on it to keep
// the next block aligned.
u32 align8(u32 n) { return (n + 7u) & ~7u; }

const _TBX_ModelTypeV5_FEx& view(const Data* d) { return d->model.fex; }
u32 keywords(const Data* d) { return view(d).configuration.configuration_number_keywords; }
u32 pairs(const Data* d) { return view(d).configuration.configuration_number_active_user_models; }

// Zeroes the record before any check, so a failed decode leaves no stale fields behind. A null
// parameter or model counts as a bad model, not as a refusal.
u32 decode(const Param* p, _TBX_ModelType_FEx* m) {
  std::memset(static_cast<void*>(m), 0, sizeof *m);
  if (p == nullptr || p->model == nullptr) return kBadModel;
  return tbx_model_decoder_FEx_sized(p->model, p->modelSize, m) == 0 ? kOk : kBadModel;
}

void front_end_params(_FeatureExtractionParamType_f* p) {
  p->shift = 160;
  p->length = 480;
  p->features = 39;
  p->window = U32_RAW_Hamming480;
  p->deltaMode = 1;
}

// table[i] not above the score, within the relative tolerance.
bool not_above(float entry, float score) {
  // The tolerance scales with the larger magnitude: near 2.0 an entry may exceed the score by
  // about 2.4e-7 and still pass. A NaN on either side makes the comparison false, so it never
  // raises a level.
  return entry - score <= FLT_EPSILON * std::fmax(std::fabs(entry), std::fabs(score));
}

u8 level_of(float score, const kv::le_f32* row, u32 count) {
  u8 level = 0;
  const u32 n = count < 256 ? count : 256;
  for (u32 i = 0; i < n; ++i) {
    if (not_above(row[i], score)) level = static_cast<u8>(i);
  }
  return level;
}

// The thresholds lie row by row, L per keyword, so keyword 2 with L = 10 starts at entry 20. The
// 64-bit product keeps a large k * L from wrapping.
u8 keyword_level(const Data* d, u32 k, float score) {
  const u32 L = view(d).configuration.configuration_number_keyword_sensitivity_levels;
  return level_of(score, view(d).keyword_model.keyword_model_keyword_thresholds + u64{k} * L, L);
}

u8 pair_level(const Data* d, u32 j, float score) {
  const u32 L = view(d).configuration.configuration_number_user_sensitivity_levels;
  return level_of(score, view(d).user_model.user_model_thresholds + u64{j} * L, L);
}

// The sign test must come first, because -1 stands for no keyword chosen and must not reach the
// query.
bool keyword_end_on(Data* d, i16 k) { return k >= 0 && KeywordEndDetection_isEnabled_f(&d->keywordEnd, k) != 0; }

// keywordOn keeps the masked mode bit as it is, while the other two flags become 0 or 1, so test
// keywordOn for nonzero instead of comparing it with 1.
void apply_mode(Data* d, const Param* p) {
  d->mode = p->mode;
  d->keywordOn = p->mode & KENVAR_MODE_KEYWORD;
  d->verifyOn = (p->mode & KENVAR_MODE_VERIFY) ? 1 : 0;
  d->keepState = (p->mode & KENVAR_MODE_KEEP_STATE) ? 1 : 0;
  d->gain = p->gain;
  d->epdOnset = p->epdOnset;
  d->epdOffset = p->epdOffset;
}

// The enable array holds K keyword flags followed by one flag per pair. At least one keyword must
// be on, and a pair may be on only if its keyword is: with K = 2 and flags {1, 0, 0, 1}, the setup
// is refused if pair 1 belongs to keyword 1.
bool enable_rule(const _TBX_ModelTypeV5_FEx& m, const u8* enable) {
  const u32 K = m.configuration.configuration_number_keywords;
  bool any = false;
  for (u32 k = 0; k < K; ++k) any = any || enable[k] != 0;
  bool ok = any;
  gmm::for_each_active_pair(m.user_model.user_model_num_user_state_per_keyword, K,
                            m.configuration.configuration_number_users, [&](u64 a, u64 k) {
                              if (enable[k] == 0 && enable[K + a] != 0) ok = false;
                            });
  return ok;
}

// Reads the array as one Gaussian count per state and stops at the first zero. An empty set of
// states passes.
bool states_have_gaussians(const kv::le_u32* counts, u32 states) {
  for (u32 s = 0; s < states; ++s) {
    if (counts[s] == 0u) return false;
  }
  return true;
}

// Answers 1 without asking the search when no keyword search runs, since its record is then not
// set up.
u32 all_held(Data* d) {
  if (keywords(d) == 0 || !d->keywordOn) return 1;
  u8 held = 0;
  MultipleKeywordDetection_check_rejection_f(&d->keywordSearch, &held);
  return held;
}

// Handles at most framesPerCall queued frames, then updates status and report once for the whole
// batch. A normal call accepts a short batch and returns kMoreData only if no frame was ready. A
// flush ignores frame errors, but a queue that runs dry early ends it with kRefused, before status
// and report are touched.
u32 run_queue(Data* d, u16 epdState, bool flushing) {
  u32 processed = 0;
  u32 previousSkip = 1;
  for (i32 i = 0; i < d->framesPerCall; ++i) {
    if (MultipleFeatureNormalizer_available_f(d->normalizer) != 0) {
      if (flushing) return kRefused;
      break;
    }
    // Skipping alternates within a batch and always starts with a full frame: four frames get skip
    // values 0, 1, 0, 1. A flush skips none.
    const u32 skip = (!flushing && d->frameSkipping && i > 0 && previousSkip == 0) ? 1 : 0;
    const u32 r = RudirEredazMultiKW_process_feature_f(d, skip);
    // The pop comes before the error check, so a frame that failed does not stay at the head and
    // fail again on the next call.
    MultpleFeatureNormalizer_pop_f(d->normalizer);
    if (r != 0 && !flushing) return r;
    previousSkip = skip;
    ++processed;
  }
  if (!flushing && processed == 0) return kMoreData;
  // The result is dropped on purpose of the flow here: a channel that has already decided answers
  // kRefused, yet the report is still rebuilt and the call returns kOk.
  RudirEredazMultiKW_status_update_f(d, static_cast<u8>(all_held(d)), epdState);
  RudirEredazMultiKW_generate_report_f(d);
  return kOk;
}

}  // namespace

extern "C" {

u32 RudirEredazMultiKW_get_feature_extraction_param_f(_FeatureExtractionParamType_f* p) {
  if (p == nullptr) return kRefused;
  front_end_params(p);
  return kOk;
}

// Adds up the blocks that init_f carves, for the mode and enable flags given here. A part left out
// of the mode gets no space, so the arena must be sized with the same parameters that init_f
// receives. On failure the size stays 0.
u32 RudirEredazMultiKW_get_size_f(_RudirEredazMultiKWParamType_f* param, u32* size) {
  if (param == nullptr || size == nullptr) return kRefused;
  *size = 0;
  _TBX_ModelType_FEx m;
  if (decode(param, &m) != 0) return kBadModel;
  const auto& v = m.fex;
  const u32 K = v.configuration.configuration_number_keywords;
  const u32 P = v.configuration.configuration_number_active_user_models;
  _FeatureExtractionParamType_f fp;
  front_end_params(&fp);
  u32 s = 0;
  FeatureExtraction_getTotalBufferSize_f(&fp, &s);
  // The normaliser size is added unrounded, here and in init_f, so it has to be a multiple of 8
  // for the blocks behind it to stay aligned.
  u64 total = align8(s) + MultipleFeatureNormalizer_get_size_f();
  if (param->mode & KENVAR_MODE_KEYWORD) {
    const u32 rc = MultipleKeywordDetection_get_size_f(&v.configuration, &v.keyword_model, &v.keyword_physical_state,
                                                       param->enable, &s);
    if (rc != 0) return rc;
    total += align8(s);
  }
  // Two result arrays of 16 bytes per keyword. With K = 2 and P = 3 this adds 64 bytes, the pair
  // results add 24 and the level bytes 8.
  total += 32u * K;
  if (param->mode & KENVAR_MODE_VERIFY) {
    const u32 rc = MultipleUserVerification_get_size_f(&v.configuration, &v.keyword_model, &v.user_physical_state, &s);
    if (rc != 0) return rc;
    total += align8(s);
  }
  total += 8u * P;
  KeywordEndDetection_get_size_f(&v.configuration, &v.keyword_model, &s);
  total += align8(s) + align8(K + P);
  // The sum is kept in 64 bits so that a total too large for the u32 result is caught instead of
  // wrapping to a small size.
  if (total > 0xFFFFFFFFu) return kBadModel;
  *size = static_cast<u32>(total);
  return kOk;
}

// Checks the setup, carves the arena from front to back and leaves the rest to reinit_f. The
// status is written only in that last step, so a zeroed record whose init fails keeps status 0 and
// process_f refuses it.
u32 RudirEredazMultiKW_init_f(_RudirEredazMultiKWDataType_f* d, _RudirEredazMultiKWParamType_f* p, u8* arena) {
  if (d == nullptr || p == nullptr || arena == nullptr) return kRefused;
  if (p->enable == nullptr || p->sensitivity == nullptr || p->mode == 0) return kRefused;
  if ((reinterpret_cast<uintptr_t>(arena) & 7u) != 0) return kRefused;
  if (decode(p, &d->model) != 0) return kBadModel;
  auto& m = d->model.fex;
  const u32 K = m.configuration.configuration_number_keywords;
  const u32 P = m.configuration.configuration_number_active_user_models;
  // enable and sensitivity are both read up to index K + P - 1, so entryCount has to cover
  // keywords and pairs together.
  if (K == 0 || K + P > gmm::kMaxEntries || p->entryCount < K + P) return kRefused;
  apply_mode(d, p);
  d->frameSkipping = m.configuration.configuration_frame_skip_rate != 0 ? 1 : 0;
  if (!enable_rule(m, p->enable)) return kRefused;
  // Only the parts switched on are checked, so a keyword-only setup accepts a model whose user
  // states have no Gaussians.
  if (d->keywordOn && !states_have_gaussians(m.keyword_physical_state.keyword_physical_state_gauss_offset,
                                             m.keyword_physical_state.num_keyword_physical_states))
    return kBadModel;
  if (d->verifyOn && !states_have_gaussians(m.user_physical_state.user_physical_state_gauss_offset,
                                            m.user_physical_state.num_user_physical_states))
    return kBadModel;
  u8* at = arena;
  _FeatureExtractionParamType_f fp;
  front_end_params(&fp);
  u32 rc = FeatureExtraction_init_f(&d->frontEnd, &fp, at);
  if (rc != 0) return rc;
  u32 bytes = 0;
  FeatureExtraction_getTotalBufferSize_f(&fp, &bytes);
  at += align8(bytes);
  d->normalizer = reinterpret_cast<_MultipleFeatureNormalizerDataType_f*>(at);
  const float decay = m.configuration.configuration_forgetting_factor;
  MultipleFeatureNormalizer_init_f(d->normalizer, &decay);
  at += MultipleFeatureNormalizer_get_size_f();
  // Both records are cleared even when their part is off: a null configuration pointer is how
  // reinit_f knows that a part was never set up.
  std::memset(static_cast<void*>(&d->keywordSearch), 0, sizeof d->keywordSearch);
  std::memset(static_cast<void*>(&d->userVerification), 0, sizeof d->userVerification);
  if (d->keywordOn) {
    // The size is asked for again to learn how far to advance; it must get the same arguments as
    // in get_size_f, or later blocks would move.
    rc = MultipleKeywordDetection_get_size_f(&m.configuration, &m.keyword_model, &m.keyword_physical_state, p->enable,
                                             &bytes);
    if (rc != 0) return rc;
    rc = MultipleKeywordDetection_init_f(&d->keywordSearch, &m.configuration, &m.keyword_model,
                                         &m.keyword_physical_state, p->enable, p->sensitivity, at);
    if (rc != 0) return rc;
    at += align8(bytes);
  }
  // The two arrays must stay adjacent, because the clears of 32 * K bytes here and in reinit_f
  // cover both through keywordResults.
  d->keywordResults = reinterpret_cast<_MultipleKeywordDetectionResultEntryType_f*>(at);
  at += 16u * K;
  d->savedResults = reinterpret_cast<_MultipleKeywordDetectionResultEntryType_f*>(at);
  at += 16u * K;
  std::memset(d->keywordResults, 0, 32u * K);
  d->keywordFrame.detected = 0;
  d->keywordFrame.entries = d->keywordResults;
  if (d->verifyOn) {
    rc = MultipleUserVerification_get_size_f(&m.configuration, &m.keyword_model, &m.user_physical_state, &bytes);
    if (rc != 0) return rc;
    // Pair settings start behind the K keyword entries, so the verifier gets both arrays shifted
    // by K and counts its pairs from 0.
    rc = MultipleUserVerification_init_f(&d->userVerification, &m.configuration, &m.keyword_model, &m.user_model,
                                         &m.user_physical_state, p->enable + K, p->sensitivity + K, at);
    if (rc != 0) return rc;
    at += align8(bytes);
  }
  d->userFrame.verified = 0;
  d->userFrame.entries = reinterpret_cast<_MultipleUserVerificationResultEntryType_f*>(at);
  std::memset(at, 0, 8u * P);
  at += 8u * P;
  rc = KeywordEndDetection_init_f(&d->keywordEnd, &p->keywordEndMask, &m.configuration, &m.keyword_model, at);
  if (rc != 0) return rc;
  KeywordEndDetection_get_size_f(&m.configuration, &m.keyword_model, &bytes);
  at += align8(bytes);
  // One byte per entry, keywords first and pairs from index K on.
  d->levels = at;
  std::memset(d->levels, 0, align8(K + P));
  d->framesPerCall = static_cast<i16>(m.configuration.configuration_max_number_of_processing_frame);
  // The low half selects the keyword search's features and the high half the verifier's, 0 for MVA
  // and 1 for MRA. A value of 0x00010000 gives MVA to the search and MRA to the verifier.
  d->keywordSelector = static_cast<u16>(m.header.header_feature_kind & 0xFFFFu);
  d->userSelector = static_cast<u16>(m.header.header_feature_kind >> 16);
  d->entryCount = static_cast<u8>(K + P);
  d->endDelay = 0;
  std::memset(&d->keywordEndCopy, 0, sizeof d->keywordEndCopy);
  return RudirEredazMultiKW_reinit_f(d, p);
}

// Restarts a channel on the model and arena set up by init_f; the model in p is not read again.
// Mode, gain, end-point settings and sensitivities are taken afresh, and p->sensitivity must hold
// K + P values.
u32 RudirEredazMultiKW_reinit_f(_RudirEredazMultiKWDataType_f* d, _RudirEredazMultiKWParamType_f* p) {
  if (d == nullptr || p == nullptr || d->levels == nullptr) return kRefused;
  if (!(p->mode & (KENVAR_MODE_KEYWORD | KENVAR_MODE_VERIFY))) return kRefused;
  // A part that was not set up at init is never switched on.
  if ((p->mode & KENVAR_MODE_KEYWORD) && d->keywordSearch.configuration == nullptr) return kRefused;
  if ((p->mode & KENVAR_MODE_VERIFY) && d->userVerification.configuration == nullptr) return kRefused;
  apply_mode(d, p);
  const u32 K = keywords(d), P = pairs(d);
  const auto& c = view(d).configuration;
  if (d->keywordOn) {
    MultipleKeywordDetection_reinit_f(&d->keywordSearch);
    const u32 L = c.configuration_number_keyword_sensitivity_levels;
    for (u32 k = 0; k < K; ++k) {
      // Maps a percentage to a threshold index, rounding down: L = 20 and sensitivity 55 give 11.
      // At 100 the product is L itself, one past the last entry of the row, hence the clamp.
      const u32 level = static_cast<u32>(static_cast<float>(L) * p->sensitivity[k] / 100.0f);
      d->keywordSearch.threshold_levels[k] = gmm::clamp_level(level, L);
    }
  }
  if (d->verifyOn) {
    MultipleUserVerification_reinit_f(&d->userVerification);
    const u32 L = c.configuration_number_user_sensitivity_levels;
    for (u32 j = 0; j < P; ++j) {
      const u32 level = static_cast<u32>(static_cast<float>(L) * p->sensitivity[K + j] / 100.0f);
      d->userVerification.threshold_levels[j] = gmm::clamp_level(level, L);
    }
  }
  FeatureExtraction_reinit_f(&d->frontEnd);
  KeywordEndDetection_reinit_f(&d->keywordEnd);
  // A value of -1 means that no keyword is chosen yet; process_feature_f chooses once and then
  // keeps the index until the next reinit.
  d->keywordIndex = -1;
  d->userIndex = -1;
  std::memset(d->keywordResults, 0, 32u * K);
  Epd_init_f(&d->epd, d->epdOnset, d->epdOffset);
  MultipleFeatureNormalizer_reinit_f(d->normalizer);
  std::memset(d->samples, 0, sizeof d->samples);
  d->buffered = 0;
  d->status = kSearching;
  return kOk;
}

// Collects samples until 160 are held, then runs one block. One call completes at most one block,
// so the held samples plus count should not exceed 160. Null samples with a count of 0 flush the
// queue instead.
u32 RudirEredazMultiKW_process_f(_RudirEredazMultiKWDataType_f* d, i16* samples, u32 count) {
  if (d == nullptr || d->status == 0) return kRefused;
  if (!d->keywordOn && !d->verifyOn) return kNothingOn;
  if (samples == nullptr && (count & 0xFFFFu) == 0) return run_queue(d, 0, true);
  if (samples == nullptr) return kRefused;
  if (static_cast<i16>(count) < 1 || d->buffered > 159 || d->buffered < 0) return kBadCount;
  const u32 held = static_cast<u32>(d->buffered);
  // The sum is made in 64 bits so that a huge count cannot wrap below 160. With 100 held and 40
  // new samples, 140 are kept and kMoreData is returned.
  if (u64{held} + count < 160) {
    std::memcpy(d->samples + held, samples, count * sizeof(i16));
    d->buffered = static_cast<i16>(held + count);
    return kMoreData;
  }
  std::memcpy(d->samples + held, samples, (160 - held) * sizeof(i16));
  d->buffered = 0;
  float block[160];
  for (u32 n = 0; n < 160; ++n) {
    // The gain has 8 fraction bits, so 256 leaves a sample unchanged. A sample of 1000 at gain 256
    // reaches the front end as 8000.0; the times 8 is done in 64 bits and saturated to 32.
    const i32 s = (i32{d->gain} * d->samples[n]) >> 8;
    block[n] = static_cast<float>(kv::fx::detail::sat32(i64{s} * 8));
  }
  float* features = nullptr;
  u32 r = FeatureExtraction_extract_feature_f(&d->frontEnd, block, &features);
  if (r != 0) return r;
  u16 epdState = 0;
  // The end-point detector reads the feature straight from the front end, before normalisation, so
  // its state belongs to the newest block even when the queue hands older frames to the search.
  Epd_process_f(&d->epd, &epdState, features[12]);
  r = MultipleFeatureNormalizer_put_f(d->normalizer, features);
  if (r != 0) return r;
  if (d->framesPerCall < 1) return kMoreData;
  return run_queue(d, epdState, false);
}

// Evaluates the frame at the head of the normaliser queue; the caller pops it. Results of the
// previous frame are reset first, with -1 and -512 as floor values. skip reaches only the keyword
// search, while verification runs on every frame.
u32 RudirEredazMultiKW_process_feature_f(_RudirEredazMultiKWDataType_f* d, u32 skip) {
  if (d == nullptr) return kRefused;
  const u32 K = keywords(d), P = pairs(d);
  auto* kr = d->keywordFrame.entries;
  if (K > 0) std::memset(&kr[0], 0, sizeof kr[0]);
  for (u32 k = 0; k < K; ++k) kr[k].confidence = -1.0f;
  auto* ur = d->userFrame.entries;
  if (P > 0) std::memset(&ur[0], 0, sizeof ur[0]);
  for (u32 j = 0; j < P; ++j) ur[j].score = -512.0f;
  d->keywordFrame.detected = 0;
  d->userFrame.verified = 0;
  // Cleared on every frame, so a found end is visible only for the frame that reported it.
  std::memset(&d->keywordEndCopy, 0, sizeof d->keywordEndCopy);
  float* mva = nullptr;
  float* mra = nullptr;
  const bool v = d->verifyOn != 0;
  // Each normalised form is computed only if a selector asks for it, and the verifier's selector
  // counts only while verification is on. A selector other than 0 or 1 leaves the frame pointer
  // null, which is refused below.
  if (d->keywordSelector == 0 || (d->userSelector == 0 && v)) {
    const u32 rc = MultipleFeatureNormalizer_MVA_f(d->normalizer, &mva);
    if (rc != 0) return rc;
  }
  if (d->keywordSelector == 1 || (d->userSelector == 1 && v)) {
    const u32 rc = MultipleFeatureNormalizer_MRA_f(d->normalizer, &mra);
    if (rc != 0) return rc;
  }
  if (d->keywordOn) {
    const float* frame = d->keywordSelector == 0 ? mva : d->keywordSelector == 1 ? mra : nullptr;
    if (frame == nullptr) return kRefused;
    const u32 rc = MultipleKeywordDetection_process_f(&d->keywordSearch, frame, static_cast<i16>(skip));
    if (rc != 0) return rc;
    // The assignment also takes over the entries pointer, so later calls reset and read the
    // search's own entries, no longer the array set at init.
    d->keywordFrame = d->keywordSearch.result;
  }
  if (v) {
    const float* frame = d->userSelector == 0 ? mva : d->userSelector == 1 ? mra : nullptr;
    if (frame == nullptr) return kRefused;
    MultipleUserVerification_process_f(&d->userVerification, frame);
  }
  kr = d->keywordFrame.entries;
  // The results are saved on each frame until a keyword is chosen, including the frame that
  // chooses it. After that the copy is frozen, so reports keep the confidences of the detection
  // frame.
  if (d->keywordIndex < 0) {
    std::memcpy(d->savedResults, kr, 16u * K);
    if (d->keywordFrame.detected) {
      u16 best = 0;
      RudirEredazMultiKW_find_best_keywordIdx_f(d, &best);
      d->keywordIndex = static_cast<i16>(best);
    }
  }
  const i16 k = d->keywordIndex;
  // The status changes only after a batch, so the search for the end starts with the batch that
  // follows the detection, using the keyword chosen then.
  if (d->status == kWaitingEnd && k >= 0) {
    KeywordEndDetection_process_f(&d->keywordEnd, static_cast<u32>(k), kr[k].length, kr[k].confidence);
    KeywordEndDetection_get_result_f(&d->keywordEnd, &d->keywordEndCopy);
  }
  // Without end discovery the verifier scores at once, over the detected length with offset 0.
  // With it, scoring waits for the block below, which passes the length and offset that were
  // found.
  if (d->status == kSearching && d->keywordFrame.detected && v && k >= 0 && !keyword_end_on(d, k)) {
    MultipleUserVerification_get_result_f(&d->userVerification, static_cast<u16>(k), kr[k].length, 0, &d->userFrame);
  }
  if (d->status == kWaitingEnd && d->keywordEndCopy.found && v && k >= 0) {
    MultipleUserVerification_get_result_f(&d->userVerification, static_cast<u16>(k), d->keywordEndCopy.value,
                                          static_cast<u32>(static_cast<i32>(d->keywordEndCopy.offset)), &d->userFrame);
  }
  return kOk;
}

// Moves the status on by one step from the last frame's results. A searching channel may go to
// detected, rejected or waiting for the keyword's end; a waiting one goes to detected or rejected
// once the end is found. Other states are refused, so a decision is not overwritten.
u32 RudirEredazMultiKW_status_update_f(_RudirEredazMultiKWDataType_f* d, u8 allHeld, u16 epdState) {
  if (d == nullptr) return kRefused;
  d->userIndex = -1;
  const i16 k = d->keywordIndex;
  const auto& m = view(d);
  auto best_pair = [&]() {
    u16 j = 0;
    RudirEredazMultiKW_find_best_activeUserIdx_f(d, &j);
    d->userIndex = static_cast<i16>(j);
  };
  switch (d->status) {
    case kWaitingEnd: {
      if (!d->keywordEndCopy.found) return kOk;
      // A keyword with no verification to pass is accepted on detection alone; otherwise a
      // verified pair is needed.
      if (!d->verifyOn || m.configuration.configuration_number_users == 0 || k < 0 ||
          !MultipleUserVerification_is_enabled_f(&d->userVerification, static_cast<u16>(k))) {
        d->status = kDetected;
      } else if (MultipleUserVerification_is_verified_f(&d->userVerification, &d->userFrame, k)) {
        best_pair();
        d->status = kDetected;
      } else {
        d->status = kRejected;
      }
      return kOk;
    }
    case kSearching:
      // Without a detection the channel keeps searching unless the search reports every keyword
      // held or the end-point state is 3.
      if (!d->keywordOn || !d->keywordFrame.detected) {
        if (allHeld) {
          d->status = kRejected;
        } else if (epdState == 3) {
          Epd_reinit_f(&d->epd);
          d->status = kRejected;
        }
        return kOk;
      }
      if (k < 0) return kRefused;
      if (keyword_end_on(d, k)) {
        d->status = kWaitingEnd;
        return kOk;
      }
      // The best-keyword query answers 0 even when no entry is marked, so the chosen entry is
      // checked again before it can decide the status.
      if (!d->keywordFrame.entries[k].detected) return kRefused;
      if (!d->verifyOn) {
        d->status = kDetected;
        return kOk;
      }
      if (MultipleUserVerification_is_enabled_f(&d->userVerification, static_cast<u16>(k))) {
        if (MultipleUserVerification_is_verified_f(&d->userVerification, &d->userFrame, k)) {
          best_pair();
          d->status = kDetected;
        } else {
          d->status = kRejected;
        }
        return kOk;
      }
      d->status = kDetected;
      return kOk;
    default:
      return kRefused;
  }
}

// Converts saved keyword confidences and current pair scores to levels. After a detection only the
// winners stay nonzero: with K = 2, keyword 1 and pair 0, just levels[1] and levels[2] are kept.
u32 RudirEredazMultiKW_generate_report_f(_RudirEredazMultiKWDataType_f* d) {
  if (d == nullptr) return kRefused;
  const u32 K = keywords(d), P = pairs(d);
  d->entryCount = static_cast<u8>(K + P);
  for (u32 k = 0; k < K; ++k) d->levels[k] = keyword_level(d, k, d->savedResults[k].confidence);
  for (u32 j = 0; j < P; ++j) d->levels[K + j] = pair_level(d, j, d->userFrame.entries[j].score);
  const i16 k = d->keywordIndex;
  if (d->status == kDetected) {
    const bool keepKeyword = d->keywordOn && k >= 0;
    const bool keepPair = d->verifyOn && d->userIndex >= 0;
    // Both winning levels are read out before the clear, as they live in the same bytes.
    const u8 kl = keepKeyword ? d->levels[k] : 0;
    const u8 pl = keepPair ? d->levels[K + static_cast<u32>(d->userIndex)] : 0;
    std::memset(d->levels, 0, K + P);
    if (keepKeyword) d->levels[k] = kl;
    if (keepPair) d->levels[K + static_cast<u32>(d->userIndex)] = pl;
  }
  d->endDelay = static_cast<u32>(static_cast<i32>(d->keywordEndCopy.offset));
  return kOk;
}

// report->entryCount is an output, not a capacity: the caller's levels buffer needs room for K + P
// bytes. A null levels pointer skips the copy and still delivers the rest.
u32 RudirEredazMultiKW_get_result_f(_RudirEredazMultiKWDataType_f* d, _RudirEredazMultiKWReportType_f* report,
                                    u16* status) {
  if (d == nullptr || report == nullptr || status == nullptr) return kRefused;
  report->entryCount = d->entryCount;
  if (report->levels != nullptr && d->levels != nullptr) std::memcpy(report->levels, d->levels, d->entryCount);
  report->endDelay = d->endDelay;
  *status = d->status;
  return kOk;
}

// Looks at the flags of the latest frame, not at the status, so it can answer 0 on a channel whose
// status is already kDetected.
u32 RudirEredazMultiKW_isDetected_f(_RudirEredazMultiKWDataType_f* d) {
  if (d == nullptr || !d->keywordOn || !d->keywordFrame.detected) return 0;
  return (!d->verifyOn || d->userFrame.verified) ? 1 : 0;
}

// Compares levels, not raw confidences, since each keyword has its own thresholds. Ties go to the
// lowest index: levels 3, 5, 5 give 1. The return value is 1 in every case and the index is 0 when
// nothing is detected, so callers must check detection themselves.
u32 RudirEredazMultiKW_find_best_keywordIdx_f(_RudirEredazMultiKWDataType_f* d, u16* index) {
  if (d == nullptr || index == nullptr) return 1;
  *index = 0;
  i32 best = -1;
  for (u32 k = 0; k < keywords(d); ++k) {
    const auto& e = d->keywordFrame.entries[k];
    if (!e.detected) continue;
    const i32 l = keyword_level(d, k, e.confidence);
    if (l > best) {
      best = l;
      *index = static_cast<u16>(k);
    }
  }
  return 1;
}

// Same rule as for keywords, over pairs marked verified; index 0 may also mean that none was.
u32 RudirEredazMultiKW_find_best_activeUserIdx_f(_RudirEredazMultiKWDataType_f* d, u16* index) {
  if (d == nullptr || index == nullptr) return 1;
  *index = 0;
  i32 best = -1;
  for (u32 j = 0; j < pairs(d); ++j) {
    const auto& e = d->userFrame.entries[j];
    if (!e.verified) continue;
    const i32 l = pair_level(d, j, e.score);
    if (l > best) {
      best = l;
      *index = static_cast<u16>(j);
    }
  }
  return 1;
}

// Applies the level_of rule to a plain float table. A null or empty table gives level 0, and the
// return value is 0 throughout.
u32 RudirEredazMultiKW_convert_confidence_level_f(float* table, i32 count, u8* level, float score) {
  if (level == nullptr) return 0;
  *level = 0;
  if (table == nullptr || count <= 0) return 0;
  const i32 n = count < 256 ? count : 256;
  for (i32 i = 0; i < n; ++i) {
    if (not_above(table[i], score)) *level = static_cast<u8>(i);
  }
  return 0;
}

u32 RudirEredazMultiKW_get_num_models_f(_RudirEredazMultiKWParamType_f* param, u16* keywords, u16* pairs) {
  if (keywords == nullptr || pairs == nullptr) return kRefused;
  *keywords = 0;
  *pairs = 0;
  _TBX_ModelType_FEx m;
  if (decode(param, &m) != 0) return kBadModel;
  *keywords = m.fex.configuration.configuration_number_keywords;
  *pairs = m.fex.configuration.configuration_number_active_user_models;
  return kOk;
}

u32 RudirEredazMultiKW_get_max_num_frame_delays_in_keyword_end_discovery_f(_RudirEredazMultiKWParamType_f* param,
                                                                           u16* frames) {
  if (frames == nullptr) return kRefused;
  *frames = 0;
  _TBX_ModelType_FEx m;
  if (decode(param, &m) != 0) return kBadModel;
  i16 best = 0;
  bool any = false;
  for (u32 k = 0; k < m.fex.configuration.configuration_number_keywords; ++k) {
    // The mask has 32 bits and repeats, so keyword 33 is governed by bit 1. With no bit set for
    // any keyword the result is 0.
    if (!((param->keywordEndMask >> (k % 32)) & 1u)) continue;
    const auto& e = m.fex.keyword_model.keyword_model_keyword_ends_per_keywords[k];
    // Span 30, peak position 12 and extra delay 5 give 30 - 12 + 5 + 4 = 27 frames. The sum is cut
    // to 16 bits and read as signed; the any flag lets a negative first value count as the
    // maximum.
    const i16 v = static_cast<i16>(static_cast<u16>(static_cast<i32>(e.span) - e.peak_position + e.extra_delay + 4));
    if (!any || v > best) best = v;
    any = true;
  }
  *frames = static_cast<u16>(best);
  return kOk;
}

// Estimates the load from the model's size alone, without a channel. A model that cannot be
// decoded yields the largest u32 along with the error, so it cannot pass for a cheap one.
u32 RudirEredazMultiKW_compute_peak_cycles_per_frame_f(_RudirEredazMultiKWParamType_f* param, u32* cycles) {
  if (cycles == nullptr) return 1;
  _TBX_ModelType_FEx m;
  if (decode(param, &m) != 0) {
    *cycles = 0xFFFFFFFFu;
    return 1;
  }
  const auto& v = m.fex;
  const gmm::KeywordGraph g = gmm::keyword_graph(&v.configuration, &v.keyword_model);
  const u32 F = v.configuration.configuration_max_number_of_processing_frame;
  const u32 P = v.configuration.configuration_number_active_user_models;
  const u32 S = v.keyword_physical_state.num_keyword_physical_states;
  u32 G = 0, B = 0, D = 0, E = 0;
  for (u32 s = 0; s < S; ++s) G += v.keyword_physical_state.keyword_physical_state_gauss_offset[s];
  for (u64 k = 0; k < g.keywords; ++k) B += v.keyword_model.keyword_model_number_filler_state_per_keyword[k];
  const u32 N = static_cast<u32>(g.states);
  for (u32 s = 0; s < N; ++s) {
    const auto& r = g.records[s];
    // The minimum duration is a signed byte whose magnitude counts: a maximum of 12 with a minimum
    // of -4 adds 8.
    const i32 minimum = static_cast<i8>(r.minimum_duration);
    D += static_cast<u32>(static_cast<i32>(r.maximum_duration) - (minimum < 0 ? -minimum : minimum));
    const i32 pred = r.predecessor;
    if (pred >= 0) {
      E += 1;
    } else {
      // A negative predecessor is an index into the shared list, where the entry holds the number
      // of predecessors: -7 reads prev[7], and a 3 there adds 3 edges. An index past the list adds
      // none.
      const u64 at = static_cast<u64>(-static_cast<i64>(pred));
      if (at < g.prev_entries) E += static_cast<u32>(static_cast<i32>(g.prev[at]));
    }
  }
  const u32 c1 = 19u * N + 24u * D + 6u * E;
  const u32 c2 = 186u * G + 12u * (N - S + B);
  const u32 c3 = 12u * (N + B);
  const u32 x = F * c1 + 23170u * F + (F / 2) * c2 + ((F + 1) / 2) * c3 + 19734u * F * P + (P >= 1 ? 12000u : 10000u);
  *cycles = x + static_cast<u32>(static_cast<i32>(x) / 10);
  return kOk;
}

}  // extern "C"
