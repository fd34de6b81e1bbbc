// The engine utility over the fixed-point build. The engine's test probe and faults are reached
// through a second interface table on the same loaded library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "neural/nri_util/nri_util.h"
#include "nri/nri_engine_image.h"
#include "platform/log_capture.h"
#include "support/nri_image_writer.h"

namespace {

using kvtest::NriPort;

// The handle from a successful lookup is closed again, so the check does not add a lasting
// reference to the library.
bool fixed_loaded() {
  void* h = dlopen("vendor/lib64/libnri_fixed.so", RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// Holds its own reference to the library the utility uses, so both see the same engine state. It
// also keeps the engine resident after the utility is destroyed, which lets a test read the
// counters afterwards.
struct Probe {
  NriInterfaceTable t{};
  Probe() {
    // EXPECT is used because the fatal ASSERT macros return from the function and cannot be used
    // in a constructor.
    EXPECT_EQ(get_nri_interfaces(&t, 0), 0u);
    u32 key = NRI_TEST_KEY;
    t.nri_set_property(nullptr, NRI_TEST_PROP_CLEAR, &key);
  }
  ~Probe() { release_nri_interfaces(&t); }
  // The key must be in the record before the query. A null handle is used for engine-wide numbers
  // such as live_instances, an instance handle for that instance's registered_buffers.
  NriTestProbe get(void* h = nullptr) const {
    NriTestProbe p{};
    p.key = NRI_TEST_KEY;
    EXPECT_EQ(t.nri_get_property(h, NRI_TEST_PROP_PROBE, &p), 0u);
    return p;
  }
  // Makes an engine call answer result. nth counts matching calls from the moment of arming,
  // starting at 1; 0 is used where repeated calls should get the answer. With perform set, the
  // engine does the work and still returns the given result.
  void arm(u32 entry, u32 property, u32 nth, u32 result, u32 perform = 0) const {
    NriTestFault f{NRI_TEST_KEY, entry, property, nth, result, perform};
    EXPECT_EQ(t.nri_set_property(nullptr, NRI_TEST_PROP_FAULT, &f), 0u);
  }
};

// A property list of n entries.
struct Props {
  std::vector<u8> bytes;
  // The count takes the first 4 bytes, entries start at byte 8 so that their pointers are aligned,
  // and an entry takes 16 bytes. Two entries need 8 + 32 = 40 bytes.
  explicit Props(std::vector<std::pair<u32, void*>> entries) : bytes(8 + 16 * entries.size()) {
    const u32 n = static_cast<u32>(entries.size());
    std::memcpy(bytes.data(), &n, 4);
    for (size_t i = 0; i < entries.size(); ++i) {
      // The pointer is stored, not the value behind it, so the variables named in a list must
      // outlive its use.
      NriProperty p{entries[i].first, entries[i].second};
      std::memcpy(bytes.data() + 8 + 16 * i, &p, sizeof p);
    }
  }
  // Points into the vector, so the list is valid only as long as this object.
  const NriPropertyList* list() const { return reinterpret_cast<const NriPropertyList*>(bytes.data()); }
};

class NriUtil : public testing::Test {
 protected:
  void SetUp() override {
    // Must come before the probe is built, because the probe loads the library itself.
    ASSERT_FALSE(fixed_loaded());
    probe_ = std::make_unique<Probe>();
    gru_ = kvtest::nri_gru_net(4, 3, 2);
    kw_ = kvtest::nri_keyword_net(kvtest::NnKeywordRecipe{});
    gru_image_ = kvtest::nri_image(gru_, NriPort{}, NriPort{}, 384).bytes;
    kw_image_ = kvtest::nri_image(kw_, NriPort{}, NriPort{NRI_PORT_I32, 20}, 512).bytes;
  }
  // The order matters: the utility and the probe each hold a reference, and the library can unload
  // only once both have let go. table_ is null if the test destroyed the utility or creation
  // failed.
  void TearDown() override {
    if (table_) nri_util_destroy(&table_);
    probe_.reset();
    EXPECT_FALSE(fixed_loaded()) << "destroy unloads the engine";
  }
  // Overwrites table_, so an earlier utility has to be destroyed first. The captured text is kept
  // for failures too, where the return value is null.
  NriUtility* create(const NriPropertyList* props = nullptr) {
    testing::internal::CaptureStdout();
    table_ = nri_util_create(props);
    created_ = testing::internal::GetCapturedStdout();
    return table_ ? table_->utility : nullptr;
  }
  u32 init(NriUtility* u, u32 id, std::vector<u8>& image, const NriPropertyList* props = nullptr) {
    return nri_util_intf_init(u, id, image.data(), static_cast<u32>(image.size()), props);
  }
  // Returns null for an id that is not in the list; callers that use the result directly must have
  // initialised that id.
  NriUtilInstance* entry(NriUtility* u, u32 id) {
    for (NriUtilInstance* i = u->head; i; i = i->next)
      if (i->id == id) return i;
    return nullptr;
  }
  // One execute of instance id with the input and output of the GRU network's ports.
  u32 execute(NriUtility* u, u32 id) {
    NriTensorInfo in{}, out{};
    in.index = gru_.in_port;
    out.index = gru_.out_port;
    out.kind = NRI_KIND_OUTPUT;
    // Asks the engine through the probe, because the same query through the utility would also
    // register buffers. Adding 100 keeps a failure here distinct from the small result codes of
    // execute.
    if (u32 r = probe_->t.nri_get_property(entry(u, id)->handle, NRI_PROP_TENSOR_INFO, &in)) return 100 + r;
    if (u32 r = probe_->t.nri_get_property(entry(u, id)->handle, NRI_PROP_TENSOR_INFO, &out)) return 100 + r;
    // Sizes come from the engine's own port description, so the helper needs no knowledge of the
    // tensor shapes.
    std::vector<u8> x(in.byte_size, 0), y(out.byte_size, 0);
    NriExecEntry ie{in.index, 0, x.data(), in.byte_size, in.descriptor};
    NriExecEntry oe{out.index, 1, y.data(), out.byte_size, out.descriptor};
    // The record points at locals, which is sufficient because its buffers are needed only during
    // the call below.
    NriExecRecord rec{&ie, 1, 0, &oe, 1, 0};
    return nri_util_intf_execute(u, id, &rec, 1);
  }

  std::unique_ptr<Probe> probe_;
  NriUtilityTable* table_ = nullptr;
  std::string created_;
  kvtest::NriTestNet gru_, kw_;
  std::vector<u8> gru_image_, kw_image_;
};

TEST_F(NriUtil, CreationReportsTheVersionAndFillsTheTable) {
  NriUtility* u = create();
  ASSERT_NE(u, nullptr);
  // The text is matched literally, including the two spaces before the version and the value 2 for
  // is_32bit.
  EXPECT_EQ(created_, "Creating nRI utility. NRI version major.minor =  1.0. is_fixed_point = 1, is_32bit = 2 \n");
  // Without a property list, scratch reuse and buffer registration are both on.
  EXPECT_EQ(u->reuse_scratch, 1);
  EXPECT_EQ(u->register_buffers, 1);
  EXPECT_EQ(u->count, 0u);
  EXPECT_NE(u->intf.library, nullptr);
  EXPECT_EQ(table_->init, &nri_util_intf_init);
  EXPECT_EQ(table_->deinit, &nri_util_intf_deinit);
  EXPECT_EQ(table_->execute, &nri_util_intf_execute);
  EXPECT_EQ(table_->get_property, &nri_util_intf_get_property);
  EXPECT_EQ(table_->set_property, &nri_util_intf_set_property);
}

TEST_F(NriUtil, CreationAppliesItsListAndFailsCleanly) {
  u32 off = 0, flags = 0x55, mla = 0x1203;
  Props ok({{NRI_UTIL_PROP_REUSE_SCRATCH, &off}, {NRI_UTIL_PROP_INIT_FLAGS, &flags}, {NRI_UTIL_PROP_DEFAULT_MLA, &mla}});
  NriUtility* u = create(ok.list());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->reuse_scratch, 0);
  EXPECT_EQ(u->init_flags, 0x55u);
  // The default MLA is kept as one byte: 0x1203 leaves 0x03.
  EXPECT_EQ(u->default_mla, 3);
  // Destroyed here because the next create would overwrite table_ and lose this utility.
  nri_util_destroy(&table_);
  EXPECT_EQ(table_, nullptr);

  // An engine property needs an instance: id 0 is unknown.
  u32 reset[3] = {0, 1, 0};
  Props bad({{NRI_PROP_RESET, reset}});
  EXPECT_EQ(create(bad.list()), nullptr);
  EXPECT_NE(created_.find("Failed to get an instance for nri_instance_id 0\n"), std::string::npos) << created_;

  // The first and the second version query failing.
  platform_log::clearCaptured();
  platform_log::startCapture();
  // The two version queries report differently: the first failure goes to the platform log, the
  // second to standard output. The results 7 and 9 show which fault was hit.
  probe_->arm(NRI_TEST_GET, NRI_PROP_VERSION, 1, 7);
  EXPECT_EQ(create(), nullptr);
  platform_log::stopCapture();
  ASSERT_EQ(platform_log::captured().size(), 1u);
  EXPECT_EQ(platform_log::captured()[0].text, "Failed to get nRI version nri_result 7 \n");
  EXPECT_EQ(platform_log::captured()[0].tag, "");
  platform_log::clearCaptured();
  // Counting starts again with this call, so the first query succeeds and the second one fails.
  probe_->arm(NRI_TEST_GET, NRI_PROP_VERSION, 2, 9);
  EXPECT_EQ(create(), nullptr);
  EXPECT_EQ(created_, "Failed to get nRI version nri_result 9");
}

// Where each property id goes, with its result.
TEST_F(NriUtil, RoutesEveryProperty) {
  NriUtility* u = create();
  ASSERT_NE(u, nullptr);
  u32 off = 0;
  // Turned off before init so that the instance gets a scratch area of its own and needs no shared
  // one.
  ASSERT_EQ(nri_util_intf_set_property(u, 0, NRI_UTIL_PROP_REUSE_SCRATCH, &off), 0u);
  ASSERT_EQ(init(u, 5, gru_image_), 0u);
  void* h = entry(u, 5)->handle;
  // The cases run in order on one utility, and the values they leave behind are checked after the
  // loop. Id 9 is unknown throughout, which shows that utility-wide properties ignore the id while
  // the others return 6.
  struct Case {
    const char* what;
    bool set;
    u32 id, property, value;
    u32 result;
  } cases[] = {
      {"reuse flag", true, 9, NRI_UTIL_PROP_REUSE_SCRATCH, 0x100, 0},
      {"init flags", true, 9, NRI_UTIL_PROP_INIT_FLAGS, 7, 0},
      {"default MLA", true, 9, NRI_UTIL_PROP_DEFAULT_MLA, 0x102, 0},
      {"buffer registration", true, 9, NRI_UTIL_PROP_REGISTER_BUFFERS, 4, 0},
      {"instance value", true, 5, NRI_UTIL_PROP_INSTANCE_VALUE, 77, 0},
      {"instance value, unknown id", true, 9, NRI_UTIL_PROP_INSTANCE_VALUE, 77, 6},
      {"instance MLA", true, 5, NRI_UTIL_PROP_INSTANCE_MLA, 0xfe, 0},
      {"instance MLA, unknown id", true, 9, NRI_UTIL_PROP_INSTANCE_MLA, 1, 6},
      {"engine MLA", true, 5, NRI_PROP_MLA_USAGE, 3, 0},
      {"engine property, unknown id", true, 9, NRI_PROP_MLA_USAGE, 3, 6},
      {"engine refuses", true, 5, 99, 0, 1},
      {"engine get", false, 5, NRI_PROP_PORT_NUM, 0, 0},
      {"engine get, unknown id", false, 9, NRI_PROP_PORT_NUM, 0, 6},
      {"tensor information, unknown id", false, 9, NRI_PROP_TENSOR_INFO, 0, 6},
      {"registration, unknown id", true, 9, NRI_PROP_REGISTER_BUFFER, 0, 6},
  };
  for (const Case& c : cases) {
    // The value occupies the first four bytes of a zeroed record, which leaves room for properties
    // that are larger than a u32.
    u8 record[72] = {};
    std::memcpy(record, &c.value, 4);
    const u32 r = c.set ? nri_util_intf_set_property(u, c.id, c.property, record)
                        : nri_util_intf_get_property(u, c.id, c.property, record);
    EXPECT_EQ(r, c.result) << c.what;
  }
  EXPECT_EQ(u->reuse_scratch, 0);  // low byte of 0x100
  EXPECT_EQ(u->init_flags, 7u);
  // Only the low byte of 0x102 is kept.
  EXPECT_EQ(u->default_mla, 2);
  // The value 4 was set; the flag is stored as 1 for a nonzero input.
  EXPECT_EQ(u->register_buffers, 1);
  EXPECT_EQ(entry(u, 5)->has_value, 1);
  EXPECT_EQ(entry(u, 5)->value, 77u);
  EXPECT_EQ(entry(u, 5)->has_mla, 1);
  // The byte 0xfe is read as signed: 254 - 256 = -2.
  EXPECT_EQ(entry(u, 5)->mla, -2);
  // Property 12 answering 5 counts as success.
  probe_->arm(NRI_TEST_SET, NRI_PROP_REGISTER_BUFFER, 0, 5, 1);
  u8 buffer[4];
  NriBufferEntry be{buffer, 4, NRI_BUFFER_REGISTER};
  NriBufferList list{1, 0, &be};
  // The fault lets the registration happen and then answers 5. The utility turns that into 0, and
  // the probe confirms that the buffer really is registered.
  EXPECT_EQ(nri_util_intf_set_property(u, 5, NRI_PROP_REGISTER_BUFFER, &list), 0u);
  EXPECT_EQ(probe_->get(h).registered_buffers, 1u);
  NriTensorInfo info{};
  // This query makes the utility register a buffer, so it meets the same answer 5 on the way.
  EXPECT_EQ(nri_util_intf_get_property(u, 5, NRI_PROP_TENSOR_INFO, &info), 0u) << "5 counts as 0";
  // Null utility or record.
  EXPECT_EQ(nri_util_intf_set_property(nullptr, 5, NRI_PROP_MLA_USAGE, &off), 4u);
  EXPECT_EQ(nri_util_intf_set_property(u, 5, NRI_PROP_MLA_USAGE, nullptr), 4u);
  EXPECT_EQ(nri_util_intf_get_property(u, 5, NRI_PROP_PORT_NUM, nullptr), 4u);
  EXPECT_EQ(nri_util_intf_execute(u, 5, nullptr, 1), 4u);
  // info serves as a non-null pointer here; the call is refused before the record matters.
  EXPECT_EQ(nri_util_intf_execute(nullptr, 5, &info, 1), 4u);
  EXPECT_EQ(nri_util_intf_deinit(nullptr, 5), 4u);
  EXPECT_EQ(nri_util_intf_init(nullptr, 5, gru_image_.data(), 8, nullptr), 4u);
  testing::internal::CaptureStdout();
  // The execute message has no line end and the deinit message does, hence the joined text below.
  EXPECT_EQ(nri_util_intf_execute(u, 9, &info, 1), 6u);
  EXPECT_EQ(nri_util_intf_deinit(u, 9), 6u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Failed to get an instance for nri_instance_id 9Failed to get an instance for nri_instance_id 9 \n");
}

TEST_F(NriUtil, SharedScratchGatesExecutionUntilLargeEnough) {
  NriUtility* u = create();
  ASSERT_NE(u, nullptr);
  u32 largest = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(nri_util_intf_get_property(u, 1, NRI_UTIL_PROP_SCRATCH_MEM, &largest), 1u) << "no instance";
  // Both the query and the install are refused, since there is no instance yet whose scratch need
  // could be determined.
  NriUtilScratchMem none{4096, 0, nullptr};
  EXPECT_EQ(nri_util_intf_set_property(u, 1, NRI_UTIL_PROP_SCRATCH_MEM, &none), 1u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "nri_util_get_scratch_mem(): failed to update scratch mem Failed to get SCRATCH_MEM for nri_instance_id 1 \n"
            "nri_util_get_scratch_mem(): failed to update scratch mem Failed to get SCRATCH_MEM");
  ASSERT_EQ(init(u, 1, gru_image_), 0u);
  ASSERT_EQ(init(u, 2, kw_image_), 0u);
  EXPECT_EQ(u->count, 2u);
  const u32 s1 = entry(u, 1)->scratch_size, s2 = entry(u, 2)->scratch_size;
  // The sizes must differ for this test to show that the largest need counts, not that of the id
  // in the call.
  EXPECT_GT(s2, s1) << "more ports, more work";
  EXPECT_EQ(entry(u, 1)->scratch, nullptr);
  // Asked with id 1, yet the answer is the need of instance 2: the shared area has to fit the
  // largest instance.
  ASSERT_EQ(nri_util_intf_get_property(u, 1, NRI_UTIL_PROP_SCRATCH_MEM, &largest), 0u);
  EXPECT_EQ(largest, s2);
  EXPECT_EQ(execute(u, 1), 1u) << "no execute before a shared area";
  // Baseline for the apply count, taken after both inits, which run applies of their own.
  const u32 applies = probe_->get().applies;

  std::vector<u8> area(s2);
  // One byte less than the largest need. This would still fit instance 1, but the size is checked
  // before any instance is touched, so neither one gets the area.
  NriUtilScratchMem small{s2 - 1, 0, area.data()};
  testing::internal::CaptureStdout();
  EXPECT_EQ(nri_util_intf_set_property(u, 1, NRI_UTIL_PROP_SCRATCH_MEM, &small), 1u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Invalid scratch mem size is provided " + std::to_string(s2 - 1) + ", required " + std::to_string(s2) + " \n");
  EXPECT_EQ(probe_->get().applies, applies) << "nothing changed";
  EXPECT_EQ(u->scratch, nullptr);
  EXPECT_EQ(entry(u, 2)->scratch, nullptr);

  NriUtilScratchMem fits{s2, 0, area.data()};
  EXPECT_EQ(nri_util_intf_set_property(u, 1, NRI_UTIL_PROP_SCRATCH_MEM, &fits), 0u);
  // Moving to the new area takes one apply per instance.
  EXPECT_EQ(probe_->get().applies, applies + 2);
  EXPECT_EQ(u->scratch, area.data());
  EXPECT_EQ(u->scratch_size, s2);
  for (u32 id : {1u, 2u}) EXPECT_EQ(entry(u, id)->scratch, area.data());
  EXPECT_EQ(execute(u, 1), 0u);
  // Confirms that the engine itself works in the shared area, not just that the utility recorded
  // it.
  EXPECT_EQ(probe_->get().last_work_area, area.data());
}

// An install that fails at the second instance keeps the first on the new area.
TEST_F(NriUtil, SharedScratchFailingHalfwayKeepsEarlierInstances) {
  NriUtility* u = create();
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(init(u, 1, gru_image_), 0u);
  ASSERT_EQ(init(u, 2, gru_image_), 0u);
  // Both instances come from the same image, so the size of the first fits the second as well.
  std::vector<u8> area(entry(u, 1)->scratch_size);
  NriUtilScratchMem mem{static_cast<u32>(area.size()), 0, area.data()};
  // Counted from here, after the inits: the first apply moves instance 1, the second fails for
  // instance 2.
  probe_->arm(NRI_TEST_APPLY, 0, 2, 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(nri_util_intf_set_property(u, 1, NRI_UTIL_PROP_SCRATCH_MEM, &mem), 1u);
  // The deregistration line is printed for both instances although no tensor information has been
  // queried through the utility.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "nri_util_intf_deregister_bufs(): deregistering the buffers "
            "nri_util_intf_deregister_bufs(): deregistering the buffers "
            "Failed to nri_apply for instance id 2, result 1\nFailed to set SCRATCH_MEM");
  EXPECT_EQ(entry(u, 1)->scratch, area.data());
  EXPECT_EQ(entry(u, 2)->scratch, nullptr);
  // The utility records the shared area only when the whole install succeeds. Execution is decided
  // per instance, so 1 runs on the new area while 2 is still refused.
  EXPECT_EQ(u->scratch, nullptr);
  EXPECT_EQ(execute(u, 1), 0u);
  EXPECT_EQ(execute(u, 2), 1u);
}

TEST_F(NriUtil, PrivateScratchWithoutReuse) {
  u32 off = 0;
  Props p({{NRI_UTIL_PROP_REUSE_SCRATCH, &off}});
  NriUtility* u = create(p.list());
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(init(u, 3, gru_image_), 0u);
  // With reuse off, init provides the scratch itself, and execute works without a shared area
  // being installed.
  ASSERT_NE(entry(u, 3)->scratch, nullptr);
  EXPECT_EQ(execute(u, 3), 0u);
  EXPECT_EQ(probe_->get().last_work_area, entry(u, 3)->scratch);
  // A nonzero start value shows that the query really writes the 0.
  u32 largest = 0xdead;
  testing::internal::CaptureStdout();
  // The query succeeds with size 0 while the install below is refused with 1, though both print
  // the same message.
  EXPECT_EQ(nri_util_intf_get_property(u, 3, NRI_UTIL_PROP_SCRATCH_MEM, &largest), 0u);
  EXPECT_EQ(largest, 0u);
  std::vector<u8> area(8192);
  NriUtilScratchMem mem{8192, 0, area.data()};
  EXPECT_EQ(nri_util_intf_set_property(u, 3, NRI_UTIL_PROP_SCRATCH_MEM, &mem), 1u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "NRI_UTIL_PROP_SCRATCH_MEM is not supported when reuse scratch is false "
            "NRI_UTIL_PROP_SCRATCH_MEM is not supported when reuse scratch is false");
}

TEST_F(NriUtil, ReinitReplacesAndFailedInitLeavesNoEntry) {
  NriUtility* u = create();
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(init(u, 4, gru_image_), 0u);
  void* first = entry(u, 4)->handle;
  // Using an id again replaces its instance: the entry count stays at 1, and one live instance
  // shows that the old one was deinitialised.
  ASSERT_EQ(init(u, 4, gru_image_), 0u);
  EXPECT_EQ(u->count, 1u);
  EXPECT_EQ(probe_->get().live_instances, 1u);
  EXPECT_NE(entry(u, 4)->handle, first);

  // These bytes are not a network image, so the engine refuses them and the new entry must be
  // removed again.
  std::vector<u8> junk(256, 0x3c);
  EXPECT_EQ(init(u, 8, junk), 1u);
  EXPECT_EQ(u->count, 1u);
  EXPECT_EQ(entry(u, 8), nullptr);
  EXPECT_EQ(probe_->get().live_instances, 1u);

  // A failing instance property (an engine property before nri_init: no handle yet) and a
  // failing MLA setting deinitialise the new instance.
  u32 v = 1;
  Props bad({{99, &v}});
  testing::internal::CaptureStdout();
  EXPECT_EQ(init(u, 8, gru_image_, bad.list()), 1u);
  u32 mla = 3;
  // With a default MLA set, the next init sends it to the engine, and that is the call the fault
  // refuses.
  ASSERT_EQ(nri_util_intf_set_property(u, 0, NRI_UTIL_PROP_DEFAULT_MLA, &mla), 0u);
  probe_->arm(NRI_TEST_SET, NRI_PROP_MLA_USAGE, 1, 1);
  EXPECT_EQ(init(u, 8, gru_image_), 1u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Failed to set property 99 for instance 8 \n"
            "Failed to set MLA_USAGE for instance 8 \n");
  // The one entry left is instance 4; neither failed init has disturbed it.
  EXPECT_EQ(u->count, 1u);
  EXPECT_EQ(entry(u, 8), nullptr);
  EXPECT_EQ(probe_->get().live_instances, 1u);
}

TEST_F(NriUtil, TensorInformationRegistersAndDeinitDeregistersFirst) {
  NriUtility* u = create();
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(init(u, 6, gru_image_), 0u);
  std::vector<u8> area(entry(u, 6)->scratch_size);
  NriUtilScratchMem mem{static_cast<u32>(area.size()), 0, area.data()};
  ASSERT_EQ(nri_util_intf_set_property(u, 6, NRI_UTIL_PROP_SCRATCH_MEM, &mem), 0u);
  void* h = entry(u, 6)->handle;
  NriTensorInfo info{};
  info.index = gru_.in_port;
  // Querying tensor information through the utility registers a buffer as a side effect. The same
  // query through the probe would not set the flag checked next.
  ASSERT_EQ(nri_util_intf_get_property(u, 6, NRI_PROP_TENSOR_INFO, &info), 0u);
  EXPECT_EQ(entry(u, 6)->registered, 1);
  EXPECT_EQ(probe_->get(h).registered_buffers, 1u);
  // Installing the area again deregisters first.
  testing::internal::CaptureStdout();
  ASSERT_EQ(nri_util_intf_set_property(u, 6, NRI_UTIL_PROP_SCRATCH_MEM, &mem), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "nri_util_intf_deregister_bufs(): deregistering the buffers ");
  // Installing an area leaves the instance without registrations until the next tensor information
  // query.
  EXPECT_EQ(probe_->get(h).registered_buffers, 0u);
  EXPECT_EQ(entry(u, 6)->registered, 0);
  ASSERT_EQ(nri_util_intf_get_property(u, 6, NRI_PROP_TENSOR_INFO, &info), 0u);
  EXPECT_EQ(probe_->get(h).registered_buffers, 1u);
  // A deinit that the engine refuses leaves its instance alive: its buffers are gone already.
  probe_->arm(NRI_TEST_DEINIT, 0, 1, 1);
  EXPECT_EQ(nri_util_intf_deinit(u, 6), 1u);
  // The utility drops its entry even when the engine refuses, so the instance can then be reached
  // only through the saved handle.
  EXPECT_EQ(u->count, 0u);
  EXPECT_EQ(probe_->get(h).registered_buffers, 0u);
  // Frees the instance the utility has let go of.
  EXPECT_EQ(probe_->t.nri_deinit(h), 0u);
}

TEST_F(NriUtil, DestroyDeinitialisesEveryInstanceAndUnloads) {
  NriUtility* u = create();
  ASSERT_NE(u, nullptr);
  for (u32 id : {1u, 2u, 3u}) ASSERT_EQ(init(u, id, gru_image_), 0u);
  EXPECT_EQ(probe_->get().live_instances, 3u);
  nri_util_destroy(&table_);
  EXPECT_EQ(table_, nullptr);
  // Readable after the destroy because the probe still holds the library.
  EXPECT_EQ(probe_->get().live_instances, 0u);
  EXPECT_EQ(probe_->get().deinits, 3u);
  // A null argument is accepted and does nothing.
  nri_util_destroy(nullptr);
}

}  // namespace
