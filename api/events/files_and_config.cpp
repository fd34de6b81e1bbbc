// Whole-file reading and the configuration blob.

#include <cstdio>
#include <cstdlib>

#include "ParamParser.h"
#include "api/reading/api_args.h"
#include "xmo_api.h"

namespace xmo {

u32 loadModelFromFile(const char* path, u8** data, u32* size) {
  if (data == nullptr || size == nullptr) return KENVAR_BAD_ARGUMENT;
  if (path == nullptr) return KENVAR_FAILURE;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return KENVAR_FAILURE;
  // One read straight into the caller's buffer: no stream buffer of its own.
  std::setvbuf(f, nullptr, _IONBF, 0);
  long length = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) length = std::ftell(f);
  // The size is checked before anything is allocated: the API's sizes are 32-bit, and an empty
  // file (or a directory, whose end position is no size) holds no model.
  const bool sized = length > 0 && static_cast<unsigned long>(length) <= 0xFFFFFFFFul &&
                     std::fseek(f, 0, SEEK_SET) == 0;
  const size_t bytes = sized ? static_cast<size_t>(length) : 0;
  u8* buffer = sized ? static_cast<u8*>(std::malloc(bytes)) : nullptr;
  const bool ok = buffer != nullptr && std::fread(buffer, bytes, 1, f) == 1;
  std::fclose(f);
  if (!ok) {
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
