/*
 * Collects a keyword's score and value frame by frame and decides when the wait for its end is
 * over, by an accepted peak or by timeout. The steps are templates over Fixed and Float, which
 * supply the state type, score type and comparison; the exported C functions only pick a build.
 * init has to run first because process writes into the buffers it places in the arena, and
 * get_result copies what the last process call left in the state. fill and frames_buffered advance
 * together, and reinit has to clear them before a new wait or the old frames count towards it.
 */
#include "gmm/search/keyword_end.h"

#include <cstdint>
#include <limits>

#include "gmm/frontend/float_greater.h"
#include "gmm/search/model_check.h"

namespace gmm {

namespace {

constexpr u64 align8(u64 n) { return (n + 7) & ~u64{7}; }
constexpr u32 kEndFound = 0, kNotEnabled = 1, kWaiting = 2, kCounterOverflow = 7;

struct Fixed {
  using State = _KeywordEndDetectionDataType;
  using Score = i16;
  // A score of -32768 is not greater than this start value, so a span that holds nothing else has
  // no peak and the wait goes on.
  static constexpr Score kPeakStart = -32768;
  static bool greater(Score a, Score b) { return a > b; }
};

struct Float {
  using State = _KeywordEndDetectionDataType_f;
  using Score = float;
  static constexpr Score kPeakStart = -1.0f;
  static bool greater(Score a, Score b) { return float_greater(a, b); }
};

// The longest window over the keywords.
template <typename KeywordModel>
u64 buffer_length(u64 keywords, const KeywordModel* km) {
  u64 w = 0;
  for (u64 k = 0; k < keywords; ++k) {
    const u64 v = km->keyword_model_keyword_ends_per_keywords[k].window;
    w = v > w ? v : w;
  }
  return w;
}

template <typename B, typename Configuration, typename KeywordModel>
u32 get_size(const Configuration* c, const KeywordModel* km, u32* size) {
  // The output pointer is tested alone first, so that a call refused for a null model or
  // configuration still leaves a size of 0 behind.
  if (size == nullptr) return keyword_end::kNullArgument;
  *size = 0;
  if (c == nullptr || km == nullptr) return keyword_end::kNullArgument;
  // With a longest window of 5, the fixed build needs align8(10) + align8(10) = 32 bytes and the
  // float build align8(20) + align8(10) = 40.
  const u64 w = buffer_length(c->configuration_number_keywords, km);
  *size = static_cast<u32>(align8(sizeof(typename B::Score) * w) + align8(2 * w));
  return keyword_end::kOk;
}

template <typename B>
void clear_progress(typename B::State* st) {
  st->frames_buffered = 0;
  st->fill = 0;
}

template <typename B, typename Configuration, typename KeywordModel>
u32 init(typename B::State* st, const u32* mask, const Configuration* c, const KeywordModel* km, void* arena) {
  if (st == nullptr || mask == nullptr || c == nullptr || km == nullptr) return keyword_end::kRefused;
  const u64 w = buffer_length(c->configuration_number_keywords, km);
  // A null arena is accepted only when the longest window is 0, since such keywords time out at
  // once and nothing is ever written to the buffers.
  if (w != 0 && (arena == nullptr || (reinterpret_cast<uintptr_t>(arena) & 7) != 0)) return keyword_end::kRefused;
  u8* base = static_cast<u8*>(arena);
  st->configuration = c;
  st->keyword_model = km;
  st->mask = *mask;
  st->buffer_length = static_cast<u16>(w);
  st->scores = reinterpret_cast<typename B::Score*>(base);
  st->values = reinterpret_cast<u16*>(base + align8(sizeof(typename B::Score) * w));
  clear_progress<B>(st);
  st->result.found = 0;
  return keyword_end::kOk;
}

// Keyword k's record when its bit is set and it is one of the model's keywords.
template <typename State>
const _TBX_KeywordEndTypeV5* enabled_record(const State* st, u32 k) {
  // Keywords 1 and 33 share bit 1 of the mask, so a set bit alone does not prove that the keyword
  // exists; the count test below does that before the record is addressed.
  if (k > 0x7FFFFFFFu || ((st->mask >> (k & 31)) & 1) == 0) return nullptr;
  if (k >= st->configuration->configuration_number_keywords) return nullptr;
  return &st->keyword_model->keyword_model_keyword_ends_per_keywords[k];
}

// The peak of the newest n buffered scores (the oldest of equal ones) at place p and above
// keyword k's threshold at column c: the end, found with its score, value and offset.
template <typename B>
u32 peak_end(typename B::State* st, u32 k, const _TBX_KeywordEndTypeV5& rec, u64 n) {
  // Needs n <= fill, which both callers establish before they get here; otherwise the subtraction
  // for the start of the span would wrap.
  const u64 p = rec.peak_position;
  const u64 first = st->fill - n;
  typename B::Score peak = B::kPeakStart;
  u64 at = 0xFFFF;
  for (u64 i = first; i < st->fill; ++i) {
    if (B::greater(st->scores[i], peak)) {
      peak = st->scores[i];
      at = i;
    }
  }
  // With 25 scores buffered, n = 10 and p = 6, the span starts at index 15 and the peak has to be
  // at index 21, so three newer frames have already confirmed the fall.
  if (at != first + p) return kWaiting;
  const u64 levels = st->configuration->configuration_number_keyword_sensitivity_levels;
  if (levels == 0) return kWaiting;  // no threshold row to pass
  const auto threshold = st->keyword_model->keyword_model_keyword_thresholds[threshold_index(k, rec.level_column, levels)].get();
  if (!B::greater(peak, threshold)) return kWaiting;
  st->result.found = 1;
  using Offset = decltype(st->result.offset);
  // The offset counts frames back from the current one. For n = 10, p = 6 and an extra delay of 2
  // it is 3 + 2 = 5, then capped by the window and by what the result field can hold.
  const u64 window = rec.window;
  const u64 top = window < u64{std::numeric_limits<Offset>::max()} ? window : std::numeric_limits<Offset>::max();
  const u64 offset = (n - 1 - p) + rec.extra_delay;
  st->result.offset = static_cast<Offset>(offset < top ? offset : top);
  st->result.score = static_cast<decltype(st->result.score)>(peak);
  st->result.value = st->values[at];
  return kEndFound;
}

template <typename B>
void buffer(typename B::State* st, typename B::Score score, u16 value) {
  // There is no bounds test here: callers have checked that the count is below the keyword's
  // window, which is at most the longest window the buffers were sized for.
  st->scores[st->fill] = score;
  st->values[st->fill] = value;
  ++st->fill;
  st->frames_buffered = st->fill;
}

// The first buffered frame of this wait. A keyword whose window is 0 buffers nothing: its wait
// ends on the frame that started it, as if that frame had been buffered first.
template <typename B>
void timeout(typename B::State* st, u16 window, typename B::Score score, u16 value, u16 extra_value) {
  st->result.found = 1;
  const bool current = window == 0 || st->fill == 0;
  st->result.score = static_cast<decltype(st->result.score)>(current ? score : st->scores[0]);
  st->result.value = static_cast<u16>((current ? value : st->values[0]) + extra_value);
}

u32 process_fixed(_KeywordEndDetectionDataType* st, u32 k, u16 score, u16 value) {
  st->result.found = 0;
  st->result.offset = 0;
  const _TBX_KeywordEndTypeV5* rec = enabled_record(st, k);
  if (rec == nullptr) return kNotEnabled;
  const u16 window = rec->window;
  // The test comes before buffering, so a window of 3 stores three frames and the fourth call
  // times out. It reports the first stored score, and the first stored value plus the window;
  // offset stays 0.
  if (st->frames_buffered >= window) {
    timeout<Fixed>(st, window, static_cast<i16>(score), value, window);
    return kEndFound;
  }
  buffer<Fixed>(st, static_cast<i16>(score), value);
  const u64 n = static_cast<u16>(rec->span.get());
  // A span longer than the window never fills up, so such a keyword can only end by timeout.
  if (n > st->frames_buffered) return kWaiting;
  if (st->frames_buffered == 0xFFFF) return kCounterOverflow;
  return peak_end<Fixed>(st, k, *rec, n);
}

u32 process_float(_KeywordEndDetectionDataType_f* st, u32 k, u16 value, float score) {
  st->result.found = 0;
  st->result.offset = 0;
  const _TBX_KeywordEndTypeV5* rec = enabled_record(st, k);
  if (rec == nullptr) return kNotEnabled;
  const u16 window = rec->window;
  // The buffer holds at most the window: a full one ends the wait before anything is written.
  if (st->fill >= window) {
    timeout<Float>(st, window, score, value, 0);
    st->result.offset = -1;
    return kEndFound;
  }
  buffer<Float>(st, score, value);
  const u64 n = static_cast<u16>(rec->span.get());
  if (st->frames_buffered < n && st->frames_buffered < window) return kWaiting;
  if (st->frames_buffered == 0xFFFF) return kCounterOverflow;
  // This test follows the buffering, so a window of 3 times out on the third frame, one call
  // earlier than in the fixed build. A peak is therefore looked for only while the buffer is not
  // yet full.
  if (st->frames_buffered >= window) {
    timeout<Float>(st, window, score, value, 0);
    // An offset of -1 tells a timeout from a peak, whose offset is 0 or more.
    st->result.offset = -1;
    return kEndFound;
  }
  return peak_end<Float>(st, k, *rec, n);
}

}  // namespace

}  // namespace gmm

extern "C" {

// ---- Fixed build -------------------------------------------------------------------------

u32 KeywordEndDetection_get_size(const _TBX_ConfigurationTypeV5* c, const _TBX_KeywordModelTypeV5* km, u32* size) {
  return gmm::get_size<gmm::Fixed>(c, km, size);
}

u32 KeywordEndDetection_init(_KeywordEndDetectionDataType* st, const u32* mask, const _TBX_ConfigurationTypeV5* c,
                             const _TBX_KeywordModelTypeV5* km, void* arena) {
  return gmm::init<gmm::Fixed>(st, mask, c, km, arena);
}

u32 KeywordEndDetection_reinit(_KeywordEndDetectionDataType* st) {
  gmm::clear_progress<gmm::Fixed>(st);
  st->result.found = 0;
  return gmm::keyword_end::kOk;
}

// One body for both builds: the mask sits at the same place.
u32 KeywordEndDetection_isEnabled(_KeywordEndDetectionDataType* st, i16 keyword) {
  if (keyword < 0) return 0;
  // Read by byte offset because the float state comes through the alias below. Only the mask bit
  // is tested here, not the model's keyword count.
  const u32 mask = gmm::read_member<u32>(st, offsetof(_KeywordEndDetectionDataType, mask));
  return mask & (1u << (static_cast<u32>(keyword) & 31));
}
u32 KeywordEndDetection_isEnabled_f(_KeywordEndDetectionDataType_f*, i16)
    __attribute__((alias("KeywordEndDetection_isEnabled")));

u32 KeywordEndDetection_process(_KeywordEndDetectionDataType* st, u32 keyword, u16 score, u16 value) {
  return gmm::process_fixed(st, keyword, score, value);
}

u32 KeywordEndDetection_get_result(_KeywordEndDetectionDataType* st, _KeywordEndDetectionResultType* out) {
  *out = st->result;
  return gmm::keyword_end::kOk;
}

// ---- Float build -------------------------------------------------------------------------

u32 KeywordEndDetection_get_size_f(const _TBX_ConfigurationType_FEx* c, const _TBX_KeywordModelType_FEx* km,
                                   u32* size) {
  return gmm::get_size<gmm::Float>(c, km, size);
}

u32 KeywordEndDetection_init_f(_KeywordEndDetectionDataType_f* st, const u32* mask, const _TBX_ConfigurationType_FEx* c,
                               const _TBX_KeywordModelType_FEx* km, void* arena) {
  return gmm::init<gmm::Float>(st, mask, c, km, arena);
}

u32 KeywordEndDetection_reinit_f(_KeywordEndDetectionDataType_f* st) {
  // found is left as it was, so until the next process call get_result_f still returns the
  // previous outcome.
  gmm::clear_progress<gmm::Float>(st);
  return gmm::keyword_end::kOk;
}

u32 KeywordEndDetection_process_f(_KeywordEndDetectionDataType_f* st, u32 keyword, u16 value, float score) {
  return gmm::process_float(st, keyword, value, score);
}

u32 KeywordEndDetection_get_result_f(_KeywordEndDetectionDataType_f* st, _KeywordEndDetectionResultType_f* out) {
  *out = st->result;
  return gmm::keyword_end::kOk;
}

}  // extern "C"
