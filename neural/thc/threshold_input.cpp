// Keyword threshold: the four statistics of genuine and shuffled enrollment scores on the
// command recogniser, mapped through the threshold network.
#include <cstring>
#include <new>

#include "neural/aml/aml.h"
#include "neural/thc/thc.h"

namespace {

// Derives a keyword threshold from enrollment recordings. Each is decoded by the command
// recogniser as it is and, when long enough, five more times with its speech part cut in three and
// reordered; the scores of the commands at other indices go into two lists. The mean and variance
// of each list feed the threshold network, and its output ends up in the network's instance and in
// the recogniser's grammar. The caller's own recogniser does the decoding, so its state changes on
// the way.
constexpr float kNoToken = -1e10f;
constexpr float kNeverConfirm = 100.0f;
constexpr u32 kChunkSamples = 1u << 20;

// Chunks keep the byte count within 32 bits: 1,500,000 samples go as 1,048,576 and then 451,424.
void process_all(Aml* a, i16* samples, i64 count) {
  for (i64 at = 0; at < count;) {
    const i64 n = count - at < kChunkSamples ? count - at : kChunkSamples;
    aml_process(a, 0, samples + at, 0, static_cast<u32>(n * 2));
    at += n;
  }
}

// Decodes the samples and appends the scores of the commands other than `self` to the list.
void score_against_others(Aml* a, i16* samples, i64 n, float* scores, i32 count, i32 self, float* list, i32* used,
                          i32 capacity) {
  aml_init_internal(a);
  if (samples && n > 0) process_all(a, samples, n);
  // A command that gets no score keeps the marker, which stats leaves out because it is below
  // -100.
  for (i32 j = 0; j < count; ++j) scores[j] = kNoToken;
  kwd_command_scores(a->fst1, scores, count);
  for (i32 j = 0; j < count; ++j)
    if (j != self && *used < capacity) list[(*used)++] = scores[j];
}

}  // namespace

namespace thc_rules {

// For n = 20000 the middle is 4000 samples: starts 4800, 6133 and 7466, lengths 1333, 1333 and
// 1334, the last taking the remainder. n = 16000 succeeds with three empty pieces.
bool pieces(i64 n, Pieces* out) {
  if (n < kLead + kTail) return false;
  const i64 M = n - kLead - kTail;
  const i64 q = M / 3;
  const i64 r = M - 3 * q;
  out->start[0] = kLead;
  out->start[1] = kLead + q;
  out->start[2] = kLead + 2 * q;
  out->length[0] = q;
  out->length[1] = q;
  out->length[2] = q + r;
  return true;
}

void shuffled(const i16* src, i64 n, const Pieces& p, const i32 order[3], i16* dst) {
  std::memset(dst, 0, static_cast<size_t>(n) * 2);
  std::memcpy(dst, src, kLead * 2);
  std::memcpy(dst + n - kTail, src + n - kTail, kTail * 2);
  // The lengths add up to the middle part, so in any order the pieces end where the tail begins.
  // With n = 20000 and order {2, 0, 1} they land at 4800, 6134 and 7467 and end at 8800.
  i64 at = kLead;
  for (i32 k = 0; k < 3; ++k) {
    const i32 piece = order[k];
    std::memcpy(dst + at, src + p.start[piece], static_cast<size_t>(p.length[piece]) * 2);
    at += p.length[piece];
  }
}

bool collect(void* handle, KwdRecording** list, i32 count, float* genuine, i32* ng, float* scrambled, i32* ns) {
  *ng = *ns = 0;
  if (!handle || count < 0 || count > KWD_MAX_RECORDINGS || (count > 0 && !list)) return false;
  Aml* a = static_cast<Aml*>(handle);
  if (!a->fst1) return false;
  // One buffer of the longest length serves every shuffled copy.
  i64 longest = 0;
  for (i32 i = 0; i < count; ++i)
    if (list[i] && list[i]->samples && list[i]->count > longest) longest = list[i]->count;
  float* scores = new (std::nothrow) float[count > 0 ? count : 1];
  i16* buffer = new (std::nothrow) i16[longest > 0 ? longest : 1];
  const bool ok = scores && buffer;
  if (ok) {
    // This value stays in the grammar when collect returns; udk_compute_threshold replaces it once
    // it has succeeded.
    a->fst1->confidence_threshold = kNeverConfirm;
    for (i32 i = 0; i < count; ++i) {
      const KwdRecording* r = list[i];
      i16* samples = r ? r->samples : nullptr;
      const i64 n = samples ? r->count : 0;
      // Twenty recordings give 20 * 19 = 380 scores here and five times as many, 1900, from the
      // shuffled copies, which are the two capacities.
      score_against_others(a, samples, n, scores, count, i, genuine, ng, kMaxGenuine);
      Pieces p;
      // A recording without a speech part gives its genuine scores only.
      if (!samples || !pieces(n, &p)) continue;
      for (const auto& order : kOrders) {
        shuffled(samples, n, p, order, buffer);
        score_against_others(a, buffer, n, scores, count, i, scrambled, ns, kMaxShuffled);
      }
    }
  }
  delete[] scores;
  delete[] buffer;
  return ok;
}

bool stats(const float* values, i32 n, float* mean, float* variance) {
  double sum = 0.0;
  i32 used = 0;
  for (i32 i = 0; i < n; ++i)
    if (values[i] >= -100.0f) {
      sum += values[i];
      ++used;
    }
  // Prevents a division by zero. The variance divides by the same count: -2, -4 and a marker give
  // mean -3 and variance 1.
  if (used == 0) return false;
  const double m = sum / used;
  double sq = 0.0;
  for (i32 i = 0; i < n; ++i)
    if (values[i] >= -100.0f) sq += (values[i] - m) * (values[i] - m);
  *mean = static_cast<float>(m);
  *variance = static_cast<float>(sq / used);
  return true;
}

}  // namespace thc_rules

extern "C" {

u32 compute_threshold_input(void* handle, KwdRecording** list, i32 count, float* input) {
  if (!handle || !input || count < 0 || count > KWD_MAX_RECORDINGS || (count > 0 && !list)) return 1;
  float* genuine = new (std::nothrow) float[thc_rules::kMaxGenuine];
  float* shuffled = new (std::nothrow) float[thc_rules::kMaxShuffled];
  i32 ng = 0, ns = 0;
  const bool ok = genuine && shuffled && thc_rules::collect(handle, list, count, genuine, &ng, shuffled, &ns);
  if (ok) {
    // A list without a usable value keeps the marker.
    input[0] = input[1] = input[2] = input[3] = THC_UNSET;
    thc_rules::stats(genuine, ng, &input[0], &input[1]);
    thc_rules::stats(shuffled, ns, &input[2], &input[3]);
  }
  delete[] genuine;
  delete[] shuffled;
  return ok ? 0 : 1;
}

u32 udk_compute_threshold(void* aml, void* thc, KwdRecording** list, i32 count) {
  float input[4] = {THC_UNSET, THC_UNSET, THC_UNSET, THC_UNSET};
  // The result is not tested: when it fails, the network runs on four THC_UNSET values. A single
  // recording leads to the same input, having no other command to score.
  if (aml) compute_threshold_input(aml, list, count, input);
  if (!thc) return 1;
  Thc* t = static_cast<Thc*>(thc);
  if (network_init_v2p1(t->net) != 0) return 1;
  // If the network gives no output, the threshold already in the instance is the one passed to the
  // grammar.
  float v = t->threshold;
  if (thc_process(t, 0, input) == 0) v = t->threshold;
  t->threshold = v;
  if (network_init_v2p1(t->net) != 0) return 1;
  if (aml && static_cast<Aml*>(aml)->fst1) static_cast<Aml*>(aml)->fst1->confidence_threshold = v;
  return 0;
}

}  // extern "C"
