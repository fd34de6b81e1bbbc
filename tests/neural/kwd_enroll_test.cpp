// Keyword enrollment: label collapse, command insertion into an FST image (arcs, states, finals,
// symbols and every refusal), command scores from the tokens, and enrollment of recordings into
// the small container's command grammar, which then recognises the keyword.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "neural/aml/aml.h"
#include "neural/kwd_enroll/kwd_enroll.h"
#include "support/aml_container_builder.h"

namespace {

using kvtest::AmlLoaded;
using kvtest::FstLoaded;

// Label 1 is the blank. A blank between two equal labels keeps them apart, so 5 5 1 5 7 7 first
// loses its repeats and then the blank, leaving 5 5 7 with both fives.
TEST(KwdCollapse, DropsBlanksAndRepeatsOfThePreviousLabel) {
  const struct {
    std::vector<u32> in, out;
  } cases[] = {
      {{5, 5, 1, 5, 7, 7}, {5, 5, 7}},
      {{1, 1, 9, 9, 1, 9, 4}, {9, 9, 4}},
      {{}, {}},
      {{1, 1, 1}, {}},
      {{3}, {3}},
      {{2, 3, 2, 3}, {2, 3, 2, 3}},
  };
  for (const auto& c : cases) {
    std::vector<u32> labels = c.in;
    labels.push_back(77);  // past the count: untouched
    u32 n = static_cast<u32>(c.in.size());
    // The count is passed by pointer and goes both ways: the input length on entry, the collapsed
    // length on return.
    remove_duplications_and_blanks(labels.data(), &n);
    // This has to be fatal, because a count that is too large would send the range built on the
    // next line past the end of the vector.
    ASSERT_EQ(n, c.out.size());
    EXPECT_EQ(std::vector<u32>(labels.begin(), labels.begin() + n), c.out);
    EXPECT_EQ(labels.back(), 77u);
  }
}

// Ten classes, one command "stop" on class 2, room for `free` arcs, states and finals.
FstLoaded grammar(i32 free_arcs, i32 free_states, i32 free_finals, i32 free_symbols) {
  // The free counts are spare capacity behind the records in use, so passing 0 for one of them
  // makes that table full from the start.
  return FstLoaded(kvtest::aml_command_grammar(10, {{"stop", 2, 0.0f}}, free_arcs, free_states, free_finals,
                                               free_symbols).write());
}

TEST(KwdAddCommand, ThreeLabelsBecomeAChainFromStateZeroWithTheWordOnTheLast) {
  FstLoaded f = grammar(8, 8, 4, 2);
  ASSERT_NE(f.fst(), nullptr);
  // New records are appended, so the old counts are also the indices of the first new arc, state
  // and final.
  const i32 arcs0 = f->num_arcs, states0 = f->num_states, finals0 = f->num_finals;
  // Saved because the insertion replaces the head of state 0. The new arc has to link to this old
  // head, or "stop" could no longer be reached.
  const i32 head0 = f->states[0];
  // The repeated 9 is deliberate: the insertion takes labels as they come and does not collapse
  // them, so the path needs two arcs with input 9.
  const u32 labels[] = {9, 9, 4};
  ASSERT_EQ(add_new_command(f.fst(), labels, 3, "hello there", -1.5f), 1u);
  EXPECT_EQ(f->num_arcs, arcs0 + 3);
  EXPECT_EQ(f->num_states, states0 + 3);
  ASSERT_EQ(f->num_finals, finals0 + 1);
  const i32 id = symboltable_lookup_v2p1(f->output_symbols, "hello there");
  // Arcs that carry no word have output 0, so a real word needs an id above 0 to be told apart
  // from them.
  ASSERT_GT(id, 0);
  // Walk the new path from state 0.
  i32 arc = f->states[0];
  EXPECT_EQ(arc, arcs0);
  EXPECT_EQ(f->arcs[arc].next_arc, head0);  // pushed at the head
  // The word and the weight sit on the arc of the last label, so a path cut short yields neither.
  const u32 expect_out[] = {0, 0, static_cast<u32>(id)};
  const float expect_w[] = {0.0f, 0.0f, -1.5f};
  i32 state = 0;
  // The walk follows head arcs: state 0 leads to states0, then to states0 + 1, then to states0 +
  // 2, consuming 9, 9 and 4.
  for (i32 k = 0; k < 3; ++k) {
    const FstArc_V2P1& a = f->arcs[arc];
    EXPECT_EQ(a.input, labels[k]);
    EXPECT_EQ(a.output, expect_out[k]);
    EXPECT_EQ(a.weight, expect_w[k]);
    EXPECT_EQ(static_cast<i32>(a.next_state), states0 + k);
    state = static_cast<i32>(a.next_state);
    arc = f->states[state];
    // After the last label the head is -1, which must not be used as an arc index. The two states
    // before it have a single outgoing arc, so their chain ends at once.
    if (k < 2) {
      EXPECT_EQ(f->arcs[arc].next_arc, -1);
    }
  }
  EXPECT_EQ(arc, -1);  // the last state has no arcs
  EXPECT_EQ(f->finals[finals0], state);

  // The same word again reuses its id.
  const u32 again[] = {6};
  const i32 symbols = f->output_symbols->count;
  ASSERT_EQ(add_new_command(f.fst(), again, 1, "hello there", 2.0f), 1u);
  EXPECT_EQ(f->output_symbols->count, symbols);
  // A one-label command adds one arc, so the last arc in the table is the one with the word.
  EXPECT_EQ(f->arcs[f->num_arcs - 1].output, static_cast<u32>(id));
}

// The insertion works label by label and does not roll back. A refusal halfway leaves the earlier
// steps counted, while the zero length and the full symbol table are caught before anything is
// written.
TEST(KwdAddCommand, RefusalsLeaveWhatTheyDescribe) {
  const u32 labels[] = {9, 9, 4};
  {
    // The first 9 takes the single free arc and a state. The second 9 finds no arc and is refused
    // before it takes a state, so both counts grow by one.
    SCOPED_TRACE("one free arc");
    FstLoaded f = grammar(1, 8, 4, 2);
    const i32 arcs0 = f->num_arcs, states0 = f->num_states, finals0 = f->num_finals;
    testing::internal::CaptureStderr();
    EXPECT_EQ(add_new_command(f.fst(), labels, 3, "hello there", 1.0f), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Not enough empty arcs");
    EXPECT_EQ(f->num_arcs, arcs0 + 1);
    EXPECT_EQ(f->num_states, states0 + 1);
    EXPECT_EQ(f->num_finals, finals0);
    EXPECT_EQ(f->arcs[arcs0].input, 9u);
  }
  {
    // The first label uses one arc and the single free state. The second raises the arc count to
    // arcs0 + 2 and then finds no state.
    SCOPED_TRACE("one free state: the refused step has counted its arc");
    FstLoaded f = grammar(8, 1, 4, 2);
    const i32 arcs0 = f->num_arcs, states0 = f->num_states;
    testing::internal::CaptureStderr();
    EXPECT_EQ(add_new_command(f.fst(), labels, 3, "hello there", 1.0f), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Not enough empty states");
    EXPECT_EQ(f->num_arcs, arcs0 + 2);
    EXPECT_EQ(f->num_states, states0 + 1);
  }
  {
    // Arcs and states suffice for the three labels here, so the final state is what runs out.
    SCOPED_TRACE("no free final");
    FstLoaded f = grammar(8, 8, 0, 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(add_new_command(f.fst(), labels, 3, "hello there", 1.0f), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Not enough empty final states");
  }
  {
    // "wake up" is not in the grammar yet, so a symbol added too early would show up in the byte
    // comparison.
    SCOPED_TRACE("zero length: nothing touched, the symbol table included");
    FstLoaded f = grammar(8, 8, 4, 2);
    const std::vector<u8> before = f.bytes();
    testing::internal::CaptureStderr();
    EXPECT_EQ(add_new_command(f.fst(), labels, 0, "wake up", 1.0f), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: tried adding zero-length command!");
    EXPECT_EQ(f.bytes(), before);
  }
  {
    SCOPED_TRACE("full symbol table: refused before any arc");
    FstLoaded f = grammar(8, 8, 4, 0);
    const std::vector<u8> before = f.bytes();
    testing::internal::CaptureStderr();
    EXPECT_EQ(add_new_command(f.fst(), labels, 3, "wake up", 1.0f), 0u);
    // Called to end the capture; the wording of this refusal is left open.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.bytes(), before);
  }
}

TEST(KwdEditing, SetArcAndHeadPush) {
  FstLoaded f = grammar(4, 4, 2, 2);
  // Index num_arcs is the first unused slot. The arc count is not raised, because both helpers
  // work on the given index alone.
  const i32 a = f->num_arcs;
  set_arc(&f->arcs[a], 3, 1, 2, 77, 0.25f);
  EXPECT_EQ(f->arcs[a].input, 3u);
  EXPECT_EQ(f->arcs[a].output, 1u);
  EXPECT_EQ(f->arcs[a].next_state, 2u);
  // 77 is not a real link. It shows that set_arc stores the link as given, and the head push below
  // then overwrites it with the old head of state 1.
  EXPECT_EQ(f->arcs[a].next_arc, 77);
  EXPECT_EQ(f->arcs[a].weight, 0.25f);
  const i32 head = f->states[1];
  state_add_arc_to_head(f.fst(), 1, a);
  EXPECT_EQ(f->states[1], a);
  EXPECT_EQ(f->arcs[a].next_arc, head);
}

TEST(KwdFinalScores, ReportsFromTheThirdFinalStateOnAndNeedsThree) {
  {
    // Two final states: nothing written.
    FstLoaded f(kvtest::aml_command_grammar(3, {{"go", 1, 0.0f}, {"stop", 2, 0.0f}}).write());
    // Both calls return 0, so the return value does not tell whether scores were written. The 7.0f
    // filler does.
    float scores[2] = {7.0f, 7.0f};
    EXPECT_EQ(get_final_scores(f.fst(), scores), 0);
    EXPECT_EQ(scores[0], 7.0f);
    EXPECT_EQ(scores[1], 7.0f);
  }
  // Four commands "a", "b", "c" on class 1 and "d" on class 2: entries 0 and 1 belong to the
  // third and fourth finals.
  FstLoaded f(kvtest::aml_command_grammar(3, {{"a", 1, 0.0f}, {"b", 1, -0.5f}, {"c", 1, -1.0f}, {"d", 2, 0.0f}})
                  .write());
  // Tokens must be reset before the first row, and for each row the pause check runs ahead of the
  // forward step.
  fst_init_v2p1(f.fst());
  const float row[3] = {-5.0f, -0.25f, -8.0f};
  for (int i = 0; i < 4; ++i) {
    fst_check_pause_v2p1(f.fst(), row, 3);
    fst_forward_once_v2p1(f.fst(), row, 1);
  }
  float scores[2] = {7.0f, 7.0f};
  // The sum along a path is divided by its length. "c" gives (-1 - 1) / 4 = -0.5 and "d" gives -32
  // / 4 = -8. "b", at (-0.5 - 1) / 4 = -0.375, is the second final and therefore not reported.
  EXPECT_EQ(get_final_scores(f.fst(), scores), 0);
  // Command "c": weight -1 and four rows of -0.25 over length 4.
  EXPECT_FLOAT_EQ(scores[0], (-1.0f - 4 * 0.25f) / 4.0f);
  // "d" (class 2 at -8 a row) is reached too; its best token has -8 over each row.
  EXPECT_FLOAT_EQ(scores[1], -8.0f);
  // The decoder's own best final score agrees with the best command ("a", not reported).
  EXPECT_FLOAT_EQ(f->best_final_score, -0.25f);
}

using Recording = kvtest::KwdPcmRecording;

TEST(KwdEnroll, EnrolledKeywordIsRecognisedOnTheToneOnly) {
  kvtest::AmlContainer c = kvtest::aml_container(kvtest::aml_enroll_parts());
  // Enrollment edits the grammar inside this image, so the same bytes are later opened by aml_init
  // to recognise the new keyword.
  kvtest::NnPlacedImage placed(c.bytes, 0);
  Recording r0(kvtest::aml_pcm(500, 1500)), r1(kvtest::aml_pcm(700, 1300)), r2(kvtest::aml_pcm(400, 1700));
  KwdRecording* list[] = {&r0.entry, &r1.entry, &r2.entry};
  KwdEnrollRecord rec{};
  rec.acoustic = placed.data();
  rec.acoustic_size = static_cast<u32>(placed.size());
  ASSERT_EQ(kwd_enroll(&rec, list, 3, "hello there"), 0u);
  // No threshold container was given, and the record then comes back with -1 as its threshold.
  EXPECT_EQ(rec.threshold, -1.0f);
  EXPECT_EQ(rec.level_index, 0u);

  // The container now holds three "hello there" paths of one class-1 label each.
  void* h = nullptr;
  ASSERT_EQ(aml_init(&h, 0, 0, 0, placed.data(), static_cast<u32>(placed.size())), 0u);
  Aml* a = static_cast<Aml*>(h);
  Fst_V2P1* f1 = a->fst1;
  EXPECT_EQ(f1->num_finals, 1 + 3);
  EXPECT_EQ(f1->num_arcs, 2 + 3);
  const i32 id = symboltable_lookup_v2p1(f1->output_symbols, "hello there");
  ASSERT_GT(id, 0);
  // Arcs 0 and 1 belong to the original grammar and the three recordings appended arcs 2 to 4.
  // Class 1 appears as arc input 2, since inputs are class numbers plus one.
  for (i32 k = 2; k < 5; ++k) {
    EXPECT_EQ(f1->arcs[k].input, 2u);
    EXPECT_EQ(static_cast<i32>(f1->arcs[k].output), id);
    EXPECT_LE(f1->arcs[k].weight, 0.0f);
    EXPECT_GT(f1->arcs[k].weight, -1e-3f);
  }
  // Noise alone: no detection within 1.5 s.
  std::vector<i16> noise = kvtest::aml_pcm(1500, 0);
  u32 s = 0;
  // One step is 160 samples, which is 320 bytes of 16-bit data. The loop ends at the first nonzero
  // status, and an incomplete last block is not fed.
  for (size_t i = 0; i + 160 <= noise.size() && s == 0; i += 160) s = aml_process(h, 0, noise.data() + i, 0, 320);
  EXPECT_EQ(s, 0u);
  // Starts the tone pass from a freshly initialised handle, so that the noise heard before has no
  // part in the detection.
  ASSERT_EQ(aml_init_internal(h), 0u);
  std::vector<i16> tone = kvtest::aml_pcm(300, 500);
  // This loop relies on s still being 0 from the noise pass; otherwise it would not feed a single
  // block.
  for (size_t i = 0; i + 160 <= tone.size() && s == 0; i += 160) s = aml_process(h, 0, tone.data() + i, 0, 320);
  EXPECT_EQ(s, 3u);
  AmlResult res{};
  u32 written = 0;
  ASSERT_EQ(aml_get(h, 6, &res, sizeof res, &written), 0u);
  EXPECT_STREQ(res.text, "hello there");

  // Enrolling again with a threshold container drops the earlier commands first.
  u8 thc_marker[16] = {};
  // A non-null threshold pointer is what makes this call drop the earlier commands, where the
  // first call simply added to the grammar.
  rec.thresholds = thc_marker;
  rec.thresholds_size = sizeof thc_marker;
  ASSERT_EQ(kwd_enroll(&rec, list, 1, "hello there"), 0u);
  // The three enrolled arcs are gone and one recording adds one. The symbol stays in the table,
  // which is why the id below is unchanged.
  EXPECT_EQ(f1->num_arcs, 2 + 1);
  EXPECT_EQ(symboltable_lookup_v2p1(f1->output_symbols, "hello there"), id);
}

TEST(KwdEnroll, RefusesBeforeLoadingAndStopsAtAShortRecording) {
  kvtest::AmlContainer c = kvtest::aml_container(kvtest::aml_enroll_parts());
  kvtest::NnPlacedImage placed(c.bytes, 0);
  Recording longer(kvtest::aml_pcm(500, 1000)), shorter(kvtest::aml_pcm(200, 700));
  KwdEnrollRecord rec{};
  rec.acoustic = placed.data();
  rec.acoustic_size = static_cast<u32>(placed.size());
  // The entries point to a usable recording, so the count of 21 is the sole reason for the
  // refusal.
  std::vector<KwdRecording*> many(21, &longer.entry);
  const std::vector<u8> before = placed.bytes();
  EXPECT_EQ(kwd_enroll(&rec, many.data(), 21, "hello there"), 1u);
  EXPECT_EQ(placed.bytes(), before);  // nothing loaded
  EXPECT_EQ(kwd_enroll(nullptr, many.data(), 1, "hello there"), 1u);
  KwdEnrollRecord empty{};
  EXPECT_EQ(kwd_enroll(&empty, many.data(), 1, "hello there"), 1u);

  KwdRecording* list[] = {&longer.entry, &shorter.entry, &longer.entry};
  // 1 stands for a refusal before loading, 2 for a recording that could not be enrolled. The third
  // recording is not reached, and the first is not taken back.
  EXPECT_EQ(kwd_enroll(&rec, list, 3, "wake up"), 2u);
  // Reads the instance where kwd_enroll left it in the image, since a new aml_init could change
  // the state being checked.
  const Aml* a = reinterpret_cast<const Aml*>(placed.data() + AML_INSTANCE_OFFSET);
  EXPECT_EQ(a->fst1->num_finals, 1 + 1);  // the first recording was added
  EXPECT_NE(a->fst1, a->fst0);             // the command grammar is active again
}

}  // namespace
