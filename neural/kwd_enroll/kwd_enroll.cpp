// Keyword enrollment into the command grammar and the FST editing helpers it uses.
#include "neural/kwd_enroll/kwd_enroll.h"

#include <cstdio>
#include <cstring>

#include "neural/aml/aml.h"

namespace {

constexpr float kNeverConfirm = 100.0f;
// A full piece is 1048576 samples, or 2097152 bytes; doubling a whole u32 sample count could
// overflow instead.
constexpr u32 kChunkSamples = 1u << 20;

// Keeps counts read from a grammar usable as loop bounds: negative ones become 0 and ones above
// the capacity are cut to it.
i32 clamp_count(i32 n, i32 cap) { return n < 0 ? 0 : (n > cap ? cap : n); }

// Processes all samples, in pieces whose byte count fits a u32.
void process_all(Aml* a, i16* samples, u32 count) {
  for (u32 at = 0; at < count;) {
    const u32 n = count - at < kChunkSamples ? count - at : kChunkSamples;
    aml_process(a, 0, samples + at, 0, n * 2);
    at += n;
  }
}

}  // namespace

// Besides filling scores, this repoints next_pool at the pool it reads. If several tokens sit in
// the same final state, the last one in the pool sets the score.
void kwd_command_scores(Fst_V2P1* f, float* scores, i32 n) {
  if (!f || !scores || n < 1) return;
  // The tokens of the last decoded frame lie in the pool of the frame counter's parity.
  f->next_pool = (static_cast<u32>(f->frame) & 1u) ? f->pool_b : f->pool_a;
  const i32 finals = clamp_count(f->num_finals, f->final_capacity);
  const i32 tokens = clamp_count(f->num_next_tokens, f->token_capacity);
  for (i32 i = 0; i < tokens; ++i) {
    const FstToken_V2P1& t = f->next_pool[i];
    // The first two final states are skipped. With five finals and n = 3, j runs over 0 to 2 and
    // compares finals 2 to 4; the second condition stops a larger n from reading past the finals.
    for (i32 j = 0; j < n && j + 2 < finals; ++j)
      if (f->finals[j + 2] == t.state) scores[j] = t.length == 0 ? t.score : t.score / static_cast<float>(t.length);
  }
}

extern "C" {

void set_arc(FstArc_V2P1* arc, u32 input, u32 output, u32 next, i32 link, float weight) {
  if (!arc) return;
  arc->input = input;
  arc->output = output;
  arc->weight = weight;
  arc->next_state = next;
  arc->next_arc = link;
}

// Each states entry is the index of the first arc in a list chained through next_arc, with -1 for
// a state without arcs. Out-of-range indices leave the grammar unchanged.
void state_add_arc_to_head(Fst_V2P1* f, u32 state, i32 arc) {
  if (!f || state >= static_cast<u32>(f->state_capacity) || arc < 0 || arc >= f->arc_capacity) return;
  // The old head must be saved in the new arc before it is replaced, or the state's other arcs
  // would drop out of the list.
  f->arcs[arc].next_arc = f->states[state];
  f->states[state] = arc;
}

void remove_duplications_and_blanks(u32* labels, u32* n) {
  if (!labels || !n) return;
  u32 prev = static_cast<u32>(-1);
  u32 kept = 0;
  for (u32 i = 0; i < *n; ++i) {
    const u32 label = labels[i];
    // Writing in place works because kept never passes i. The labels 5 5 1 5 7 7 become 5 5 7:
    // prev also takes blanks, so a blank between two equal labels keeps both.
    if (label != KWD_BLANK_LABEL && label != prev) labels[kept++] = label;
    prev = label;
  }
  *n = kept;
}

u32 add_new_command(Fst_V2P1* f, const u32* labels, i32 n, const char* word, float weight) {
  if (n < 1) {
    std::fputs("ERROR: tried adding zero-length command!", stderr);
    return 0;
  }
  if (!f || !labels || !word || !f->output_symbols || f->state_capacity < 1) return 0;
  // The lookup comes first so that enrolling the same word from several recordings reuses one
  // symbol id, giving parallel paths with the same output.
  i32 id = symboltable_lookup_v2p1(f->output_symbols, word);
  if (id < 0) id = symboltable_add_new_symbol_v2p1(f->output_symbols, word);
  if (id < 0) return 0;
  u32 source = 0;
  for (i32 k = 0; k < n; ++k) {
    if (f->num_arcs < 0 || f->num_arcs >= f->arc_capacity) {
      std::fputs("ERROR: Not enough empty arcs", stderr);
      return 0;
    }
    const i32 arc = f->num_arcs++;
    if (f->num_states < 0 || f->num_states >= f->state_capacity) {
      std::fputs("ERROR: Not enough empty states", stderr);
      return 0;
    }
    const i32 state = f->num_states++;
    // The new state starts with an empty arc list, because the next label hangs its arc on this
    // state.
    f->states[state] = -1;
    const bool last = k == n - 1;
    // Only the last arc carries the word and the weight; earlier ones output 0 with weight 0. The
    // link of -1 is temporary, as state_add_arc_to_head sets the real one.
    set_arc(&f->arcs[arc], labels[k], last ? static_cast<u32>(id) : 0u, static_cast<u32>(state), -1,
            last ? weight : 0.0f);
    state_add_arc_to_head(f, source, arc);
    source = static_cast<u32>(state);
  }
  if (f->num_finals < 0 || f->num_finals >= f->final_capacity) {
    std::fputs("ERROR: Not enough empty final states", stderr);
    return 0;
  }
  // After the loop, source is the state reached by the last label.
  f->finals[f->num_finals++] = static_cast<i32>(source);
  return 1;
}

i32 get_final_scores(Fst_V2P1* f, float* scores) {
  if (!f || !scores) return 0;
  const i32 finals = clamp_count(f->num_finals, f->final_capacity);
  // Five final states give three scores; with two or fewer there is no command entry and scores is
  // left untouched.
  if (finals >= 3) kwd_command_scores(f, scores, finals - 2);
  return 0;
}

u32 kwd_enroll(KwdEnrollRecord* record, KwdRecording** list, i32 count, const char* keyword) {
  // A count of 0 is accepted, even with a null list: no command is added, but the threshold and
  // level index are still reported.
  if (!record || count > KWD_MAX_RECORDINGS || count < 0 || !record->acoustic || record->acoustic_size == 0 ||
      (count > 0 && !list) || !keyword)
    return 1;
  void* h = nullptr;
  if (aml_init(&h, 0, 0, 0, record->acoustic, record->acoustic_size) != 0) return 1;
  Aml* a = static_cast<Aml*>(h);
  Fst_V2P1* const command = a->fst1;
  Fst_V2P1* const free_grammar = a->fst0;
  if (!command || !free_grammar || !a->table) return 1;
  if (record->thresholds && record->thresholds_size) fst_reset_to_initial_v2p1(command);
  free_grammar->detection_threshold = a->table[a->config.detection_index];
  free_grammar->confidence_threshold = a->table[a->config.level_index];
  // The free grammar takes the command grammar's slot while the recordings are decoded. From here
  // on there must be no early return, because the slot is restored only after the loop.
  a->fst1 = free_grammar;
  u32 result = 0;
  if (aml_init_internal(a) != 0) {
    result = 1;
  } else {
    fst_reset_to_initial_v2p1(free_grammar);
    free_grammar->confidence_threshold = kNeverConfirm;
    for (i32 i = 0; i < count; ++i) {
      aml_init_internal(a);
      const KwdRecording* r = list[i];
      // A null entry or null samples also end the run with 2, just like a recording that is too
      // short.
      if (!r || !r->samples || r->count < KWD_MIN_SAMPLES) {
        result = 2;
        break;
      }
      process_all(a, r->samples, r->count);
      build_recognition_result_v2p1(free_grammar, free_grammar->detected_path);
      // The length is bounded by the capacity before the labels are touched, since they are then
      // collapsed inside the grammar's own result buffer.
      u32 n = static_cast<u32>(clamp_count(free_grammar->result_length, free_grammar->result_capacity));
      u32* labels = reinterpret_cast<u32*>(free_grammar->result_labels);
      remove_duplications_and_blanks(labels, &n);
      free_grammar->result_length = static_cast<i32>(n);
      // The weight is the best final score times the number of collapsed labels: a score of 0.5
      // over 4 labels gives 2.0. If only blanks were decoded, n is 0 and add_new_command adds
      // nothing.
      add_new_command(command, labels, static_cast<i32>(n), keyword,
                      free_grammar->best_final_score * static_cast<float>(n));
    }
  }
  // The command grammar is the active one again on every way out.
  a->fst1 = command;
  if (result != 0) return result;
  // The output fields are written only on success; after an error the record keeps its earlier
  // values.
  record->threshold = command->confidence_threshold;
  record->level_index = static_cast<u32>(a->config.level_index);
  return 0;
}

}  // extern "C"
