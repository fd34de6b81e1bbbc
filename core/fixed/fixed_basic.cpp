// Out-of-line, C-linkage definitions of the fixed-point primitives for callers outside the
// library. Each forwards to the inline implementation in namespace kv::fx.
#include "core/fixed/fixed_basic_api.h"

#include "core/fixed/fixed_basic.h"

extern "C" {
#define KENVAR_DEFINE_FIXED_OP(ret, name, params, args) \
  ret name params { return kv::fx::name args; }
KENVAR_FIXED_BASIC_OPS(KENVAR_DEFINE_FIXED_OP)
#undef KENVAR_DEFINE_FIXED_OP
}  // extern "C"
