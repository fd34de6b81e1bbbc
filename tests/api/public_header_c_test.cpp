// The public header seen from C (public_header_test.c) agrees with C++, and its functions are
// callable from C.
#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "kenvarsoundmodel2vendor.h"
#include "support/model_builder.h"

extern "C" {
// Compares what C and C++ make of the same public header. Helpers compiled as C fill arrays owned
// by the tests with sizes, offsets and statuses, and the tests check them slot by slot. These
// prototypes must be kept in step with the C definitions by hand, since C linkage carries no
// parameter types and a mismatch would still link.
void kenvar_c_record_sizes(size_t* out);
u32 kenvar_c_query(u8* data, u32 size, kenvar_sound_model_info* info);
void kenvar_c_null_argument_statuses(u32* out);
}

namespace {

TEST(PublicHeaderC, RecordLayoutsAgreeWithCxx) {
  size_t c[13] = {};
  kenvar_c_record_sizes(c);
  // Eleven sizes, then two member offsets, in the order in which the C helper writes them. A new
  // record needs the same slot on both sides, and the bound 13 raised here and in the loop.
  const size_t cxx[13] = {sizeof(kenvar_model_type), sizeof(kenvar_user_recording), sizeof(kenvar_epd_params),
                          sizeof(kenvar_sound_model_info), sizeof(kenvar_sound_model_header),
                          sizeof(kenvar_event_payload), sizeof(kenvar_detection_event),
                          sizeof(qualityCheckResult_t), sizeof(segmentedRecordingStats_t),
                          sizeof(xmo_parsed_info), sizeof(xmo_vad_result),
                          offsetof(kenvar_detection_event, levels),
                          offsetof(kenvar_sound_model_header, model_indicator)};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(c[i], cxx[i]) << "record " << i;
}

TEST(PublicHeaderC, CallsFromC) {
  std::vector<u8> model = kvtest::ModelBuilder().keyword("hey").build();
  kenvar_sound_model_info info{};
  ASSERT_EQ(kenvar_c_query(model.data(), static_cast<u32>(model.size()), &info), 0u);
  EXPECT_EQ(info.type, 4u);
  EXPECT_EQ(info.version, 5u);
  EXPECT_EQ(info.size, model.size());

  u32 statuses[8] = {};
  kenvar_c_null_argument_statuses(statuses);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(statuses[i], u32{KENVAR_BAD_ARGUMENT}) << "call " << i;
}

}  // namespace
