// Opens one build of the external inference engine and looks up its seven entry points.
#include <android/log.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "neural/nri_util/nri_interfaces.h"

namespace {

// Loads one of two engine libraries, chosen by index, and fills the caller's table only when all
// the lookups succeed. A filled table goes back through release_nri_interfaces, which closes the
// library.
const char* const kPaths[2] = {"vendor/lib64/libnri_fixed.so", "vendor/lib64/libnri_float.so"};

// dlerror hands out a message once and returns null when there is none, so callers keep the text
// instead of asking again.
const char* error_text() {
  const char* e = dlerror();
  return e ? e : "";
}

template <class Fn>
bool find(void* library, const char* name, Fn* out) {
  void* p = dlsym(library, name);
  *out = reinterpret_cast<Fn>(p);
  return p != nullptr;
}

}  // namespace

extern "C" {

u32 get_nri_interfaces(NriInterfaceTable* table, u32 build) {
  if (!table || build > 1) return 1;
  // Drops a stale message, so that the text read later belongs to this load.
  dlerror();
  void* library = dlopen(kPaths[build], RTLD_NOW);
  if (!library) {
    const char* e = error_text();
    std::fflush(stdout);
    __android_log_print(ANDROID_LOG_ERROR, nullptr, "\nFailed : dlopen %s\n", e);
    __android_log_print(ANDROID_LOG_ERROR, nullptr, "\nload failure %s\n", e);
    table->library = nullptr;
    return 1;
  }
  NriInterfaceTable t{};
  t.library = library;
  // The chain stops at the first missing symbol, so the pending dlerror text is about that one.
  const bool all = find(library, "nri_init", &t.nri_init) && find(library, "nri_deinit", &t.nri_deinit) &&
                   find(library, "nri_preapply", &t.nri_preapply) && find(library, "nri_apply", &t.nri_apply) &&
                   find(library, "nri_execute", &t.nri_execute) &&
                   find(library, "nri_get_property", &t.nri_get_property) &&
                   find(library, "nri_set_property", &t.nri_set_property);
  if (!all) {
    // The text is read before unloading, which may replace it.
    char text[512];
    std::snprintf(text, sizeof text, "%s", error_text());
    dlclose(library);
    __android_log_print(ANDROID_LOG_ERROR, nullptr, "Failed: %s\n", text);
    *table = NriInterfaceTable{};
    return 1;
  }
  *table = t;
  return 0;
}

// Clearing the handle keeps a second call from closing the library twice. The function pointers
// stay in the table and must not be called afterwards.
u32 release_nri_interfaces(NriInterfaceTable* table) {
  if (!table) return 1;
  if (table->library) dlclose(table->library);
  table->library = nullptr;
  return 0;
}

}  // extern "C"
