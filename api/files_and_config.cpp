// Whole-file reading and the configuration blob.

#include <cstdlib>

#include "ParamParser.h"
#include "api/api_args.h"
#include "xmo_api.h"

namespace xmo {

u32 loadModelFromFile(const char* path, u8** data, u32* size) {
  if (data == nullptr || size == nullptr) return KENVAR_BAD_ARGUMENT;
  u8* buffer = nullptr;
  unsigned long bytes = 0;
  if (ParamParserSingleton::loadBinaryFileWithSize(&buffer, path, &bytes) != 0) return KENVAR_FAILURE;
  if (bytes > 0xFFFFFFFFul) {  // the API's sizes are 32-bit
    std::free(buffer);
    return KENVAR_FAILURE;
  }
  *data = buffer;
  *size = static_cast<u32>(bytes);
  return KENVAR_SUCCESS;
}

}  // namespace xmo

extern "C" u32 loadConfParams(u8* blob, u32 size) {
  if (blob == nullptr || size == 0) return KENVAR_BAD_ARGUMENT;
  // The old store goes; the new one stays installed with whatever was decoded, also on failure.
  return ParamParserSingleton::createInstance(blob, size) == 0 ? KENVAR_SUCCESS : KENVAR_FAILURE;
}
