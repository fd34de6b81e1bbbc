// The fixed engine over its channel array: initialisation and reset of every channel, the
// threshold switch, the per-call combination of the channels' codes, and the reading of a
// decision, with the smoothed agreement of several channels.
#include <cstring>

#include "core/fixed/fixed_basic.h"
#include "gmm/driver/engine_builds.h"
#include "gmm/driver/engine_driver.h"

namespace {

using namespace gmm::engine;
using Channel = _RudirEredazMultiKWDataType;
using Param = _RudirEredazMultiKWParamType;
using Report = _RudirEredazMultiKWReportType;
using kv::fx::detail::sat16;

// 16384 / n truncated, by channel count (Q14).
const i16 kAgreementTable[gmm::kMaxChannels + 1] = {0, 16384, 8192, 5461, 4096, 3276, 2730, 2340, 2048, 1820};

// The test for a negative index must come first, since keywordIndex is -1 when a channel has no
// keyword.
bool keyword_end_on(Channel* ch, i16 k) { return k >= 0 && KeywordEndDetection_isEnabled(&ch->keywordEnd, k) != 0; }
void clear_keyword_end_progress(Channel* ch) { KeywordEndDetection_reinit(&ch->keywordEnd); }

// The per-keyword reset after a detection of `keyword`; only the indices without one.
void per_keyword_reset(Channel* ch, u8 keyword) {
  // keywordIndex is stored in reportedKeyword through a cast to u8, so -1 arrives here as 0xFF.
  if (keyword == 0xFF) {
    ch->keywordIndex = -1;
    ch->userIndex = -1;
    clear_keyword_end_progress(ch);
    return;
  }
  RudirEredazMultiKW_reinit_channel_perKW(ch, static_cast<i16>(keyword));
}

// The one-channel copy into the report (also the first step of every channel of several).
void copy_report(const Channel* ch, Report* report) {
  report->entryCount = ch->entryCount;
  // entryCount is used as the byte count, so the caller's levels buffer must hold at least that
  // many bytes. A null buffer on either side skips the copy.
  if (report->levels != nullptr && ch->levels != nullptr) std::memcpy(report->levels, ch->levels, ch->entryCount);
  report->keywordIndex = static_cast<u8>(ch->keywordIndex);
  report->keywordLevel = ch->keywordIndex >= 0 ? ch->levels[ch->keywordIndex] : 0;
  report->endDelay = ch->endDelay;
  // Lengths under 50 are reported as 50, so a channel whose length is 0 still gives 50.
  report->keywordLength = ch->keywordLength < 50 ? 50 : ch->keywordLength;
  report->channel = 0;
}

void set_thresholds(Channel** channels, u32 n, u16 threshold) {
  for (u32 c = 0; c < n; ++c) {
    Channel* ch = channels[c];
    if (!ch->keywordOn) continue;
    for (u32 k = 0; k < keyword_count(ch); ++k) ch->keywordSearch.threshold_levels[k] = threshold;
  }
}

// Several channels: with verification the channel whose best verified pair has the highest
// level; without it a detection only once the smoothed share of agreeing channels reaches the
// threshold.
u32 get_result_several(Channel** channels, Report* report, u16* status, Param* param) {
  // Channel 0 carries the state shared by the array: channel count, mode, verification flag, call
  // counter and agreement. The other channels' copies of these are not read here.
  Channel* ch0 = channels[0];
  const u32 n = ch0->channels;
  const bool verify = ch0->verifyOn != 0;
  u16 out = kSearching;
  Channel* best = ch0;
  Channel* scoreBest = ch0;
  i32 bestLevel = verify ? -512 : -32767;
  i32 bestScore = -32767;
  i32 agree = 0;
  bool detected = false;
  // best is captured by reference, so a per-keyword reset uses the keyword of whichever channel is
  // best when the lambda runs: the best so far inside the loop, the final one after it.
  auto reset_after = [&](Channel* ch) {
    if (ch->keepState) return;
    if (ch0->mode & KENVAR_MODE_PER_KEYWORD_RESET) {
      per_keyword_reset(ch, best->reportedKeyword);
    } else {
      RudirEredazMultiKW_reinit_channel(ch, param);
    }
  };
  for (u32 c = 0; c < n; ++c) {
    Channel* ch = channels[c];
    copy_report(ch, report);
    // Stored before any reset, because reset_after reads reportedKeyword from the best channel,
    // which may be this one.
    ch->reportedKeyword = static_cast<u8>(ch->keywordIndex);
    const u16 st = ch->status == kRejected ? u16{kSearching} : ch->status;
    if (st == kDetected) detected = true;
    const i16 k = ch->keywordIndex;
    if (verify) {
      // A detecting channel without a verified pair reads the last keyword's level.
      const i32 at = static_cast<i32>(keyword_count(ch)) + ch->userIndex;
      // Pair levels follow the keyword levels. With 3 keywords, userIndex 1 reads entry 4 and
      // userIndex -1 reads entry 2; with no keywords, -1 falls outside the array and the level
      // counts as 0.
      const i32 lvl = (at >= 0 && at < ch->entryCount) ? ch->levels[at] : 0;
      if (ch->userIndex >= 0) {
        if (lvl > bestLevel) {
          best = ch;
          bestLevel = lvl;
        }
      } else if (st == kDetected) {
        // Taken whatever its level, unlike a verified pair, and that level becomes the mark a
        // later verified pair has to beat.
        best = ch;
        bestLevel = lvl;
      }
    } else if (k >= 0) {
      // A channel without a keyword takes no part in the choice.
      if ((st == kDetected || st == kWaitingEnd) && ch->keywordFrame.entries[k].confidence > bestScore) {
        bestScore = ch->keywordFrame.entries[k].confidence;
        scoreBest = ch;
      }
      const i32 lvl = ch->levels[k];
      // Agreement counts a channel whose level reaches its own threshold, whatever its status.
      if (lvl >= ch->keywordSearch.threshold_levels[k]) ++agree;
      if (!keyword_end_on(ch, k)) {
        if (lvl > bestLevel) {
          best = ch;
          bestLevel = lvl;
        }
      } else if (st == kDetected) {
        // With keyword-end detection on, a channel competes only once it has detected, and is then
        // reset at once. The detected flag was set earlier in this pass, so returning the status
        // to searching does not lose the detection.
        clear_keyword_end_progress(ch);
        if (lvl > bestLevel) {
          best = ch;
          bestLevel = lvl;
        }
        reset_after(ch);
        ch->status = kSearching;
      }
    }
    // Tests the channel's own status, since st already shows a rejection as searching. A rejection
    // gets the full reset even in per-keyword mode.
    if (ch->status == kRejected) {
      clear_keyword_end_progress(ch);
      if (!ch->keepState) RudirEredazMultiKW_reinit_channel(ch, param);
      ch->status = kSearching;
    }
  }
  if (verify) {
    if (detected) {
      scoreBest = best;
      out = kDetected;
      ch0->callCounter = 0;
    }
  } else {
    // The agreement moves 6553 / 16384 (0.4) of the way to this read's share.
    const i16 share = sat16(i32{kAgreementTable[n]} * agree);
    const i16 gap = sat16(i32{share} - ch0->agreement);
    // From an agreement of 0 and a share of 12288, successive reads give 4914 and then 7863. The
    // shift rounds down, so a rising agreement can stop up to 2 short of the share, while a
    // falling one reaches it.
    const i16 step = sat16((i32{gap} * 6553) >> 14);
    ch0->agreement = static_cast<i16>(static_cast<u16>(ch0->agreement + step));
    // When the agreement is still too low, a detecting channel without keyword-end detection keeps
    // its status here, so a later read can still confirm it.
    if (detected && ch0->agreement >= static_cast<i32>(ch0->agreementThreshold)) {
      out = kDetected;
      ch0->callCounter = 0;
    }
  }
  report->entryCount = best->entryCount;
  // best and scoreBest may differ in entry count; the smaller one keeps the copy within both.
  const u32 copy = best->entryCount < scoreBest->entryCount ? best->entryCount : scoreBest->entryCount;
  if (report->levels != nullptr) std::memcpy(report->levels, scoreBest->levels, copy);
  report->endDelay = best->endDelay;
  report->keywordLength = best->keywordLength;
  u32 scoreIndex = 0;
  for (u32 c = 0; c < n; ++c) {
    if (channels[c] == scoreBest) scoreIndex = c;
  }
  report->channel = static_cast<u8>(scoreIndex);
  if (out == kDetected) {
    // Every channel is reset, including those that did not fire, and only after the report has
    // been filled from them.
    for (u32 c = 0; c < n; ++c) {
      Channel* ch = channels[c];
      clear_keyword_end_progress(ch);
      reset_after(ch);
      ch->status = kSearching;
    }
    ch0->agreement = 0;
  }
  if (ch0->callCounter != 0xFFFFFFFFu) ++ch0->callCounter;
  *status = out;
  return kOk;
}

bool channel_count_ok(u32 n) { return n >= 1 && n <= gmm::kMaxChannels; }

}  // namespace

extern "C" {

u32 RudirEredazMultiKW_init(_RudirEredazMultiKWDataType** channels, _RudirEredazMultiKWParamType* param, u8** scratch) {
  if (channels == nullptr || param == nullptr || scratch == nullptr || channels[0] == nullptr) return kRefused;
  _TBX_ModelType* model = channels[0]->model;
  if (model == nullptr) return kRefused;
  if (gmm::decode_engine_model(param->model, param->modelSize, model) != kOk) return kBadModel;
  if (param->channels == 0 || param->channels > gmm::kMaxChannels) return kRefused;
  // Every channel is checked before the first is initialised. A failure in the later loop returns
  // at once and leaves the earlier channels initialised.
  for (u32 c = 0; c < param->channels; ++c) {
    if (channels[c] == nullptr || scratch[c] == nullptr) return kRefused;
    if (param->classifier != nullptr && channels[c]->gate == nullptr) return kRefused;
  }
  if (param->classifier != nullptr) {
    SwMad_init(channels[0]->gate, static_cast<u32>(param->gateThreshold), param->classifier);
  } else {
    // Written into the caller's record, so take_settings then copies a gateOn of 0 into the
    // channels.
    param->gateOn = 0;
  }
  for (u32 c = 0; c < param->channels; ++c) {
    channels[c]->model = model;
    const u32 rc = RudirEredazMultiKW_init_channel(channels[c], param, scratch[c]);
    if (rc != kOk) return rc;
  }
  return kOk;
}

u32 RudirEredazMultiKW_reinit(_RudirEredazMultiKWDataType** channels, u8* raw) {
  if (channels == nullptr || channels[0] == nullptr) return kRefused;
  Channel* ch0 = channels[0];
  const u32 n = ch0->channels;
  if (!channel_count_ok(n)) return kRefused;
  if (ch0->mode & KENVAR_MODE_PER_KEYWORD_RESET) {
    // This mode takes nothing from raw, which may be null. Channel 0's last reported keyword is
    // applied to all channels.
    for (u32 c = 0; c < n; ++c) per_keyword_reset(channels[c], ch0->reportedKeyword);
    return kOk;
  }
  auto* p = reinterpret_cast<Param*>(raw);
  if (p == nullptr || p->mode == 0) return kRefused;
  // A separate pass, so that a missing part in a later channel is refused before any channel has
  // been changed.
  for (u32 c = 0; c < n; ++c) {
    if (!parts_set_up(channels[c], p->mode)) return kRefused;
  }
  for (u32 c = 0; c < n; ++c) {
    Channel* ch = channels[c];
    // The reset runs with the channel's current mode bytes, then the new ones are taken.
    const u32 rc = RudirEredazMultiKW_reinit_channel(ch, p);
    if (rc != kOk) return rc;
    take_mode(ch, p);
    if (ch0->keywordOn && keyword_count(ch) >= 1 && p->sensitivity != nullptr) {
      take_keyword_thresholds(ch, p->sensitivity);
    }
    // Must follow the threshold update, because take_switch saves keyword 0's current threshold as
    // the first one.
    FixedBuild::take_switch(ch, p);
  }
  return kOk;
}

u32 RudirEredazMultiKW_process(_RudirEredazMultiKWDataType** channels, i16** samples, u32 count,
                               _RudirEredazMultiKWParamType* param) {
  if (channels == nullptr || channels[0] == nullptr) return kRefused;
  Channel* ch0 = channels[0];
  const u32 n = ch0->channels;
  if (!channel_count_ok(n)) return kRefused;
  // Threshold switch: the first threshold below the limit (counting calls), then the second.
  if (ch0->switchOn) {
    // Reading a result advances the counter too. With a limit of 10, a counter starting at 0 and
    // one read after each call, five calls use the first threshold and the sixth uses the second.
    if (static_cast<i32>(ch0->switchLimit) <= static_cast<i32>(ch0->callCounter)) {
      set_thresholds(channels, n, ch0->secondThreshold);
    } else {
      set_thresholds(channels, n, ch0->firstThreshold);
      ++ch0->callCounter;
    }
  }
  // 0 when any channel gave 0, else the largest code.
  bool anyOk = false;
  u32 worst = kOk;
  for (u32 c = 0; c < n; ++c) {
    // An error in one channel does not stop the others from receiving their samples.
    const u32 rc = RudirEredazMultiKW_process_channel(channels[c], samples ? samples[c] : nullptr, count, param);
    if (rc == kOk) anyOk = true;
    if (rc > worst) worst = rc;
  }
  return anyOk ? kOk : worst;
}

u32 RudirEredazMultiKW_get_result_channel(_RudirEredazMultiKWDataType* ch, _RudirEredazMultiKWReportType* report,
                                          u16* status) {
  if (ch == nullptr || report == nullptr || status == nullptr) return kRefused;
  copy_report(ch, report);
  ch->reportedKeyword = static_cast<u8>(ch->keywordIndex);
  *status = (ch->status == kRejected && !(ch->reportRejection && ch->channels < 2)) ? u16{kSearching} : ch->status;
  return kOk;
}

u32 RudirEredazMultiKW_get_result(_RudirEredazMultiKWDataType** channels, _RudirEredazMultiKWReportType* report,
                                  u16* status, _RudirEredazMultiKWParamType* param) {
  if (channels == nullptr || channels[0] == nullptr || report == nullptr || status == nullptr) return kRefused;
  Channel* ch = channels[0];
  if (!channel_count_ok(ch->channels)) return kRefused;
  if (ch->channels >= 2) return get_result_several(channels, report, status, param);
  RudirEredazMultiKW_get_result_channel(ch, report, status);
  // After a decision: the reset the mode asks for, and searching again.
  const u16 st = ch->status;
  // Uses the channel's status rather than the reported one, so a rejection shown to the caller as
  // searching still triggers the reset.
  if (st == kDetected || st == kRejected) {
    clear_keyword_end_progress(ch);
    if (!ch->keepState) {
      if (st == kDetected && ch->switchOn) {
        set_thresholds(channels, 1, ch->firstThreshold);
        ch->callCounter = 0;
      }
      // Only a detection can use the per-keyword reset; a rejection takes the full one.
      if (st == kDetected && (ch->mode & KENVAR_MODE_PER_KEYWORD_RESET)) {
        per_keyword_reset(ch, ch->reportedKeyword);
      } else {
        RudirEredazMultiKW_reinit_channel(ch, param);
      }
    }
    // Done even when keepState skips the resets, so the same decision is not reported again by the
    // next read.
    ch->status = kSearching;
  }
  // Stops at the maximum, as a wrap to 0 would bring the first threshold back.
  if (ch->callCounter != 0xFFFFFFFFu) ++ch->callCounter;
  return kOk;
}

}  // extern "C"
