/*
 * Builds keyword models with thresholds at the ends of the i16 range, so scores hardly matter.
 */
#include "support/firing_model.h"

#include "support/model_builder.h"

namespace kvtest {

std::vector<i16> split_thresholds() {
  std::vector<i16> t(100);
  // Level 49 still gets -32767; level 50 is the first with 32767.
  for (int j = 0; j < 100; ++j) t[j] = j < 50 ? -32767 : 32767;
  return t;
}

std::vector<u8> firing_model(int users) {
  ModelBuilder b;
  b.keyword("hello there").states(3).durations(1, 3).decision_lengths(3, 200).thresholds(split_thresholds());
  b.keyword("lights on").states(3).thresholds(std::vector<i16>(100, 32767));
  for (int u = 0; u < users; ++u) b.user(u == 0 ? "alice" : "bob").active_all();
  return b.build();
}

}  // namespace kvtest
