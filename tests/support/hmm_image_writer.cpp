/*
 * Serialises a keyword topology into the flat byte image a decoder reads, with one template
 * serving both HMM and SMM. States are flattened first: their predecessors and duration scores go
 * into two shared arrays, and each state record keeps its first index into both. The header, the
 * arrays, a zeroed work area and an optional trailing area are then appended back to back, so
 * their order is part of the format.
 */
#include "support/hmm_image_writer.h"

#include <cstring>
#include <type_traits>

#include "nn/decoders/hmm.h"

namespace kvtest {

namespace {

template <class T>
void append(std::vector<u8>& out, const T& v) {
  const size_t at = out.size();
  out.resize(at + sizeof v);
  std::memcpy(out.data() + at, &v, sizeof v);
}

// Fills the header fields both images share and appends the arrays after `header` bytes.
template <class Img>
std::vector<u8> image(const DecoderRecipe& recipe, size_t token_bytes) {
  Img h{};
  const i32 n = static_cast<i32>(recipe.states.size());
  std::vector<i32> preds;
  std::vector<float> durs;
  std::vector<HmmState_V2P1> states;
  for (const DecoderState& s : recipe.states) {
    HmmState_V2P1 r{};
    r.num_preds = static_cast<i32>(s.preds.size());
    r.first_pred = static_cast<i32>(preds.size());
    // The sign is the entry mark; the duration loop below keeps using the positive magnitude.
    r.min_dur = s.entry ? -s.min_dur : s.min_dur;
    r.max_dur = s.max_dur;
    r.first_dur = static_cast<i32>(durs.size());
    preds.insert(preds.end(), s.preds.begin(), s.preds.end());
    for (i32 d = s.min_dur; d <= s.max_dur; ++d) {
      // Missing scores become 0: durations 2 to 4 with two scores given leave duration 4 at 0.0f.
      const size_t k = static_cast<size_t>(d - s.min_dur);
      durs.push_back(k < s.durs.size() ? s.durs[k] : 0.0f);
    }
    states.push_back(r);
  }
  h.history = recipe.history;
  h.min_len = recipe.min_len;
  h.max_len = recipe.max_len;
  h.num_states = n;
  h.num_preds = static_cast<i32>(preds.size());
  h.num_durs = static_cast<i32>(durs.size());
  h.num_ends = static_cast<i32>(recipe.ends.size());
  h.threshold = recipe.threshold;
  h.hold_time = recipe.hold;
  h.num_first = recipe.first_entries;
  if constexpr (std::is_same_v<Img, Hmm_V2P1>) {
    h.has_trailing = recipe.trailing > 0;
    h.penalty = recipe.penalty;
  }
  std::vector<u8> out;
  append(out, h);
  for (i32 k = 0; k < recipe.first_entries; ++k) append(out, k);
  for (const HmmState_V2P1& s : states) append(out, s);
  for (i32 p : preds) append(out, p);
  for (float d : durs) append(out, d);
  for (i32 e : recipe.ends) append(out, e);
  // With 2 states, history 8 and max_len 8 this is 18 tokens plus 36 and 64 bytes.
  const size_t work = token_bytes * static_cast<size_t>(n) * static_cast<size_t>(recipe.history + 1) +
                      4 * static_cast<size_t>(recipe.max_len + 1) + 4 * static_cast<size_t>(n) * recipe.history;
  out.resize(out.size() + work, 0);
  if (recipe.trailing > 0) {
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(recipe.trailing), 0);
    // The area opens with its own size, which counts these 4 bytes too.
    std::memcpy(out.data() + at, &recipe.trailing, 4);
  }
  return out;
}

}  // namespace

std::vector<u8> hmm_image(const DecoderRecipe& recipe) { return image<Hmm_V2P1>(recipe, sizeof(HmmToken_V2P1)); }
std::vector<u8> smm_image(const DecoderRecipe& recipe) { return image<Smm_V2P1>(recipe, sizeof(SmmToken_V2P1)); }

}  // namespace kvtest
