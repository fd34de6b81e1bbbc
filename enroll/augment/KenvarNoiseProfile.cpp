// Noise profiles: a shared noise recording and its SNR list.
#include "NoiseMixer.h"

KenvarNoiseProfile::KenvarNoiseProfile() = default;

KenvarNoiseProfile::KenvarNoiseProfile(const KenvarUserRecording& n, zeb::vector<float> s) : noise(n), snrs(s) {}

KenvarNoiseProfile::KenvarNoiseProfile(const KenvarNoiseProfile& other) : noise(other.noise), snrs(other.snrs) {}

KenvarNoiseProfile& KenvarNoiseProfile::operator=(const KenvarNoiseProfile& other) {
  noise = other.noise;
  snrs = other.snrs;  // an empty list leaves this one as it was
  return *this;
}

KenvarNoiseProfile::~KenvarNoiseProfile() = default;

KenvarUserRecording& KenvarNoiseProfile::getNoise() { return noise; }

u32 KenvarNoiseProfile::getNumSnrs() { return static_cast<u32>(snrs.size()); }

float KenvarNoiseProfile::getSnr(int i) {
  if (i < 0 || static_cast<unsigned long>(i) >= snrs.size()) return 0.0f;
  return snrs[static_cast<unsigned long>(i)];
}
