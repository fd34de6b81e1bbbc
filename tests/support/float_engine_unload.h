// The float engine build stays loaded once a verifier opened it; tests that must not see it
// loaded (or leave it loaded) drop every reference first.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace kvtest {

inline void unload_float_engine() {
  for (int i = 0; i < 100000; ++i) {
    void* h = dlopen("vendor/lib64/libnri_float.so", RTLD_NOW | RTLD_NOLOAD);
    if (!h) return;
    dlclose(h);
    dlclose(h);
  }
  ADD_FAILURE() << "the float engine stays loaded";
}

}  // namespace kvtest
