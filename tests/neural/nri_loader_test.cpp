// The loader opens the engine builds by their relative paths (tests run in the build directory,
// where vendor/lib64/ holds them). Loaded objects match by that relative name, so every case
// first checks that no copy is loaded.
#include <android/log.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "neural/nri_util/nri_interfaces.h"
#include "platform/log_capture.h"

namespace {

// A name with a slash is opened as a path and not searched for, so these resolve against the
// current directory. The tests that change directory depend on this.
const char* const kFixed = "vendor/lib64/libnri_fixed.so";
const char* const kFloat = "vendor/lib64/libnri_float.so";

// With RTLD_NOLOAD, dlopen gives a handle only if the library is already resident. That handle
// still counts as a reference, so it is closed here; otherwise the check itself would keep the
// library loaded.
bool loaded(const char* path) {
  void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// Runs in another directory and comes back.
class InDirectory {
 public:
  // The old directory is stored in the initialiser list, before the body changes it.
  explicit InDirectory(const std::filesystem::path& dir) : back_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  // Runs on an early return from a failed ASSERT too, so later tests still find their relative
  // paths.
  ~InDirectory() { std::filesystem::current_path(back_); }

 private:
  std::filesystem::path back_;
};

// Checks on both sides of a test that neither build is resident. A leaked reference is thus
// reported by the test that caused it, and log lines do not carry over to the next one.
class NriLoader : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(loaded(kFixed));
    ASSERT_FALSE(loaded(kFloat));
    platform_log::clearCaptured();
    platform_log::startCapture();
  }
  void TearDown() override {
    platform_log::stopCapture();
    platform_log::clearCaptured();
    EXPECT_FALSE(loaded(kFixed));
    EXPECT_FALSE(loaded(kFloat));
  }
};

TEST_F(NriLoader, OpensEachBuildByItsPath) {
  struct Case {
    u32 build;
    const char* path;
    // The expected flags tell the two builds apart: build 0 reports fixed point and 32 bit, build
    // 1 reports 32 bit alone.
    u32 flags;
  } cases[] = {{0, kFixed, NRI_VERSION_FLAG_FIXED_POINT | NRI_VERSION_FLAG_32BIT}, {1, kFloat, NRI_VERSION_FLAG_32BIT}};
  for (const Case& c : cases) {
    NriInterfaceTable t{};
    ASSERT_EQ(get_nri_interfaces(&t, c.build), 0u);
    EXPECT_TRUE(loaded(c.path));
    EXPECT_NE(t.library, nullptr);
    for (void* fn : {reinterpret_cast<void*>(t.nri_init), reinterpret_cast<void*>(t.nri_deinit),
                     reinterpret_cast<void*>(t.nri_preapply), reinterpret_cast<void*>(t.nri_apply),
                     reinterpret_cast<void*>(t.nri_execute), reinterpret_cast<void*>(t.nri_set_property),
                     reinterpret_cast<void*>(t.nri_get_property)})
      EXPECT_NE(fn, nullptr);
    // Comparing with dlsym catches a pointer stored in the wrong field, which the null checks
    // above would let through.
    EXPECT_EQ(reinterpret_cast<void*>(t.nri_apply), dlsym(t.library, "nri_apply"));
    EXPECT_EQ(reinterpret_cast<void*>(t.nri_set_property), dlsym(t.library, "nri_set_property"));
    NriVersion v{};
    // The version belongs to the library and not to an instance, so it is queried with a null
    // handle.
    ASSERT_EQ(t.nri_get_property(nullptr, NRI_PROP_VERSION, &v), 0u);
    EXPECT_EQ(v.flags, c.flags);
    EXPECT_EQ(release_nri_interfaces(&t), 0u);
    EXPECT_EQ(t.library, nullptr);
    EXPECT_FALSE(loaded(c.path));
  }
  EXPECT_TRUE(platform_log::captured().empty());
}

TEST_F(NriLoader, RefusesOtherBuildsAtOnce) {
  for (u32 build : {2u, 3u, 0xffffffffu}) {
    NriInterfaceTable t{};
    // A recognisable non-null value, so that even clearing the table before the refusal would be
    // noticed.
    t.library = &t;
    EXPECT_EQ(get_nri_interfaces(&t, build), 1u);
    EXPECT_EQ(t.library, &t) << "nothing touched";
  }
  EXPECT_EQ(get_nri_interfaces(nullptr, 0), 1u);
  EXPECT_TRUE(platform_log::captured().empty());
}

TEST_F(NriLoader, MissingFileLogsTheLoadersText) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const std::filesystem::path empty = std::filesystem::temp_directory_path() / ("nri_empty_" + std::to_string(getpid()));
  std::filesystem::create_directories(empty);
  {
    // The enclosing block ends before remove_all, so the process has left the directory by the
    // time it is deleted.
    InDirectory in(empty);
    for (u32 build : {0u, 1u}) {
      platform_log::clearCaptured();
      NriInterfaceTable t{};
      EXPECT_EQ(get_nri_interfaces(&t, build), 1u);
      EXPECT_EQ(t.library, nullptr);
      const auto& log = platform_log::captured();
      // Two records are expected per attempt: first the dlopen error with the path, then the
      // general load failure.
      ASSERT_EQ(log.size(), 2u);
      const std::string path = build == 0 ? kFixed : kFloat;
      EXPECT_EQ(log[0].priority, ANDROID_LOG_ERROR);
      EXPECT_EQ(log[0].tag, "");
      // rfind with position 0 tests for a prefix, which leaves the loader's own wording after it
      // open.
      EXPECT_EQ(log[0].text.rfind("\nFailed : dlopen ", 0), 0u) << log[0].text;
      EXPECT_NE(log[0].text.find(path), std::string::npos) << log[0].text;
      EXPECT_EQ(log[1].text.rfind("\nload failure ", 0), 0u) << log[1].text;
      EXPECT_EQ(log[1].priority, ANDROID_LOG_ERROR);
    }
  }
  std::filesystem::remove_all(empty);
}

TEST_F(NriLoader, MissingEntryPointUnloadsAndClearsTheHandle) {
  // The libraries found from this directory open but lack nri_apply, so the failure comes after
  // dlopen has succeeded.
  InDirectory in("nri_without_apply");
  for (u32 build : {0u, 1u}) {
    platform_log::clearCaptured();
    NriInterfaceTable t{};
    EXPECT_EQ(get_nri_interfaces(&t, build), 1u);
    EXPECT_EQ(t.library, nullptr);
    // The pointers are cleared along with the handle, so a caller cannot call into a library that
    // has been unloaded.
    EXPECT_EQ(t.nri_init, nullptr);
    EXPECT_FALSE(loaded(build == 0 ? kFixed : kFloat));
    const auto& log = platform_log::captured();
    // One record here, against two when dlopen fails: the symbol error is not followed by a load
    // failure line.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].priority, ANDROID_LOG_ERROR);
    EXPECT_EQ(log[0].tag, "");
    EXPECT_EQ(log[0].text.rfind("Failed: ", 0), 0u) << log[0].text;
    EXPECT_NE(log[0].text.find("nri_apply"), std::string::npos) << log[0].text;
  }
}

TEST_F(NriLoader, ReleaseOfAnEmptyTableOnlyClears) {
  NriInterfaceTable t{};
  // A null library handle is a valid state and gives 0; a null table is an error and gives 1.
  EXPECT_EQ(release_nri_interfaces(&t), 0u);
  EXPECT_EQ(release_nri_interfaces(nullptr), 1u);
}

}  // namespace
