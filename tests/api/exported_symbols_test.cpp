// The plain API functions are found in the built shared library by their names.
#include <dlfcn.h>

#include <gtest/gtest.h>

namespace {

TEST(ExportedSymbols, PlainFunctionsAreFoundByName) {
  void* lib = dlopen(KENVAR_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  const char* const names[] = {
      "querySoundModel",
      "loadConfParams",
      "releaseSoundModelHeader",
      "parseDetectionEventData",
      "getBinaryModelSize",
      "getSoundModelHeader",
      "getKeywordPhrases",
      "getUserNames",
      "getStrippedUserKeywordModelSize",
      "stripUserKeywordModel",
      "getSizeAfterDeleting",
      "deleteFromModel",
      "getMergedModelSize",
      "mergeModels",
      "getSortedKeywordStatesUserKeywordModelSize",
      "sortKeywordStatesOfUserKeywordModel",
  };
  for (const char* name : names) EXPECT_NE(dlsym(lib, name), nullptr) << name;
  dlclose(lib);
}

}  // namespace
