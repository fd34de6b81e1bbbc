// parseDetectionEventData: keyword and user of a detector event, with the pair order.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kenvarsoundmodel2vendor.h"
#include "support/api_fixtures.h"
#include "support/model_builder.h"

namespace {

using kvtest::as_model;

// Feeds detector payloads to parseDetectionEventData and checks the names, confidence levels and
// copied bytes that come back. The cases that can succeed go through parse(), which fills the
// event and the level buffer with marker bytes first, so a test can tell a written field from an
// untouched one. The returned Event owns the level buffer and event.levels points into it, so that
// pointer is good only as long as the Event lives. The argument and model checks call the function
// directly, since they need null or damaged inputs.
struct Event {
  u32 rc;
  kenvar_detection_event event;
  std::vector<u8> levels;
};

Event parse(std::vector<u8>& model, std::vector<u8> payload_bytes, u32 status = 0) {
  Event out{};
  // Four bytes more than the payload, so that a write past its end lands on a 0xEE inside the
  // buffer and can be seen.
  out.levels.assign(payload_bytes.size() + 4, 0xEE);
  kenvar_model_type m = as_model(model);
  kenvar_event_payload payload{status, static_cast<u32>(payload_bytes.size()), payload_bytes.data()};
  // Has to come before levels is set, since it overwrites the pointer too.
  std::memset(&out.event, 0x5A, sizeof out.event);
  out.event.levels = out.levels.data();
  out.rc = parseDetectionEventData(&m, &payload, &out.event);
  // Building in place and moving both keep the heap block that event.levels points to; a copied
  // Event would still point into the first one's buffer.
  return out;
}

// The five bytes are two keyword levels followed by three pair levels. In {90, 0, 0, 0, 42}, byte
// 0 gives "hey" at 90 and byte 4, the third pair, gives "bob" at 42. A part that is all zeros
// gives "#NONE#" and level 0.
TEST(DetectionEvent, KeywordAndUserOfTheFiredPair) {
  std::vector<u8> model = kvtest::two_users_model();
  struct Case {
    std::vector<u8> payload;
    const char* keyword;
    u8 keyword_level;
    const char* user;
    u8 user_level;
  } cases[] = {
      {{0, 0, 0, 0, 0}, "#NONE#", 0, "#NONE#", 0},
      {{70, 0, 60, 0, 0}, "hey", 70, "alice", 60},
      {{0, 81, 0, 55, 0}, "ok", 81, "alice", 55},
      {{90, 0, 0, 0, 42}, "hey", 90, "bob", 42},
      {{0, 33, 0, 0, 12}, "ok", 33, "bob", 12},  // the pair's keyword is not compared
      {{10, 20, 0, 7, 8}, "hey", 10, "alice", 7},  // the first non-zero byte of each part
      {{0, 0, 0, 0, 9}, "#NONE#", 0, "bob", 9},
  };
  for (const Case& c : cases) {
    Event e = parse(model, c.payload);
    ASSERT_EQ(e.rc, 0u);
    EXPECT_EQ(e.event.type, 2u);
    EXPECT_STREQ(e.event.keywordPhrase, c.keyword);
    EXPECT_STREQ(e.event.userName, c.user);
    EXPECT_EQ(e.event.keywordConfidenceLevel, c.keyword_level);
    EXPECT_EQ(e.event.userConfidenceLevel, c.user_level);
    EXPECT_EQ(e.event.numLevels, 5);
    EXPECT_EQ(e.event.levels, e.levels.data());
    std::vector<u8> copied(e.levels.begin(), e.levels.begin() + 5);
    EXPECT_EQ(copied, c.payload);
    EXPECT_EQ(e.levels[5], 0xEE);  // nothing beyond the payload
  }
}

TEST(DetectionEvent, FailedDetectionReportsNothingButTheLevels) {
  std::vector<u8> model = kvtest::two_users_model();
  // With status 0 these bytes would name "hey" at 70 and "alice" at 60; the non-zero status alone
  // suppresses them.
  Event e = parse(model, {70, 80, 60, 50, 40}, 3);
  ASSERT_EQ(e.rc, 0u);
  EXPECT_STREQ(e.event.keywordPhrase, "#NONE#");
  EXPECT_STREQ(e.event.userName, "#NONE#");
  EXPECT_EQ(e.event.keywordConfidenceLevel, 0);
  EXPECT_EQ(e.event.userConfidenceLevel, 0);
  EXPECT_EQ(e.event.numLevels, 5);
  EXPECT_EQ(e.levels[0], 70);
  EXPECT_EQ(e.levels[4], 40);
}

TEST(DetectionEvent, PayloadSizeMustMatchTheModel) {
  std::vector<u8> model = kvtest::two_users_model();
  // The model calls for 2 + 3 = 5 bytes, so 4 and 6 miss by one on either side.
  for (size_t n : {size_t{1}, size_t{4}, size_t{6}}) {
    Event e = parse(model, std::vector<u8>(n, 1));
    EXPECT_EQ(e.rc, u32{KENVAR_BAD_EVENT_PAYLOAD}) << n;
    EXPECT_EQ(e.event.type, 0x5A5A5A5Au);  // the event is untouched
    EXPECT_EQ(e.levels[0], 0xEE);
  }
  // 1 keyword and 255 pairs: a payload the 8-bit level count cannot describe.
  kvtest::ModelBuilder b;
  b.keyword("hey");
  for (int u = 0; u < 255; ++u) b.user("user" + std::to_string(u)).active("hey");
  std::vector<u8> wide = b.build();
  // The length does match the model here, so the refusal comes from the count: 256 would wrap to 0
  // in a u8.
  Event e = parse(wide, std::vector<u8>(256, 1));
  EXPECT_EQ(e.rc, u32{KENVAR_BAD_EVENT_PAYLOAD});
  EXPECT_EQ(e.levels[0], 0xEE);
}

TEST(DetectionEvent, BadArgumentsAndModels) {
  std::vector<u8> model = kvtest::two_users_model();
  std::vector<u8> bytes(5, 1);
  std::vector<u8> levels(5);
  kenvar_model_type m = as_model(model);
  // This payload fits the model, so each refusal below comes from the one argument that differs.
  kenvar_event_payload payload{0, 5, bytes.data()};
  kenvar_detection_event event{};
  event.levels = levels.data();
  EXPECT_EQ(parseDetectionEventData(nullptr, &payload, &event), u32{KENVAR_BAD_ARGUMENT});
  EXPECT_EQ(parseDetectionEventData(&m, nullptr, &event), u32{KENVAR_BAD_ARGUMENT});
  EXPECT_EQ(parseDetectionEventData(&m, &payload, nullptr), u32{KENVAR_BAD_ARGUMENT});
  kenvar_event_payload no_data{0, 5, nullptr};
  EXPECT_EQ(parseDetectionEventData(&m, &no_data, &event), u32{KENVAR_BAD_ARGUMENT});
  kenvar_model_type empty{model.data(), 0};
  EXPECT_EQ(parseDetectionEventData(&empty, &payload, &event), u32{KENVAR_BAD_ARGUMENT});
  kenvar_detection_event no_levels{};
  EXPECT_EQ(parseDetectionEventData(&m, &payload, &no_levels), u32{KENVAR_BAD_ARGUMENT});

  std::vector<u8> v4 = kvtest::V4Fixture{}.build();
  kenvar_model_type v4m = as_model(v4);
  EXPECT_EQ(parseDetectionEventData(&v4m, &payload, &event), u32{KENVAR_UNSUPPORTED_MODEL});
  std::vector<u8> corrupt = model;
  corrupt[0] ^= 1;
  kenvar_model_type cm = as_model(corrupt);
  EXPECT_EQ(parseDetectionEventData(&cm, &payload, &event), u32{KENVAR_CORRUPT_MODEL});
}

}  // namespace
