// Interpretation of the keyword detector's event payload: which keyword and which user fired.

#include <cstring>

#include "KenvarSoundModel.h"
#include "api/reading/api_args.h"
#include "api/reading/model_reading.h"

namespace {

// The user of the pair with that ordinal: pairs are numbered over the active cells of the
// user/keyword matrix, user by user and within a user keyword by keyword. -1 when no cell has it.
i32 user_of_pair(KenvarSoundModel& model, u32 ordinal) {
  const u16 keywords = model.getNumKeywords();
  const u16 users = model.getNumUsers();
  u32 seen = 0;
  for (u32 u = 0; u < users; ++u) {
    for (u32 k = 0; k < keywords; ++k) {
      if (!model.isKeywordUserAssociated(static_cast<int>(k), static_cast<int>(u))) continue;
      if (seen == ordinal) return static_cast<i32>(u);
      ++seen;
    }
  }
  return -1;
}

}  // namespace

extern "C" u32 parseDetectionEventData(kenvar_model_type* model, kenvar_event_payload* payload,
                                       kenvar_detection_event* event) {
  if (!kvapi::model_ok(model) || payload == nullptr || payload->data == nullptr || event == nullptr ||
      event->levels == nullptr) {
    return KENVAR_BAD_ARGUMENT;
  }
  KenvarSoundModel decoded;
  u32 rc = kvapi::read_keyword_model(decoded, model->data, model->size, kvapi::Bytes::kInPlace);
  if (rc != KENVAR_SUCCESS) return rc;
  // One byte per keyword, then one per active pair; the level count is 8 bits wide.
  const u32 keywords = decoded.getNumKeywords();
  const u32 expected = keywords + decoded.getNumActiveUserModels();
  if (payload->size != expected || expected > 0xFFu) return KENVAR_BAD_EVENT_PAYLOAD;

  kenvar_detection_event answer{};
  answer.type = 2;
  std::strcpy(answer.keywordPhrase, KENVAR_NONE_STRING);
  std::strcpy(answer.userName, KENVAR_NONE_STRING);
  if (payload->status == 0) {
    const u8* levels = payload->data;
    for (u32 k = 0; k < keywords; ++k) {
      if (levels[k] == 0) continue;
      rc = decoded.getKeywordSpell(static_cast<i16>(k), answer.keywordPhrase);
      if (rc != KENVAR_SUCCESS) return rc;
      answer.keywordConfidenceLevel = levels[k];
      break;
    }
    for (u32 p = keywords; p < expected; ++p) {
      if (levels[p] == 0) continue;
      answer.userConfidenceLevel = levels[p];
      const i32 user = user_of_pair(decoded, p - keywords);
      if (user >= 0) {
        rc = decoded.getUserSpell(static_cast<i16>(user), answer.userName);
        if (rc != KENVAR_SUCCESS) return rc;
      }
      break;
    }
  }
  answer.numLevels = static_cast<u8>(expected);

  std::memcpy(event->levels, payload->data, expected);
  event->type = answer.type;
  std::memcpy(event->keywordPhrase, answer.keywordPhrase, sizeof answer.keywordPhrase);
  std::memcpy(event->userName, answer.userName, sizeof answer.userName);
  event->keywordConfidenceLevel = answer.keywordConfidenceLevel;
  event->userConfidenceLevel = answer.userConfidenceLevel;
  event->numLevels = answer.numLevels;
  return KENVAR_SUCCESS;
}
