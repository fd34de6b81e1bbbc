// Noise profiles from the parameter store or built in, and the augmentation plan.
#include "enroll/plan/noise_plan.h"

#include <android/log.h>

#include <cstdio>

#include "ParamParser.h"

namespace xmo {

namespace {

// Expands each user recording into a run of training copies. mixNoise first settles on noise
// profiles and a clean-repeat count, then derives one SNR offset for the whole call, and only then
// walks the recordings and appends their copies. The profile builders append to the list they are
// given, and createNoiseProfiles validates everything before its first append, so a failed store
// lookup can be followed by the built-in loader on the same list. A recording's copies stay
// together in the output, in the order clean, noise, level, tempo, pitch, reverberation.
constexpr int kMaxKey = 254;
constexpr int kMaxSnrs = 10;  // slots per noise in the augmentation record
// A mean SNR of 20 or more gets no compensation, and a mean of 10 or less gets the full 10.
constexpr float kCompensationFrom = 20.0f, kMaxCompensation = 10.0f;

#define PLAN_LOG(...) __android_log_print(ANDROID_LOG_ERROR, "JNILOG", __VA_ARGS__)

// The key into buf; false when it would be longer than 254 characters.
template <class... A>
bool make_key(char (&buf)[kMaxKey + 1], const char* format, A... args) {
  // snprintf answers the length the whole key needs, even when it had to cut it, so comparing n
  // with 254 detects truncation; a negative n is a formatting error.
  const int n = std::snprintf(buf, sizeof buf, format, args...);
  return n >= 0 && n <= kMaxKey;
}

// A count of zero or less gives an empty list without reading snrs.
zeb::vector<float> snr_list(const float* snrs, int n) {
  zeb::vector<float> v;
  if (n > 0) v.assign(snrs, snrs + n);
  return v;
}

// The recording constructor copies the samples and snr_list copies the SNRs, so the profile does
// not depend on the arrays passed in. That is what lets mixNoise pass a list on its stack.
void append(zeb::vector<KenvarNoiseProfile>& profiles, const short* noise, u32 size, const float* snrs, int n) {
  profiles.push_back(KenvarNoiseProfile(KenvarUserRecording(noise, size), snr_list(snrs, n)));
}

// Copying a KenvarUserRecording shares its sample array, so storing a temporary here does not
// duplicate the audio.
void append_copy(zeb::vector<KenvarUserRecording>& out, const KenvarUserRecording& r) { out.push_back(r); }

}  // namespace

// For the prefix NOISE_FOR_UDK the noise names are under that key itself, the counts under
// NOISE_FOR_UDK_num_snr_per_noise, and the SNRs of the first noise under
// NOISE_FOR_UDK_snr_per_noise_0. Each name is in turn the key of that noise's samples.
u32 createNoiseProfiles(const char* prefix, zeb::vector<KenvarNoiseProfile>& profiles) {
  if (prefix == nullptr) return 1;
  const ParamParser* store = ParamParserSingleton::getInstance();
  if (store == nullptr) return 1;
  // Passed as the default so that its address marks a missing key. A stored list with no entries
  // can then still match a count of 0.
  static const float kNoFloats = 0.0f;
  char key[kMaxKey + 1];
  if (!make_key(key, "%s", prefix)) return 1;
  const ParamArray<zeb::string_t> names = store->getStringArray(key, nullptr, 0);
  if (!make_key(key, "%s_num_snr_per_noise", prefix)) return 1;
  const ParamArray<int> counts = store->getInt32Array(key, nullptr, 0);
  // Names and counts are parallel arrays, indexed together below, so their lengths must agree.
  if (names.count == 0 || names.data == nullptr || counts.data == nullptr || counts.count != names.count) return 1;
  // Check pass: every noise has samples and exactly its count of SNRs.
  for (u32 i = 0; i < names.count; ++i) {
    const ParamArray<short> samples = store->getInt16Array(names.data[i].c_str(), nullptr, 0);
    if (samples.data == nullptr || samples.count == 0) return 1;
    if (!make_key(key, "%s_snr_per_noise_%d", prefix, static_cast<int>(i))) return 1;
    const ParamArray<float> snrs = store->getFloatArray(key, &kNoFloats, 0);
    // The negative test must come before the cast, which would turn -1 into 4294967295.
    if (snrs.data == &kNoFloats || counts.data[i] < 0 || snrs.count != static_cast<u32>(counts.data[i])) return 1;
  }
  for (u32 i = 0; i < names.count; ++i) {
    const ParamArray<short> samples = store->getInt16Array(names.data[i].c_str(), nullptr, 0);
    // The result needs no check, because the first pass built the same key and found that it fits.
    make_key(key, "%s_snr_per_noise_%d", prefix, static_cast<int>(i));
    const ParamArray<float> snrs = store->getFloatArray(key, &kNoFloats, 0);
    append(profiles, samples.data, samples.count, snrs.data, counts.data[i]);
  }
  return 0;
}

void loadDefaultZADNoiseProfile(zeb::vector<KenvarNoiseProfile>& profiles) {
  const float* snrs = snr_per_noise_zad_default;
  for (int i = 0; i < 4; ++i) {
    append(profiles, noise_zad_default[i], noise_size_zad_default[i], snrs, num_snr_per_noise_zad_default[i]);
    // The SNR lists lie end to end in one table, so the pointer steps by each noise's own count.
    // With counts of 2, the third noise starts at entry 4.
    snrs += num_snr_per_noise_zad_default[i];
  }
}

void loadDefaultUDKNoiseProfile(zeb::vector<KenvarNoiseProfile>& profiles) {
  append(profiles, noise_udk_default, noise_size_udk_default, snr_per_noise_udk_default,
         num_snr_per_noise_udk_default[0]);
}

void loadDefaultUDKKeywordNoiseProfile(zeb::vector<KenvarNoiseProfile>& profiles) {
  append(profiles, noise_udk_keyword_default, noise_size_udk_keyword_default, snr_per_noise_udk_keyword_default,
         num_snr_per_noise_udk_keyword_default[0]);
}

void loadDefaultMachingScoreNoiseProfile(zeb::vector<KenvarNoiseProfile>& profiles) {
  // Same end-to-end layout, with one SNR per noise: the first noise gets 0 and the second 3.
  const float* snrs = snr_per_noise_matching_score_default;
  for (int i = 0; i < 2; ++i) {
    append(profiles, noise_matching_score_default[i], noise_size_matching_score_default[i], snrs,
           num_snr_per_noise_matching_score_default[i]);
    snrs += num_snr_per_noise_matching_score_default[i];
  }
}

// out must be a different vector from recordings, since the main loop re-reads recordings.size()
// and holds a reference to an element while it appends.
u32 mixNoise(kenvar_noise_mix_purpose purpose, const zeb::vector<KenvarUserRecording>& recordings,
             zeb::vector<KenvarUserRecording>& out, unsigned int normaliseRecordings, unsigned int augmentCount,
             ada_params* ada, zeb::vector<float> snrs) {
  zeb::vector<KenvarNoiseProfile> profiles;
  int cleanRepeats = 0;
  // With a record the purpose is not looked at, and the noises are the four built-in ZAD ones,
  // whatever the parameter store holds.
  if (ada != nullptr) {
    for (int i = 0; i < 4; ++i) {
      // Disabled noises get no profile, so the N number in the log counts enabled noises only: if
      // just the third is enabled, it is logged as N0.
      if (ada->noiseEnable[i] == 0) continue;
      // The record has ten SNR slots per noise; a larger count would read past them.
      int n = ada->numSnrPerNoise[i];
      // A negative count becomes 0, which leaves a profile without SNRs and so without noise
      // copies.
      n = n < 0 ? 0 : (n > kMaxSnrs ? kMaxSnrs : n);
      float list[kMaxSnrs];
      for (int k = 0; k < n; ++k) list[k] = static_cast<float>(ada->snrPerNoise[i][k]);
      append(profiles, noise_zad_default[i], noise_size_zad_default[i], list, n);
    }
    cleanRepeats = ada->numCleanRepeat;
  } else {
    const ParamParser* store = ParamParserSingleton::getInstance();
    switch (purpose) {
      case KENVAR_NOISE_MIX_PREDEFINED_KEYWORD:
        if (createNoiseProfiles("NOISE_FOR_ZAD", profiles) != 0) loadDefaultZADNoiseProfile(profiles);
        cleanRepeats = store->getInt32("num_clean_repeat_zad", 0);
        break;
      case KENVAR_NOISE_MIX_USER_DEFINED_KEYWORD:
        if (createNoiseProfiles("NOISE_FOR_UDK", profiles) != 0) loadDefaultUDKNoiseProfile(profiles);
        // The fallback is 1 here and 0 for the other two store-backed purposes.
        cleanRepeats = store->getInt32("num_clean_repeat_udk", 1);
        break;
      case KENVAR_NOISE_MIX_USER_DEFINED_KEYWORD_MODEL:
        if (createNoiseProfiles("NOISE_FOR_UDK_KEYWORD", profiles) != 0) loadDefaultUDKKeywordNoiseProfile(profiles);
        cleanRepeats = store->getInt32("num_clean_repeat_udk_keyword", 0);
        break;
      case KENVAR_NOISE_MIX_MATCHING_SCORE:
        // This purpose has no store lookup and keeps cleanRepeats at 0, so an augmented recording
        // gives just its two noise copies.
        loadDefaultMachingScoreNoiseProfile(profiles);
        break;
      default:
        return 1;
    }
  }

  float c = 0.0f;
  if (!snrs.empty()) {
    float sum = 0.0f;
    for (unsigned long i = 0; i < snrs.size(); ++i) sum += snrs[i];
    const float mean = sum / static_cast<float>(snrs.size());
    // Recordings at 12 and 16 have a mean of 14, so c is 6 and a listed SNR of 12 is mixed at 18.
    // A mean of 5 would give 15, which is cut to 10.
    c = kCompensationFrom - mean;
    // Written as a negated comparison so that a NaN mean also ends up as 0.
    if (!(c > 0.0f)) c = 0.0f;
    if (c > kMaxCompensation) c = kMaxCompensation;
  }
  PLAN_LOG("SNR compensation: %f\n", static_cast<double>(c));

  for (unsigned long r = 0; r < recordings.size(); ++r) {
    const KenvarUserRecording& rec = recordings[r];
    const int ri = static_cast<int>(r);
    if (r < augmentCount) {
      for (int k = 0; k < cleanRepeats; ++k) {
        // clone gives the copy its own sample array, so it shares none with the input recording.
        append_copy(out, rec.clone());
        PLAN_LOG("_Stage1UV_%d_ADA_type_C%d\n", ri, k);
      }
      for (unsigned long p = 0; p < profiles.size(); ++p) {
        KenvarNoiseProfile& profile = profiles[p];
        for (u32 s = 0; s < profile.getNumSnrs(); ++s) {
          const float snr = profile.getSnr(static_cast<int>(s)) + c;
          append_copy(out, NoiseMixer::MixNoise(rec, profile.getNoise(), snr, normaliseRecordings));
          PLAN_LOG("_Stage1UV_%d_ADA_type_N%d_%.0f\n", ri, static_cast<int>(p), static_cast<double>(snr));
        }
      }
    } else {
      append_copy(out, rec.clone());
      PLAN_LOG("_Stage1UV_%d_ADA_type_C%d\n", ri, 0);
    }
    if (ada == nullptr) continue;
    // Peak normalisation would cancel a change of level, so this copy is made only without it.
    if (normaliseRecordings == 0 && ada->levelShift != 0) {
      append_copy(out, NoiseMixer::getLevelShiftedSample(rec));
      PLAN_LOG("_Stage1UV_%d_ADA_type_L\n", ri);
    }
    // The variants from here on do not depend on augmentCount. Tempo adds two copies, one for each
    // factor.
    if (ada->tempoChange != 0) {
      append_copy(out, NoiseMixer::getTempoShiftedSample(rec, 0.7f, normaliseRecordings));
      PLAN_LOG("_Stage1UV_%d_ADA_type_TS\n", ri);
      append_copy(out, NoiseMixer::getTempoShiftedSample(rec, 1.3f, normaliseRecordings));
      PLAN_LOG("_Stage1UV_%d_ADA_type_TF\n", ri);
    }
    if (ada->pitchUp != 0) {
      append_copy(out, NoiseMixer::getPitchShiftedSample(rec, const_cast<double*>(pitch_shift_filter_default), 420,
                                                         13, 14, normaliseRecordings));
      PLAN_LOG("_Stage1UV_%d_ADA_type_PU\n", ri);
    }
    if (ada->reverb != 0) {
      append_copy(out, NoiseMixer::getReverbSample(rec, normaliseRecordings));
      PLAN_LOG("_Stage1UV_%d_ADA_type_R\n", ri);
    }
  }
  return 0;
}

}  // namespace xmo
