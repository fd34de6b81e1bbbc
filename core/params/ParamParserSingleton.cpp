// The process-wide parameter store and the whole-file loader for parameter blobs.

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <cstdlib>

#include "ParamParser.h"

ParamParser* ParamParserSingleton::pParamParser = nullptr;

ParamParser* ParamParserSingleton::getInstance() {
  if (pParamParser == nullptr) pParamParser = ParamParser::createParamParser();
  return pParamParser;
}

u32 ParamParserSingleton::createInstance(u8* blob, u32 size) {
  destroyInstance();
  pParamParser = ParamParser::createParamParser();
  return pParamParser->decode(blob, size);
}

void ParamParserSingleton::destroyInstance() {
  ParamParser::destroyParamParser(pParamParser);
  pParamParser = nullptr;
}

ParamParserSingleton::~ParamParserSingleton() { destroyInstance(); }

u32 ParamParserSingleton::loadBinaryFileWithSize(u8** buffer, const char* path, unsigned long* size) {
  if (size == nullptr || buffer == nullptr) return 4;
  if (path == nullptr) return 1;
  // Only a regular file has a size to read: a directory opens, but its end offset is no length.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return 1;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return 1;
  long length = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) length = std::ftell(f);
  if (length < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    return 3;
  }
  const unsigned long bytes = static_cast<unsigned long>(length);
  // One byte at least, so that an empty file reaches the read (which then fails) rather than
  // looking like an allocation failure.
  auto* data = static_cast<u8*>(std::malloc(bytes != 0 ? bytes : 1));
  if (data == nullptr) {
    std::fclose(f);
    return 2;
  }
  const bool ok = bytes != 0 && std::fread(data, bytes, 1, f) == 1;
  std::fclose(f);
  if (!ok) {
    std::free(data);
    return 3;
  }
  *buffer = data;
  *size = bytes;
  return 0;
}
