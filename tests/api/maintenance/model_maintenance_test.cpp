// Strip, delete, merge, sort and container split through the API, on builder models and
// containers: results decode with the expected keywords, users and pairs; every error code for
// its condition; outputs that fail stay untouched.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "kenvarsoundmodel2vendor.h"
#include "model/edit/tbx_sort.h"
#include "model/keyword/tbx_codec.h"
#include "support/api_fixtures.h"
#include "support/container_builder.h"
#include "support/model_builder.h"
#include "xmo_api.h"

namespace {

using kvtest::as_model;
using Names = std::vector<std::string>;
using Rows = std::vector<std::vector<u16>>;

// Drives the model editing calls the way a caller would: ask for the result size, provide a
// buffer, run the edit, then read the output back through the API and compare phrases, users and
// pairs. Strip, delete, merge and sort write into the caller's buffer, whose record carries the
// capacity in and the written size out. Buffers are filled with a marker byte beforehand, so a
// refused call that wrote something is noticed. The allocating merge and the container split hand
// out new arrays instead, which the tests free with delete[].
std::vector<u8> one_keyword(const std::string& phrase, int states = 3) {
  kvtest::ModelBuilder b;
  b.keyword(phrase).states(states);
  return b.build();
}

// A caller's output buffer with a recognisable filling.
struct Output {
  // Must stay declared before record, which takes its pointer from this vector during
  // construction. A copied Output would have a record that still points into the source's buffer.
  std::vector<u8> bytes;
  kenvar_model_type record;
  explicit Output(size_t capacity) : bytes(capacity, 0xC3), record{bytes.data(), static_cast<u32>(capacity)} {}
  // Looks at the bytes and not at record.size, so tests that care about the size check it
  // separately.
  bool untouched() const {
    return std::all_of(bytes.begin(), bytes.end(), [](u8 b) { return b == 0xC3; });
  }
  // Trims to the size the call stored in the record. Before a successful call that is still the
  // capacity, and the filling would be returned as well.
  std::vector<u8> written() const { return std::vector<u8>(bytes.begin(), bytes.begin() + record.size); }
};

// ---- Strip ----

TEST(StripModel, RemovesEveryBackgroundModel) {
  std::vector<u8> model = kvtest::two_users_model();
  kenvar_model_type m = as_model(model);
  u32 size = 0;
  ASSERT_EQ(getStrippedUserKeywordModelSize(&m, &size), 0u);
  // The background models are what makes the difference in size.
  EXPECT_LT(size, model.size());
  Output out(size);
  ASSERT_EQ(stripUserKeywordModel(&m, &out.record), 0u);
  std::vector<u8> stripped = out.bytes;
  kvtest::ApiHeader h = kvtest::api_header(stripped);
  ASSERT_EQ(h.rc, 0u);
  EXPECT_EQ(h.stripped, 1);
  // One row per user and one column per keyword: alice has hey and ok, bob has hey. Stripping
  // keeps these pairs.
  EXPECT_EQ(h.active, (Rows{{1, 1}, {1, 0}}));
  EXPECT_EQ(kvtest::api_user_names(stripped), (Names{"alice", "bob"}));

  // One byte short is enough for a refusal, and the refusal comes before anything is written.
  Output small(size - 1);
  EXPECT_EQ(stripUserKeywordModel(&m, &small.record), u32{KENVAR_OUTPUT_TOO_SMALL});
  EXPECT_TRUE(small.untouched());
}

TEST(StripModel, Refusals) {
  std::vector<u8> model = kvtest::two_users_model();
  kenvar_model_type m = as_model(model);
  Output out(model.size());
  u32 size = 0;
  // A nonzero size does not make up for a null data pointer, neither for an input nor for an
  // output record.
  kenvar_model_type no_data{nullptr, 100};
  EXPECT_EQ(getStrippedUserKeywordModelSize(&m, nullptr), u32{KENVAR_BAD_ARGUMENT});
  EXPECT_EQ(getStrippedUserKeywordModelSize(&no_data, &size), u32{KENVAR_BAD_ARGUMENT});
  EXPECT_EQ(stripUserKeywordModel(&m, &no_data), u32{KENVAR_BAD_ARGUMENT});
  EXPECT_EQ(stripUserKeywordModel(&m, nullptr), u32{KENVAR_BAD_ARGUMENT});
  // The output has ample room and the model itself is well formed, so the refusal is due to the
  // model format.
  std::vector<u8> v4 = kvtest::V4Fixture{}.build();
  kenvar_model_type v4m = as_model(v4);
  EXPECT_EQ(stripUserKeywordModel(&v4m, &out.record), u32{KENVAR_UNSUPPORTED_MODEL});
  EXPECT_TRUE(out.untouched());
}

// ---- Delete ----

struct DeleteCase {
  // A keyword and a user together name one pair; a null user deletes the whole keyword, and a null
  // keyword the whole user. The last three fields describe what must be left.
  const char* name;
  const char* keyword;
  const char* user;
  Names keywords;
  Names users;
  Rows active;
};

TEST(DeleteFromModel, PairKeywordOrUser) {
  // The pairs start as {{1, 1}, {1, 0}}. Removing hey for alice clears one cell and leaves her ok,
  // so both users stay. Removing hey for bob takes his last pair, so his row disappears. Removing
  // the keyword hey drops a column, which leaves bob without a pair and removes him too.
  const DeleteCase cases[] = {
      // Users left without a pair go as well.
      {"pair", "hey", "alice", {"hey", "ok"}, {"alice", "bob"}, {{0, 1}, {1, 0}}},
      {"last pair of a user", "hey", "bob", {"hey", "ok"}, {"alice"}, {{1, 1}}},
      {"keyword", "ok", nullptr, {"hey"}, {"alice", "bob"}, {{1}, {1}}},
      {"keyword and its only user", "hey", nullptr, {"ok"}, {"alice"}, {{1}}},
      {"user", nullptr, "alice", {"hey", "ok"}, {"bob"}, {{1, 0}}},
  };
  for (const DeleteCase& c : cases) {
    std::vector<u8> model = kvtest::two_users_model();
    kenvar_model_type m = as_model(model);
    // The API takes non-const pointers, hence the casts; a null stays null and keeps its meaning.
    char* keyword = const_cast<char*>(c.keyword);
    char* user = const_cast<char*>(c.user);
    u32 size = 0;
    // The query needs the same keyword and user as the deletion that follows, because the capacity
    // has to match its answer exactly.
    ASSERT_EQ(getSizeAfterDeleting(&m, keyword, user, &size), 0u) << c.name;
    Output out(size);
    ASSERT_EQ(deleteFromModel(&m, keyword, user, &out.record), 0u) << c.name;
    EXPECT_EQ(out.record.size, size);
    std::vector<u8> result = out.written();
    EXPECT_EQ(kvtest::api_keyword_phrases(result), c.keywords) << c.name;
    EXPECT_EQ(kvtest::api_user_names(result), c.users) << c.name;
    EXPECT_EQ(kvtest::api_header(result).active, c.active) << c.name;
    EXPECT_EQ(model, kvtest::two_users_model());  // the input is never changed

    // The capacity must be exactly the new size.
    Output larger(size + 1);
    // Too much room is refused here with the general failure code, unlike merging, which accepts a
    // larger buffer.
    EXPECT_EQ(deleteFromModel(&m, keyword, user, &larger.record), u32{KENVAR_FAILURE}) << c.name;
    EXPECT_TRUE(larger.untouched());
    EXPECT_EQ(larger.record.size, size + 1);
  }
}

TEST(DeleteFromModel, ErrorsOfAKeywordModel) {
  std::vector<u8> model = kvtest::two_users_model();
  kenvar_model_type m = as_model(model);
  // Both names in the last case exist, but bob was never paired with ok, which has a code of its
  // own.
  struct Case {
    const char* keyword;
    const char* user;
    u32 rc;
  } cases[] = {
      {nullptr, nullptr, KENVAR_BAD_ARGUMENT},
      {"yo", nullptr, KENVAR_UNKNOWN_KEYWORD},
      {nullptr, "carol", KENVAR_UNKNOWN_USER},
      {"ok", "bob", KENVAR_PAIR_NOT_ACTIVE},
  };
  for (const Case& c : cases) {
    u32 size = 0;
    // The size query and the deletion must report the same code, so a caller can learn of an error
    // before allocating.
    EXPECT_EQ(getSizeAfterDeleting(&m, const_cast<char*>(c.keyword), const_cast<char*>(c.user), &size), c.rc);
    Output out(model.size());
    EXPECT_EQ(deleteFromModel(&m, const_cast<char*>(c.keyword), const_cast<char*>(c.user), &out.record), c.rc);
    EXPECT_TRUE(out.untouched());
  }
  // A model must keep at least one keyword, so deleting its single one is refused even though the
  // name is found.
  std::vector<u8> single = one_keyword("hey");
  kenvar_model_type s = as_model(single);
  u32 size = 0;
  EXPECT_EQ(getSizeAfterDeleting(&s, const_cast<char*>("hey"), nullptr, &size), u32{KENVAR_LAST_KEYWORD});
  EXPECT_EQ(getSizeAfterDeleting(nullptr, nullptr, nullptr, &size), u32{KENVAR_BAD_ARGUMENT});
  EXPECT_EQ(getSizeAfterDeleting(&m, nullptr, const_cast<char*>("bob"), nullptr), u32{KENVAR_BAD_ARGUMENT});
  std::vector<u8> v4 = kvtest::V4Fixture{}.build();
  kenvar_model_type v4m = as_model(v4);
  EXPECT_EQ(getSizeAfterDeleting(&v4m, nullptr, const_cast<char*>("bob"), &size), u32{KENVAR_UNSUPPORTED_MODEL});
}

TEST(DeleteFromModel, LongCallerNamesAreReadWithABound) {
  // A name of 300 characters without a NUL in its first 200 bytes counts as its first 199.
  const std::string long_name(300, 'n');
  kvtest::ModelBuilder b;
  b.keyword("hey");
  // The stored name is exactly the 199 characters that the long caller name is cut to, so the
  // deletion finds alice's counterpart only if the cut happens there.
  b.user(long_name.substr(0, 199)).active("hey");
  b.user("bob").active("hey");
  std::vector<u8> model = b.build();
  kenvar_model_type m = as_model(model);
  // Copied without the string's terminator, so a reader that searched for a NUL without a limit
  // would run past the end of the vector.
  std::vector<char> name(long_name.begin(), long_name.end());  // no NUL at all
  u32 size = 0;
  ASSERT_EQ(getSizeAfterDeleting(&m, nullptr, name.data(), &size), 0u);
  Output out(size);
  ASSERT_EQ(deleteFromModel(&m, nullptr, name.data(), &out.record), 0u);
  std::vector<u8> result = out.written();
  EXPECT_EQ(kvtest::api_user_names(result), (Names{"bob"}));
}

// A container enrolled for alice: the keyword model as type 1 and an opaque second-stage model as
// type 4. Her name is stored in the container and again inside the keyword model, so a deletion
// has to deal with both. The optional type 8 entry makes the container one that deletion refuses.
std::vector<u8> enrolled_container(u32 version, bool with_udk_model = false) {
  kvtest::ModelBuilder b;
  b.keyword("hey");
  b.user("alice").active("hey");
  kvtest::ContainerBuilder c;
  c.with_version(version).spell("hey").user("alice").add(1, b.build()).add(4, kvtest::opaque_blob(48), 0);
  if (with_udk_model) c.add(8, kvtest::opaque_blob(20, 2), 0);
  return c.build();
}

TEST(DeleteFromModel, UserOfAContainer) {
  // Deletion works on these two versions; the error test below uses the same contents with 0x500
  // and 0x600 and expects a refusal.
  for (u32 version : {0x300u, 0x400u}) {
    std::vector<u8> container = enrolled_container(version);
    kenvar_model_type m = as_model(container);
    u32 size = 0;
    ASSERT_EQ(getSizeAfterDeleting(&m, const_cast<char*>("hey"), const_cast<char*>("alice"), &size), 0u);
    Output out(size);
    ASSERT_EQ(deleteFromModel(&m, const_cast<char*>("hey"), const_cast<char*>("alice"), &out.record), 0u);
    std::vector<u8> result = out.written();
    xmo_parsed_info info{};
    kenvar_model_type r = as_model(result);
    ASSERT_EQ(xmo::parseIndividualModel(&r, &info), 0u);
    ASSERT_EQ(info.numModels, 1u);  // the second-stage model is gone
    EXPECT_EQ(info.models[0].type, 1u);
    EXPECT_EQ(info.models[0].kind, 3);
    // The remaining entry is read as a model of its own, to show that alice is gone from the inner
    // keyword model and not just from the container's user field.
    std::vector<u8> keyword(info.models[0].data, info.models[0].data + info.models[0].size);
    EXPECT_EQ(kvtest::api_keyword_phrases(keyword), (Names{"hey"}));
    EXPECT_TRUE(kvtest::api_user_names(keyword).empty());
    // The same questions put to the whole container must give the same answers.
    EXPECT_EQ(kvtest::api_keyword_phrases(result), (Names{"hey"}));
    EXPECT_TRUE(kvtest::api_user_names(result).empty());
  }
}

TEST(DeleteFromModel, ErrorsOfAContainer) {
  // The first two cases differ from a deletable container in the version alone. The third has an
  // accepted version but no type 4 entry. A missing user name is an error here, whereas a plain
  // keyword model allows it when a keyword is given.
  struct Case {
    const char* name;
    std::vector<u8> container;
    const char* user;
    u32 rc;
  } cases[] = {
      {"version 0x500", enrolled_container(0x500), "alice", KENVAR_CORRUPT_MODEL},
      {"version 0x600", enrolled_container(0x600), "alice", KENVAR_CORRUPT_MODEL},
      {"no user model", kvtest::ContainerBuilder().with_version(0x300).spell("hey").add(1, one_keyword("hey")).build(),
       "alice", KENVAR_CORRUPT_MODEL},
      {"user-defined keyword model", enrolled_container(0x300, true), "alice", KENVAR_UNSUPPORTED_MODEL},
      {"another user", enrolled_container(0x300), "bob", KENVAR_UNKNOWN_USER},
      {"no user name", enrolled_container(0x300), nullptr, KENVAR_BAD_ARGUMENT},
  };
  for (Case& c : cases) {
    kenvar_model_type m = as_model(c.container);
    u32 size = 0;
    EXPECT_EQ(getSizeAfterDeleting(&m, const_cast<char*>("hey"), const_cast<char*>(c.user), &size), c.rc) << c.name;
  }
}

// ---- Merge ----

TEST(MergeModels, KeywordsAndUsersOfAllModels) {
  // The inputs cover a model with two users, one without users and one with a single user, with no
  // phrase in common.
  std::vector<u8> a = kvtest::two_users_model();
  std::vector<u8> b = one_keyword("yo", 4);
  kvtest::ModelBuilder cb;
  cb.keyword("hi");
  cb.user("carol").active("hi");
  std::vector<u8> c = cb.build();
  kenvar_model_type ma = as_model(a), mb = as_model(b), mc = as_model(c);
  kenvar_model_type* models[] = {&ma, &mb, &mc};
  u32 size = 0;
  ASSERT_EQ(getMergedModelSize(3, models, &size), 0u);
  // Merging accepts spare capacity and lowers record.size to the bytes used, so the result has to
  // be read through written().
  Output out(size + 10);
  ASSERT_EQ(mergeModels(3, models, &out.record), 0u);
  EXPECT_EQ(out.record.size, size);
  std::vector<u8> merged = out.written();
  EXPECT_EQ(kvtest::api_keyword_phrases(merged), (Names{"hey", "ok", "yo", "hi"}));
  EXPECT_EQ(kvtest::api_user_names(merged), (Names{"alice", "bob", "carol"}));
  // Columns follow the order of the inputs: hey, ok, yo, hi. Rows are widened with zeros, so
  // alice's {1, 1} becomes {1, 1, 0, 0}, and carol's single pair moves to the fourth column.
  EXPECT_EQ(kvtest::api_header(merged).active, (Rows{{1, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, 1}}));
  _TBX_ModelType decoded{};
  ASSERT_EQ(tbx_model_decoder(merged.data(), static_cast<u32>(merged.size()), &decoded), 0u);
  // Merged states must come out in sorted order, as the sort call would leave them.
  EXPECT_TRUE(is_keyword_model_states_sorted(&decoded.v5));

  kenvar_model_type result{};
  ASSERT_EQ(xmo::mergeModelsWithMemoryAllocation(3, models, &result), 0u);
  // Both forms must produce identical bytes. The array belongs to the caller, who frees it with
  // delete[].
  EXPECT_EQ(std::vector<u8>(result.data, result.data + result.size), merged);
  delete[] result.data;
}

TEST(MergeModels, Errors) {
  std::vector<u8> a = one_keyword("hey");
  // The same phrase with 5 states instead of 3, so the two definitions of hey cannot be joined.
  std::vector<u8> other_hey = one_keyword("hey", 5);
  std::vector<u8> container = enrolled_container(0x600);
  kenvar_model_type ma = as_model(a), mh = as_model(other_hey), mc = as_model(container);
  kenvar_model_type no_data{nullptr, 10};
  u32 size = 0;
  // A merge needs at least two models; counts of 1 and 0 are both bad arguments.
  kenvar_model_type* single[] = {&ma};
  EXPECT_EQ(getMergedModelSize(1, single, &size), u32{KENVAR_BAD_ARGUMENT});
  EXPECT_EQ(getMergedModelSize(0, single, &size), u32{KENVAR_BAD_ARGUMENT});
  EXPECT_EQ(getMergedModelSize(2, nullptr, &size), u32{KENVAR_BAD_ARGUMENT});
  kenvar_model_type* with_container[] = {&ma, &mc};
  EXPECT_EQ(getMergedModelSize(2, with_container, &size), u32{KENVAR_UNSUPPORTED_MODEL});
  kenvar_model_type* with_null[] = {&ma, nullptr};
  EXPECT_EQ(getMergedModelSize(2, with_null, &size), u32{KENVAR_BAD_ARGUMENT});
  kenvar_model_type* with_empty[] = {&ma, &no_data};
  EXPECT_EQ(getMergedModelSize(2, with_empty, &size), u32{KENVAR_BAD_ARGUMENT});
  kenvar_model_type* conflict[] = {&ma, &mh};
  EXPECT_EQ(getMergedModelSize(2, conflict, &size), u32{KENVAR_MERGE_CONFLICT});

  // The allocating form checks the kind itself: a container is a bad argument there.
  kenvar_model_type result{};
  EXPECT_EQ(xmo::mergeModelsWithMemoryAllocation(2, with_container, &result), u32{KENVAR_BAD_ARGUMENT});
  // These models would conflict, but the missing output is reported first.
  EXPECT_EQ(xmo::mergeModelsWithMemoryAllocation(2, conflict, nullptr), u32{KENVAR_BAD_ARGUMENT});
  // After a failure the record is still empty, so there is nothing to free.
  EXPECT_EQ(result.data, nullptr);

  std::vector<u8> b = one_keyword("yo");
  kenvar_model_type mb = as_model(b);
  kenvar_model_type* pair[] = {&ma, &mb};
  ASSERT_EQ(getMergedModelSize(2, pair, &size), 0u);
  Output small(size - 1);
  EXPECT_EQ(mergeModels(2, pair, &small.record), u32{KENVAR_OUTPUT_TOO_SMALL});
  EXPECT_TRUE(small.untouched());
  // The record keeps the caller's capacity; the size needed is not written into it.
  EXPECT_EQ(small.record.size, size - 1);
  EXPECT_EQ(mergeModels(2, pair, nullptr), u32{KENVAR_BAD_ARGUMENT});
}

// ---- Sort ----

TEST(SortKeywordStates, SortsAndWritesBack) {
  // State 1 follows state 2: out of order.
  kvtest::ModelBuilder b;
  // State 2 follows 0 and state 1 follows 2, so the path is 0, 2, 1 and the end state is 1. A
  // sorted model needs predecessors to come before their successors, which state 1 breaks.
  b.keyword("hey").states(3).predecessor(2, 0).predecessor(1, 2).end_states({1});
  std::vector<u8> unsorted = b.build();
  kenvar_model_type m = as_model(unsorted);
  u32 size = 0;
  ASSERT_EQ(getSortedKeywordStatesUserKeywordModelSize(&m, &size), 0u);
  // Reordering states moves data without adding any, so a fully padded model keeps its size.
  EXPECT_EQ(size, unsorted.size());
  Output out(size);
  ASSERT_EQ(sortKeywordStatesOfUserKeywordModel(&m, &out.record), 0u);
  _TBX_ModelType decoded{};
  ASSERT_EQ(tbx_model_decoder(out.bytes.data(), size, &decoded), 0u);
  EXPECT_TRUE(is_keyword_model_states_sorted(&decoded.v5));

  // A sorted model is written back unchanged.
  std::vector<u8> sorted = kvtest::two_users_model();
  kenvar_model_type s = as_model(sorted);
  Output again(sorted.size());
  ASSERT_EQ(sortKeywordStatesOfUserKeywordModel(&s, &again.record), 0u);
  // Comparing whole buffers shows that sorting twice is harmless: a model already in order passes
  // through byte for byte.
  EXPECT_EQ(again.bytes, sorted);

  Output small(sorted.size() - 1);
  EXPECT_EQ(sortKeywordStatesOfUserKeywordModel(&s, &small.record), u32{KENVAR_OUTPUT_TOO_SMALL});
  EXPECT_TRUE(small.untouched());
}

TEST(SortKeywordStates, SizeIsWhatTheSortWrites) {
  // A model whose last section lacks its 6 trailing pad bytes: the sort writes the padded layout.
  kvtest::ModelBuilder b;
  b.keyword("hey").states(3).predecessor(2, 0).predecessor(1, 2).end_states({1});
  b.user("al").active("hey");
  const std::vector<u8> padded = b.build();
  std::vector<u8> short_model(padded.begin(), padded.end() - 6);
  // The field at offset 4 holds the total size less 12 bytes, so a 112-byte model stores 100. It
  // must be lowered along with the cut, or the model would claim 6 bytes it no longer has.
  kv::store_u32(short_model.data() + 4, static_cast<u32>(short_model.size() - 12));
  kenvar_model_type m = as_model(short_model);
  u32 size = 0;
  ASSERT_EQ(getSortedKeywordStatesUserKeywordModelSize(&m, &size), 0u);
  // The answer is 6 bytes more than the input, so a caller who allocated by the input's size would
  // have too little room.
  EXPECT_EQ(size, padded.size());
  Output out(size);
  ASSERT_EQ(sortKeywordStatesOfUserKeywordModel(&m, &out.record), 0u);
  kenvar_model_type sorted = out.record;
  u32 sorted_size = 0;
  // The size written into the sorted model's own header has to agree with the size that was
  // announced.
  ASSERT_EQ(getBinaryModelSize(&sorted, &sorted_size), 0u);
  EXPECT_EQ(sorted_size, size);
}

TEST(SortKeywordStates, Errors) {
  kvtest::ModelBuilder b;
  // States 1 and 2 each wait for the other, so no order puts both predecessors first and the sort
  // has to give up.
  b.keyword("hey").states(3).predecessor(1, 2).predecessor(2, 1);  // a cycle
  std::vector<u8> cycle = b.build();
  kenvar_model_type m = as_model(cycle);
  Output out(cycle.size());
  EXPECT_EQ(sortKeywordStatesOfUserKeywordModel(&m, &out.record), u32{KENVAR_FAILURE});
  std::vector<u8> v4 = kvtest::V4Fixture{}.build();
  kenvar_model_type v4m = as_model(v4);
  EXPECT_EQ(sortKeywordStatesOfUserKeywordModel(&v4m, &out.record), u32{KENVAR_UNSUPPORTED_MODEL});
  // Checked after both failing calls, so it covers the cycle as well as the unsupported format.
  EXPECT_TRUE(out.untouched());
  u32 size = 0;
  EXPECT_EQ(getSortedKeywordStatesUserKeywordModelSize(&m, nullptr), u32{KENVAR_BAD_ARGUMENT});
  EXPECT_EQ(getSortedKeywordStatesUserKeywordModelSize(nullptr, &size), u32{KENVAR_BAD_ARGUMENT});
  EXPECT_EQ(sortKeywordStatesOfUserKeywordModel(&m, nullptr), u32{KENVAR_BAD_ARGUMENT});
}

// ---- Container split ----

TEST(SplitContainer, CopiesEachTypeIntoItsRecord) {
  const std::vector<u8> keyword = one_keyword("hey");
  std::vector<u8> container = kvtest::ContainerBuilder()
                                  .spell("hey")
                                  .add(1, keyword)
                                  .add(4, kvtest::opaque_blob(40, 4), 0)
                                  .add(16, kvtest::opaque_blob(24, 16), 6)
                                  .add(32, kvtest::opaque_blob(8, 32), 3)
                                  .build();
  kenvar_model_type m = as_model(container);
  kenvar_model_type records[5];
  // The filling makes a skipped record visible: types absent from the container must be set to
  // null data and size 0, not left alone.
  std::memset(records, 0x5A, sizeof records);
  // Outputs are indexed by the bit of the type: 1, 2, 4, 8 and 16 go to records 0 to 4.
  kenvar_model_type* outputs[5] = {&records[0], &records[1], &records[2], &records[3], &records[4]};
  u16 types = 0;
  ASSERT_EQ(xmo::parseBigSoundModelwithMemoryAllocation(&m, outputs, &types), 0u);
  // The sum is 53. Type 32 is reported in it although it has no output record.
  EXPECT_EQ(types, 1 + 4 + 16 + 32);
  const std::vector<u8> want[5] = {keyword, {}, kvtest::opaque_blob(40, 4), {}, kvtest::opaque_blob(24, 16)};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(std::vector<u8>(records[i].data, records[i].data + records[i].size), want[i]) << i;
    if (want[i].empty()) {
      EXPECT_EQ(records[i].data, nullptr) << i;
    }
    // Each record owns its copy and the caller frees it; delete[] on the null ones does nothing.
    delete[] records[i].data;
  }

  // The records still hold pointers that were just freed, so they are overwritten before being
  // used as a reference for the failing calls.
  std::memset(records, 0x5A, sizeof records);
  kenvar_model_type before = records[0];
  std::vector<u8> v4 = kvtest::V4Fixture{}.build();
  kenvar_model_type v4m = as_model(v4);
  EXPECT_NE(xmo::parseBigSoundModelwithMemoryAllocation(&v4m, outputs, &types), 0u);
  // Two type-1 entries add up to the type set {2}, whose entry cannot be found.
  std::vector<u8> twice = kvtest::ContainerBuilder().add(1, keyword).add(1, keyword).build();
  kenvar_model_type tm = as_model(twice);
  EXPECT_EQ(xmo::parseBigSoundModelwithMemoryAllocation(&tm, outputs, &types), u32{KENVAR_BAD_ARGUMENT});
  EXPECT_EQ(xmo::parseBigSoundModelwithMemoryAllocation(&m, nullptr, &types), u32{KENVAR_BAD_ARGUMENT});
  EXPECT_EQ(xmo::parseBigSoundModelwithMemoryAllocation(&m, outputs, nullptr), u32{KENVAR_BAD_ARGUMENT});
  // Compared once after the whole series of failures, so none of them may have touched the first
  // record.
  EXPECT_EQ(std::memcmp(&records[0], &before, sizeof before), 0);
}

}  // namespace
