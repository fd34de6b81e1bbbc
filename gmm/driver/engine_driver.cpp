// The engine driver's steps on one channel, written once over the build (engine_builds.h); the
// exported operations of both builds are one-line calls of them. The fixed build's operations
// over channel arrays are in engine_channels.cpp.
#include "gmm/driver/engine_driver.h"

#include <cstdint>
#include <cstring>

#include "gmm/driver/engine_builds.h"
#include "model/keyword/tbx_codec.h"

namespace gmm::engine {

namespace {

// Rounds up to the next multiple of 8: 13 gives 20 & ~7 = 16, and 16 stays 16. get_size and
// init_channel both step by it, so the sizes summed there match the offsets laid out here.
u32 align8(u32 n) { return (n + 7u) & ~7u; }

template <class B>
u32 keywords(const typename B::Channel* ch) {
  return B::view(ch).configuration.configuration_number_keywords;
}
template <class B>
u32 pairs(const typename B::Channel* ch) {
  return B::view(ch).configuration.configuration_number_active_user_models;
}

// ---- Levels and best picks ---------------------------------------------------------------

// The largest index i < count (at most 256) whose table entry is not above the score; 0 for none.
template <class B, typename Entry>
u8 level_of(typename B::Score score, const Entry* row, i64 count) {
  // The scan goes on past an entry above the score, so the table need not be sorted: with entries
  // 10, 50, 30 and a score of 35 the answer is 2, not 0.
  u8 level = 0;
  // The cap keeps the index within a u8 (at most 255). A count of zero or below runs no step and
  // leaves level 0.
  const i64 n = count < 256 ? count : 256;
  for (i64 i = 0; i < n; ++i) {
    if (B::not_above(row[i], score)) level = static_cast<u8>(i);
  }
  return level;
}

template <class B>
u8 keyword_level(const typename B::Channel* ch, u32 k, typename B::Score score) {
  const auto& m = B::view(ch);
  const u32 L = m.configuration.configuration_number_keyword_sensitivity_levels;
  // The thresholds are one flat table with L entries per keyword, so keyword 2 with L = 10 starts
  // at entry 20. The product is taken in 64 bits so that it cannot wrap.
  return level_of<B>(score, m.keyword_model.keyword_model_keyword_thresholds + u64{k} * L, L);
}

template <class B>
u8 pair_level(const typename B::Channel* ch, u32 j, typename B::Score score) {
  const auto& m = B::view(ch);
  const u32 L = m.configuration.configuration_number_user_sensitivity_levels;
  // Here j counts active pairs from 0 in the model's own table; the K offset used in the levels
  // and sensitivity arrays does not apply.
  return level_of<B>(score, m.user_model.user_model_thresholds + u64{j} * L, L);
}

// Over the entries flagged by `flagged`, the one whose score has the highest level; a tie keeps
// the lower index; 0 when none is flagged.
template <typename Entries, typename Flagged, typename Level>
u16 best_of(u32 count, const Entries* entries, Flagged flagged, Level level) {
  u16 index = 0;
  // Starting below every level lets a flagged entry of level 0 win over having no pick.
  i32 best = -1;
  for (u32 i = 0; i < count; ++i) {
    if (!flagged(entries[i])) continue;
    const i32 l = level(i, entries[i]);
    // The strict comparison is what keeps the lower index: levels 3, 7, 7 give index 1.
    if (l > best) {
      best = l;
      index = static_cast<u16>(i);
    }
  }
  return index;
}

// Picks among the keywords flagged in the current frame by sensitivity level rather than raw
// confidence, since each keyword has its own threshold table. Index 0 also stands for "nothing
// flagged", so a caller has to check the frame's detected flag first, as process_feature does.
template <class B>
u32 find_best_keyword(typename B::Channel* ch, u16* index) {
  // Null arguments get the same answer as a pick, so the return value does not tell whether the
  // index was written.
  if (ch == nullptr || index == nullptr) return kPicked;
  *index = 0;
  // An ensemble answers index 0, the slot in which generate_report puts the ensemble's single
  // level.
  if (B::ensemble(B::view(ch))) return kPicked;
  *index = best_of(
      keywords<B>(ch), ch->keywordFrame.entries, [](const auto& e) { return e.detected != 0; },
      [&](u32 k, const auto& e) { return keyword_level<B>(ch, k, e.confidence); });
  return kPicked;
}

// The same pick over the verified pairs. The index counts active pairs from 0, and 0 again also
// means that none was verified.
template <class B>
u32 find_best_pair(typename B::Channel* ch, u16* index) {
  if (ch == nullptr || index == nullptr) return kPicked;
  *index = best_of(
      pairs<B>(ch), ch->userFrame.entries, [](const auto& e) { return e.verified != 0; },
      [&](u32 j, const auto& e) { return pair_level<B>(ch, j, e.score); });
  return kPicked;
}

template <class B, typename Entry>
u32 convert_confidence_level(typename B::Score score, const Entry* table, i32 count, u8* level) {
  if (level == nullptr) return kOk;
  *level = 0;
  // The level is already 0 here, so a missing or empty table reads as the lowest level and not as
  // an error.
  if (table == nullptr || count <= 0) return kOk;
  *level = level_of<B>(score, table, count);
  return kOk;
}

// ---- Initialisation and reset ------------------------------------------------------------

// Mode bytes (verification off for an ensemble), gain, end-point thresholds and the build's
// other settings, from the parameter record.
template <class B>
void apply_mode(typename B::Channel* ch, const typename B::Param* p) {
  // The model has to be in the channel before this runs, since the ensemble test reads it.
  // Clearing the verify bit here is what keeps every later verifyOn test false for an ensemble.
  u8 mode = p->mode;
  if (B::ensemble(B::view(ch))) mode = static_cast<u8>(mode & ~KENVAR_MODE_VERIFY);
  ch->mode = mode;
  // This keeps the masked bit itself, not 0 or 1 as the next two do, so test it for non-zero only.
  ch->keywordOn = mode & KENVAR_MODE_KEYWORD;
  ch->verifyOn = (mode & KENVAR_MODE_VERIFY) ? 1 : 0;
  ch->keepState = (mode & KENVAR_MODE_KEEP_STATE) ? 1 : 0;
  ch->gain = p->gain;
  // The end-point thresholds are just stored here; they take effect when reset_parts hands them to
  // epd_init.
  ch->epdOnset = B::epd_threshold(p->epdOnset);
  ch->epdOffset = B::epd_threshold(p->epdOffset);
  B::take_settings(ch, p);
}

// At least one keyword enabled, and no enabled pair under a disabled keyword.
template <typename View>
bool enable_rule(const View& m, const u8* enable) {
  const u32 K = m.configuration.configuration_number_keywords;
  bool ok = false;
  for (u32 k = 0; k < K; ++k) ok = ok || enable[k] != 0;
  const u32 users = m.configuration.configuration_number_users;
  // The enable array holds the K keyword flags first and the pair flags from K on. With K = 2,
  // flags 1, 0, 1 and pair 0 under keyword 1, enable[1] is 0 while enable[2] is set, so the rule
  // fails.
  for_each_active_pair(m.user_model.user_model_num_user_state_per_keyword, K, users, [&](u64 a, u64 k) {
    if (enable[k] == 0 && enable[K + a] != 0) ok = false;
  });
  return ok;
}

// Every keyword physical state has a Gaussian (else each frame would fail; a user state without
// one only scores -32768).
bool states_have_gaussians(const kv::le_u32* counts, u32 states) {
  for (u32 s = 0; s < states; ++s) {
    if (counts[s] == 0u) return false;
  }
  return true;
}

// A part that was not set up at init is never switched on by a reset.
template <class B>
bool parts_set_up(const typename B::Channel* ch, u8 mode) {
  // A null configuration marks a part that init skipped: init_channel zeroes both structs before
  // it sets up the parts the mode asks for.
  if ((mode & KENVAR_MODE_KEYWORD) && ch->keywordSearch.configuration == nullptr) return false;
  // A request for verification on an ensemble is not refused, because apply_mode drops that bit
  // anyway.
  const bool verify = (mode & KENVAR_MODE_VERIFY) && !B::ensemble(B::view(ch));
  return !(verify && ch->userVerification.configuration == nullptr);
}

// Keyword thresholds (and, with `with_pairs`, pair thresholds) from the sensitivities.
template <class B>
void take_thresholds(typename B::Channel* ch, const u8* sensitivity, bool with_pairs) {
  const auto& c = B::view(ch).configuration;
  const u32 K = c.configuration_number_keywords;
  if (ch->keywordOn) {
    const u32 L = c.configuration_number_keyword_sensitivity_levels;
    for (u32 k = 0; k < K; ++k) {
      // The build turns a sensitivity into a level index and the clamp bounds it by the model's L
      // levels, so an out-of-range sensitivity cannot index past the threshold row.
      ch->keywordSearch.threshold_levels[k] = clamp_level(B::level_index(L, sensitivity[k]), L);
    }
  }
  if (with_pairs && ch->verifyOn) {
    const u32 L = c.configuration_number_user_sensitivity_levels;
    for (u32 j = 0; j < c.configuration_number_active_user_models; ++j) {
      // Pair sensitivities follow the K keyword ones: with K = 3, pair 0 reads sensitivity[3].
      ch->userVerification.threshold_levels[j] = clamp_level(B::level_index(L, sensitivity[K + j]), L);
    }
  }
}

// The reset of every part of the channel; the status is left as it is.
template <class B>
void reset_parts(typename B::Channel* ch) {
  // Parts that are off are skipped because init may have left them zeroed, with no arena behind
  // them.
  if (ch->keywordOn) search_reset(&ch->keywordSearch);
  if (ch->verifyOn) verify_reset(&ch->userVerification);
  front_end_reset(&ch->frontEnd);
  keyword_end_reset(&ch->keywordEnd);
  // -1 means "none picked". It makes the next process_feature save its results and look for a
  // keyword again.
  ch->keywordIndex = -1;
  ch->userIndex = -1;
  B::clear_results(ch);
  // A full init, not epd_reset, so that thresholds changed since the last reset are taken up.
  // Callers therefore store epdOnset and epdOffset before calling.
  epd_init(&ch->epd, ch->epdOnset, ch->epdOffset);
  normaliser_reset(B::normaliser(ch));
  // Samples waiting for a full frame are dropped, so the next call starts a new 160-sample frame.
  std::memset(ch->samples, 0, sizeof ch->samples);
  ch->buffered = 0;
}

// Sums the areas that init_channel lays out in the arena, decoding the model into a local so that
// no channel is needed. A new area, or a change of size, must be made in both functions; mode and
// enable flags must also be the same in both calls, since they decide which areas exist and how
// large the search is.
template <class B>
u32 get_size(const typename B::Param* param, u32* size) {
  if (param == nullptr || size == nullptr) return kRefused;
  *size = 0;
  typename B::Model m;
  if (B::decode(param->model, param->modelSize, &m) != kOk) return kBadModel;
  const auto& v = B::view(m);
  const u32 K = v.configuration.configuration_number_keywords;
  const u32 P = v.configuration.configuration_number_active_user_models;
  typename B::FrontEndParam fp;
  B::front_end_params(&fp);
  u32 s = 0;
  front_end_size(&fp, &s);
  // The total is kept in 64 bits so that the check against 0xFFFFFFFF below sees a sum that did
  // not wrap.
  u64 total = align8(s) + B::normaliser_arena_bytes();
  if (param->mode & KENVAR_MODE_KEYWORD) {
    const u32 rc = search_size(v, param->enable, &s);
    if (rc != keyword_search::kOk) return rc;
    total += align8(s);
  }
  // Two tables of K entries: the current results and the copy saved for the report.
  total += 2u * sizeof(typename B::KeywordEntry) * K;
  // The verification arena whenever the mode asks for it (an ensemble model turns verification
  // off only at init).
  if (param->mode & KENVAR_MODE_VERIFY) {
    const u32 rc = verify_size(v, &s);
    if (rc != verify::kOk) return rc;
    total += align8(s);
  }
  total += align8(sizeof(typename B::PairEntry) * P);
  keyword_end_size(v, &s);
  // The last area is one level byte per keyword and pair.
  total += align8(s) + align8(K + P);
  if (total > 0xFFFFFFFFu) return kBadModel;
  *size = static_cast<u32>(total);
  return kOk;
}

// The reset of each build (below); the first one ends the initialisation.
u32 reset_channel(_RudirEredazMultiKWDataType* ch, const _RudirEredazMultiKWParamType* p);
u32 reset_channel(_RudirEredazMultiKWDataType_f* d, const _RudirEredazMultiKWParamType_f* p);

// Checks the parameters and model first, then walks the arena with `at`, giving each part its
// area, and ends with the build's reset. The arena must be 8-byte aligned, hold at least what
// get_size reported, and outlive the channel, which keeps pointers into it.
template <class B>
u32 init_channel(typename B::Channel* ch, typename B::Param* p, u8* arena) {
  using KeywordEntry = typename B::KeywordEntry;
  using PairEntry = typename B::PairEntry;
  if (ch == nullptr || p == nullptr || arena == nullptr) return kRefused;
  if (p->enable == nullptr || p->sensitivity == nullptr || p->mode == 0) return kRefused;
  // Each part's offset is rounded relative to the start, so the parts are only aligned if the
  // start is.
  if ((reinterpret_cast<uintptr_t>(arena) & 7u) != 0) return kRefused;
  // The model comes first: mode, counts and every size below are read through it.
  u32 rc = B::take_model(ch, p);
  if (rc != kOk) return rc;
  const auto& m = B::view(ch);
  const u32 K = m.configuration.configuration_number_keywords;
  const u32 P = m.configuration.configuration_number_active_user_models;
  // entryCount tells how many enable and sensitivity entries the caller supplies. Both arrays are
  // read up to index K + P - 1, so this test has to precede enable_rule.
  if (K == 0 || K + P > kMaxEntries || p->entryCount < K + P) return kRefused;
  // This must come before the tests below, which look at keywordOn and the build's settings, and
  // before the arena is divided by those same flags.
  apply_mode<B>(ch, p);
  ch->frameSkipping = m.configuration.configuration_frame_skip_rate != 0 ? 1 : 0;
  if (!enable_rule(m, p->enable)) return kRefused;
  if (ch->keywordOn && !states_have_gaussians(m.keyword_physical_state.keyword_physical_state_gauss_offset,
                                              m.keyword_physical_state.num_keyword_physical_states))
    return kBadModel;
  if (B::gate_missing(ch)) return kRefused;

  u8* at = arena;
  typename B::FrontEndParam fp;
  B::front_end_params(&fp);
  rc = front_end_init(&ch->frontEnd, &fp, at);
  if (rc != kOk) return rc;
  u32 bytes = 0;
  front_end_size(&fp, &bytes);
  at += align8(bytes);
  at += B::place_normaliser(ch, at, m);
  // Zeroing both parts, even those that stay off, gives them the null configuration that
  // parts_set_up looks for.
  std::memset(static_cast<void*>(&ch->keywordSearch), 0, sizeof ch->keywordSearch);
  std::memset(static_cast<void*>(&ch->userVerification), 0, sizeof ch->userVerification);
  if (ch->keywordOn) {
    rc = search_size(m, p->enable, &bytes);
    if (rc != keyword_search::kOk) return rc;
    rc = search_init(&ch->keywordSearch, m, p->enable, p->sensitivity, at);
    if (rc != keyword_search::kOk) return rc;
    at += align8(bytes);
  }
  // The two result tables lie back to back, so the one memset below, twice K entries long, clears
  // both.
  ch->keywordResults = reinterpret_cast<KeywordEntry*>(at);
  at += sizeof(KeywordEntry) * K;
  ch->savedResults = reinterpret_cast<KeywordEntry*>(at);
  at += sizeof(KeywordEntry) * K;
  std::memset(static_cast<void*>(ch->keywordResults), 0, 2 * sizeof(KeywordEntry) * K);
  ch->keywordFrame.detected = 0;
  // A first home for the results. Once a search has run, process_feature replaces the whole frame
  // record, this pointer included.
  ch->keywordFrame.entries = ch->keywordResults;
  if (ch->verifyOn) {
    rc = verify_size(m, &bytes);
    if (rc != verify::kOk) return rc;
    // The pair halves of both arrays start after the K keyword entries.
    rc = verify_init(&ch->userVerification, m, p->enable + K, p->sensitivity + K, at);
    if (rc != verify::kOk) return rc;
    at += align8(bytes);
  }
  ch->userFrame.verified = 0;
  ch->userFrame.entries = reinterpret_cast<PairEntry*>(at);
  // The rounded size is cleared and skipped, as get_size counts it.
  std::memset(at, 0, align8(sizeof(PairEntry) * P));
  at += align8(sizeof(PairEntry) * P);
  rc = keyword_end_init(&ch->keywordEnd, &p->keywordEndMask, m, at);
  if (rc != keyword_end::kOk) return rc;
  keyword_end_size(m, &bytes);
  at += align8(bytes);
  ch->levels = at;
  std::memset(ch->levels, 0, align8(K + P));

  // Held as a signed 16-bit count; process_channel takes a value below 1 to mean that no frame is
  // processed per call.
  ch->framesPerCall = static_cast<i16>(m.configuration.configuration_max_number_of_processing_frame);
  // One header word packs both selectors, the low half for keywords and the high half for users.
  // 0x00010000 gives keywords 0 (the MVA features) and users 1 (the MRA features).
  ch->keywordSelector = static_cast<u16>(m.header.header_feature_kind & 0xFFFFu);
  ch->userSelector = static_cast<u16>(m.header.header_feature_kind >> 16);
  B::init_report_values(ch, p);
  std::memset(&ch->keywordEndCopy, 0, sizeof ch->keywordEndCopy);
  ch->endDelay = 0;
  // The reset's own refusal (neither keyword detection nor verification on, as in a mode of
  // bit 3 alone) is the caller's next reset's to report: init has done its part.
  reset_channel(ch, p);
  // Set after the reset because the fixed build's reset leaves the status alone, and the float
  // build's may have refused before setting it.
  ch->status = kSearching;
  ch->entryCount = static_cast<u8>(K + P);
  return kOk;
}

// ---- One frame ---------------------------------------------------------------------------

// 1 when end-point detection is on and every enabled keyword is held in rejection (also when
// keyword detection is off or the model has no keyword).
template <class B>
u8 all_held(typename B::Channel* ch) {
  // With end-point detection off the answer is 0, so status_update does not reject on held
  // keywords.
  if (!B::epd_on(ch)) return 0;
  if (keywords<B>(ch) == 0 || !ch->keywordOn) return 1;
  u8 held = 0;
  all_keywords_held(&ch->keywordSearch, &held);
  return held;
}

template <class B>
bool keyword_end_on(typename B::Channel* ch, i16 k) {
  // The sign test comes first, so that -1 for "no keyword" is not used as an index.
  return k >= 0 && keyword_end_enabled(&ch->keywordEnd, k);
}

// Scores the frame at the head of the normaliser queue: normalise, search, score the users, pick
// the keyword, then look for its end and verify the pairs. It leaves the status alone for
// status_update to change, and leaves the frame queued for the caller to pop.
template <class B>
u32 process_feature(typename B::Channel* ch, u32 skip) {
  using Feature = typename B::Feature;
  if (ch == nullptr) return kRefused;
  const u32 K = keywords<B>(ch), P = pairs<B>(ch);
  auto* kr = ch->keywordFrame.entries;
  if (K > 0) std::memset(static_cast<void*>(&kr[0]), 0, sizeof kr[0]);
  // Presetting every score means that a frame which fails early, or runs with keyword detection
  // off, does not show the previous frame's confidences.
  for (u32 k = 0; k < K; ++k) kr[k].confidence = B::kNoKeywordScore;
  auto* ur = ch->userFrame.entries;
  if (P > 0) std::memset(static_cast<void*>(&ur[0]), 0, sizeof ur[0]);
  for (u32 j = 0; j < P; ++j) ur[j].score = B::kNoPairScore;
  ch->keywordFrame.detected = 0;
  ch->userFrame.verified = 0;
  // status_update reads `found` from this copy, so clearing it makes an end count for the frame
  // that found it.
  std::memset(&ch->keywordEndCopy, 0, sizeof ch->keywordEndCopy);

  Feature* mva = nullptr;
  Feature* mra = nullptr;
  const bool v = ch->verifyOn != 0;
  // Each normalisation runs at most once per frame, even when both parts want it. The user
  // selector counts only while verification is on; the keyword selector counts regardless of
  // keywordOn.
  if (ch->keywordSelector == 0 || (ch->userSelector == 0 && v)) {
    const u32 rc = normalised(B::normaliser(ch), norm::kModeMva, &mva);
    if (rc != norm::kOk) return rc;
  }
  if (ch->keywordSelector == 1 || (ch->userSelector == 1 && v)) {
    const u32 rc = normalised(B::normaliser(ch), norm::kModeMra, &mra);
    if (rc != norm::kOk) return rc;
  }
  // A selector other than 0 or 1 gives null, and the part that needs it then refuses the frame.
  auto frame_of = [&](u16 selector) -> const Feature* { return selector == 0 ? mva : selector == 1 ? mra : nullptr; };
  if (ch->keywordOn) {
    const Feature* frame = frame_of(ch->keywordSelector);
    if (frame == nullptr) return kRefused;
    const u32 rc = search(&ch->keywordSearch, frame, static_cast<i16>(skip));
    if (rc != keyword_search::kOk) return rc;
    // The copy replaces the entries pointer too, which is why `kr` is read again further down.
    ch->keywordFrame = ch->keywordSearch.result;
  }
  if (v) {
    const Feature* frame = frame_of(ch->userSelector);
    if (frame == nullptr) return kRefused;
    // This takes in the frame for every verification frame, detected or not; userFrame is filled
    // later by verify_result, which looks back over the keyword's length.
    verify(&ch->userVerification, frame);
  }

  kr = ch->keywordFrame.entries;
  // Results are saved until a keyword is picked and then stay frozen. While the engine waits for
  // the keyword's end, generate_report thus still shows the confidences of the frame that
  // triggered the pick. A build with kRepicksWhileDetected goes on saving and picking in the
  // detected state.
  if (ch->keywordIndex < 0 || (B::kRepicksWhileDetected && ch->status == kDetected)) {
    std::memcpy(static_cast<void*>(ch->savedResults), kr, sizeof(kr[0]) * K);
    if (ch->keywordFrame.detected) {
      u16 best = 0;
      find_best_keyword<B>(ch, &best);
      ch->keywordIndex = static_cast<i16>(best);
    }
  }
  const i16 k = ch->keywordIndex;
  // The picked keyword's end detector is fed with each frame while the status is waiting, and its
  // answer is copied where status_update and the report can read it.
  if (ch->status == kWaitingEnd && k >= 0) {
    keyword_end_frame(&ch->keywordEnd, static_cast<u32>(k), kr[k].confidence, kr[k].length);
    keyword_end_result(&ch->keywordEnd, &ch->keywordEndCopy);
  }
  // A keyword without end detection is verified at once: its stretch has the detected length and
  // ends 0 frames back, at this frame. With end detection on, this waits for the block below.
  if (ch->status == kSearching && ch->keywordFrame.detected && v && k >= 0 && !keyword_end_on<B>(ch, k)) {
    verify_result(&ch->userVerification, static_cast<u16>(k), kr[k].length, 0, &ch->userFrame);
  }
  if (ch->status == kWaitingEnd && ch->keywordEndCopy.found && v && k >= 0) {
    // The end's distance to now, read as signed (the float timeout gives -1).
    const u32 since_end = static_cast<u32>(static_cast<i32>(ch->keywordEndCopy.offset));
    verify_result(&ch->userVerification, static_cast<u16>(k), ch->keywordEndCopy.value, since_end, &ch->userFrame);
  }
  return kOk;
}

// Turns the frame results into the channel's state. From searching, a detected keyword leads to
// waiting for its end or straight to a decision; waiting ends in detected or rejected. It relies
// on process_feature having filled keywordIndex, keywordEndCopy and userFrame beforehand.
template <class B>
u32 status_update(typename B::Channel* ch, u8 allHeld, u16 epdState) {
  if (ch == nullptr) return kRefused;
  // Cleared up front, so that a pair index is present only if this update has verified one.
  ch->userIndex = -1;
  const auto& m = B::view(ch);
  const i16 k = ch->keywordIndex;
  auto take_best_pair = [&]() {
    u16 j = 0;
    find_best_pair<B>(ch, &j);
    ch->userIndex = static_cast<i16>(j);
  };
  switch (ch->status) {
    case kWaitingEnd:
      if (!ch->keywordEndCopy.found) return kOk;
      // The report loses nothing by this reset, because its end delay comes from keywordEndCopy
      // and not from the detector.
      if (B::kClearsKeywordEndOnDecision) keyword_end_reset(&ch->keywordEnd);
      // With no enabled pair to check, the keyword alone is enough for a detection. The test of k
      // stands before the cast to u16, which would turn -1 into 65535.
      if (!ch->verifyOn || m.configuration.configuration_number_users == 0 || k < 0 ||
          !has_enabled_pair(&ch->userVerification, static_cast<u16>(k))) {
        ch->status = kDetected;
      } else if (pair_verified(&ch->userVerification, &ch->userFrame, k)) {
        take_best_pair();
        ch->status = kDetected;
      } else {
        ch->status = kRejected;
      }
      return kOk;
    case kSearching:
      // Without a keyword there are two ways to reject: every enabled keyword is held, or the
      // end-point detector reports the end. Otherwise the channel goes on searching.
      if (!ch->keywordOn || !ch->keywordFrame.detected) {
        if (allHeld) {
          ch->status = kRejected;
        } else if (epdState == epd::kEnd) {
          epd_reset(&ch->epd);
          ch->status = kRejected;
        }
        return kOk;
      }
      if (k < 0) return kRefused;
      // The decision is put off. Later frames feed the end detector, and the waiting case above
      // decides once an end is found.
      if (keyword_end_on<B>(ch, k)) {
        ch->status = kWaitingEnd;
        return kOk;
      }
      // The index may stem from an earlier frame of the same call, while the entries are those of
      // the last one, so the picked keyword must still be flagged here.
      if (!ch->keywordFrame.entries[k].detected) return kRefused;
      if (!ch->verifyOn) {
        ch->status = kDetected;
        return kOk;
      }
      if (has_enabled_pair(&ch->userVerification, static_cast<u16>(k))) {
        if (pair_verified(&ch->userVerification, &ch->userFrame, k)) {
          take_best_pair();
          ch->status = kDetected;
        } else {
          ch->status = kRejected;
        }
        return kOk;
      }
      ch->status = kDetected;
      return kOk;
    // Any other status, detected and rejected among them, is kept: this function does not lead out
    // of them, so a new search needs the status set back to searching.
    default:
      return kRefused;
  }
}

// Fills the level bytes, keywords first and pairs from index K, then thins them out according to
// the status. It must follow status_update, which sets both the status and userIndex.
template <class B>
u32 generate_report(typename B::Channel* ch) {
  if (ch == nullptr) return kRefused;
  const u32 K = keywords<B>(ch), P = pairs<B>(ch);
  ch->entryCount = static_cast<u8>(K + P);
  u8* lv = ch->levels;
  // These levels come from the saved results, so they belong to the frame of the pick rather than
  // to the latest one.
  for (u32 k = 0; k < K; ++k) lv[k] = keyword_level<B>(ch, k, ch->savedResults[k].confidence);
  if (B::ensemble(B::view(ch)) && K > 0) {
    // One level for the ensemble: the smallest, at most 127.
    u8 low = 127;
    // Keyword levels 40, 25 and 60 become 25, 0 and 0.
    for (u32 k = 0; k < K; ++k) low = lv[k] < low ? lv[k] : low;
    lv[0] = low;
    for (u32 k = 1; k < K; ++k) lv[k] = 0;
  }
  for (u32 j = 0; j < P; ++j) lv[K + j] = pair_level<B>(ch, j, ch->userFrame.entries[j].score);
  const i16 k = ch->keywordIndex;
  // The kept values are read before the array is cleared and then put back. With K = 2, keyword 1
  // and best pair 2, only lv[1] and lv[4] can remain non-zero.
  if (ch->status == kDetected) {
    // Only the detected keyword's and the best pair's levels stay.
    const bool keepKeyword = ch->keywordOn && k >= 0;
    const bool keepPair = ch->verifyOn && ch->userIndex >= 0;
    const u8 kl = keepKeyword ? lv[k] : 0;
    const u8 pl = keepPair ? lv[K + static_cast<u32>(ch->userIndex)] : 0;
    std::memset(lv, 0, K + P);
    if (keepKeyword) lv[k] = kl;
    if (keepPair) lv[K + static_cast<u32>(ch->userIndex)] = pl;
  }
  // The sign is extended before the value is stored unsigned, so an offset of -1 appears in the
  // report as 0xFFFFFFFF.
  ch->endDelay = static_cast<u32>(static_cast<i32>(ch->keywordEndCopy.offset));
  B::set_keyword_length(ch, keyword_end_on<B>(ch, k), k);
  return kOk;
}

// Up to framesPerCall queued frames, then the status update and the report. A flush takes every
// frame with skip 0, fails (kRefused) when one is missing and ignores the frames' results.
template <class B>
u32 run_queue(typename B::Channel* ch, u16 epdState, bool flushing) {
  u32 processed = 0;
  u32 previousSkip = 1;
  for (i32 i = 0; i < ch->framesPerCall; ++i) {
    if (normaliser_available(B::normaliser(ch)) != norm::kOk) {
      if (flushing) return kRefused;
      break;
    }
    // The first frame of a call is computed in full and then every second one is skipped: four
    // frames run with skip 0, 1, 0, 1.
    const u32 skip = (!flushing && ch->frameSkipping && i > 0 && previousSkip == 0) ? 1 : 0;
    const u32 r = process_feature<B>(ch, skip);
    // A failed frame leaves the queue too, so one bad frame cannot stall the engine.
    normaliser_pop(B::normaliser(ch));
    // Returning here leaves the status and report as they were; frames still queued wait for the
    // next call.
    if (r != kOk && !flushing) return r;
    previousSkip = skip;
    ++processed;
  }
  if (!flushing && processed == 0) return kMoreData;
  // A flush that takes no frame (a model that processes none per call) has nothing to flush:
  // answering success would keep a caller flushing for ever.
  if (flushing && processed == 0) return kRefused;
  // One update serves all frames of the call, so with two frames per call the state moves once,
  // judged on the results left after the second.
  status_update<B>(ch, all_held<B>(ch), epdState);
  generate_report<B>(ch);
  return kOk;
}

// The path of audio through a channel: gather 160 samples, extract features, let the gate and
// end-point detector look at them, queue them in the normaliser and run the queue. Most calls
// answer kMoreData until a frame is complete and the normaliser has one ready.
template <class B>
u32 process_channel(typename B::Channel* ch, i16* samples, u32 count) {
  if (ch == nullptr || ch->status == kNotInitialised) return kRefused;
  if (!ch->keywordOn && !ch->verifyOn) return kNothingEnabled;
  // Null samples with a count whose low 16 bits are zero ask for a flush, so 0 and 0x10000 both
  // do.
  if (samples == nullptr && (count & 0xFFFFu) == 0) return run_queue<B>(ch, 0, true);
  if (samples == nullptr) return B::kNullSamples;
  // The count is read as a signed 16-bit number here: 40000 becomes -25536 and is refused. The
  // range check on `buffered` keeps the copy length 160 - held between 1 and 160.
  if (static_cast<i16>(count) < 1 || ch->buffered > 159 || ch->buffered < 0) return kBadCount;
  // A frame completes from this call's samples; the rest of them are discarded.
  const u32 held = static_cast<u32>(ch->buffered);
  // With 100 samples held, 40 more make 140 and are stored; 80 more complete the frame with 60 of
  // them. The 64-bit sum stops a huge count from wrapping into the short branch.
  if (u64{held} + count < 160) {
    std::memcpy(ch->samples + held, samples, count * sizeof(i16));
    ch->buffered = static_cast<i16>(held + count);
    return kMoreData;
  }
  std::memcpy(ch->samples + held, samples, (160 - held) * sizeof(i16));
  // Emptied before extraction, so a frame that fails is not tried again and the next call begins a
  // new one.
  ch->buffered = 0;
  typename B::Sample block[160];
  typename B::Feature* features = nullptr;
  u32 r = extract(&ch->frontEnd, B::gained_frame(ch, block), &features);
  u32 gated = kOk;
  // The gate is asked before the extraction result is checked, because it acts on a particular
  // front-end state and can work without features. When it decides, its answer ends the call and
  // the frame does not reach the normaliser.
  if (B::gate(ch, features, &gated)) return gated;
  if (r != mfcc::kOk) return r;
  u16 epdState = 0;
  // The end-point detector works on the C0 feature as extracted, before normalisation. With
  // detection off the state stays 0.
  if (B::epd_on(ch)) epd_frame(&ch->epd, features[mfcc::kC0], &epdState);
  r = normaliser_put(B::normaliser(ch), features);
  if (r != norm::kOk) return r;
  // With no frames to process per call, the features stay queued and are left to a caller that
  // runs the steps itself.
  if (ch->framesPerCall < 1) return kMoreData;
  return run_queue<B>(ch, epdState, false);
}

// Judges by the flags of the last processed frame, not by the status, so the answer can fall back
// to 0 on the next frame while the status still says detected.
template <class B>
u32 is_detected(const typename B::Channel* ch) {
  if (ch == nullptr || !ch->keywordOn || !ch->keywordFrame.detected) return 0;
  return (!ch->verifyOn || ch->userFrame.verified) ? 1 : 0;
}

// ---- Model queries -----------------------------------------------------------------------

template <class B>
u32 get_num_models(const typename B::Param* param, u16* keywords, u16* pairs) {
  if (keywords == nullptr || pairs == nullptr) return kRefused;
  *keywords = 0;
  *pairs = 0;
  typename B::Model m;
  if (param == nullptr || B::decode(param->model, param->modelSize, &m) != kOk) return kBadModel;
  *keywords = B::view(m).configuration.configuration_number_keywords;
  *pairs = B::view(m).configuration.configuration_number_active_user_models;
  return kOk;
}

// The largest (signed 16-bit) span - peak position + extra delay + 4 over the keywords whose
// keyword-end bit is set; 0 when none is.
template <class B>
u32 max_keyword_end_delay(const typename B::Param* param, u16* frames) {
  if (frames == nullptr) return kRefused;
  *frames = 0;
  typename B::Model m;
  if (param == nullptr || B::decode(param->model, param->modelSize, &m) != kOk) return kBadModel;
  const auto& v = B::view(m);
  i16 best = 0;
  bool any = false;
  for (u32 k = 0; k < v.configuration.configuration_number_keywords; ++k) {
    // The mask repeats every 32 keywords, so keyword 33 shares bit 1 with keyword 1.
    if (!((param->keywordEndMask >> (k % 32)) & 1u)) continue;
    const auto& e = v.keyword_model.keyword_model_keyword_ends_per_keywords[k];
    // A span of 40, peak position 25 and extra delay 10 give 40 - 25 + 10 + 4 = 29. The casts wrap
    // the sum to signed 16 bits.
    const i16 d = static_cast<i16>(static_cast<u16>(static_cast<i32>(e.span) - e.peak_position + e.extra_delay + 4));
    // `any` lets the first selected keyword count even when its delay is negative; a lone -3 comes
    // out as 65533 in the unsigned result.
    if (!any || d > best) best = d;
    any = true;
  }
  *frames = static_cast<u16>(best);
  return kOk;
}

// An estimate of the processor cycles per 10 ms frame, in wrapping 32-bit arithmetic read as
// signed at the end.
template <class B>
u32 peak_cycles(const typename B::Param* param, u32* cycles) {
  if (cycles == nullptr) return kRefused;
  typename B::Model m;
  // A model that cannot be read gives the largest value as well as the error, so it cannot pass
  // for a cheap one.
  if (param == nullptr || B::decode(param->model, param->modelSize, &m) != kOk) {
    *cycles = 0xFFFFFFFFu;
    return kRefused;
  }
  const auto& v = B::view(m);
  const KeywordGraph g = keyword_graph(&v.configuration, &v.keyword_model);
  const u32 F = v.configuration.configuration_max_number_of_processing_frame;
  const u32 P = v.configuration.configuration_number_active_user_models;
  const u32 S = v.keyword_physical_state.num_keyword_physical_states;
  u32 G = 0, fillers = 0, D = 0, E = 0;
  for (u32 s = 0; s < S; ++s) G += v.keyword_physical_state.keyword_physical_state_gauss_offset[s];
  for (u64 k = 0; k < g.keywords; ++k) fillers += v.keyword_model.keyword_model_number_filler_state_per_keyword[k];
  const u32 N = static_cast<u32>(g.states);
  for (u32 s = 0; s < N; ++s) {
    const auto& r = g.records[s];
    D += B::duration_term(r);
    // A positive predecessor counts 1; any other the list entry at minus the predecessor (for a
    // predecessor of 0, entry 0).
    const i32 pred = r.predecessor;
    if (pred > 0) {
      E += 1;
    } else {
      const u64 at = static_cast<u64>(-static_cast<i64>(pred));
      // A predecessor of -5 adds the value of list entry 5. An index beyond the list adds nothing.
      if (at < g.prev_entries) E += static_cast<u32>(static_cast<i32>(g.prev[at]));
    }
  }
  const CycleCosts& c = B::kCycles;
  const u32 c1 = c.n * N + c.d * D + c.e * E;
  const u32 c2 = c.g * G + c.s * (N - S + fillers);
  const u32 c3 = c.s * (N + fillers);
  // The two per-frame costs share the F frames, the odd one going to c3: with F = 3, c2 counts
  // once and c3 twice.
  const u32 x = F * c1 + c.perFrame * F + c.base + (F / 2) * c2 + ((F + 1) / 2) * c3 + c.perPair * F * P +
                (P >= 1 ? c.withPairs : c.withoutPairs);
  *cycles = x + static_cast<u32>(static_cast<i32>(x) / 10);
  return kOk;
}

// ---- The builds' own steps ---------------------------------------------------------------

// Fixed: the reset of the channel as it is, with the thresholds and gate record of the
// parameters when they are given.
u32 reset_channel(_RudirEredazMultiKWDataType* ch, const _RudirEredazMultiKWParamType* p) {
  if (ch == nullptr || ch->model == nullptr) return kRefused;
  // The mode is not taken from the parameters here; the parts already switched on are the ones
  // reset, and the status stays for the caller to set.
  if (!ch->keywordOn && !ch->verifyOn) return kRefused;
  if (p != nullptr) {
    if (p->classifier != nullptr && p->gateOn && ch->gate != nullptr) {
      ch->gate->classifier = p->classifier;
      ch->gate->threshold = p->gateThreshold;
    }
    // Stored before reset_parts, which passes them to the end-point detector.
    ch->epdOnset = FixedBuild::epd_threshold(p->epdOnset);
    ch->epdOffset = FixedBuild::epd_threshold(p->epdOffset);
  }
  reset_parts<FixedBuild>(ch);
  return kOk;
}

// Float: the parameters' mode bytes, settings and thresholds of both kinds, then the reset;
// searching again.
u32 reset_channel(_RudirEredazMultiKWDataType_f* d, const _RudirEredazMultiKWParamType_f* p) {
  // init_channel sets `levels` near its end, so a null there means that the channel has not been
  // initialised.
  if (d == nullptr || p == nullptr || d->levels == nullptr) return kRefused;
  if (!(p->mode & (KENVAR_MODE_KEYWORD | KENVAR_MODE_VERIFY))) return kRefused;
  // All refusals come before the first write, so a refused reset leaves the channel as it was.
  if (!parts_set_up<FloatBuild>(d, p->mode)) return kRefused;
  // The order matters: apply_mode sets the flags by which the threshold and reset steps decide
  // which parts to touch.
  apply_mode<FloatBuild>(d, p);
  take_thresholds<FloatBuild>(d, p->sensitivity, true);
  reset_parts<FloatBuild>(d);
  d->status = kSearching;
  return kOk;
}

}  // namespace

// The speech gate judges the first feature frame after the front end's start gate opened: a
// start without speech rejects (a single channel reports it) and resets the channel.
bool FixedBuild::gate(Channel* ch, const Feature* features, u32* result) {
  // False means "carry on with this frame"; true means that `result` holds the answer for the
  // whole process_channel call.
  if (!ch->gateOn || ch->gate == nullptr) return false;
  if (FeatureExtraction_first_cepstrum_ready(&ch->frontEnd) != mfcc::kFirstCepstrum) return false;
  // Without features from this call the row at the start of the front end's ring is judged
  // instead.
  const i16* row = features != nullptr ? features : ch->frontEnd.ring;
  const u32 g = SwMad_process(ch->gate, row);
  // A pass also uses up the frame: the caller is asked for more data and normal processing starts
  // with the next one.
  if (g == gate::kPass) {
    *result = kMoreData;
    return true;
  }
  if (g != gate::kReject) {
    *result = kRefused;
    return true;
  }
  ch->entryCount = static_cast<u8>(keywords<FixedBuild>(ch) + pairs<FixedBuild>(ch));
  std::memset(ch->levels, 0, ch->entryCount);
  if (ch->channels < 2) ch->status = kRejected;
  // The null parameters keep the current thresholds and gate record. The rejected status set above
  // survives because the fixed reset does not touch it.
  if (!ch->keepState) reset_channel(ch, nullptr);
  *result = kOk;
  return true;
}

// The templates above are local to this unit, so these plain functions are how other units reach
// them. This one leaves the pair thresholds as they are.
void take_keyword_thresholds(_RudirEredazMultiKWDataType* ch, const u8* sensitivity) {
  take_thresholds<FixedBuild>(ch, sensitivity, false);
}
void take_mode(_RudirEredazMultiKWDataType* ch, const _RudirEredazMultiKWParamType* p) {
  apply_mode<FixedBuild>(ch, p);
}
bool parts_set_up(const _RudirEredazMultiKWDataType* ch, u8 mode) { return parts_set_up<FixedBuild>(ch, mode); }
u32 keyword_count(const _RudirEredazMultiKWDataType* ch) { return keywords<FixedBuild>(ch); }

}  // namespace gmm::engine

namespace gmm {

u32 decode_engine_model(const u8* model, u32 size, _TBX_ModelType* out) {
  // Zeroed first, so a null or undecodable model does not leave the caller with stale fields.
  std::memset(static_cast<void*>(out), 0, sizeof *out);
  if (model == nullptr) return engine::kBadModel;
  if (tbx_model_decoder(model, size, out) != TBX_SUCCESS) return engine::kBadModel;
  // Only model version 5 is accepted. The output is already filled when another version is
  // refused, so callers must go by the result.
  return out->global_header_model_version == 5 ? engine::kOk : engine::kBadModel;
}

}  // namespace gmm

using gmm::engine::FixedBuild;
using gmm::engine::FloatBuild;
namespace engine = gmm::engine;

extern "C" {

// ---- Fixed build -------------------------------------------------------------------------

u32 RudirEredazMultiKW_get_feature_extraction_param(_FeatureExtractionParamType* p) {
  if (p == nullptr) return engine::kRefused;
  FixedBuild::front_end_params(p);
  return engine::kOk;
}

u32 RudirEredazMultiKW_get_size(_RudirEredazMultiKWParamType* param, u32* size) {
  return engine::get_size<FixedBuild>(param, size);
}

u32 RudirEredazMultiKW_init_channel(_RudirEredazMultiKWDataType* ch, _RudirEredazMultiKWParamType* p, u8* scratch) {
  return engine::init_channel<FixedBuild>(ch, p, scratch);
}

u32 RudirEredazMultiKW_reinit_channel(_RudirEredazMultiKWDataType* ch, _RudirEredazMultiKWParamType* p) {
  return engine::reset_channel(ch, p);
}

u32 RudirEredazMultiKW_reinit_channel_perKW(_RudirEredazMultiKWDataType* ch, i16 keyword) {
  if (ch == nullptr) return engine::kRefused;
  // Just this keyword's search and the shared end detector start again; front end, normaliser,
  // buffered samples and the other keywords' searches run on. A negative keyword skips the search
  // part only.
  if (ch->keywordOn && keyword >= 0) {
    MultipleKeywordDetection_reinit_perKW(&ch->keywordSearch, static_cast<u16>(keyword));
  }
  KeywordEndDetection_reinit(&ch->keywordEnd);
  ch->keywordIndex = -1;
  ch->userIndex = -1;
  return engine::kOk;
}

u32 RudirEredazMultiKW_process_channel(_RudirEredazMultiKWDataType* ch, i16* samples, u32 count,
                                       _RudirEredazMultiKWParamType*) {
  return engine::process_channel<FixedBuild>(ch, samples, count);
}

// For callers that drive the steps themselves: they must pop the frame from the normaliser
// afterwards, then call the status update and the report, as run_queue does.
u32 RudirEredazMultiKW_process_feature(_RudirEredazMultiKWDataType* ch, u32 skip) {
  return engine::process_feature<FixedBuild>(ch, skip);
}

u32 RudirEredazMultiKW_status_update(_RudirEredazMultiKWDataType* ch, u8 allHeld, u16 epdState) {
  return engine::status_update<FixedBuild>(ch, allHeld, epdState);
}

u32 RudirEredazMultiKW_generate_report(_RudirEredazMultiKWDataType* ch) {
  return engine::generate_report<FixedBuild>(ch);
}

u32 RudirEredazMultiKW_isDetected(_RudirEredazMultiKWDataType* ch) { return engine::is_detected<FixedBuild>(ch); }

u32 RudirEredazMultiKW_find_best_keywordIdx(_RudirEredazMultiKWDataType* ch, u16* index) {
  return engine::find_best_keyword<FixedBuild>(ch, index);
}

u32 RudirEredazMultiKW_find_best_activeUserIdx(_RudirEredazMultiKWDataType* ch, u16* index) {
  return engine::find_best_pair<FixedBuild>(ch, index);
}

u32 RudirEredazMultiKW_convert_confidence_level(i16 score, i16* table, i32 count, u8* level) {
  return engine::convert_confidence_level<FixedBuild>(score, table, count, level);
}

u32 RudirEredazMultiKW_frame_skipping_available(_RudirEredazMultiKWDataType* ch, u16* phase) {
  if (ch == nullptr || phase == nullptr) return 0;
  // The caller owns the phase. Starting from 0, successive calls give 1, 0, 1 when the model skips
  // frames; otherwise the phase is forced to 0.
  if (!ch->frameSkipping) {
    *phase = 0;
    return 0;
  }
  *phase = *phase == 0 ? 1 : 0;
  return *phase;
}

u32 RudirEredazMultiKW_get_num_models(_RudirEredazMultiKWParamType* param, u16* keywords, u16* pairs) {
  return engine::get_num_models<FixedBuild>(param, keywords, pairs);
}

u32 RudirEredazMultiKW_get_max_num_frame_delays_in_keyword_end_discovery(_RudirEredazMultiKWParamType* param,
                                                                         u16* frames) {
  return engine::max_keyword_end_delay<FixedBuild>(param, frames);
}

u32 RudirEredazMultiKW_compute_peak_cycles_per_frame(_RudirEredazMultiKWParamType* param, u32* cycles) {
  return engine::peak_cycles<FixedBuild>(param, cycles);
}

// ---- Float build -------------------------------------------------------------------------

u32 RudirEredazMultiKW_get_feature_extraction_param_f(_FeatureExtractionParamType_f* p) {
  if (p == nullptr) return engine::kRefused;
  FloatBuild::front_end_params(p);
  return engine::kOk;
}

u32 RudirEredazMultiKW_get_size_f(_RudirEredazMultiKWParamType_f* param, u32* size) {
  return engine::get_size<FloatBuild>(param, size);
}

u32 RudirEredazMultiKW_init_f(_RudirEredazMultiKWDataType_f* d, _RudirEredazMultiKWParamType_f* p, u8* arena) {
  return engine::init_channel<FloatBuild>(d, p, arena);
}

// Unlike the fixed build's, this reset requires the parameters and puts the channel back to
// searching.
u32 RudirEredazMultiKW_reinit_f(_RudirEredazMultiKWDataType_f* d, _RudirEredazMultiKWParamType_f* p) {
  return engine::reset_channel(d, p);
}

u32 RudirEredazMultiKW_process_f(_RudirEredazMultiKWDataType_f* d, i16* samples, u32 count) {
  return engine::process_channel<FloatBuild>(d, samples, count);
}

u32 RudirEredazMultiKW_process_feature_f(_RudirEredazMultiKWDataType_f* d, u32 skip) {
  return engine::process_feature<FloatBuild>(d, skip);
}

u32 RudirEredazMultiKW_status_update_f(_RudirEredazMultiKWDataType_f* d, u8 allHeld, u16 epdState) {
  return engine::status_update<FloatBuild>(d, allHeld, epdState);
}

u32 RudirEredazMultiKW_generate_report_f(_RudirEredazMultiKWDataType_f* d) {
  return engine::generate_report<FloatBuild>(d);
}

// The report as it stands and the status unchanged: nothing is reset here.
u32 RudirEredazMultiKW_get_result_f(_RudirEredazMultiKWDataType_f* d, _RudirEredazMultiKWReportType_f* report,
                                    u16* status) {
  if (d == nullptr || report == nullptr || status == nullptr) return engine::kRefused;
  report->entryCount = d->entryCount;
  // The caller's buffer must hold entryCount bytes. Passing null levels still yields the count,
  // delay and status.
  if (report->levels != nullptr && d->levels != nullptr) std::memcpy(report->levels, d->levels, d->entryCount);
  report->endDelay = d->endDelay;
  *status = d->status;
  return engine::kOk;
}

u32 RudirEredazMultiKW_isDetected_f(_RudirEredazMultiKWDataType_f* d) { return engine::is_detected<FloatBuild>(d); }

u32 RudirEredazMultiKW_find_best_keywordIdx_f(_RudirEredazMultiKWDataType_f* d, u16* index) {
  return engine::find_best_keyword<FloatBuild>(d, index);
}

u32 RudirEredazMultiKW_find_best_activeUserIdx_f(_RudirEredazMultiKWDataType_f* d, u16* index) {
  return engine::find_best_pair<FloatBuild>(d, index);
}

// The argument order differs from the fixed build's, with the table first and the score last.
u32 RudirEredazMultiKW_convert_confidence_level_f(float* table, i32 count, u8* level, float score) {
  return engine::convert_confidence_level<FloatBuild>(score, table, count, level);
}

u32 RudirEredazMultiKW_get_num_models_f(_RudirEredazMultiKWParamType_f* param, u16* keywords, u16* pairs) {
  return engine::get_num_models<FloatBuild>(param, keywords, pairs);
}

u32 RudirEredazMultiKW_get_max_num_frame_delays_in_keyword_end_discovery_f(_RudirEredazMultiKWParamType_f* param,
                                                                           u16* frames) {
  return engine::max_keyword_end_delay<FloatBuild>(param, frames);
}

u32 RudirEredazMultiKW_compute_peak_cycles_per_frame_f(_RudirEredazMultiKWParamType_f* param, u32* cycles) {
  return engine::peak_cycles<FloatBuild>(param, cycles);
}

}  // extern "C"
