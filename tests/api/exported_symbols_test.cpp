// A caller of the shared library finds the C functions by their plain names and calls them with
// their documented signatures. The decoders without a size read what the model's own global
// header announces and nothing beyond it (each buffer below is exactly the model's size).
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/bytes.h"
#include "kenvarsoundmodel2vendor.h"
#include "model/tbx_fex.h"
#include "model/xmo_model.h"
#include "support/container_builder.h"
#include "support/model_builder.h"

namespace {

class SharedLibraryCaller : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = dlopen(KENVAR_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (lib_ != nullptr) dlclose(lib_);
  }
  // The function of that name, typed as the caller declares it.
  template <typename F>
  F* fn(const char* name) {
    void* p = dlsym(lib_, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<F*>(p);
  }
  void* lib_ = nullptr;
};

TEST_F(SharedLibraryCaller, QueriesAKeywordModel) {
  std::vector<u8> model = kvtest::ModelBuilder().keyword("hello there").build();
  kenvar_model_type m{model.data(), static_cast<u32>(model.size())};
  kenvar_sound_model_info info{};
  auto* query = fn<u32(kenvar_model_type*, kenvar_sound_model_info*)>("querySoundModel");
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(query(&m, &info), 0u);
  EXPECT_EQ(info.type, 4u);
  EXPECT_EQ(info.version, 5u);
  EXPECT_EQ(info.size, model.size());
}

TEST_F(SharedLibraryCaller, DecodesAContainerByItsHeader) {
  auto* decode = fn<u32(const u8*, _XMO_ModelType*)>("xmo_model_decoder");
  auto* header = fn<u32(const u8*, _XMO_ModelType*)>("xmo_model_global_header_decoder");
  auto* body = fn<u32(const u8*, _XMO_ModelTypeV3*)>("xmo_model_decoder_v3");
  ASSERT_TRUE(decode != nullptr && header != nullptr && body != nullptr);

  const std::vector<u8> good = kvtest::sample_container().build();
  _XMO_ModelType m{};
  EXPECT_EQ(header(good.data(), &m), 0u);
  EXPECT_EQ(m.global_header_payload_bytes, good.size() - 12);

  m = {};
  std::vector<u8> bytes = good;
  EXPECT_EQ(decode(bytes.data(), &m), 0u);
  EXPECT_EQ(m.v3.number_models, 3u);
  EXPECT_EQ(m.v3.payload + xmo_layout::payload_bytes(&m.v3), bytes.data() + bytes.size());

  _XMO_ModelTypeV3 v{};
  EXPECT_EQ(body(bytes.data() + 12, &v), 0u);
  EXPECT_EQ(v.number_models, 3u);

  // A payload field one byte short of the entries: the last one reaches past the body.
  std::vector<u8> shorter = good;
  kv::store_u32(shorter.data() + 4, static_cast<u32>(good.size() - 13));
  m = {};
  EXPECT_EQ(decode(shorter.data(), &m), 1u);
  // Header rules first: another magic 9, then an invalid version 1.
  std::vector<u8> magic = good;
  magic[0] ^= 1;
  EXPECT_EQ(decode(magic.data(), &m), 9u);
  std::vector<u8> version = good;
  kv::store_u32(version.data() + 8, 0x700);
  EXPECT_EQ(decode(version.data(), &m), 1u);
}

TEST_F(SharedLibraryCaller, ConvertsAndDecodesAnFExModelByItsHeader) {
  auto* estimate = fn<u32(const u8*)>("EstimateConvertedModelMemorySize");
  auto* convert = fn<u32(const u8*, u32, u8**, u32*)>("tbx_model_convert_v5_to_fex_direct");
  auto* decode = fn<u32(const u8*, _TBX_ModelType_FEx*)>("tbx_model_decoder_FEx");
  auto* header = fn<u32(const u8*, _TBX_GlobalHeaderType*)>("tbx_model_global_header_decoder_FEx");
  auto* top = fn<u32(const u8*, _TBX_ModelTypeV5_FEx*)>("tbx_model_decoder_top_FEx");
  auto* section_header = fn<u32(const u8*, _TBX_ModelTypeV5_FEx*)>("tbx_model_header_decoder_FEx");
  auto* configuration = fn<u32(const u8*, _TBX_ModelTypeV5_FEx*)>("tbx_model_configuration_decoder_FEx");
  ASSERT_TRUE(estimate && convert && decode && header && top && section_header && configuration);

  const std::vector<u8> v5 =
      kvtest::ModelBuilder().keyword("wake up").keyword("lights on").user("sam").active("wake up").build();
  u8* out = nullptr;
  u32 size = 0;
  ASSERT_EQ(convert(v5.data(), 0, &out, &size), 0u);
  std::vector<u8> fex(out, out + size);
  std::free(out);
  EXPECT_EQ(estimate(v5.data()), size);

  _TBX_GlobalHeaderType h{};
  EXPECT_EQ(header(fex.data(), &h), 0u);
  EXPECT_EQ(h.global_header_payload_bytes, size);  // the whole buffer, header included

  _TBX_ModelType_FEx m{};
  EXPECT_EQ(decode(fex.data(), &m), 0u);
  EXPECT_EQ(m.fex.configuration.configuration_number_keywords, 2u);
  _TBX_ModelTypeV5_FEx view{};
  EXPECT_EQ(top(fex.data() + 12, &view), 0u);
  view = {};
  ASSERT_EQ(section_header(fex.data() + 12, &view), 0u);
  EXPECT_EQ(configuration(fex.data() + 12 + view.header.header_configuration_offset, &view), 0u);
  EXPECT_EQ(view.configuration.configuration_number_keywords, 2u);

  // The body is bounded by the payload field: 8 bytes less cuts off the user model's end.
  std::vector<u8> shorter = fex;
  kv::store_u32(shorter.data() + 4, size - 8);
  m = {};
  EXPECT_EQ(decode(shorter.data(), &m), 9u);
  // A version-5 model is no FEx model.
  std::vector<u8> v5_copy = v5;
  m = {};
  EXPECT_EQ(decode(v5_copy.data(), &m), 1u);
}

}  // namespace
