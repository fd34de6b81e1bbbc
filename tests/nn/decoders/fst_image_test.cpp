// FST image: loading in place and every check that refuses an image, symbol tables (plain and
// scrambled), dynamic slots and the reset to the initial image, the input-character ring, the
// pause bookkeeping and the result text.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nn/decoders/fst.h"
#include "nn/engine/nn_v2p1.h"
#include "support/fst_image_writer.h"
#include "support/nn_log_capture.h"

namespace {

using kvtest::FstImage;
using kvtest::FstImageWriter;
using kvtest::FstLoaded;
using kvtest::FstSymbols;

// Three classes; 0 -(c1 : go)-> 1 -(c2)-> 2 -(eps : home)-> 3, 0 -(c1)-> 2; 3 final; slot 7 from 1 to 3.
FstImageWriter small_writer() {
  // Input labels are the class plus one, with 0 for epsilon, so label 2 is c1. Output labels index
  // the symbol table: 1 is go, 2 is home. The result is four arcs, four states and one final
  // state, limits that the fault table oversteps.
  FstImageWriter w(3);
  w.setOutputSymbols({{"<eps>", "go", "home"}, 2, 16});
  w.addArc(0, 2, 1, -0.5f, 1);
  w.addArc(0, 2, 0, -1.0f, 2);
  w.addArc(1, 3, 0, 0.0f, 2);
  w.addArc(2, 0, 2, 0.0f, 3);
  w.addFinal(3);
  w.addStartState(0);
  w.addStartState(1);
  w.addSlot(7, 1, 3);
  return w;
}

size_t output_strings(const FstImage& image, i32 slots) {
  // The strings follow the table's header and one 4-byte offset per slot. Slots must count the
  // free entries too: three names and two free ones make the 5 that callers pass.
  return image.layout.output_symbols + sizeof(SymbolTable_V2P1) + 4 * static_cast<size_t>(slots);
}

TEST(FstImage, LoadsInPlaceWithEveryArrayWhereTheLayoutPutsIt) {
  // The struct is mapped straight onto the image, so its size is part of the stored format.
  EXPECT_EQ(fst_struct_size_v2p1(), 416);
  const FstImage image = small_writer().write();
  FstLoaded f(image);
  ASSERT_NE(f.fst(), nullptr);
  EXPECT_EQ(f.end(), image.layout.end);
  const u8* base = f.data();
  // Turns pointers into offsets from the buffer start, so they can be held against the writer's
  // layout wherever the buffer sits.
  const auto off = [&](const void* p) { return static_cast<size_t>(static_cast<const u8*>(p) - base); };
  EXPECT_EQ(off(f->arcs), image.layout.arcs);
  EXPECT_EQ(off(f->states), image.layout.states);
  EXPECT_EQ(off(f->finals), image.layout.finals);
  EXPECT_EQ(off(f->slots), image.layout.slots);
  EXPECT_EQ(off(f->pool_b), image.layout.pool_b);
  EXPECT_EQ(off(f->heads_b), image.layout.heads_b);
  EXPECT_EQ(off(f->result_buffer), image.layout.result_buffer);
  EXPECT_EQ(off(f->output_symbols), image.layout.output_symbols);
  EXPECT_EQ(off(f->ring), image.layout.ring);
  EXPECT_EQ(off(f->priors), image.layout.priors);
  EXPECT_EQ(off(f->frame_marks), image.layout.frame_marks);
  EXPECT_EQ(f->arcs[2].next_state, 2u);
  EXPECT_STREQ(symboltable_spell_v2p1(f->output_symbols, 2), "home");
  EXPECT_EQ(fst_is_final_state_v2p1(f.fst(), 3), 1);
  EXPECT_EQ(fst_is_final_state_v2p1(f.fst(), 2), 0);
  // Only states registered with addStartState are accepted, here 0 and 1. A refused state leaves
  // start_state as it was.
  EXPECT_EQ(fst_set_starting_state_v2p1(f.fst(), 1), 1);
  EXPECT_EQ(f->start_state, 1);
  EXPECT_EQ(fst_set_starting_state_v2p1(f.fst(), 2), 0);
  EXPECT_EQ(f->start_state, 1);
  EXPECT_EQ(fst_set_starting_state_to_root_v2p1(f.fst()), 1);
  EXPECT_EQ(f->start_state, 0);
  // Counts in use at their capacities load.
  {
    // Exactly full is still valid. The fault table below refuses one more of each, such as 65
    // tokens for a pool of 64.
    FstImage full = small_writer().write();
    full.setHeader<i32>(offsetof(Fst_V2P1, result_length), 16);
    full.setHeader<i32>(offsetof(Fst_V2P1, num_tokens), 64);
    full.setHeader<i32>(offsetof(Fst_V2P1, num_next_tokens), 64);
    full.setHeader<i32>(offsetof(Fst_V2P1, num_paths), 256);
    EXPECT_NE(FstLoaded(full).fst(), nullptr);
  }
  // A smaller buffer than the image refuses it.
  kvtest::NnPlacedImage placed(image.bytes, 0);
  u8* cursor = placed.data();
  // The cursor is both input and output: a load that succeeds moves it past the image, and a
  // refusal must leave it at the start.
  EXPECT_EQ(fst_load_v2p1(&cursor, image.bytes.size() - 8), nullptr);
  EXPECT_EQ(cursor, placed.data());
}

// One way to spoil an image. build changes the writer's settings before the image is written, so
// the layout follows them; poke overwrites bytes of the finished image, so the header no longer
// agrees with the rest. Either may be null and is then skipped.
struct Fault {
  const char* name;
  std::function<void(FstImageWriter&)> build;
  std::function<void(FstImage&)> poke;
};

TEST(FstImage, EveryInconsistencyRefusesTheLoadAndLeavesTheBufferAlone) {
  // The returned closures capture field and value by copy, because they run after this call has
  // returned.
  const auto hdr = [](size_t field, i32 v) { return [=](FstImage& im) { im.setHeader<i32>(field, v); }; };
  const auto arc = [](i32 a, size_t field, u32 v) { return [=](FstImage& im) { im.setArc<u32>(a, field, v); }; };
  // Reads the stored value first, so the change holds whatever size the writer chose.
  const auto grow = [](size_t field, i32 by) {
    return [=](FstImage& im) { im.setHeader<i32>(field, im.get<i32>(field) + by); };
  };
  const auto with = [](std::function<void(FstImageWriter::Settings&)> f) {
    return [=](FstImageWriter& w) { f(w.settings()); };
  };
  // Most entries put one count or index past its limit. Pointing arc 1 back at arc 0 closes a loop
  // because both leave state 0 and arc 0 already links to arc 1. The output strings take 6 + 3 + 5
  // = 14 bytes, so byte 13 is the terminator of the last one.
  const std::vector<Fault> faults = {
      {"arrays longer than the buffer", nullptr, hdr(offsetof(Fst_V2P1, frame_mark_capacity), 100000)},
      {"negative arc capacity", nullptr, hdr(offsetof(Fst_V2P1, arc_capacity), -1)},
      {"negative result capacity", nullptr, hdr(offsetof(Fst_V2P1, result_capacity), -3)},
      {"arc target past the states", nullptr, arc(1, offsetof(FstArc_V2P1, next_state), 4)},
      {"arc link past the arcs", nullptr, arc(0, offsetof(FstArc_V2P1, next_arc), 4)},
      {"arc chain in a cycle", nullptr, arc(1, offsetof(FstArc_V2P1, next_arc), 0)},
      {"state head past the arcs", nullptr, [](FstImage& im) { im.setStateHead(2, 9); }},
      {"input label past the classes", nullptr, arc(2, offsetof(FstArc_V2P1, input), 4)},
      {"output label past the symbols", nullptr, arc(3, offsetof(FstArc_V2P1, output), 3)},
      {"hash mask + 1 not a power of two", with([](auto& s) { s.hash_mask = 5; }), nullptr},
      {"negative hash mask", with([](auto& s) { s.hash_mask = -1; }), nullptr},
      {"no classes", nullptr, hdr(offsetof(Fst_V2P1, num_classes), 0)},
      {"no token room", with([](auto& s) { s.token_capacity = 0; }), nullptr},
      {"no path room", with([](auto& s) { s.path_capacity = 0; }), nullptr},
      {"start state past the states", nullptr, hdr(offsetof(Fst_V2P1, start_state), 4)},
      {"root state negative", nullptr, hdr(offsetof(Fst_V2P1, root_state), -1)},
      {"initial states past the capacity", nullptr, hdr(offsetof(Fst_V2P1, initial_states), 5)},
      {"arcs in use past the capacity", nullptr, hdr(offsetof(Fst_V2P1, num_arcs), 5)},
      {"final states past their capacity", nullptr, hdr(offsetof(Fst_V2P1, num_finals), 2)},
      {"result length past its capacity", nullptr, hdr(offsetof(Fst_V2P1, result_length), 17)},
      {"result length negative", nullptr, hdr(offsetof(Fst_V2P1, result_length), -1)},
      {"tokens past the pool", nullptr, hdr(offsetof(Fst_V2P1, num_tokens), 65)},
      {"tokens negative", nullptr, hdr(offsetof(Fst_V2P1, num_tokens), -1)},
      {"next tokens past the pool", nullptr, hdr(offsetof(Fst_V2P1, num_next_tokens), 65)},
      {"path records past their capacity", nullptr, hdr(offsetof(Fst_V2P1, num_paths), 257)},
      {"path records negative", nullptr, hdr(offsetof(Fst_V2P1, num_paths), -2)},
      {"result buffer past the tables' place", nullptr, grow(offsetof(Fst_V2P1, result_buffer_size), 8)},
      {"symbol offset past the strings",
       nullptr, [](FstImage& im) { im.put<i32>(im.layout.output_symbols + sizeof(SymbolTable_V2P1) + 4, 40); }},
      {"symbol string without its terminator",
       nullptr, [](FstImage& im) { im.put<u8>(output_strings(im, 5) + 13, 'x'); }},
      {"symbol table with more free room than it started with",
       nullptr, [](FstImage& im) { im.put<i32>(im.layout.output_symbols + offsetof(SymbolTable_V2P1, free_entries), 3); }},
      {"symbol table past the buffer",
       nullptr,
       [](FstImage& im) {
         // Both counts rise together, so the rule against more free room than at the start still
         // holds and the size alone has to refuse the table.
         im.put<i32>(im.layout.input_symbols + offsetof(SymbolTable_V2P1, free_bytes), 1 << 20);
         im.put<i32>(im.layout.input_symbols + offsetof(SymbolTable_V2P1, initial_free_bytes), 1 << 20);
       }},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    FstImageWriter w = small_writer();
    // Scrambling makes an early change visible: a load that unscrambled strings before its last
    // check would alter the bytes compared below.
    w.setScrambled(true);
    if (fault.build) fault.build(w);
    FstImage image = w.write();
    if (fault.poke) fault.poke(image);
    FstLoaded f(image);
    EXPECT_EQ(f.fst(), nullptr);
    EXPECT_EQ(f.bytes(), image.bytes);  // neither unscrambled nor patched
  }
}

TEST(FstImage, PositionsOffEightBytesAreLoggedAndLoadingGoesOn) {
  struct Case {
    const char* name;
    i32 result_bytes, ring;
  };
  // A result buffer of 60 bytes keeps the input table on 8 bytes, and a ring that is a multiple of
  // 8 does the same for the priors. Each case breaks one of the two, the last one both.
  const Case cases[] = {
      {"result buffer of 61 bytes: the input table starts off 8", 61, 16},
      {"ring of 4: the priors start off 8", 60, 4},
      {"ring of 5: the priors start off 4", 60, 5},
      {"both", 62, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::NnLogCapture log;
    FstImageWriter w = small_writer();
    w.setInputSymbols({{"<eps>", "_", "a", "b"}});
    w.setPriors({0.5f, 1.5f, 2.5f});
    w.setScrambled(true);
    auto& st = w.settings();
    // Without padding between the regions, an odd size shifts whatever comes after it.
    st.pad_regions = false;
    st.result_buffer_size = c.result_bytes;
    st.ring_capacity = c.ring;
    // Leaves room for the slot word added below, which needs three arcs and two states on top of
    // the image's four of each.
    st.arc_capacity = 16;
    st.state_capacity = 12;
    const FstImage image = w.write();
    FstLoaded f(image);
    ASSERT_NE(f.fst(), nullptr);
    // Counted from the layout, then checked against the case: 62 bytes with a ring of 7 give 1 + 1
    // = 2, while 61 bytes with a ring of 16 give 1.
    const int off8 = (image.layout.input_symbols % 8 != 0) + (image.layout.priors % 8 != 0);
    EXPECT_EQ(off8, c.ring % 8 != 0 ? 1 + (c.result_bytes != 60) : 1);
    EXPECT_EQ(log.count("assert(IS_ALIGNED(buffer, 8)) FAILED\n"), off8);
    EXPECT_EQ(f.end(), image.layout.end);
    const auto off = [&](const void* p) { return static_cast<size_t>(static_cast<const u8*>(p) - f.data()); };
    EXPECT_EQ(off(f->input_symbols), image.layout.input_symbols);
    EXPECT_EQ(off(f->output_symbols), image.layout.output_symbols);
    EXPECT_EQ(off(f->ring), image.layout.ring);
    EXPECT_EQ(off(f->priors), image.layout.priors);
    EXPECT_EQ(off(f->frame_marks), image.layout.frame_marks);
    // Both tables read, unscrambled, wherever they sit.
    EXPECT_STREQ(symboltable_spell_v2p1(f->input_symbols, 2), "a");
    EXPECT_EQ(symboltable_lookup_v2p1(f->input_symbols, "b"), 3);
    EXPECT_EQ(symboltable_lookup_single_char_v2p1(f->input_symbols, 'b'), 3);
    EXPECT_STREQ(symboltable_spell_v2p1(f->output_symbols, 2), "home");
    // A word spelled through the input table lands in the output table.
    ASSERT_EQ(fst_add_dynamic_slot_v2p1(f.fst(), 7, "ab", "lamp"), 1);
    // Id 3 is the first free entry after the image's three names, and the reset below must release
    // it.
    EXPECT_EQ(symboltable_lookup_v2p1(f->output_symbols, "lamp"), 3);
    fst_reset_to_initial_v2p1(f.fst());
    EXPECT_EQ(symboltable_lookup_v2p1(f->output_symbols, "lamp"), -1);
    // The priors read where they are.
    float s[3] = {5.0f, 5.0f, 5.0f};
    normilze_by_priors_v2p1(f.fst(), s);
    // The prior is subtracted from the score: 5 - 1.5 = 3.5, and for the next class 5 - 2.5 = 2.5.
    EXPECT_EQ(s[1], 3.5f);
    EXPECT_EQ(s[2], 2.5f);
    fst_init_v2p1(f.fst());
    const float s0[3] = {-9.0f, -0.1f, -3.0f};
    ASSERT_EQ(fst_forward_score_v2p1(f.fst(), s0), 0);
    bool seen = false;
    // After a frame the live tokens are read from next_pool. State 1 is entered by the c1 arc
    // alone, so its prior_score is c1's score plus c1's prior, -0.1 + 1.5 = 1.4; the arc's own
    // weight of -0.5 is not part of it.
    for (i32 i = 0; i < f->num_tokens; ++i)
      if (f->next_pool[i].state == 1) {
        seen = true;
        EXPECT_FLOAT_EQ(f->next_pool[i].prior_score, -0.1f + 1.5f);
      }
    EXPECT_TRUE(seen);
  }

  // The image itself must start on 8 bytes.
  const FstImage image = small_writer().write();
  // The two extra words cover the 4-byte shift and the remainder that the division drops.
  std::vector<u64> storage(image.bytes.size() / 8 + 2);
  u8* start = reinterpret_cast<u8*>(storage.data()) + 4;
  std::memcpy(start, image.bytes.data(), image.bytes.size());
  u8* cursor = start;
  // A misaligned table inside the image is logged and tolerated, but a misaligned image is
  // refused.
  EXPECT_EQ(fst_load_v2p1(&cursor, image.bytes.size()), nullptr);
  EXPECT_EQ(cursor, start);
}

TEST(FstImage, ScrambledStringsReadOnceAndTheMarkerTurnsPlain) {
  FstImageWriter w = small_writer();
  w.setInputSymbols({{"<eps>", "_", "a", "b"}});
  w.setScrambled(true);
  const FstImage image = w.write();
  // Stored scrambled: no plain name is in the bytes.
  const std::string raw(image.bytes.begin(), image.bytes.end());
  EXPECT_EQ(raw.find("home"), std::string::npos);
  kvtest::NnPlacedImage placed(image.bytes, 0);
  u8* cursor = placed.data();
  Fst_V2P1* fst = fst_load_v2p1(&cursor, static_cast<u64>(placed.size()));
  ASSERT_NE(fst, nullptr);
  // The marker records in the buffer itself that the strings are now plain. Unscrambling is an
  // XOR, so a second pass over the same buffer would garble them again.
  EXPECT_EQ(fst->marker, FST_MARKER_PLAIN_V2P1);
  EXPECT_STREQ(symboltable_spell_v2p1(fst->output_symbols, 2), "home");
  EXPECT_STREQ(symboltable_spell_v2p1(fst->input_symbols, 1), "_");
  // Loading the same buffer again leaves the strings as they are.
  cursor = placed.data();
  fst = fst_load_v2p1(&cursor, static_cast<u64>(placed.size()));
  ASSERT_NE(fst, nullptr);
  EXPECT_STREQ(symboltable_spell_v2p1(fst->output_symbols, 2), "home");
  EXPECT_EQ(symboltable_lookup_v2p1(fst->input_symbols, "b"), 3);

  FstImageWriter bad = small_writer();
  // A character equal to the key would XOR to zero and read as a terminator, cutting the string
  // short, so the writer throws instead.
  bad.setOutputSymbols({{"<eps>", std::string("x") + static_cast<char>(SYMBOLTABLE_SCRAMBLE_KEY_V2P1)}});
  bad.setScrambled(true);
  EXPECT_THROW(bad.write(), std::invalid_argument);

  // Scrambled with another key: the image loads, and its strings come out garbled, each as long
  // as it was.
  FstImage other = w.write();
  const size_t table = other.layout.output_symbols;
  const i32 used = other.get<i32>(table + offsetof(SymbolTable_V2P1, bytes_used));
  const size_t strings = output_strings(other, 5);
  const u8 other_key = 0x5A;
  for (i32 i = 0; i < used; ++i) {
    const u8 b = other.get<u8>(strings + static_cast<size_t>(i));
    // Takes the usual key off and puts the other one on. Zero bytes are the terminators and are
    // left alone, since changing them would run the strings together.
    if (b != 0) other.put<u8>(strings + static_cast<size_t>(i), static_cast<u8>(b ^ SYMBOLTABLE_SCRAMBLE_KEY_V2P1 ^ other_key));
  }
  FstLoaded garbled(other);
  ASSERT_NE(garbled.fst(), nullptr);
  const char* home = symboltable_spell_v2p1(garbled->output_symbols, 2);
  ASSERT_NE(home, nullptr);
  EXPECT_STRNE(home, "home");
  EXPECT_EQ(std::strlen(home), 4u);
  // The load applies its own key to a byte that carries the other one, which leaves 'h' under
  // both.
  EXPECT_EQ(static_cast<u8>(home[0]), static_cast<u8>('h' ^ other_key ^ SYMBOLTABLE_SCRAMBLE_KEY_V2P1));
}

// A symbol table image on its own, mapped in 8-aligned storage.
struct Table {
  explicit Table(const FstSymbols& s, bool scrambled = false) {
    const std::vector<u8> bytes = kvtest::fst_symbol_table(s, scrambled);
    // The storage is counted in whole 8-byte words, so fst_symbol_table has to return a multiple
    // of 8 bytes for the copy to fit.
    storage.resize(bytes.size() / 8);
    std::memcpy(storage.data(), bytes.data(), bytes.size());
    u8* cursor = reinterpret_cast<u8*>(storage.data());
    table = symboltable_new_v2p1(&cursor, scrambled, bytes.size());
    end = static_cast<size_t>(cursor - reinterpret_cast<u8*>(storage.data()));
  }
  // Owns the bytes that table points into. The pointer is valid only while this storage lives, and
  // a copied Table would still point into the storage of its source.
  std::vector<u64> storage;
  SymbolTable_V2P1* table = nullptr;
  // How far the load moved the cursor, which is the size of the table with its free room.
  size_t end = 0;
};

TEST(SymbolTable, LookupAndSpellRoundTripPlainAndScrambled) {
  // The empty name is a real entry: id 7 must spell as an empty string rather than null, and a
  // lookup must find it again.
  const std::vector<std::string> names = {"<eps>", "_", "A", "b", "hello there", "wake up", "lights on", ""};
  for (bool scrambled : {false, true}) {
    SCOPED_TRACE(scrambled);
    Table t({names, 1, 8}, scrambled);
    ASSERT_NE(t.table, nullptr);
    EXPECT_EQ(t.end, t.storage.size() * 8);
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_STREQ(symboltable_spell_v2p1(t.table, static_cast<i32>(i)), names[i].c_str());
      EXPECT_EQ(symboltable_lookup_v2p1(t.table, names[i].c_str()), static_cast<i32>(i));
    }
    EXPECT_EQ(symboltable_spell_v2p1(t.table, -1), nullptr);
    EXPECT_EQ(symboltable_spell_v2p1(t.table, static_cast<i32>(names.size())), nullptr);
    EXPECT_EQ(symboltable_lookup_v2p1(t.table, "absent"), -1);
    // Single characters: exact first byte, or its upper case for 'a' and above.
    EXPECT_EQ(symboltable_lookup_single_char_v2p1(t.table, 'a'), 2);
    EXPECT_EQ(symboltable_lookup_single_char_v2p1(t.table, 'b'), 3);
    EXPECT_EQ(symboltable_lookup_single_char_v2p1(t.table, '_'), 1);
    // The case fallback works one way: 'a' finds "A", but 'B' does not find "b". The rest of the
    // name does not matter, so 'w' finds "wake up".
    EXPECT_EQ(symboltable_lookup_single_char_v2p1(t.table, 'B'), -1);
    EXPECT_EQ(symboltable_lookup_single_char_v2p1(t.table, 'w'), 5);
  }
}

TEST(SymbolTable, AddingKeepsTheFreeRoomAndResetDropsTheAdditions) {
  struct Case {
    i32 free_entries, free_bytes;
    const char* word;
    i32 id;
  };
  // A word costs one entry and its length plus a terminator. "lamp" takes 5 bytes, so 6 leave one
  // spare, 5 just fit and 4 are refused. With no free entry, 16 free bytes do not help. The empty
  // word still costs 1 byte.
  for (const Case& c : {Case{1, 6, "lamp", 2}, Case{1, 5, "lamp", 2}, Case{1, 4, "lamp", -1}, Case{0, 16, "lamp", -1},
                        Case{2, 1, "", 2}}) {
    SCOPED_TRACE(c.free_bytes);
    kvtest::NnLogCapture log;
    Table t({{"<eps>", "go"}, c.free_entries, c.free_bytes});
    ASSERT_NE(t.table, nullptr);
    EXPECT_EQ(symboltable_add_new_symbol_v2p1(t.table, c.word), c.id);
    EXPECT_EQ(log.has("ERROR: not enough space in symbol table for add_new_symbol\n"), c.id < 0);
    if (c.id >= 0) {
      EXPECT_STREQ(symboltable_spell_v2p1(t.table, c.id), c.word);
      EXPECT_EQ(t.table->free_entries, c.free_entries - 1);
      EXPECT_EQ(t.table->free_bytes, c.free_bytes - static_cast<i32>(std::strlen(c.word) + 1));
    }
    // Runs after a refused add too, where the counts must come out the same. The 9 bytes used are
    // "<eps>" and "go" with their terminators.
    symboltable_reset_to_initial_v2p1(t.table);
    EXPECT_EQ(t.table->count, 2);
    EXPECT_EQ(t.table->bytes_used, 9);
    EXPECT_EQ(t.table->free_entries, c.free_entries);
    EXPECT_EQ(t.table->free_bytes, c.free_bytes);
    EXPECT_EQ(symboltable_spell_v2p1(t.table, 2), nullptr);
    // The room is whole again.
    if (c.id >= 0) {
      EXPECT_EQ(symboltable_add_new_symbol_v2p1(t.table, c.word), c.id);
    }
  }
}

TEST(SymbolTable, RefusesTablesThatDoNotFitOrDoNotHold) {
  // The same names and room load here, which ties the refusals below to the short size and the
  // altered count.
  Table good({{"<eps>", "go"}, 1, 8});
  ASSERT_NE(good.table, nullptr);
  const std::vector<u8> bytes = kvtest::fst_symbol_table({{"<eps>", "go"}, 1, 8});
  std::vector<u64> storage(bytes.size() / 8);
  std::memcpy(storage.data(), bytes.data(), bytes.size());
  u8* cursor = reinterpret_cast<u8*>(storage.data());
  EXPECT_EQ(symboltable_new_v2p1(&cursor, 0, bytes.size() - 1), nullptr);
  EXPECT_EQ(cursor, reinterpret_cast<u8*>(storage.data()));
  // An initial free count below the current one would make the reset underflow.
  reinterpret_cast<SymbolTable_V2P1*>(storage.data())->initial_free_entries = 0;
  // The cursor is used again without a rewind, which relies on the first refusal having left it at
  // the start.
  EXPECT_EQ(symboltable_new_v2p1(&cursor, 0, bytes.size()), nullptr);
}

// Five classes spelling "_", "c", "a", "l", "b"; slot 7 runs from state 1 to the final state 2.
FstImageWriter slot_writer(i32 arc_capacity, i32 state_capacity) {
  // The labels are _ 1, c 2, a 3, l 4 and b 5. The image has two arcs: an epsilon from 0 to 1, and
  // a loop on state 2 that takes _ and emits yes. State 1 has no arc of its own, so whatever
  // leaves it later belongs to a slot word.
  FstImageWriter w(5);
  w.setInputSymbols({{"<eps>", "_", "c", "a", "l", "b"}});
  w.setOutputSymbols({{"<eps>", "yes"}, 3, 24});
  w.addArc(0, 0, 0, 0.0f, 1);
  w.addArc(2, 1, 1, 0.0f, 2);
  w.addFinal(2);
  w.addSlot(7, 1, 2);
  w.settings().arc_capacity = arc_capacity;
  w.settings().state_capacity = state_capacity;
  return w;
}

// The arc of `state` with `input`, following the chain; -1 when none.
i32 arc_with(const Fst_V2P1* f, i32 state, u32 input) {
  // states holds the first arc of each state and next_arc leads to the following one; a negative
  // index ends the list.
  for (i32 a = f->states[state]; a >= 0; a = f->arcs[a].next_arc)
    if (f->arcs[a].input == input) return a;
  return -1;
}

TEST(FstDynamicSlot, WordsShareTheirPrefixAndResetRestoresTheImage) {
  FstLoaded f(slot_writer(16, 12).write());
  ASSERT_NE(f.fst(), nullptr);
  // These are copies because adding a word changes arcs and list heads in place; the state after
  // the reset is compared with them.
  const std::vector<FstArc_V2P1> arcs0(f->arcs, f->arcs + f->arc_capacity);
  const std::vector<i32> heads0(f->states, f->states + f->initial_states);
  EXPECT_EQ(fst_get_dynamic_start_state_v2p1(f.fst(), 7), 1);
  EXPECT_EQ(fst_get_dynamic_end_state_v2p1(f.fst(), 7), 2);
  EXPECT_EQ(fst_get_dynamic_start_state_v2p1(f.fst(), 8), -1);

  ASSERT_EQ(fst_add_dynamic_slot_v2p1(f.fst(), 7, "call", "call"), 1);
  // Each new letter costs one arc and one state. One more arc, with epsilon as input, carries the
  // word as output into the slot's end state.
  EXPECT_EQ(f->num_arcs, 2 + 5);
  EXPECT_EQ(f->num_states, 3 + 4);
  ASSERT_EQ(fst_add_dynamic_slot_v2p1(f.fst(), 7, "cab", "cab"), 1);
  EXPECT_EQ(f->num_arcs, 7 + 2);  // c and a shared: b and the word arc
  EXPECT_EQ(f->num_states, 7 + 1);
  // The path: 1 -c-> s1 -a-> s2 -b-> s3 -(eps : cab)-> 2.
  const i32 c = arc_with(f.fst(), 1, 2);
  const i32 a = arc_with(f.fst(), static_cast<i32>(f->arcs[c].next_state), 3);
  const i32 b = arc_with(f.fst(), static_cast<i32>(f->arcs[a].next_state), 5);
  ASSERT_GE(b, 0);
  const i32 word = arc_with(f.fst(), static_cast<i32>(f->arcs[b].next_state), 0);
  ASSERT_GE(word, 0);
  EXPECT_EQ(f->arcs[word].next_state, 2u);
  EXPECT_STREQ(symboltable_spell_v2p1(f->output_symbols, static_cast<i32>(f->arcs[word].output)), "cab");
  // The same characters again with another word replace the word arc's output.
  ASSERT_EQ(fst_add_dynamic_slot_v2p1(f.fst(), 7, "call", "yes"), 1);
  EXPECT_EQ(f->num_arcs, 9);
  // Takes the branch beside b: from the state after a, over both l arcs to the state that holds
  // the word arc.
  const i32 l2 = arc_with(f.fst(), static_cast<i32>(f->arcs[arc_with(f.fst(), static_cast<i32>(f->arcs[a].next_state), 4)].next_state), 4);
  const i32 call = arc_with(f.fst(), static_cast<i32>(f->arcs[l2].next_state), 0);
  // "yes" was already in the image as id 1, and that id is reused.
  EXPECT_EQ(f->arcs[call].output, 1u);

  fst_reset_to_initial_v2p1(f.fst());
  EXPECT_EQ(f->num_arcs, 2);
  EXPECT_EQ(f->num_states, 3);
  // The words added to the output table go as well, which leaves "<eps>" and "yes".
  EXPECT_EQ(f->output_symbols->count, 2);
  for (i32 i = 0; i < f->initial_arcs; ++i) EXPECT_EQ(f->arcs[i].next_arc, arcs0[i].next_arc) << i;
  for (i32 s = 0; s < f->initial_states; ++s) EXPECT_EQ(f->states[s], heads0[s]) << s;
  ASSERT_EQ(fst_add_dynamic_slot_v2p1(f.fst(), 7, "cab", "cab"), 1);
  // No earlier c and a are left to share, so the word costs its full 3 + 1 arcs.
  EXPECT_EQ(f->num_arcs, 2 + 4);
}

TEST(FstDynamicSlot, RefusalsLogAndLeaveTheTransducerUsable) {
  struct Case {
    const char* name;
    i32 arc_capacity, state_capacity, slot;
    const char* chars;
    const char* message;
    i32 arcs_after;
  };
  // An unknown slot or letter leaves no arc behind, not even the c of cxb. Running out of room
  // happens midway: with 4 arcs, c and a go in and b fails; with 4 states, c takes the last one
  // and a fails, which leaves 3 arcs. Such a partial word stays until the reset.
  const Case cases[] = {
      {"unknown slot", 16, 12, 9, "cab", "ERROR: Could not identify dynamic slot id 9\n", 2},
      {"unknown character", 16, 12, 7, "cxb", "ERROR: Could not find matching symbol for xb", 2},
      {"out of arcs", 4, 12, 7, "cab", "ERROR: Not enough empty arcs", 4},
      {"out of states", 16, 4, 7, "cab", "ERROR: Not enough empty states", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::NnLogCapture log;
    FstLoaded f(slot_writer(c.arc_capacity, c.state_capacity).write());
    ASSERT_NE(f.fst(), nullptr);
    EXPECT_EQ(fst_add_dynamic_slot_v2p1(f.fst(), c.slot, c.chars, "cab"), 0);
    EXPECT_TRUE(log.has(c.message));
    EXPECT_EQ(f->num_arcs, c.arcs_after);
    EXPECT_LE(f->num_states, f->state_capacity);
    fst_reset_to_initial_v2p1(f.fst());
    EXPECT_EQ(f->num_arcs, 2);
  }
  // A word the output table cannot hold adds nothing.
  FstImageWriter w = slot_writer(16, 12);
  // The table is replaced by one without the spare entries, so the word's symbol has nowhere to go
  // and no arc is made for it.
  w.setOutputSymbols({{"<eps>", "yes"}});
  FstLoaded full(w.write());
  EXPECT_EQ(fst_add_dynamic_slot_v2p1(full.fst(), 7, "cab", "cab"), 0);
  EXPECT_EQ(full->num_arcs, 2);
  EXPECT_EQ(fst_set_arc_v2p1(full.fst(), 16, 1, 0, 0), 0);
  EXPECT_EQ(fst_set_arc_v2p1(full.fst(), -1, 1, 0, 0), 0);
  // The index is checked against the capacity of 16, not against the 2 arcs in use. The arc is
  // written with no successor, so it is not yet part of a state's list.
  ASSERT_EQ(fst_set_arc_v2p1(full.fst(), 15, 3, 1, 2), 1);
  EXPECT_EQ(full->arcs[15].input, 3u);
  EXPECT_EQ(full->arcs[15].next_arc, -1);
}

// Six classes spelling "_", "a" .. "e".
std::unique_ptr<FstLoaded> ring_fst(i32 mode) {
  FstImageWriter w(6);
  w.setInputSymbols({{"<eps>", "_", "a", "b", "c", "d", "e"}});
  w.addArc(0, 2, 0, 0.0f, 0);
  // One place of the ring stays empty, as the tests with a ring of 4 show, so 8 places keep 7
  // characters. That is more than a pause case below records.
  w.settings().ring_capacity = 8;
  w.settings().mode = mode;
  auto f = std::make_unique<FstLoaded>(w.write());
  fst_init_v2p1(f->fst());
  return f;
}

std::vector<float> frame_of(i32 best_class, i32 n = 6) {
  // Classes count from 0 here, so 0 is "_" and 1 is "a", one less than their symbol ids.
  std::vector<float> s(static_cast<size_t>(n), -5.0f);
  s[static_cast<size_t>(best_class)] = -1.0f;
  return s;
}

std::string in_chars(const Fst_V2P1* f, u32 max) {
  // One place more than max, for the terminator. The symbols do not include z, so a byte that was
  // never written would stand out.
  std::vector<char> out(max + 1, 'z');
  return fst_get_in_chars_v2p1(f, out.data(), max);
}

TEST(FstPause, RingKeepsTheLatestCharacters) {
  auto loaded = ring_fst(0);
  FstLoaded& f = *loaded;
  ASSERT_NE(f.fst(), nullptr);
  f->ring_capacity = 4;  // the first four bytes of the ring
  for (i32 c = 1; c <= 5; ++c) {
    const std::vector<float> s = frame_of(c);
    fst_check_pause_v2p1(f.fst(), s.data(), 6);
  }
  // Five characters went through four places, of which one stays empty, so the last three remain.
  // A smaller limit starts from the oldest of these, which gives c and not e.
  EXPECT_EQ(in_chars(f.fst(), 10), "cde");
  EXPECT_EQ(in_chars(f.fst(), 1), "c");
  EXPECT_EQ(in_chars(f.fst(), 0), "");
}

TEST(FstPause, AnImageWithARingOfFourKeepsTheLastThree) {
  kvtest::NnLogCapture log;
  FstImageWriter w(6);
  w.setInputSymbols({{"<eps>", "_", "a", "b", "c", "d", "e"}});
  w.addArc(0, 2, 0, 0.0f, 0);
  w.settings().ring_capacity = 4;
  w.settings().pad_regions = false;
  FstLoaded f(w.write());
  ASSERT_NE(f.fst(), nullptr);
  // The ring of 4 puts the region after it off 8 bytes; this is logged and the image still loads.
  EXPECT_TRUE(log.hasAssert("IS_ALIGNED(buffer, 8)"));
  EXPECT_EQ(f->ring_capacity, 4);
  fst_init_v2p1(f.fst());
  for (i32 c = 1; c <= 5; ++c) {
    const std::vector<float> s = frame_of(c);
    // The frames go through the decoder alone, which records the best class in the ring without a
    // separate call to fst_check_pause_v2p1.
    ASSERT_EQ(fst_forward_score_v2p1(f.fst(), s.data()), 0);
  }
  EXPECT_EQ(in_chars(f.fst(), 10), "cde");
  EXPECT_EQ(in_chars(f.fst(), 1), "c");
}

TEST(FstPause, PauseFramesStopTheCharactersFromTheThird) {
  struct Case {
    i32 mode;
    std::vector<i32> classes;
    std::string chars;
    i32 pauses;
  };
  // A run of pause frames records its first two characters and drops the rest, while pause_count
  // goes on. In {0, 0, 0, 2, 0} the third _ is dropped, b ends the run and the last _ starts a new
  // one at 1. In the two-class mode class 1 is a pause as well, so {1, 0, 1, 2} loses its second
  // a.
  const Case cases[] = {
      {0, {1, 0, 0, 0, 0}, "a__", 4},
      {0, {0, 0, 0, 2, 0}, "__b_", 1},
      {0, {1, 1, 1}, "aaa", 0},
      {FST_MODE_TWO_CLASS_PAUSE_V2P1, {1, 0, 1, 2}, "a_b", 0},
      {FST_MODE_TWO_CLASS_PAUSE_V2P1, {0, 1, 0, 1}, "_a", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chars);
    auto loaded = ring_fst(c.mode);
    FstLoaded& f = *loaded;
    for (i32 cls : c.classes) {
      const std::vector<float> s = frame_of(cls);
      fst_check_pause_v2p1(f.fst(), s.data(), 6);
      EXPECT_EQ(f->best_class, cls);
    }
    EXPECT_EQ(in_chars(f.fst(), 16), c.chars);
    EXPECT_EQ(f->pause_count, c.pauses);
    // A pause frame counts for 20, so four of them give 80.
    EXPECT_EQ(fst_get_pause_duration_v2p1(f.fst()), c.pauses * 20);
  }
  auto loaded = ring_fst(0);
  FstLoaded& f = *loaded;
  // On a tie the lowest class wins. With no classes at all there is no best one, and best_class
  // becomes -1.
  const float tie[6] = {-1, -1, -2, -2, -2, -2};
  fst_check_pause_v2p1(f.fst(), tie, 6);
  EXPECT_EQ(f->best_class, 0);
  fst_check_pause_v2p1(f.fst(), tie, 0);
  EXPECT_EQ(f->best_class, -1);
  // len_pause_v2p1 follows every decoded frame.
  const std::vector<float> pause = frame_of(0);
  for (i32 i = 1; i <= 4; ++i) {
    fst_check_pause_v2p1(f.fst(), pause.data(), 6);
    fst_forward_once_v2p1(f.fst(), pause.data(), 1);
    EXPECT_EQ(len_pause_v2p1, f->pause_count);
  }
  // This is 4 and not 5: the tie above counted as a pause, but the call with no classes ended that
  // run before the loop began.
  EXPECT_EQ(len_pause_v2p1, 4);
}

TEST(FstResult, TextHoldsTheWordsThatFitWithTheirTerminator) {
  FstImageWriter w = small_writer();
  FstLoaded f(w.write());
  ASSERT_NE(f.fst(), nullptr);
  fst_init_v2p1(f.fst());
  // The labels are set by hand, so the text is tested without decoding a frame.
  f->result_labels[0] = 1;
  f->result_labels[1] = 2;
  f->result_length = 2;
  EXPECT_STREQ(fst_build_result_in_json_v2p1(f.fst()), "");  // no detected path
  // Labels and a length are not enough for a text; a path must be detected too, and index 0 counts
  // as one.
  f->detected_path = 0;
  struct Case {
    i32 size;
    const char* text;
  };
  // Words are joined without a separator and go in whole or not at all. "gohome" needs 6 + 1
  // bytes, so 7 hold it, 6 stop after "go", and 2 are too few even for "go" and its terminator.
  for (const Case& c : {Case{7, "gohome"}, Case{6, "go"}, Case{3, "go"}, Case{2, ""}, Case{64, "gohome"}}) {
    f->result_buffer_size = c.size;
    // Filled anew for each size, so that a byte past the limit still reads z unless this call
    // wrote there.
    std::memset(f->result_buffer, 'z', 64);
    EXPECT_STREQ(fst_build_result_in_json_v2p1(f.fst()), c.text) << c.size;
    // At 64 the byte to inspect would lie past the filled part.
    if (c.size < 64) {
      EXPECT_EQ(f->result_buffer[c.size], 'z');  // nothing past the buffer
    }
  }
  // Labels that name no symbol are passed over; the length is clamped to the capacity.
  f->result_labels[0] = 99;
  // Every label up to the capacity except the second is now unknown, so a length of 1000, clamped
  // to 16, must yield "home" alone.
  for (i32 i = 2; i < f->result_capacity; ++i) f->result_labels[i] = 99;
  f->result_length = 1000;
  f->result_buffer_size = 64;
  EXPECT_STREQ(fst_build_result_in_json_v2p1(f.fst()), "home");
}

TEST(FstHelpers, PriorsTokensAndHashes) {
  FstImageWriter w = small_writer();
  w.setPriors({1.0f, 2.0f, 3.0f});
  FstLoaded f(w.write());
  ASSERT_NE(f.fst(), nullptr);
  float s[3] = {5, 5, 5};
  EXPECT_EQ(normilze_by_priors_v2p1(f.fst(), s), f.fst());
  // Class 0 becomes 0 instead of 5 - 1 = 4. The others lose their prior: 5 - 2 = 3 and 5 - 3 = 2.
  EXPECT_EQ(s[0], 0.0f);
  EXPECT_EQ(s[1], 3.0f);
  EXPECT_EQ(s[2], 2.0f);
  // Each field has a value of its own, so one that the copy left out or swapped would show.
  const FstToken_V2P1 a{3, -1.5f, 2.0f, 4, 5, 6, 7, 8};
  FstToken_V2P1 b{};
  EXPECT_EQ(token_copy_v2p1(&b, &a), &b);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  // Holds hash_mask + 1 heads and one guard element: the clear must reach the last head and leave
  // the guard at 5.
  std::vector<i32> heads(static_cast<size_t>(f->hash_mask) + 2, 5);
  clear_hashes_v2p1(f.fst(), heads.data());
  for (i32 i = 0; i <= f->hash_mask; ++i) EXPECT_EQ(heads[static_cast<size_t>(i)], -1);
  EXPECT_EQ(heads.back(), 5);
}

}  // namespace
