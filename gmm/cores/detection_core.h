// The detection cores' results and the steps that need no core: the global-header check, the
// sensitivity overrides by spell and the forced user decision.
#pragma once

#include <cstdio>

#include "core/base/bytes.h"
#include "gmm/driver/engine_driver.h"
#include "kenvar/kenvar_types.h"
#include "tbx/tbx_model.h"

namespace gmm::cores {

// Results of initialize, both cores (a model object's own status passes through unchanged).
enum Result : u32 { kOk = 0, kUndecodable = 1, kNoMemory = 2, kInitFailed = 3, kResetFailed = 4 };

// Copies the 12-byte global header (magic, payload, version) into header[0..2]; true when the
// buffer holds it, the magic is right and the payload is at most 1,000,000 bytes. `body` is
// the number of body bytes that may be read: the payload, bounded by the buffer.
inline bool read_global_header(const u8* bytes, u32 size, u32* header, u32* body) {
  if (bytes == nullptr || size < TBX_GLOBAL_HEADER_BYTES) return false;
  for (u32 i = 0; i < 3; ++i) header[i] = kv::load_le<u32>(bytes + 4 * i);
  if (header[0] != TBX_GLOBAL_HEADER_MAGIC || header[1] > TBX_MAX_PAYLOAD_BYTES) return false;
  const u32 room = size - TBX_GLOBAL_HEADER_BYTES;
  *body = header[1] < room ? header[1] : room;
  return true;
}

// Per-keyword sensitivity overrides by spell: levels of 100 or more become 99; an unknown spell
// is reported and skipped. `find` gives a keyword index or -1.
template <typename Override, typename Find>
void apply_overrides(const Override* list, u64 count, u32 keywords, u8* sensitivity, Find find) {
  if (list == nullptr) return;
  for (u64 i = 0; i < count; ++i) {
    const char* spell = list[i].spell;
    const i32 k = spell != nullptr ? find(spell) : -1;
    if (k < 0 || static_cast<u32>(k) >= keywords) {
      std::fprintf(stderr, "Invalid keyword spell %s\n", spell != nullptr ? spell : "");
      continue;
    }
    sensitivity[k] = list[i].level >= 100 ? 99 : list[i].level;
  }
}

// True when the channel holds a detected keyword whose user decision can be forced: a keyword
// index in range, its entry flagged 1, verification on. Then the forced-decision flag (the
// keyword-end copy's found) is set; the copy's length and distance stay as they are.
template <typename Channel>
bool force_user_decision(Channel* ch, u32 keywords) {
  const i32 k = ch->keywordIndex;
  if (k < 0 || static_cast<u32>(k) >= keywords || ch->keywordFrame.entries == nullptr) return false;
  const auto& entry = ch->keywordFrame.entries[k];
  if (entry.detected != 1 || !ch->verifyOn) return false;
  ch->keywordEndCopy.found = 1;
  return true;
}

}  // namespace gmm::cores
