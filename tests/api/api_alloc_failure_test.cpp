// Allocation failures in the API: each allocating call is run once per allocation it makes, with
// that allocation failing. Every such run must answer 1 or 2, leave no block allocated (neither
// heap blocks nor owners on the model allocation list) and leave the caller's outputs as they
// were. A second group checks that the readers copy nothing of a large container.
//
// The hook lives in this test binary only: malloc, calloc, realloc, free and the replaceable
// operator new/delete forms are interposed here and forward to the next definitions (the C
// library's, or the sanitizer runtime's). While disarmed they only forward.
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kenvarsoundmodel2vendor.h"
#include "model/keyword/tbx_memory.h"
#include "support/api_fixtures.h"
#include "ParamParser.h"
#include "support/container_builder.h"
#include "support/firing_model.h"
#include "support/gmm_engine_fixture.h"
#include "support/model_builder.h"
#include "neural/zad_stage1/zad_stage1.h"
#include "support/neural_model_builder.h"
#include "support/zad_stage1_host.h"
#include "xmo_api.h"

// ---- The hook ------------------------------------------------------------------------------

// The hook runs before the sanitizer runtimes are ready (the dynamic linker and the runtimes
// allocate while they start): it is not instrumented.
#define KVTEST_HOOK __attribute__((no_sanitize("address", "undefined")))

namespace {

using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using FreeFn = void (*)(void*);

MallocFn next_malloc = nullptr;
CallocFn next_calloc = nullptr;
ReallocFn next_realloc = nullptr;
FreeFn next_free = nullptr;
bool resolving = false;

// Serves the allocations that the symbol lookup itself may make; never released.
alignas(16) unsigned char bootstrap[8192];
size_t bootstrap_used = 0;

KVTEST_HOOK void* bootstrap_alloc(size_t n) {
  n = (n + 15) & ~size_t{15};
  if (n > sizeof bootstrap - bootstrap_used) return nullptr;
  void* p = bootstrap + bootstrap_used;
  bootstrap_used += n;
  return p;  // zero: static storage, handed out once
}
KVTEST_HOOK bool from_bootstrap(const void* p) {
  return p >= static_cast<const void*>(bootstrap) && p < static_cast<const void*>(bootstrap + sizeof bootstrap);
}

KVTEST_HOOK void resolve() {
  if (next_free != nullptr || resolving) return;
  resolving = true;
  next_malloc = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
  next_calloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
  next_realloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_NEXT, "realloc"));
  next_free = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
  resolving = false;
}

KVTEST_HOOK bool ready() {
  if (next_free == nullptr) resolve();
  return next_free != nullptr;
}

// Counters of the armed window.
struct HookState {
  bool armed = false;
  long fail_at = 0;  // the allocation (1, 2, ...) that fails; 0: none
  long count = 0;    // allocations asked for
  long live = 0;     // blocks allocated minus blocks freed
  size_t bytes = 0;  // bytes asked for
};
HookState hook;

// Counts an allocation of n bytes; true when it is the one to fail.
KVTEST_HOOK bool fails_now(size_t n) {
  if (!hook.armed) return false;
  ++hook.count;
  hook.bytes += n;
  return hook.count == hook.fail_at;
}
KVTEST_HOOK void allocated(const void* p) {
  if (hook.armed && p != nullptr) ++hook.live;
}
KVTEST_HOOK void released(const void* p) {
  if (hook.armed && p != nullptr) --hook.live;
}

}  // namespace

extern "C" {

KVTEST_HOOK void* malloc(size_t n) {
  if (!ready()) return bootstrap_alloc(n);
  if (fails_now(n)) {
    errno = ENOMEM;
    return nullptr;
  }
  void* p = next_malloc(n);
  allocated(p);
  return p;
}

KVTEST_HOOK void* calloc(size_t count, size_t n) {
  if (!ready()) return bootstrap_alloc(count * n);
  if (fails_now(count * n)) {
    errno = ENOMEM;
    return nullptr;
  }
  void* p = next_calloc(count, n);
  allocated(p);
  return p;
}

KVTEST_HOOK void* realloc(void* old, size_t n) {
  if (from_bootstrap(old)) {
    void* p = malloc(n);
    const size_t room = sizeof bootstrap - static_cast<size_t>(static_cast<unsigned char*>(old) - bootstrap);
    for (size_t i = 0; p != nullptr && i < n && i < room; ++i) static_cast<unsigned char*>(p)[i] = static_cast<unsigned char*>(old)[i];
    return p;
  }
  if (!ready()) return bootstrap_alloc(n);
  if (fails_now(n)) {
    errno = ENOMEM;
    return nullptr;
  }
  void* p = next_realloc(old, n);
  if (old == nullptr) allocated(p);
  if (old != nullptr && n == 0 && p == nullptr) released(old);
  return p;
}

KVTEST_HOOK void free(void* p) {
  if (p == nullptr || from_bootstrap(p)) return;
  if (!ready()) return;
  released(p);
  next_free(p);
}

}  // extern "C"

void* operator new(size_t n) {
  void* p = malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return malloc(n == 0 ? 1 : n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return malloc(n == 0 ? 1 : n); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }

namespace {

// What one armed call did.
struct Window {
  long allocations;
  long live;
  size_t bytes;
};

// Runs `call` with the fail_at-th allocation failing (0: none) and reports its allocations.
Window armed(long fail_at, const std::function<void()>& call) {
  hook = HookState{};
  hook.fail_at = fail_at;
  hook.armed = true;
  call();
  hook.armed = false;
  return Window{hook.count, hook.live, hook.bytes};
}

// ---- The sweep -----------------------------------------------------------------------------

// One allocating call: `reset` puts the outputs in their starting state, `call` runs the API
// function alone, `untouched` tells whether the outputs are still as reset left them, and
// `release` frees what a successful run handed to the caller.
struct Call {
  std::string name;
  std::function<void()> reset;
  std::function<u32()> call;
  std::function<bool()> untouched;
  std::function<void()> release = [] {};
};

void sweep(const Call& c) {
  SCOPED_TRACE(c.name);
  c.reset();
  u32 rc = 0;
  const Window clean = armed(0, [&] { rc = c.call(); });
  ASSERT_EQ(rc, u32{KENVAR_SUCCESS});
  c.release();
  ASSERT_GT(clean.allocations, 0);
  for (long n = 1; n <= clean.allocations; ++n) {
    c.reset();
    const u32 owners = tbx_allocation_list_owner_count();
    const Window w = armed(n, [&] { rc = c.call(); });
    ASSERT_GE(w.allocations, n) << "allocation " << n;
    EXPECT_TRUE(rc == KENVAR_FAILURE || rc == KENVAR_BAD_ARGUMENT) << "allocation " << n << " status " << rc;
    EXPECT_EQ(w.live, 0) << "allocation " << n;
    EXPECT_EQ(tbx_allocation_list_owner_count(), owners) << "allocation " << n;
    EXPECT_TRUE(c.untouched()) << "allocation " << n;
    if (rc == KENVAR_SUCCESS) c.release();
  }
}

constexpr u8 kFill = 0xC3;

// A caller's output buffer with a recognisable filling.
struct Output {
  std::vector<u8> bytes;
  kenvar_model_type record{};
  explicit Output(size_t capacity) : bytes(capacity) { reset(); }
  void reset() {
    std::fill(bytes.begin(), bytes.end(), kFill);
    record = kenvar_model_type{bytes.data(), static_cast<u32>(bytes.size())};
  }
  bool untouched() const {
    return record.data == bytes.data() && record.size == bytes.size() &&
           std::all_of(bytes.begin(), bytes.end(), [](u8 b) { return b == kFill; });
  }
};

// A result record of an allocating operation.
struct Result {
  kenvar_model_type record{};
  void reset() { record = kenvar_model_type{nullptr, 0}; }
  bool untouched() const { return record.data == nullptr && record.size == 0; }
  void release() { delete[] record.data; }
};

constexpr u32 kSizeFill = 0xA5A5A5A5u;

std::vector<u8> sortable_model() {
  kvtest::ModelBuilder b;
  b.keyword("wake up").states(3).predecessor(2, 0).predecessor(1, 2).end_states({1});
  b.user("al").active("wake up");
  return b.build();
}

std::vector<u8> enrolled_container() {
  return kvtest::ContainerBuilder()
      .with_version(0x300)
      .spell("hello there")
      .user("alice")
      .add(1, kvtest::two_users_model())
      .add(4, kvtest::opaque_blob(48), 0)
      .build();
}

TEST(ApiAllocationFailure, Readers) {
  std::vector<u8> model = kvtest::two_users_model();
  std::vector<u8> container = enrolled_container();
  std::vector<u8> bare = kvtest::ContainerBuilder().spell("hello there").add(1, model).build();
  kenvar_model_type m = kvtest::as_model(model), c = kvtest::as_model(container), b = kvtest::as_model(bare);
  u32 size = kSizeFill;
  kenvar_sound_model_header header{};
  std::vector<std::vector<char>> storage(4, std::vector<char>(KENVAR_MAX_STRING_BYTES));
  char* names[4] = {storage[0].data(), storage[1].data(), storage[2].data(), storage[3].data()};
  u16 count = 4;
  auto reset_names = [&] {
    for (auto& s : storage) std::fill(s.begin(), s.end(), 'x');
    count = 4;
  };
  auto names_untouched = [&](u16 want_count) {
    return count == want_count &&
           std::all_of(storage.begin(), storage.end(), [](auto& s) { return s[0] == 'x' && s[199] == 'x'; });
  };
  const kenvar_sound_model_header zero{};
  std::vector<u8> payload = {0, 40, 0, 30, 0}, levels(5);
  kenvar_event_payload event_payload{0, 5, payload.data()};
  kenvar_detection_event event{};

  std::vector<Call> calls;
  for (kenvar_model_type* which : {&m, &c, &b}) {
    const std::string kind = which == &m ? " (keyword model)" : which == &c ? " (container)" : " (bare container)";
    calls.push_back({"getBinaryModelSize" + kind, [&] { size = kSizeFill; },
                     [&, which] { return getBinaryModelSize(which, &size); }, [&] { return size == kSizeFill; }});
    calls.push_back({"getSoundModelHeader" + kind, [&] { std::memset(&header, 0x5A, sizeof header); },
                     [&, which] { return getSoundModelHeader(which, &header); },
                     [&] { return std::memcmp(&header, &zero, sizeof header) == 0; },
                     [&] { releaseSoundModelHeader(&header); }});
    calls.push_back({"getKeywordPhrases" + kind, reset_names, [&, which] { return getKeywordPhrases(which, &count, names); },
                     [&] { return names_untouched(4); }});
    calls.push_back({"getUserNames" + kind, reset_names, [&, which] { return getUserNames(which, &count, names); },
                     [&] { return names_untouched(0); }});
  }
  calls.push_back({"parseDetectionEventData",
                   [&] {
                     std::memset(&event, 0x5A, sizeof event);
                     std::fill(levels.begin(), levels.end(), kFill);
                     event.levels = levels.data();
                   },
                   [&] { return parseDetectionEventData(&m, &event_payload, &event); },
                   [&] {
                     return event.type == 0x5A5A5A5Au && event.keywordPhrase[0] == 0x5A &&
                            std::all_of(levels.begin(), levels.end(), [](u8 v) { return v == kFill; });
                   }});
  for (const Call& call : calls) sweep(call);
}

TEST(ApiAllocationFailure, Writers) {
  std::vector<u8> model = kvtest::two_users_model();
  std::vector<u8> sortable = sortable_model();
  std::vector<u8> container = enrolled_container();
  std::vector<u8> other = kvtest::ModelBuilder().keyword("lights on").build();
  kvtest::ModelBuilder third_builder;
  third_builder.keyword("wake up");
  third_builder.user("carol").active("wake up");
  std::vector<u8> third = third_builder.build();
  kenvar_model_type m = kvtest::as_model(model), s = kvtest::as_model(sortable), c = kvtest::as_model(container);
  kenvar_model_type o = kvtest::as_model(other), t = kvtest::as_model(third);
  kenvar_model_type* merge_inputs[] = {&m, &o, &t};
  char hey[] = "hey", bob[] = "bob", alice[] = "alice", ok[] = "ok";
  u32 size = kSizeFill;
  auto size_call = [&](std::string name, std::function<u32()> call) {
    return Call{std::move(name), [&] { size = kSizeFill; }, std::move(call), [&] { return size == kSizeFill; }};
  };
  // Output capacities as the size functions give them.
  auto size_of = [&](const std::function<u32(u32*)>& f) {
    u32 n = 0;
    EXPECT_EQ(f(&n), u32{KENVAR_SUCCESS});
    return n;
  };
  Output strip_out(size_of([&](u32* n) { return getStrippedUserKeywordModelSize(&m, n); }));
  Output pair_out(size_of([&](u32* n) { return getSizeAfterDeleting(&m, hey, bob, n); }));
  Output keyword_out(size_of([&](u32* n) { return getSizeAfterDeleting(&m, ok, nullptr, n); }));
  Output user_out(size_of([&](u32* n) { return getSizeAfterDeleting(&m, nullptr, alice, n); }));
  Output container_out(size_of([&](u32* n) { return getSizeAfterDeleting(&c, hey, alice, n); }));
  Output merge_out(size_of([&](u32* n) { return getMergedModelSize(3, merge_inputs, n); }));
  Output sort_out(size_of([&](u32* n) { return getSortedKeywordStatesUserKeywordModelSize(&s, n); }));
  auto output_call = [](std::string name, Output& out, std::function<u32()> call) {
    return Call{std::move(name), [&out] { out.reset(); }, std::move(call), [&out] { return out.untouched(); }};
  };
  Result result;
  auto result_call = [&](std::string name, std::function<u32()> call) {
    return Call{std::move(name), [&] { result.reset(); }, std::move(call), [&] { return result.untouched(); },
                [&] { result.release(); }};
  };
  kenvar_model_type records[KENVAR_MAX_INDIVIDUAL_MODELS];
  kenvar_model_type* split[KENVAR_MAX_INDIVIDUAL_MODELS] = {&records[0], &records[1], &records[2], &records[3], &records[4]};
  u16 types = 0xA5A5;

  const Call calls[] = {
      size_call("getStrippedUserKeywordModelSize", [&] { return getStrippedUserKeywordModelSize(&m, &size); }),
      output_call("stripUserKeywordModel", strip_out, [&] { return stripUserKeywordModel(&m, &strip_out.record); }),
      size_call("getSizeAfterDeleting (pair)", [&] { return getSizeAfterDeleting(&m, hey, bob, &size); }),
      output_call("deleteFromModel (pair)", pair_out, [&] { return deleteFromModel(&m, hey, bob, &pair_out.record); }),
      output_call("deleteFromModel (keyword)", keyword_out, [&] { return deleteFromModel(&m, ok, nullptr, &keyword_out.record); }),
      output_call("deleteFromModel (user)", user_out, [&] { return deleteFromModel(&m, nullptr, alice, &user_out.record); }),
      size_call("getSizeAfterDeleting (container)", [&] { return getSizeAfterDeleting(&c, hey, alice, &size); }),
      output_call("deleteFromModel (container)", container_out,
                  [&] { return deleteFromModel(&c, hey, alice, &container_out.record); }),
      size_call("getMergedModelSize", [&] { return getMergedModelSize(3, merge_inputs, &size); }),
      output_call("mergeModels", merge_out, [&] { return mergeModels(3, merge_inputs, &merge_out.record); }),
      output_call("sortKeywordStatesOfUserKeywordModel", sort_out,
                  [&] { return sortKeywordStatesOfUserKeywordModel(&s, &sort_out.record); }),
      result_call("xmo::mergeModelsWithMemoryAllocation",
                  [&] { return xmo::mergeModelsWithMemoryAllocation(3, merge_inputs, &result.record); }),
      result_call("xmo::deleteFromModelWithAllocation",
                  [&] { return xmo::deleteFromModelWithAllocation(&m, hey, bob, &result.record); }),
      result_call("xmo::deleteFromBigSoundModelWithAllocation",
                  [&] { return xmo::deleteFromBigSoundModelWithAllocation(&c, hey, alice, &result.record); }),
      Call{"xmo::parseBigSoundModelwithMemoryAllocation",
           [&] {
             for (auto& r : records) r = kenvar_model_type{nullptr, 0};
             types = 0xA5A5;
           },
           [&] { return xmo::parseBigSoundModelwithMemoryAllocation(&c, split, &types); },
           [&] {
             return types == 0xA5A5 &&
                    std::all_of(std::begin(records), std::end(records), [](auto& r) { return r.data == nullptr; });
           },
           [&] {
             for (auto& r : records) delete[] r.data;
           }},
  };
  for (const Call& call : calls) sweep(call);
}

TEST(ApiAllocationFailure, LoadModelFromFile) {
  const std::string path = std::string(KENVAR_TEST_TMPDIR) + "/api_alloc_failure_model.bin";
  std::vector<u8> bytes = kvtest::two_users_model();
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), bytes.size(), 1, f), 1u);
  std::fclose(f);
  u8 marker = 0;
  u8* data = &marker;
  u32 size = kSizeFill;
  sweep(Call{"xmo::loadModelFromFile",
             [&] {
               data = &marker;
               size = kSizeFill;
             },
             [&] { return xmo::loadModelFromFile(path.c_str(), &data, &size); },
             [&] { return data == &marker && size == kSizeFill; }, [&] { std::free(data); }});
}

// ---- What the readers copy -----------------------------------------------------------------

// The readers on a container beside a 4 MB second-stage model, and on a container holding only
// a keyword model: what they allocate stays far below the bytes they read.
TEST(ApiReaderMemory, NoCopyOfTheCallersBytes) {
  constexpr size_t kEntryBytes = 4u << 20;
  kvtest::ModelBuilder b;
  b.keyword_gaussians(4, 39).user_gaussians(8, 39);
  for (const char* phrase : {"hello there", "wake up", "lights on"}) b.keyword(phrase);
  for (const char* user : {"alice", "bob", "carol", "dave"}) b.user(user).active_all();
  std::vector<u8> keyword = b.build();
  std::vector<u8> big = kvtest::ContainerBuilder()
                            .spell("hello there")
                            .user("alice")
                            .add(1, keyword)
                            .add(4, kvtest::opaque_blob(kEntryBytes), 0)
                            .build();
  std::vector<u8> bare = kvtest::ContainerBuilder().spell("hello there").add(1, keyword).build();
  ASSERT_GT(keyword.size(), 40000u);
  constexpr size_t kAllowance = 4096;  // the model objects and the header arrays
  for (std::vector<u8>* bytes : {&big, &bare, &keyword}) {
    kenvar_model_type m = kvtest::as_model(*bytes);
    char buffer[KENVAR_MAX_STRING_BYTES];
    char* names[8] = {buffer, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    u16 count = 8;
    u32 size = 0;
    kenvar_sound_model_header header{};
    kenvar_sound_model_info info{};
    u8 kind = 0;
    u32 rc = 0;
    const std::function<u32()> readers[] = {
        [&] { return querySoundModel(&m, &info); },
        [&] { return xmo::getSoundModelVersion(&m, &kind); },
        [&] { return getBinaryModelSize(&m, &size); },
        [&] { return getKeywordPhrases(&m, &count, names); },
        [&] { return getUserNames(&m, &count, names); },
        [&] { return getSoundModelHeader(&m, &header); },
    };
    for (size_t i = 0; i < std::size(readers); ++i) {
      count = 8;
      const Window w = armed(0, [&] { rc = readers[i](); });
      EXPECT_EQ(rc, u32{KENVAR_SUCCESS}) << i;
      EXPECT_LT(w.bytes, kAllowance) << "reader " << i << " of a buffer of " << bytes->size() << " bytes";
    }
    releaseSoundModelHeader(&header);
    xmo_parsed_info listing{};
    const Window w = armed(0, [&] { rc = xmo::parseIndividualModel(&m, &listing); });
    if (bytes != &keyword) {
      EXPECT_EQ(rc, u32{KENVAR_SUCCESS});
      EXPECT_EQ(w.bytes, 0u);
    }
  }
}

// Handles: creating one of each kind and re-initialising a detector (id 4) leave nothing behind
// when an allocation fails; feeding a GMM or neural handle allocates nothing.
TEST(ApiAllocationFailure, Handles) {
  ParamParserSingleton::getInstance();  // the store exists before the armed windows
  std::vector<u8> container = kvtest::ContainerBuilder().spell("hello there").add(1, kvtest::firing_model(1)).build();
  void* h = nullptr;
  auto destroy = [&] {
    if (h != nullptr) xmoSet(h, XMO_ID_DESTROY, nullptr, 0);
    h = nullptr;
  };
  std::vector<Call> calls;
  calls.push_back({"xmoInit (end-point detector)", destroy,
                   [&] { return xmoInit(&h, XMO_ID_INIT, nullptr, nullptr, nullptr, 0); },
                   [&] { return h == nullptr; }, destroy});
  calls.push_back({"xmoInit (GMM)", destroy,
                   [&] {
                     return xmoInit(&h, XMO_ID_INIT, nullptr, nullptr, container.data(),
                                    static_cast<u32>(container.size()));
                   },
                   [&] { return h == nullptr; }, destroy});
  // The engine library stays loaded through the sweep: a failed allocation inside the dynamic
  // loader is its own business, not the handle's.
  ZadXsWrapperInstance keep{};
  ASSERT_EQ(zad_xs_stage1_wrapper_init(&keep), 0u);
  kvtest::NeuralModelDesc desc;
  desc.min_frames = 3;
  std::vector<u8> neural = kvtest::ContainerBuilder().spell("hello there").add(1, kvtest::build_neural_model(desc).bytes, 6).build();
  // A failed re-initialisation leaves the handle without engine; it is then destroyed.
  xmo_param_record record{};
  record.epd.snrThresholds = 10.0f;
  calls.push_back({"xmoSet id 4 (end-point detector)", destroy,
                   [&] {
                     if (u32 rc = xmoInit(&h, XMO_ID_INIT, nullptr, nullptr, nullptr, 0); rc != 0) return rc;
                     const u32 rc = xmoSet(h, XMO_ID_PARAMS, &record, sizeof record);
                     if (rc != 0) destroy();
                     return rc;
                   },
                   [&] { return h == nullptr; }, destroy});
  std::fflush(stdout);
  for (const Call& call : calls) sweep(call);
  // The neural core: the engine library keeps allocations of its own across calls (they come and
  // go between runs), so the heap balance is not checked; no handle and no engine instance stay.
  {
    SCOPED_TRACE("xmoInit (neural)");
    auto init = [&] { return xmoInit(&h, XMO_ID_INIT, nullptr, nullptr, neural.data(), static_cast<u32>(neural.size())); };
    u32 rc = 1;
    const Window clean = armed(0, [&] { rc = init(); });
    ASSERT_EQ(rc, 0u);
    destroy();
    const u32 instances = kvtest::engine_probe().live_instances;
    for (long n = 1; n <= clean.allocations; ++n) {
      armed(n, [&] { rc = init(); });
      // A few allocations are optional to the engine (it goes on without them): then a handle.
      EXPECT_TRUE(rc == KENVAR_FAILURE || rc == KENVAR_BAD_ARGUMENT || rc == KENVAR_SUCCESS)
          << "allocation " << n << " status " << rc;
      EXPECT_EQ(h != nullptr, rc == KENVAR_SUCCESS) << "allocation " << n;
      destroy();
      EXPECT_EQ(kvtest::engine_probe().live_instances, instances) << "allocation " << n;
    }
  }

  const std::vector<i16> pcm = kvtest::speech_like_pcm(160 * 200, 3);
  for (std::vector<u8>* c : {&container, &neural}) {
    ASSERT_EQ(xmoInit(&h, XMO_ID_INIT, nullptr, nullptr, c->data(), static_cast<u32>(c->size())), 0u);
    u32 rc = 1;
    const Window w = armed(0, [&] {
      rc = xmoProcess(h, nullptr, reinterpret_cast<i8*>(const_cast<i16*>(pcm.data())), nullptr, 320 * 200, nullptr,
                      XMO_ID_PROCESS);
    });
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(w.allocations, 0);
    destroy();
  }
  zad_xs_stage1_wrapper_nri_deinit(&keep.nri);
  std::free(keep.static_memory);
}

}  // namespace
