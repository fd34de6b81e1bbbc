/*
 * Checks the version 5 model decoder and writer against each other and against a byte writer kept
 * in this test. Models come from a builder, either as bytes or as a flat model whose fields a test
 * can spoil before writing. Most tests decode into a view that points into the byte buffer, then
 * inspect it or write it back, so the buffer must outlive the view. The later tests cut or patch
 * finished bytes and expect the decoder to refuse them.
 */
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "model/keyword/tbx_codec.h"
#include "support/model_builder.h"

namespace {

using kvtest::FlatModel;
using kvtest::ModelBuilder;

// Decodes and writes back; expects the same bytes.
void expect_round_trip(const std::vector<u8>& bytes, const char* name) {
  // The result owns the bytes that the view points into, so it has to live until the write below
  // is done.
  kvtest::DecodedModel d = kvtest::decode_model(bytes);
  // A fatal failure leaves this helper but not its caller, so the remaining samples still run.
  ASSERT_EQ(d.rc, TBX_SUCCESS) << name;
  std::vector<u8> again = kvtest::write_decoded(d.model.get());
  EXPECT_EQ(again, bytes) << name;
}

TEST(TbxCodecV5, WriteDecodeWriteGivesTheSameBytes) {
  for (const kvtest::SampleModel& m : kvtest::sample_models()) expect_round_trip(m.bytes, m.name.c_str());
}

TEST(TbxCodecV5, DecodesAndWritesAtAnyBufferAlignment) {
  const std::vector<u8> bytes = kvtest::sample_models()[1].bytes;
  // Shifts 1 to 7 cover the misaligned positions relative to an 8-byte boundary, odd addresses
  // included.
  for (size_t shift = 1; shift < 8; ++shift) {
    std::vector<u8> buf(bytes.size() + shift);
    std::memcpy(buf.data() + shift, bytes.data(), bytes.size());
    auto model = std::make_unique<_TBX_ModelType>();
    ASSERT_EQ(tbx_model_decoder(buf.data() + shift, static_cast<u32>(bytes.size()), model.get()), TBX_SUCCESS);
    // Reads through the view at odd addresses (UBSan checks alignment).
    const _TBX_KeywordModelTypeV5& km = model->v5.keyword_model;
    EXPECT_EQ(km.keyword_model_number_states_per_keywords[0], 5);
    EXPECT_EQ(km.keyword_model_states_per_keywords[2].predecessor, 1);
    EXPECT_EQ(km.keyword_model_user_threshold_seeds_per_keywords[2].words[TBX_SEED_MEAN_WORD], 1 << 20);
    // The output gets the same shift as the input, so the writer's stores are misaligned too. The
    // first bytes up to the shift are left out of the comparison.
    std::vector<u8> out(tbx_model_get_size(model.get()) + shift);
    ASSERT_EQ(tbx_model_serializer(model.get(), out.data() + shift), TBX_SUCCESS);
    EXPECT_EQ(std::vector<u8>(out.begin() + static_cast<long>(shift), out.end()), bytes);
  }
}

TEST(TbxCodecV5, DecodedViewHoldsTheDescribedModel) {
  ModelBuilder b;
  b.keyword("hey").states(3).user_defined();
  // This gives state 1 of "yo" a predecessor group with one entry. The decoder accepts it because
  // it checks group counts just for the records up to the longest keyword's state count: that is 3
  // here, so records 0 to 2, and this state is record 4.
  b.keyword("yo").states(2).predecessors(1, {0});
  b.user("alice").active("yo");
  kvtest::DecodedModel d = kvtest::decode_model(b.build());
  ASSERT_EQ(d.rc, TBX_SUCCESS);
  const _TBX_ModelTypeV5& v = d.v5();
  EXPECT_EQ(d.model->global_header_magic_number, TBX_GLOBAL_HEADER_MAGIC);
  EXPECT_EQ(d.model->global_header_model_version, 5u);
  EXPECT_EQ(d.model->global_header_payload_bytes, d.bytes.size() - 12);
  // The body starts with a 28-byte header and a 40-byte configuration, so the first section after
  // them begins at 28 + 40 = 68. These offsets count from the start of the body, after the 12-byte
  // global header.
  EXPECT_EQ(v.header.header_configuration_offset, 28u);
  EXPECT_EQ(v.header.header_keyword_physical_state_offset, 68u);
  EXPECT_EQ(v.configuration.configuration_number_keywords, 2);
  EXPECT_EQ(v.configuration.configuration_number_users, 1);
  EXPECT_EQ(v.configuration.configuration_number_active_user_models, 1);
  const _TBX_KeywordModelTypeV5& km = v.keyword_model;
  // Bit i stands for keyword i; just keyword 0 was built as user defined, so the mask is 1.
  EXPECT_EQ(km.keyword_model_user_defined_keyword_bit_flags, 1u);
  EXPECT_STREQ(km.keyword_model_keyword_spells, "hey");
  // Spells lie back to back with their NULs, and a length includes the NUL. "hey" has length 4, so
  // "yo" starts at byte 4.
  EXPECT_STREQ(km.keyword_model_keyword_spells + km.keyword_model_keyword_spell_lengths[0], "yo");
  EXPECT_EQ(km.keyword_model_keyword_spells_bytes, 8);  // 4 + 3, rounded up to 4
  // Keyword 1's second state (global 4) follows a group {1 entry: global state 3}.
  const i16 pred = km.keyword_model_states_per_keywords[4].predecessor;
  // A negative predecessor is a negated position in the previous-state list, where the group's
  // count comes first and its global state indices follow. A non-negative one names the state
  // directly, so the sign has to be known before the list is indexed.
  ASSERT_LT(pred, 0);
  EXPECT_EQ(km.keyword_model_prev_states_per_keywords[-pred], 1);
  EXPECT_EQ(km.keyword_model_prev_states_per_keywords[-pred + 1], 3);
  EXPECT_EQ(km.keyword_model_end_states[1], 4);
  // The user-by-keyword matrix is stored row by row; entry 1 is user 0 with keyword 1, the pair
  // made active above.
  EXPECT_EQ(v.user_model.user_model_num_user_state_per_keyword[1], 1);
  EXPECT_STREQ(v.user_model.user_model_keyword_spells, "alice");
  EXPECT_EQ(v.keyword_physical_state.num_keyword_physical_states_dimension, 79);
  // Row padding: 79 coefficients then one zero.
  EXPECT_EQ(v.keyword_physical_state.keyword_physical_state_inner_product_params[79], 0);
}

TEST(TbxCodecV5, EachSizeFunctionEqualsTheBytesItsWriterWrites) {
  using Writer = u32 (*)(_TBX_ModelTypeV5*, u8*);
  using Size = u32 (*)(const _TBX_ModelTypeV5*);
  // The pairs cover the six parts and then the whole body. A size function and its writer have to
  // change together, since callers allocate by the one and fill by the other.
  const std::pair<Writer, Size> sections[] = {
      {tbx_model_header_serializer_v5, tbx_model_header_get_size_v5},
      {tbx_model_configuration_serializer_v5, tbx_model_configuration_get_size_v5},
      {tbx_model_keyword_physical_state_serializer_v5, tbx_model_keyword_physical_state_get_size_v5},
      {tbx_model_user_physical_state_serializer_v5, tbx_model_user_physical_state_get_size_v5},
      {tbx_model_keyword_model_serializer_v5, tbx_model_keyword_model_get_size_v5},
      {tbx_model_user_model_serializer_v5, tbx_model_user_model_get_size_v5},
      {tbx_model_serializer_v5, tbx_model_get_size_v5},
  };
  for (const kvtest::SampleModel& m : kvtest::sample_models()) {
    kvtest::DecodedModel d = kvtest::decode_model(m.bytes);
    ASSERT_EQ(d.rc, TBX_SUCCESS);
    for (const auto& [write, size] : sections) {
      const u32 n = size(&d.v5());
      // Two runs over different fill bytes: a byte is written when both runs agree on it.
      std::vector<u8> a(n + 32, 0xA5), b(n + 32, 0x5A);
      write(&d.v5(), a.data());
      write(&d.v5(), b.data());
      // A skipped byte keeps 0xA5 in one buffer and 0x5A in the other, so the comparison fails
      // there. Padding therefore has to be written as well, not just stepped over.
      for (u32 i = 0; i < n; ++i) ASSERT_EQ(a[i], b[i]) << m.name << " byte " << i << " of " << n;
      for (u32 i = n; i < n + 32; ++i) ASSERT_EQ(a[i], 0xA5) << m.name << " wrote past its size " << n;
    }
    EXPECT_EQ(tbx_model_get_size(d.model.get()), d.bytes.size());
    // The global header, section header and configuration take 12 + 68 = 80 bytes, and the later
    // sections are padded to multiples of 8, so the total stays a multiple of 8.
    EXPECT_EQ(tbx_model_get_size(d.model.get()) % 8, 0u);
  }
}

TEST(TbxCodecV5, EmptyModelHasTheMinimalLayout) {
  auto model = std::make_unique<_TBX_ModelType>();
  model->global_header_model_version = 5;
  // The fixed parts are 12 + 68 bytes, then three section heads of 16 bytes each. The user model's
  // head has 6 bytes, padded to 8: 80 + 48 + 8 = 136.
  EXPECT_EQ(tbx_model_get_size(model.get()), 136u);
  std::vector<u8> out(136, 0xFF);
  ASSERT_EQ(tbx_model_serializer(model.get(), out.data()), TBX_SUCCESS);
  EXPECT_EQ(kv::load_u32(out.data()), TBX_GLOBAL_HEADER_MAGIC);
  // The payload leaves out the 12-byte global header: 136 - 12 = 124.
  EXPECT_EQ(kv::load_u32(out.data() + 4), 124u);
  EXPECT_EQ(kv::load_u32(out.data() + 12 + 20), 68u + 16 + 16 + 16);  // user model offset
  EXPECT_EQ(kv::load_u32(out.data() + 12 + 68), TBX_KEYWORD_PHYSICAL_STATE_MAGIC);
  // The model was zero-initialized, so this value shows that the writer stores the magic in the
  // view as well as in the output. That is why writers take a non-const model.
  EXPECT_EQ(model->v5.user_model.user_model_magic_number, TBX_USER_MODEL_MAGIC);
}

TEST(TbxCodecV5, OtherVersionsAreNotWritten) {
  auto model = std::make_unique<_TBX_ModelType>();
  model->global_header_model_version = 4;
  // For a version without a writer, the size is that of the global header alone.
  EXPECT_EQ(tbx_model_get_size(model.get()), 12u);
  u8 out[12] = {};
  EXPECT_EQ(tbx_model_serializer(model.get(), out), TBX_WRONG_VERSION);
}

// ---- Validation rules, one case per rule and edge -----------------------------------------

struct FlatCase {
  const char* name;
  // Edits the flat model before it is written, so that the bad value reaches the decoder as bytes.
  // Where a count grows, the edit has to lengthen the array behind it too, or the writer would
  // lack the entries to copy.
  std::function<void(FlatModel&)> mutate;
  u32 expected;
};

// Two keywords (5 and 2 states), one user with one pair: enough structure for every rule.
FlatModel base_flat() {
  ModelBuilder b;
  // "hey" is keyword 0 and owns global states 0 and 1; "hello" owns 2 to 6. The total Ss is 7,
  // which the end-state and checkpoint cases below use as their edge.
  b.keyword("hey").states(2).checkpoint(1);
  b.keyword("hello").states(5);
  // One active pair gives an association row of {1, 0} and an active count of 1, so setting the
  // second entry to 1 makes the sum 2 and breaks the rule.
  b.user("al").active("hey");
  return b.flat();
}

TEST(TbxCodecV5, ValidationRules) {
  // Most rules have a case on each side of their limit. Indices may equal the count, so Nk and Ss
  // pass while Nk + 1 and Ss + 1 fail. A keyword end's span must be greater than its peak position
  // and is compared as unsigned, so -1 reads as 65535 and passes.
  const FlatCase cases[] = {
      {"base model", [](FlatModel&) {}, TBX_SUCCESS},
      {"feature kind 0", [](FlatModel& f) { f.header.header_feature_kind = 0; }, TBX_SUCCESS},
      {"feature kind 0x00F1", [](FlatModel& f) { f.header.header_feature_kind = 0xF1; }, TBX_SUCCESS},
      {"feature kind 0x00010001", [](FlatModel& f) { f.header.header_feature_kind = 0x10001; }, TBX_SUCCESS},
      {"feature kind 0x0002", [](FlatModel& f) { f.header.header_feature_kind = 2; }, TBX_BAD_MODEL},
      {"feature kind 0x00020000", [](FlatModel& f) { f.header.header_feature_kind = 0x20000; }, TBX_BAD_MODEL},
      {"K = 0", [](FlatModel& f) { f.configuration.configuration_number_keywords = 0; }, TBX_BAD_MODEL},
      {"Lk = 99",
       [](FlatModel& f) { f.configuration.configuration_number_keyword_sensitivity_levels = 99; }, TBX_BAD_MODEL},
      {"Lu = 101",
       [](FlatModel& f) {
         f.configuration.configuration_number_user_sensitivity_levels = 101;
         // With one active pair, 101 levels need 101 thresholds, so the array is complete and just
         // the level count is out of range.
         f.user_thresholds.resize(101);
       },
       TBX_BAD_MODEL},
      {"keyword gmap scale < 0", [](FlatModel& f) { f.configuration.configuration_keyword_gmap_scale = -1; },
       TBX_BAD_MODEL},
      {"keyword gmap ratio < 0", [](FlatModel& f) { f.configuration.configuration_keyword_gmap_ratio = -1; },
       TBX_BAD_MODEL},
      {"user gmap scale < 0", [](FlatModel& f) { f.configuration.configuration_user_gmap_scale = -5; },
       TBX_BAD_MODEL},
      {"user gmap ratio < 0", [](FlatModel& f) { f.configuration.configuration_user_gmap_ratio = INT32_MIN; },
       TBX_BAD_MODEL},
      {"duration score scale < 0", [](FlatModel& f) { f.configuration.configuration_duration_score_scale = -1; },
       TBX_BAD_MODEL},
      {"skip 2 with maximum 1",
       [](FlatModel& f) {
         // The frame skip rate may equal the maximum but not exceed it, so 2 against 1 is refused.
         f.configuration.configuration_frame_skip_rate = 2;
         f.configuration.configuration_max_number_of_processing_frame = 1;
       },
       TBX_BAD_MODEL},
      {"skip 3 with maximum 3",
       [](FlatModel& f) { f.configuration.configuration_frame_skip_rate = 3; }, TBX_SUCCESS},
      {"maximum 4 processing frames",
       [](FlatModel& f) { f.configuration.configuration_max_number_of_processing_frame = 4; }, TBX_BAD_MODEL},
      {"Gk < Nk", [](FlatModel& f) { f.gk = static_cast<u16>(f.nk - 1); }, TBX_BAD_MODEL},
      {"keyword Gaussian counts off by one", [](FlatModel& f) { f.keyword_gauss_counts[0] += 1; }, TBX_BAD_MODEL},
      {"keyword Gaussian counts wrap 32 bits",
       // The 32-bit sum equals Gk, the true sum does not.
       [](FlatModel& f) {
         // This has to run before entry 0 is overwritten, as it uses the old value. With counts 3
         // and 4, entry 1 becomes 8, and 0xFFFFFFFF + 8 wraps to 7, the old sum. A decoder adding
         // in 32 bits would accept it.
         f.keyword_gauss_counts[1] += f.keyword_gauss_counts[0] + 1;
         f.keyword_gauss_counts[0] = 0xFFFFFFFFu;
       },
       TBX_BAD_MODEL},
      {"Gu < Nu", [](FlatModel& f) { f.gu = static_cast<u16>(f.nu - 1); }, TBX_BAD_MODEL},
      {"user Gaussian counts off by one", [](FlatModel& f) { f.user_gauss_counts[1] -= 1; }, TBX_BAD_MODEL},
      {"S < K", [](FlatModel& f) { f.spells_bytes = 1; }, TBX_BAD_MODEL},
      {"S = 0x8000",
       [](FlatModel& f) {
         // The area really gets 32768 bytes, so the refusal comes from the range of the length and
         // not from missing data. In the signed field the value is -32768.
         f.spells.resize(0x8000, 0);
         f.spells_bytes = static_cast<i16>(0x8000);
       },
       TBX_BAD_MODEL},
      {"odd spell area", [](FlatModel& f) { f.spells.resize(static_cast<size_t>(++f.spells_bytes), 0); },
       TBX_SUCCESS},
      {"maximum below minimum decision length", [](FlatModel& f) { f.max_lengths[1] = f.min_lengths[1] - 1; },
       TBX_BAD_MODEL},
      {"maximum equal to minimum", [](FlatModel& f) { f.max_lengths[1] = f.min_lengths[1]; }, TBX_SUCCESS},
      {"keyword without end state",
       [](FlatModel& f) {
         f.num_end_states[1] = 0;
         // Dropping the last entry keeps the list as long as its counts say, so the arrays after
         // it stay in place and the zero count is the one thing wrong.
         f.end_states.pop_back();
       },
       TBX_BAD_MODEL},
      {"keyword with two filler states",
       [](FlatModel& f) {
         f.num_fillers[0] = 2;
         // The list holds the fillers of keyword 0 first, so its second entry goes in at the front
         // and keyword 1's filler moves along.
         f.filler_states.insert(f.filler_states.begin(), 0);
       },
       TBX_BAD_MODEL},
      {"physical state index Nk", [](FlatModel& f) { f.states[3].physical_state = f.nk; }, TBX_SUCCESS},
      {"physical state index Nk + 1", [](FlatModel& f) { f.states[6].physical_state = f.nk + 1; }, TBX_BAD_MODEL},
      {"duration score index 16383", [](FlatModel& f) { f.states[2].first_duration_score = 16383; }, TBX_SUCCESS},
      {"duration score index 16384", [](FlatModel& f) { f.states[2].first_duration_score = 16384; },
       TBX_BAD_MODEL},
      {"group of count 1 in a checked record",
       [](FlatModel& f) { f.prev_states[static_cast<size_t>(-f.states[0].predecessor)] = 1; }, TBX_BAD_MODEL},
      {"group of count 1 past the longest keyword's count",
       // Records 0..4 are checked (the longest keyword has 5 states); record 6 is not.
       [](FlatModel& f) {
         f.prev_states.push_back(1);
         f.prev_states.push_back(5);
         // The list's length is the sum of these counts, so the two appended values have to be
         // counted here to be written at all.
         f.num_prev[1] += 2;
         // Computed after the pushes: if the list had n entries before, it now has n + 2, and the
         // new group's count sits at position n.
         f.states[6].predecessor = static_cast<i16>(-(static_cast<int>(f.prev_states.size()) - 2));
       },
       TBX_SUCCESS},
      {"group position outside the previous-state list",
       [](FlatModel& f) { f.states[1].predecessor = static_cast<i16>(-static_cast<int>(f.prev_states.size())); },
       TBX_BAD_MODEL},
      {"end state Ss", [](FlatModel& f) { f.end_states[0] = 7; }, TBX_SUCCESS},
      {"end state Ss + 1", [](FlatModel& f) { f.end_states[1] = 8; }, TBX_BAD_MODEL},
      {"checkpoint state Ss", [](FlatModel& f) { f.checkpoints[0].state = 7; }, TBX_SUCCESS},
      {"checkpoint state Ss + 1", [](FlatModel& f) { f.checkpoints[0].state = 8; }, TBX_BAD_MODEL},
      {"keyword 0 filler Nk", [](FlatModel& f) { f.filler_states[0] = f.nk; }, TBX_SUCCESS},
      {"keyword 0 filler Nk + 1", [](FlatModel& f) { f.filler_states[0] = f.nk + 1; }, TBX_BAD_MODEL},
      {"keyword 1 filler unchecked", [](FlatModel& f) { f.filler_states[1] = 60000; }, TBX_SUCCESS},
      {"keyword end span equal to peak", [](FlatModel& f) { f.keyword_ends[1].span = f.keyword_ends[1].peak_position; },
       TBX_BAD_MODEL},
      {"keyword end span one above peak",
       [](FlatModel& f) { f.keyword_ends[1].span = static_cast<i16>(f.keyword_ends[1].peak_position + 1); },
       TBX_SUCCESS},
      {"keyword end span negative (as u16 large)", [](FlatModel& f) { f.keyword_ends[0].span = -1; }, TBX_SUCCESS},
      {"state sum above 16 bits",
       [](FlatModel& f) {
         // The sum is 70000, which cut to 16 bits would be 4464 and could pass for a small model.
         // The state list gets all 70000 records, so the data itself is there.
         f.num_states[0] = 40000;
         f.num_states[1] = 30000;
         f.states.resize(70000, f.states[1]);
       },
       TBX_BAD_MODEL},
      {"Su < U", [](FlatModel& f) { f.user_spells_bytes = 0; }, TBX_BAD_MODEL},
      {"association entry 2", [](FlatModel& f) { f.association[0] = 2; }, TBX_BAD_MODEL},
      {"association sum above the active count",
       [](FlatModel& f) { f.association[1] = 1; }, TBX_BAD_MODEL},
      {"impostor entry 2",
       [](FlatModel& f) {
         f.impostor[2] = 2;
         // The states list must hold as many entries as the impostor matrix adds up to, so it
         // grows with the raised entry.
         f.per_impostor_states.push_back(0);
       },
       TBX_BAD_MODEL},
  };
  for (const FlatCase& c : cases) {
    // A fresh copy for each case keeps one mutation from leaking into the next.
    FlatModel f = base_flat();
    c.mutate(f);
    kvtest::DecodedModel d = kvtest::decode_model(kvtest::write_model(f));
    EXPECT_EQ(d.rc, c.expected) << c.name;
  }
}

TEST(TbxCodecV5, SectionMagics) {
  // Offsets of the magics in the writer's layout, read from the written header.
  const std::vector<u8> good = ModelBuilder().keyword("hey").build();
  for (int section = 0; section < 4; ++section) {
    std::vector<u8> bytes = good;
    // Skips the feature kind and the configuration's offset, 4 bytes each; the configuration has
    // no magic of its own.
    const u32 offset = kv::load_u32(bytes.data() + 12 + 8 + 4 * section);
    // Flipping the lowest bit turns a magic into its neighbor's: 0x64159386 of the keyword
    // physical states becomes 0x64159387 of the user physical states. So a section carrying
    // another section's magic is refused too.
    bytes[12 + offset] ^= 1;
    EXPECT_EQ(kvtest::decode_model(bytes).rc, TBX_BAD_MODEL) << "section " << section;
  }
}

TEST(TbxCodecV5, SectionOffsetOrder) {
  auto view = std::make_unique<_TBX_ModelTypeV5>();
  u8 header[28] = {};
  // The order is configuration, keyword physical states, user physical states, keyword model, user
  // model. The header decoder is given 28 bytes and still accepts offsets beyond them, so checking
  // them against the body is left to its caller.
  const u32 offsets[5] = {28, 68, 68, 100, 100};  // equal offsets pass
  for (int i = 0; i < 5; ++i) kv::store_u32(header + 4 + 4 * i, offsets[i]);
  EXPECT_EQ(tbx_model_header_decoder_v5(header, 28, view.get()), TBX_SUCCESS);
  kv::store_u32(header + 16, 67);  // keyword model before the user physical states
  EXPECT_EQ(tbx_model_header_decoder_v5(header, 28, view.get()), TBX_BAD_MODEL);
  EXPECT_EQ(tbx_model_header_decoder_v5(header, 27, view.get()), TBX_BAD_MODEL);
}

TEST(TbxCodecV5, GlobalHeaderRules) {
  std::vector<u8> bytes = ModelBuilder().keyword("hey").build();
  // A payload of exactly 1,000,000 passes (trailing bytes after the sections are allowed).
  std::vector<u8> big = bytes;
  big.resize(12 + 1000000, 0);
  kv::store_u32(big.data() + 4, 1000000);
  EXPECT_EQ(kvtest::decode_model(big).rc, TBX_SUCCESS);
  // The buffer grows along with the field, so the payload still fits and just the upper limit can
  // refuse it.
  big.push_back(0);
  kv::store_u32(big.data() + 4, 1000001);
  EXPECT_EQ(kvtest::decode_model(big).rc, TBX_BAD_MODEL);

  std::vector<u8> bad = bytes;
  bad[0] ^= 0x80;
  EXPECT_EQ(kvtest::decode_model(bad).rc, TBX_BAD_MODEL);
  bad = bytes;
  // An unsupported version gives TBX_FAILURE, not TBX_BAD_MODEL, so callers can tell it from a
  // damaged model.
  kv::store_u32(bad.data() + 8, 6);
  EXPECT_EQ(kvtest::decode_model(bad).rc, TBX_FAILURE);
  kv::store_u32(bad.data() + 8, 0);
  EXPECT_EQ(kvtest::decode_model(bad).rc, TBX_FAILURE);
  // The version decides before the payload is compared with the buffer: an FEx model counts the
  // header in its payload field, and any other version is one the decoder does not read.
  for (u32 version : {501u, 6u, 0xFFFFFFFFu}) {
    bad = bytes;
    // This claims 12 bytes more than follow the header. Were the payload compared first, the
    // result would be TBX_BAD_MODEL.
    kv::store_u32(bad.data() + 4, static_cast<u32>(bytes.size()));
    kv::store_u32(bad.data() + 8, version);
    EXPECT_EQ(kvtest::decode_model(bad).rc, TBX_FAILURE) << version;
  }
  // The payload must fit in the buffer.
  bad = bytes;
  // One byte more than the size - 12 that really follow the header.
  kv::store_u32(bad.data() + 4, static_cast<u32>(bytes.size() - 11));
  EXPECT_EQ(kvtest::decode_model(bad).rc, TBX_BAD_MODEL);

  _TBX_GlobalHeaderType h{};
  // Twelve bytes are enough here although the payload field promises more, so comparing the
  // payload with the buffer is the job of the full decoder.
  EXPECT_EQ(tbx_model_global_header_decoder(bytes.data(), 12, &h), TBX_SUCCESS);
  EXPECT_EQ(h.global_header_payload_bytes, bytes.size() - 12);
  EXPECT_EQ(tbx_model_global_header_decoder(bytes.data(), 11, &h), TBX_BAD_MODEL);
}

// Padding in a decoded buffer (Gaussian-count and weight padding, row padding, the spell and
// user-name areas after the names) is written as zero.
TEST(TbxCodecV5, PaddingOfTheDecodedBufferIsWrittenAsZero) {
  ModelBuilder b;
  b.keyword("hi").states(2);  // Nk = 3: the Gaussian counts have a padding entry
  b.user("alice").active("hi");
  b.keyword_gaussians(1, 5).user_gaussians(1, 6);  // rows of 5 and 6 values padded to 8
  const std::vector<u8> clean = b.build();
  kvtest::DecodedModel d = kvtest::decode_model(clean);
  ASSERT_EQ(d.rc, TBX_SUCCESS);
  const _TBX_ModelTypeV5& v = d.v5();
  ASSERT_EQ(v.keyword_physical_state.num_keyword_physical_states % 2, 1u);
  ASSERT_NE(v.user_physical_state.num_user_physical_states_total_gaussian % 4, 0u);
  std::vector<u8> dirty = clean;
  // Turns a pointer from the clean view into a buffer offset. The dirty copy has the same layout,
  // so the offset is valid there as well.
  auto at = [&](const void* p) { return static_cast<size_t>(static_cast<const u8*>(p) - d.bytes.data()); };
  auto poke = [&](size_t offset) { dirty[offset] = 0xA5; };
  const _TBX_KeywordPhysicalStateTypeV5& kp = v.keyword_physical_state;
  const _TBX_UserPhysicalStateTypeV5& up = v.user_physical_state;
  // The three counts take 12 bytes and are padded to 16; this is the first padding byte.
  poke(at(kp.keyword_physical_state_gauss_offset) + 4 * kp.num_keyword_physical_states);
  // Values 0 to 4 of the first row are data, so its padding starts at byte 2 * 5 = 10 of the 16.
  poke(at(kp.keyword_physical_state_inner_product_params) + 2 * 5);
  // This is padding just when the number of user states is odd; with an even number it would land
  // in the first weight.
  poke(at(up.user_physical_state_gauss_offset) + 4 * up.num_user_physical_states + 1);
  // Weights are padded to a multiple of 16 bytes, so there is room after them just because the
  // Gaussian count is no multiple of 4, as asserted above.
  poke(at(up.user_physical_state_weight_gconst) + 4 * up.num_user_physical_states_total_gaussian);
  poke(at(up.user_physical_state_means) + 2 * 6 + 8 * 2);  // second row's padding
  // With 6 values per row, entries 6 and 7 are padding; this is the first byte of entry 7.
  poke(at(up.user_physical_state_invvar) + 2 * 7);
  poke(at(v.keyword_model.keyword_model_keyword_spells) + 3);  // "hi" and its NUL in an area of 4
  poke(at(v.user_model.user_model_keyword_spells) + 7);         // "alice" and its NUL in 8
  kvtest::DecodedModel again = kvtest::decode_model(dirty);
  ASSERT_EQ(again.rc, TBX_SUCCESS);
  // Compared with the clean bytes: the writer has to produce zeros itself instead of copying whole
  // padded areas from the decoded buffer.
  EXPECT_EQ(kvtest::write_decoded(again.model.get()), clean);
}

TEST(TbxCodecV5, EnsembleSpellRule) {
  struct Case {
    std::vector<std::string> spells;
    u32 expected;
  };
  // From the second keyword on, a spell must be the first keyword's spell, then "#ESB#", then
  // exactly two characters. These need not be digits, since "ab" passes.
  const Case cases[] = {
      {{"hey"}, TBX_SUCCESS},  // K = 1: no spell check
      {{"hey", "hey#ESB#01"}, TBX_SUCCESS},
      {{"hey", "hey#ESB#01", "hey#ESB#ab"}, TBX_SUCCESS},
      {{"hey", "hey#ESB#0"}, TBX_BAD_MODEL},
      {{"hey", "hey#ESB#012"}, TBX_BAD_MODEL},
      {{"hey", "hex#ESB#01"}, TBX_BAD_MODEL},
      {{"hey", "hey#ESC#01"}, TBX_BAD_MODEL},
      {{"hey", "hey#ESB#01", "other"}, TBX_BAD_MODEL},
  };
  for (const Case& c : cases) {
    ModelBuilder b;
    b.ensemble();
    for (const std::string& s : c.spells) b.keyword(s);
    EXPECT_EQ(kvtest::decode_model(b.build()).rc, c.expected) << c.spells.back();
  }
  // Without the flag nothing is compared.
  ModelBuilder plain;
  plain.keyword("hey").keyword("other");
  EXPECT_EQ(kvtest::decode_model(plain.build()).rc, TBX_SUCCESS);

  // A spell length that walks past the spell area is refused.
  ModelBuilder b;
  b.keyword("hey");
  b.ensemble_variant("01");
  FlatModel f = b.flat();
  // Keyword 1 starts 4 bytes into the area, after "hey" and its NUL, so a length equal to the
  // whole area ends 4 bytes past it.
  f.spell_lengths[1] = static_cast<u16>(f.spells_bytes);
  EXPECT_EQ(kvtest::decode_model(kvtest::write_model(f)).rc, TBX_BAD_MODEL);
  // A variant whose NUL lies outside its own length is refused.
  f = b.flat();
  // The stored spell itself is unchanged; one byte less just leaves its NUL outside the stated
  // length.
  f.spell_lengths[1] -= 1;
  EXPECT_EQ(kvtest::decode_model(kvtest::write_model(f)).rc, TBX_BAD_MODEL);
}

// ---- Byte layout against an independent writer ---------------------------------------------

// Appends little-endian fields one after the other; sections are built field by field from the
// flat model, with every padding written out explicitly.
struct Bytes {
  std::vector<u8> b;
  // Keeps the low 8 bits, so the wider functions can pass shifted values without masking.
  void put8(u64 v) { b.push_back(static_cast<u8>(v)); }
  // The comma operator evaluates left to right, which puts the low byte first. put32(0x64159386)
  // therefore appends 86 93 15 64 in hex.
  void put16(u64 v) { put8(v), put8(v >> 8); }
  void put32(u64 v) { put16(v), put16(v >> 16); }
  void put64(u64 v) { put32(v), put32(v >> 32); }
  void zeros(size_t n) { b.insert(b.end(), n, 0); }
  // Counts from the start of this buffer, so each section needs its own Bytes object. The outer
  // remainder stops an aligned buffer from growing: size 28 gets 4 zeros for a multiple of 8, size
  // 32 gets none.
  void pad_to(size_t multiple) { zeros((multiple - b.size() % multiple) % multiple); }
  template <typename V>
  void list16(const V& v, size_t n) {
    // Takes n from the model's counts and not from the vector's size, since it is the counts that
    // fix where the next array starts. The vector must hold at least n entries.
    for (size_t i = 0; i < n; ++i) put16(static_cast<u16>(v[i]));
  }
  void chars(const std::vector<char>& v, size_t n) {
    for (size_t i = 0; i < n; ++i) put8(static_cast<u8>(v[i]));
  }
  void rows(const std::vector<i16>& v, size_t gaussians, size_t dim) {
    // Rows are padded to 4 values in the flat model too, so this is also the stride for reading. A
    // dimension of 5 gives a stride of 8: 10 bytes of data and then 6 zeros.
    const size_t pad = (dim + 3) / 4 * 4;
    for (size_t g = 0; g < gaussians; ++g) {
      for (size_t d = 0; d < dim; ++d) put16(static_cast<u16>(v[g * pad + d]));
      zeros(2 * (pad - dim));
    }
  }
};

// Builds the four variable sections first, because the header written in front of them needs their
// sizes. Layout numbers and magics are literals here, so a changed constant in the codec shows up
// as a mismatch instead of changing both sides.
std::vector<u8> reference_bytes(const FlatModel& f) {
  const _TBX_ConfigurationTypeV5& c = f.configuration;
  const size_t k = c.configuration_number_keywords, u = c.configuration_number_users;
  const size_t a = c.configuration_number_active_user_models;
  const size_t lk = c.configuration_number_keyword_sensitivity_levels;
  const size_t lu = c.configuration_number_user_sensitivity_levels;
  auto sum = [](const std::vector<u16>& v, size_t n) {
    size_t s = 0;
    for (size_t i = 0; i < n; ++i) s += v[i];
    return s;
  };

  Bytes kp;
  kp.put32(0x64159386u), kp.put16(f.nk), kp.put16(f.gk), kp.put16(f.dk), kp.zeros(6);
  for (size_t i = 0; i < f.nk; ++i) kp.put32(f.keyword_gauss_counts[i]);
  kp.pad_to(8);
  kp.rows(f.keyword_params, f.gk, f.dk);

  Bytes up;
  up.put32(0x64159387u), up.put16(f.nu), up.put16(f.gu), up.put16(f.du), up.zeros(6);
  for (size_t i = 0; i < f.nu; ++i) up.put32(f.user_gauss_counts[i]);
  up.pad_to(8);
  for (size_t i = 0; i < f.gu; ++i) up.put32(static_cast<u32>(f.user_weights[i]));
  // This padding depends on the array's own length and not on its position in the section, so
  // pad_to does not fit. Six weights take 24 bytes and get 8 zeros to reach 32.
  up.zeros(((4 * f.gu + 15) / 16 * 16) - 4 * f.gu);
  up.rows(f.user_means, f.gu, f.du);
  up.rows(f.user_invvar, f.gu, f.du);
  up.pad_to(8);

  Bytes km;
  km.put32(0x64159388u), km.put16(static_cast<u16>(f.spells_bytes)), km.put16(f.checkpoint_unit);
  km.put64(f.user_defined_flags);
  km.list16(f.min_lengths, k), km.list16(f.max_lengths, k), km.list16(f.spell_lengths, k);
  km.chars(f.spells, static_cast<u16>(f.spells_bytes));
  km.list16(f.locales, k), km.list16(f.keyword_thresholds, k * lk), km.list16(f.rejection_confidence, k);
  km.list16(f.num_states, k), km.list16(f.num_prev, k), km.list16(f.num_durations, k);
  km.list16(f.num_end_states, k), km.list16(f.num_checkpoints, k);
  // The per-keyword counts are summed because the states of all keywords form one list. A record
  // takes 2 + 1 + 1 + 2 + 2 = 8 bytes.
  for (size_t i = 0; i < sum(f.num_states, k); ++i) {
    const _TBX_KeywordStateTypeV5& st = f.states[i];
    km.put16(static_cast<u16>(st.predecessor.get())), km.put8(static_cast<u8>(st.minimum_duration));
    km.put8(st.maximum_duration), km.put16(st.first_duration_score), km.put16(st.physical_state);
  }
  km.list16(f.prev_states, sum(f.num_prev, k)), km.list16(f.duration_scores, sum(f.num_durations, k));
  km.list16(f.end_states, sum(f.num_end_states, k));
  for (size_t i = 0; i < sum(f.num_checkpoints, k); ++i) {
    km.put16(f.checkpoints[i].state);
    for (u8 byte : f.checkpoints[i].carried) km.put8(byte);
  }
  km.list16(f.rejection_filler, k), km.list16(f.num_fillers, k), km.list16(f.filler_states, sum(f.num_fillers, k));
  for (size_t i = 0; i < k; ++i) {
    const _TBX_KeywordEndTypeV5& e = f.keyword_ends[i];
    km.put16(static_cast<u16>(e.span.get())), km.put8(e.level_column), km.put8(e.peak_position);
    km.put16(e.extra_delay), km.put16(e.window);
  }
  km.list16(f.rejection_window, k);  // before the seeds
  for (size_t i = 0; i < k; ++i) {
    for (int w = 0; w < 8; ++w) km.put32(static_cast<u32>(f.seeds[i].words[w].get()));
  }
  // The arrays above are packed without gaps; alignment is restored just here, at the end of the
  // section.
  km.pad_to(8);

  Bytes um;
  um.put32(0x64159389u), um.put16(f.user_spells_bytes);
  um.list16(f.user_spell_lengths, u), um.chars(f.user_spells, f.user_spells_bytes);
  // The impostor matrix has one row more than there are users, and its sum gives the length of the
  // list after it.
  um.list16(f.association, u * k), um.list16(f.per_user_states, a), um.list16(f.impostor, (u + 1) * k);
  um.list16(f.per_impostor_states, sum(f.impostor, (u + 1) * k));
  um.list16(f.update_counters, a), um.list16(f.user_thresholds, a * lu);
  um.pad_to(8);

  Bytes out;
  // Leaves out the 12 bytes of the global header, as the payload field does.
  const size_t body = 68 + kp.b.size() + up.b.size() + km.b.size() + um.b.size();
  out.put32(0x54783601u), out.put32(body), out.put32(5);
  // An offset is 68 plus the sizes of the sections before it, so this order has to match the one
  // in which they are appended at the end.
  out.put32(f.header.header_feature_kind), out.put32(28), out.put32(68), out.put32(68 + kp.b.size());
  out.put32(68 + kp.b.size() + up.b.size()), out.put32(68 + kp.b.size() + up.b.size() + km.b.size());
  out.put32(f.header.header_reserved);
  out.put16(c.configuration_number_keywords), out.put16(c.configuration_number_users);
  out.put16(c.configuration_number_keyword_sensitivity_levels);
  out.put16(c.configuration_number_user_sensitivity_levels);
  out.put32(static_cast<u32>(c.configuration_keyword_gmap_scale));
  out.put32(static_cast<u32>(c.configuration_keyword_gmap_ratio));
  out.put32(static_cast<u32>(c.configuration_user_gmap_scale));
  out.put32(static_cast<u32>(c.configuration_user_gmap_ratio));
  out.put16(static_cast<u16>(c.configuration_duration_score_scale)), out.put16(c.configuration_frame_skip_rate);
  out.put16(c.configuration_max_number_of_processing_frame), out.put16(c.configuration_max_smm_buffer_size);
  out.put32(c.configuration_forgetting_factor), out.put16(c.configuration_number_active_user_models);
  out.put8(c.configuration_is_ensemble), out.put8(c.configuration_reserved);
  for (const Bytes* s : {&kp, &up, &km, &um}) out.b.insert(out.b.end(), s->b.begin(), s->b.end());
  return out.b;
}

TEST(TbxCodecV5, WriterLayoutMatchesAnIndependentByteWriter) {
  std::vector<std::pair<std::string, FlatModel>> flats;
  for (const kvtest::SampleModel& m : kvtest::sample_models()) flats.emplace_back(m.name, m.flat);
  // Odd counts and sizes put every later array at an odd or unaligned place.
  ModelBuilder b;
  b.keyword("hey").states(3).checkpoint(1);
  b.keyword("yo").states(2).ubm(false);
  b.user("al").active("yo");
  b.keyword_gaussians(1, 5).user_gaussians(1, 3);
  FlatModel odd = b.flat();
  odd.spells.push_back(0);
  odd.spells_bytes = static_cast<i16>(odd.spells.size());  // 7 + 1 + 4 = 9 bytes
  odd.user_spells.push_back(0);
  odd.user_spells_bytes = static_cast<u16>(odd.user_spells.size());
  // If the builder's defaults changed so that these counts came out aligned, the padding after the
  // keyword counts and the weights would be empty and go untested.
  ASSERT_EQ(odd.nk % 2, 1u);
  ASSERT_NE(odd.gu % 4, 0u);
  flats.emplace_back("odd sizes", odd);

  for (const auto& [name, flat] : flats) {
    const std::vector<u8> expected = reference_bytes(flat);
    EXPECT_EQ(kvtest::write_model(flat), expected) << name;
    // Decoding the reference bytes instead of the writer's output keeps an error shared by writer
    // and decoder from going unnoticed.
    kvtest::DecodedModel d = kvtest::decode_model(expected);
    ASSERT_EQ(d.rc, TBX_SUCCESS) << name;
    EXPECT_EQ(kvtest::write_decoded(d.model.get()), expected) << name;
  }
}

TEST(TbxCodecV5, KeywordModelDecoderOfAViewWithoutKeywordsReadsNoFillerIndex) {
  // A bare 16-byte keyword-model head (S = 0) followed by bytes outside the section.
  std::vector<u8> bytes(18, 0xFF);
  kv::store_u32(bytes.data(), TBX_KEYWORD_MODEL_MAGIC);
  kv::store_u16(bytes.data() + 4, 0);
  kv::store_u16(bytes.data() + 6, 0);
  kv::store_u64(bytes.data() + 8, 0);
  auto view = std::make_unique<_TBX_ModelTypeV5>();
  view->configuration.configuration_number_keyword_sensitivity_levels = TBX_SENSITIVITY_LEVELS;
  // Called directly because a full decode refuses a model with zero keywords before this path
  // could be seen.
  EXPECT_EQ(tbx_model_keyword_model_decoder_v5(bytes.data(), 16, view.get()), TBX_SUCCESS);
}

// ---- Hostile buffers ----------------------------------------------------------------------

TEST(TbxCodecV5, TruncatedModelsAreRefusedWithoutReadingPastTheBuffer) {
  for (const kvtest::SampleModel& m : kvtest::sample_models()) {
    const std::vector<u8> bytes = m.bytes;
    for (size_t len = 0; len < bytes.size(); ++len) {
      // An exact-size copy, so that the sanitizer build sees any read past it.
      std::vector<u8> cut(bytes.begin(), bytes.begin() + static_cast<long>(len));
      auto model = std::make_unique<_TBX_ModelType>();
      // Below 12 bytes the global header is incomplete; from 12 on, the payload field still claims
      // the full size, so both ranges are refused early.
      EXPECT_EQ(tbx_model_decoder(cut.data(), static_cast<u32>(len), model.get()), TBX_BAD_MODEL) << len;
      // Keeps len - 12 from wrapping around and the write to bytes 4 to 7 inside the buffer.
      if (len < 12) continue;
      // The same cut with its payload field claiming only what is there.
      kv::store_u32(cut.data() + 4, static_cast<u32>(len - 12));
      const u32 rc = tbx_model_decoder(cut.data(), static_cast<u32>(len), model.get());
      // Only the zero padding at the end of the last section may be missing.
      if (len + 8 <= bytes.size()) {
        EXPECT_EQ(rc, TBX_BAD_MODEL) << m.name << " cut at " << len;
      } else {
        EXPECT_TRUE(rc == TBX_SUCCESS || rc == TBX_BAD_MODEL) << m.name << " cut at " << len;
      }
    }
  }
}

TEST(TbxCodecV5, OffsetsAndCountsPastTheEndAreRefused) {
  const std::vector<u8> bytes = kvtest::sample_models()[2].bytes;
  kvtest::DecodedModel d = kvtest::decode_model(bytes);
  ASSERT_EQ(d.rc, TBX_SUCCESS);
  const _TBX_ModelTypeV5& v = d.v5();
  const u8* body = d.bytes.data() + 12;
  auto body_offset = [&](const void* p) { return static_cast<size_t>(static_cast<const u8*>(p) - body); };
  const size_t kp = v.header.header_keyword_physical_state_offset;
  const size_t up = v.header.header_user_physical_state_offset;
  const size_t km = v.header.header_keyword_model_offset;
  const size_t um = v.header.header_user_model_offset;

  struct Patch {
    const char* name;
    size_t at;  // body offset; 4 with width 20 sets all five section offsets
    int width;
    u32 value;
  };
  const u32 end = static_cast<u32>(bytes.size() - 12);
  // Values are picked to get past simpler rules. Moving all five offsets together keeps their
  // order valid, and 39 bytes are one too few for the 40-byte configuration. The spell area uses
  // 0x7FFF because 0x8000 is already refused by the range rule.
  const Patch patches[] = {
      {"every section 39 bytes before the end", 4, 20, end - 39},
      {"every section far past the end", 4, 20, 0xFFFFFF00u},
      {"user model at the very end", 20, 4, end},
      {"user model offset huge", 20, 4, 0xFFFFFFFFu},
      {"keyword Gaussians too many", kp + 6, 2, 0xFFFF},
      {"keyword dimension huge", kp + 8, 2, 0xFFFF},
      {"user physical states too many", up + 4, 2, 0xFFFF},
      {"user Gaussians huge", up + 6, 2, 0xFFFF},
      {"spell area huge", km + 4, 2, 0x7FFF},
      {"state count huge", body_offset(v.keyword_model.keyword_model_number_states_per_keywords), 2, 0xFFFF},
      {"checkpoint count huge", body_offset(v.keyword_model.keyword_model_number_checkpoint_per_keywords), 2, 0xFFFF},
      {"user name area huge", um + 4, 2, 0xFFFF},
      {"users huge", 28 + 2, 2, 0xFFFF},
  };
  for (const Patch& p : patches) {
    // Patches a copy, since the view and the offsets computed from it rely on the decoded buffer
    // staying as it is.
    std::vector<u8> bad = d.bytes;
    if (p.width == 20) {
      for (int i = 0; i < 5; ++i) kv::store_u32(bad.data() + 12 + 4 + 4 * i, p.value);
    } else if (p.width == 4) {
      kv::store_u32(bad.data() + 12 + p.at, p.value);
    } else {
      kv::store_u16(bad.data() + 12 + p.at, static_cast<u16>(p.value));
    }
    EXPECT_EQ(kvtest::decode_model(bad).rc, TBX_BAD_MODEL) << p.name;
  }
}

}  // namespace
