// The four model forms through their accessor tables and the sized twins.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "neural/zad_model/zad_model_parser.h"
#include "support/neural_model_builder.h"

namespace {

using kvtest::NeuralModel;
using kvtest::NeuralModelDesc;

// A null pointer becomes an empty vector, so a missing array fails the comparison instead of
// crashing the test.
std::vector<i32> words(const i32* p, size_t n) { return p ? std::vector<i32>(p, p + n) : std::vector<i32>{}; }

// The scalar fields all differ from each other, so an accessor that reads a neighbouring field
// returns a wrong number. There are three control points and one inverse scale per keyword, hence
// nine and three values for n = 3.
NeuralModelDesc desc(ZadModelForm form) {
  NeuralModelDesc d;
  d.form = form;
  d.n = 3;
  d.Lb = 41, d.D = 9, d.Lp = 23, d.bnd_offset = 5, d.min_frames = 33, d.kpps = 777;
  d.process_blocks = 4, d.model_channels = 2;
  d.control_points = {100, 200, 300, 1100, 1200, 1300, -5, 7, 90000};
  d.inv_scales = {4001, -4002, 4003};
  return d;
}

TEST(ZadModelParser, FormsAndVersionsFollowTheFirstWord) {
  // The third head is the second with its bytes reversed and selects another form of the same
  // version. The last two rows show the fallback: a first word that matches no other form, even
  // all zeros, is taken as the legacy form of version 5.
  const struct {
    std::vector<u8> head;
    ZadModelForm form;
    u32 version;
  } cases[] = {
      {{0x50, 0x44, 0x4B, 0x35}, ZAD_FORM_ZAD5_PMODEL, 5},
      {{0x50, 0x44, 0x4B, 0x36}, ZAD_FORM_ZAD6_PMODEL, 6},
      {{0x36, 0x4B, 0x44, 0x50}, ZAD_FORM_ZAD6_LEGACY, 6},
      {{'Z', 'A', 'D', '5'}, ZAD_FORM_ZAD5_LEGACY, 5},
      {{'Z', 'A', 'D', '6'}, ZAD_FORM_ZAD5_LEGACY, 5},
      {{0, 0, 0, 0}, ZAD_FORM_ZAD5_LEGACY, 5},
  };
  for (const auto& c : cases) {
    std::vector<u8> m = c.head;
    // Zero padding leaves the first word as the only difference between the cases.
    m.resize(64, 0);
    EXPECT_EQ(get_zad_xs_model_parser(m.data()), zad_model_parser_of_form(c.form));
    EXPECT_EQ(get_model_version(m.data()), c.version);
    EXPECT_EQ(zad_model_sized_twin(get_zad_xs_model_parser(m.data())), zad_model_sized_parser_of_form(c.form));
  }
}

TEST(ZadModelParser, TablesHoldTheNamedAccessors) {
  const ZadModelParserTable* t5 = zad_model_parser_of_form(ZAD_FORM_ZAD5_PMODEL);
  const ZadModelParserTable* t6 = zad_model_parser_of_form(ZAD_FORM_ZAD6_PMODEL);
  const ZadModelParserTable* l6 = zad_model_parser_of_form(ZAD_FORM_ZAD6_LEGACY);
  const ZadModelParserTable* l5 = zad_model_parser_of_form(ZAD_FORM_ZAD5_LEGACY);
  for (const ZadModelParserTable* t : {t5, t6, l6, l5}) EXPECT_EQ(t->none, nullptr);
  EXPECT_EQ(t5->threshold_control_point, &zad5_pmodel_get_threshold_control_point);
  // A slot the form does not support is a null pointer, not a function returning 0, so callers
  // have to test it before the call. Generation 5 lacks the process block and channel slots,
  // generation 6 the zad_len_framer slot.
  EXPECT_EQ(t5->n_process_block, nullptr);
  EXPECT_EQ(t5->nchannel_model, nullptr);
  EXPECT_EQ(t5->zad_len_framer, &zad5_pmodel_get_zad_len_framer);
  EXPECT_EQ(t5->bnd_dim_input, &zad5_pmodel_get_bounder_dim_input);
  EXPECT_EQ(t5->bnd_size_with_header, &zad5_pmodel_get_zad_bounder_size_with_header);
  EXPECT_EQ(t6->kpps, &zad6_pmodel_get_KPPS);
  EXPECT_EQ(t6->n_process_block, &zad6_pmodel_get_n_process_block);
  EXPECT_EQ(t6->zad_len_framer, nullptr);
  EXPECT_EQ(t6->kw_size_with_header, &zad6_pmodel_get_zad_kw_size_with_header);
  EXPECT_EQ(l6->nchannel_model, &zad6_legacy_get_nchannel_model);
  EXPECT_EQ(l6->zad_len_framer, nullptr);
  EXPECT_EQ(l6->bnd_inv_scale, &zad6_legacy_get_bnd_inv_scale);
  EXPECT_EQ(l5->n_process_block, nullptr);
  EXPECT_EQ(l5->zad_len_framer, &zad5_legacy_get_zad_len_framer);
  EXPECT_EQ(l5->kw_model_offset, &zad5_legacy_get_keyword_model_offset);
}

// Every slot of every form against the description, one-pointer and sized.
TEST(ZadModelParser, EverySlotOfEveryFormReadsTheDescription) {
  for (ZadModelForm form : {ZAD_FORM_ZAD5_PMODEL, ZAD_FORM_ZAD6_PMODEL, ZAD_FORM_ZAD6_LEGACY, ZAD_FORM_ZAD5_LEGACY}) {
    SCOPED_TRACE(form);
    const NeuralModelDesc d = desc(form);
    const NeuralModel m = kvtest::build_neural_model(d);
    // Two images are in play: most accessors read the detector image alone, while the offset and
    // size accessors read the whole model.
    const std::vector<u8> det = m.detector_image();
    ASSERT_GT(det.size(), 0u);
    const ZadModelParserTable* t = get_zad_xs_model_parser(m.bytes.data());
    const ZadModelSizedParserTable* s = zad_model_sized_twin(t);
    ASSERT_NE(s, nullptr);
    const void* p = det.data();
    const u32 z = static_cast<u32>(det.size());
    const bool g6 = kvtest::neural_generation(form) == 6;
    // The two legacy forms have a fixed layout and report 0 for some values the sectioned forms
    // store, such as kpps.
    const bool fixed = form == ZAD_FORM_ZAD6_LEGACY || form == ZAD_FORM_ZAD5_LEGACY;
    const u32 n = d.n;

    EXPECT_EQ(words(t->threshold_control_point(p), 3 * n), kvtest::neural_control_points(d));
    // The sized twin must return the same address inside the image, not merely equal values.
    EXPECT_EQ(s->threshold_control_point(p, z, 0), t->threshold_control_point(p));
    EXPECT_EQ(words(t->bnd_inv_scale(p), n), kvtest::neural_inv_scales(d));
    EXPECT_EQ(s->bnd_inv_scale(p, z, n), t->bnd_inv_scale(p));
    const struct {
      ZadValueAccessor one;
      ZadSizedValueAccessor sized;
      u32 want;
    } values[] = {
        {t->num_keywords, s->num_keywords, n},
        {t->kpps, s->kpps, fixed ? 0 : d.kpps},
        {t->n_min_detect_frame, s->n_min_detect_frame, d.min_frames},
        {t->bnd_len_framer, s->bnd_len_framer, d.Lb},
        {t->bnd_offset, s->bnd_offset, d.bnd_offset},
        {t->kw_model_offset, s->kw_model_offset, m.detector_offset},
        {t->bnd_model_offset, s->bnd_model_offset, m.bounder_offset},
        {t->kw_size_with_header, s->kw_size_with_header, m.detector_size},
        {t->bnd_size_with_header, s->bnd_size_with_header, m.bounder_size},
    };
    for (size_t i = 0; i < std::size(values); ++i) {
      SCOPED_TRACE(i);
      // The row order matters: rows 0 to 4 read the detector image, rows 5 to 8 the whole model. A
      // new row has to go into the matching group, with this limit adjusted.
      const bool model = i >= 5;
      const void* src = model ? static_cast<const void*>(m.bytes.data()) : p;
      const u32 size = model ? static_cast<u32>(m.bytes.size()) : z;
      EXPECT_EQ(values[i].one(src), values[i].want);
      EXPECT_EQ(values[i].sized(src, size), values[i].want);
      EXPECT_EQ(values[i].one(nullptr), 0u);
    }
    // Here the slot is filled in every form, but the version 5 legacy accessor returns 0 because
    // that form has no such value to give.
    EXPECT_EQ(t->bnd_dim_input(p), form == ZAD_FORM_ZAD5_LEGACY ? 0 : d.D);
    EXPECT_EQ(s->bnd_dim_input(p, z), t->bnd_dim_input(p));
    if (g6) {
      EXPECT_EQ(t->n_process_block(p), d.process_blocks);
      EXPECT_EQ(t->nchannel_model(p), d.model_channels);
      EXPECT_EQ(s->nchannel_model(p, z), d.model_channels);
      EXPECT_EQ(t->zad_len_framer, nullptr);
    } else {
      EXPECT_EQ(t->n_process_block, nullptr);
      // Unlike generation 6, the slot exists in both generation 5 forms; the legacy one answers 0.
      EXPECT_EQ(t->zad_len_framer(p), fixed ? 0 : d.Lp);
      EXPECT_EQ(s->zad_len_framer(p, z), fixed ? 0 : d.Lp);
    }
    EXPECT_EQ(t->threshold_control_point(nullptr), nullptr);
    // Fixed forms: detector at 0 with its header, bounder right behind it.
    if (fixed) {
      EXPECT_EQ(m.detector_offset, 0u);
      EXPECT_EQ(m.bounder_offset, m.detector_size);
    }
  }
}

// Offsets of the sectioned walk, computed here from the part list.
TEST(ZadModelParser, SectionedPartWalk) {
  // Type 1 is the detector, type 2 the bounder, and 7 stands for a part the walk must step over.
  // An unset count means the number of listed types.
  const struct {
    const char* name;
    i16 align;
    std::vector<u16> types;
    std::optional<i16> count;
  } cases[] = {
      {"bounder first", 16, {2, 1}, {}},
      {"filler between", 8, {1, 7, 2}, {}},
      {"two detectors: first offset, last size", 8, {1, 1, 2}, {}},
      {"no bounder", 8, {1, 7}, {}},
      {"alignment 0: parts from 0", 0, {7, 1, 2}, {}},
      {"negative alignment", -8, {7, 1, 2}, {}},
      {"alignment 64", 64, {1, 2}, {}},
      {"no parts", 8, {1, 2}, 0},
      {"negative count", 8, {1, 2}, -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NeuralModelDesc d = desc(ZAD_FORM_ZAD6_PMODEL);
    d.align = c.align;
    d.part_types = c.types;
    d.part_count = c.count;
    const NeuralModel m = kvtest::build_neural_model(d);
    const i32 N = c.count.value_or(static_cast<i16>(c.types.size()));
    // Parts start after 32 bytes and one 4-byte size per part, rounded up to the alignment: two
    // parts at 16 give (40 + 15) / 16 * 16 = 48. Zero or negative alignment gives 0 and is tested
    // first, which also avoids dividing by zero. A negative count adds no table bytes.
    const u32 H = c.align <= 0 ? 0 : (32 + 4 * std::max(N, 0) + c.align - 1) / c.align * c.align;
    u32 pos = H, sizes[2] = {0, 0}, offsets[2] = {0, 0};
    bool found[2] = {false, false};
    for (i32 i = 0; i < N; ++i) {
      u32 part;
      u16 type;
      // The size table stays at byte 32 even when the parts are walked from 0. The type is the
      // first two bytes at the current position.
      std::memcpy(&part, m.bytes.data() + 32 + 4 * i, 4);
      std::memcpy(&type, m.bytes.data() + pos, 2);
      for (u16 k = 1; k <= 2; ++k)
        if (type == k) {
          // The first match fixes the offset, but each later match overwrites the size, so two
          // detectors yield the offset of one and the size of the other.
          if (!found[k - 1]) offsets[k - 1] = pos;
          found[k - 1] = true;
          sizes[k - 1] = part;
        }
      pos += part;
    }
    // A kind that was not met gets the position where the walk ended and size 0, so its offset
    // alone does not show that it is absent.
    for (int k = 0; k < 2; ++k)
      if (!found[k]) offsets[k] = pos, sizes[k] = 0;
    const u32 z = static_cast<u32>(m.bytes.size());
    EXPECT_EQ(zad6_pmodel_get_kw_model_offset(m.bytes.data()), offsets[0]);
    EXPECT_EQ(zad6_pmodel_get_zad_kw_size_with_header(m.bytes.data()), sizes[0]);
    EXPECT_EQ(zad6_pmodel_get_bnd_model_offset(m.bytes.data()), offsets[1]);
    EXPECT_EQ(zad6_pmodel_get_zad_bnd_size_with_header(m.bytes.data()), sizes[1]);
    EXPECT_EQ(zad6_pmodel_get_kw_model_offset_sized(m.bytes.data(), z), offsets[0]);
    EXPECT_EQ(zad6_pmodel_get_zad_bnd_size_with_header_sized(m.bytes.data(), z), sizes[1]);
    // The builder's own offsets are comparable only when a detector is followed by one bounder and
    // the parts are really walked; of these cases that is alignment 64.
    if (N >= 1 && c.types.size() == 2 && c.types[0] == 1) {
      EXPECT_EQ(offsets[0], m.detector_offset);  // the builder agrees where it can
      EXPECT_EQ(sizes[1], m.bounder_size);
    }
    // Nothing is walked, so the offset is the bare rounded header: (32 + 7) / 8 * 8 = 32.
    if (N < 1) {
      EXPECT_EQ(offsets[0], H);
      EXPECT_EQ(sizes[0], 0u);
    }
  }
}

TEST(ZadModelParser, SectionCountsAndSteps) {
  // The keyword section comes first and the bounder section one step later. Any count above 0
  // therefore finds the keywords, while the bounder needs a second section and a step that lands
  // on it. Unset fields keep the builder's values.
  const struct {
    const char* name;
    std::optional<i16> sections;
    std::optional<i32> step;
    bool keyword_found, bounder_found;
  } cases[] = {
      {"both sections", {}, {}, true, true},
      {"one section walked", 1, {}, true, false},
      {"no sections", 0, {}, false, false},
      {"negative count", -1, {}, false, false},
      {"step 0 stays in place", {}, 0, true, false},
      {"negative step", {}, -16, true, false},
      {"step past the image", {}, 0x7FFFFFF0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NeuralModelDesc d = desc(ZAD_FORM_ZAD5_PMODEL);
    d.detector_sections = c.sections;
    d.section_step = c.step;
    const NeuralModel m = kvtest::build_neural_model(d);
    std::vector<u8> det = m.detector_image();
    const u32 z = static_cast<u32>(det.size());
    // A section that is not found reads as 0, or as a null pointer for the scales.
    EXPECT_EQ(zad5_pmodel_get_num_keywords_sized(det.data(), z), c.keyword_found ? d.n : 0u);
    EXPECT_EQ(zad5_pmodel_get_KPPS_sized(det.data(), z), c.keyword_found ? d.kpps : 0u);
    EXPECT_EQ(zad5_pmodel_get_bounder_offset_sized(det.data(), z), c.bounder_found ? d.bnd_offset : 0u);
    EXPECT_EQ(zad5_pmodel_get_bounder_inv_scale_sized(det.data(), z, d.n) != nullptr, c.bounder_found);
    // The huge step is left out here because the one-pointer accessors receive no size to stop at.
    // Steps 0 and -16 both leave the walk on the keyword section, so the keyword count is right
    // and the bounder offset 0.
    if (c.step && *c.step != 0x7FFFFFF0) {  // the one-pointer walk never steps back
      EXPECT_EQ(zad5_pmodel_get_bounder_offset(det.data()), 0u);
      EXPECT_EQ(zad5_pmodel_get_num_keywords(det.data()), d.n);
    }
  }
}

// Hostile counts and sizes through the sized twins: every read stays inside the bytes (the
// copies below are exactly as long as the size given, so ASan catches any read beyond).
TEST(ZadModelParser, SizedTwinsStayInsideTheBytes) {
  for (ZadModelForm form : {ZAD_FORM_ZAD5_PMODEL, ZAD_FORM_ZAD6_PMODEL, ZAD_FORM_ZAD6_LEGACY, ZAD_FORM_ZAD5_LEGACY}) {
    SCOPED_TRACE(form);
    const NeuralModel m = kvtest::build_neural_model(desc(form));
    const ZadModelSizedParserTable* s = zad_model_sized_parser_of_form(form);
    std::vector<u8> det = m.detector_image();
    const bool g6 = kvtest::neural_generation(form) == 6;
    const bool fixed = form == ZAD_FORM_ZAD6_LEGACY || form == ZAD_FORM_ZAD5_LEGACY;
    // A keyword count that would put the control points far outside.
    std::vector<u8> big = det;
    // Byte position of the keyword count in the detector image: 40 and 28 in the fixed forms of
    // generation 6 and 5, 40 and 36 in the sectioned ones, where 8 bytes come before the section's
    // fields.
    const size_t nk_at = fixed ? (g6 ? 40 : 28) : 8 + (g6 ? 32 : 28);
    // Chosen to wrap: 0x40000000 words of 4 bytes are 2^32 bytes, which is 0 in 32 bits, and three
    // times as many wrap to 0 too. A bounds check on a 32-bit product would let this count
    // through.
    const u32 huge = 0x40000000u;
    std::memcpy(big.data() + nk_at, &huge, 4);
    EXPECT_EQ(s->threshold_control_point(big.data(), static_cast<u32>(big.size()), 0), nullptr);
    EXPECT_EQ(s->bnd_inv_scale(big.data(), static_cast<u32>(big.size()), huge), nullptr);
    // Steps of 3 also cut in the middle of a 4-byte word, and cut 0 passes an empty buffer. The
    // returned values are ignored, since only the reads matter.
    for (u32 cut = 0; cut <= 160; cut += 3) {
      std::vector<u8> head(det.begin(), det.begin() + cut);
      const u8* p = head.data();
      s->threshold_control_point(p, cut, 0);
      s->bnd_inv_scale(p, cut, 3);
      for (ZadSizedValueAccessor f : {s->num_keywords, s->kpps, s->n_min_detect_frame, s->bnd_len_framer,
                                      s->bnd_offset, s->kw_model_offset, s->bnd_model_offset,
                                      s->kw_size_with_header, s->bnd_size_with_header})
        f(p, cut);
      s->bnd_dim_input(p, cut);
    }
    // Twenty bytes cannot hold the 32-byte header of a sectioned model, which yields size 0. The
    // fixed forms report the failure as all ones instead, so callers cannot test for one value
    // across forms.
    std::vector<u8> whole(m.bytes.begin(), m.bytes.begin() + 20);
    EXPECT_EQ(s->bnd_size_with_header(whole.data(), 20), fixed ? ~0u : 0u);
  }
  // A part table longer than the model.
  NeuralModelDesc d = desc(ZAD_FORM_ZAD6_PMODEL);
  NeuralModel m = kvtest::build_neural_model(d);
  // The part count is the 16-bit field at byte 22. 32767 parts need a size table of 131068 bytes,
  // far beyond the 200 given, and the sized walk answers 0.
  const i16 many = 0x7FFF;
  std::memcpy(m.bytes.data() + 22, &many, 2);
  std::vector<u8> cut(m.bytes.begin(), m.bytes.begin() + 200);
  EXPECT_EQ(zad6_pmodel_get_zad_bnd_size_with_header_sized(cut.data(), 200), 0u);
}

}  // namespace
