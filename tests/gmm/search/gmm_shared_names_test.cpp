// Functions that serve both builds are one function exported under two names.
#include <dlfcn.h>

#include <gtest/gtest.h>

namespace {

TEST(GmmSharedNames, BothNamesAreTheSameFunction) {
  void* lib = dlopen(KENVAR_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  const char* const pairs[][2] = {
      {"InnerProductPhysicalState_reinit", "PhysicalState_reinit"},
      {"MultipleKeywordDetection_travel_nodes", "MultipleKeywordDetection_travel_nodes_f"},
      {"MultipleKeywordDetection_travel_nodes_no_stack", "MultipleKeywordDetection_travel_nodes_no_stack_f"},
      {"MultipleKeywordDetection_check_rejection", "MultipleKeywordDetection_check_rejection_f"},
      {"MultipleKeywordDetection_get_result", "MultipleKeywordDetection_get_result_f"},
      {"MultipleUserVerification_is_enabled", "MultipleUserVerification_is_enabled_f"},
      {"KeywordEndDetection_isEnabled", "KeywordEndDetection_isEnabled_f"},
  };
  for (const auto& p : pairs) {
    void* a = dlsym(lib, p[0]);
    ASSERT_NE(a, nullptr) << p[0];
    EXPECT_EQ(a, dlsym(lib, p[1])) << p[1];
  }
  // The twins with their own float bodies are distinct functions.
  EXPECT_NE(dlsym(lib, "InnerProductPhysicalState_reinit_f"), dlsym(lib, "PhysicalState_reinit_f"));
  dlclose(lib);
}

}  // namespace
