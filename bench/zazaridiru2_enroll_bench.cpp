// Speaker-verifier enrollment of three 2-second recordings with every altered copy (noise,
// reverberation, both tempos, pitch, level) up to the written 910136-byte user model; goal at
// most 100 ms on one core. The pitch shift alone (goal 1 ms, beside the literal form) is
// BM_Zazaridiru2PitchShift2s.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "neural/vop2_data/vop2_data.h"
#include "neural/vop2_enroll/zazaridiru2_enroll.h"

namespace {

std::vector<i16> two_seconds(const char* name) {
  std::string path = __FILE__;
  path = path.substr(0, path.rfind('/')) + "/../tests/data/vop2/" + name;
  std::ifstream f(path, std::ios::binary);
  std::vector<i16> x(32000, 0);
  f.read(reinterpret_cast<char*>(x.data()), 64000);
  if (!f) {
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<i16>(6000 * std::sin(0.07 * i) * std::sin(0.0005 * i));
  }
  return x;
}

void BM_Zazaridiru2Enroll3x2s(benchmark::State& state) {
  std::vector<std::vector<i16>> recordings = {two_seconds("speaker_a_1.raw"), two_seconds("speaker_a_2.raw"),
                                              two_seconds("speaker_a_3.raw")};
  Vop2EnrollParamType p;
  Zazaridiru2_enroll_load_default_param(&p);
  static Vop2EnrollDataType st;
  i32 size = 0;
  Zazaridiru2_enroll_init(&st, &p, nullptr, &size);
  std::vector<u64> ws(static_cast<size_t>(size) / 8 + 1);
  Zazaridiru2_enroll_init(&st, &p, ws.data(), nullptr);
  Zazaridiru2_enroll_model_get_buffersize(&st, &size);
  std::vector<u8> model(static_cast<size_t>(size));
  _Vop2AdaParamType all{11, 6.0f, const_cast<i16*>(vop2::default_noise()), 2 * VOP2_NOISE_SAMPLES, 1, 1, 1};
  for (auto _ : state) {
    Zazaridiru2_enroll_reinit(&st);
    AntiSpoofing_reinit(st.as_state);
    for (auto& r : recordings) {
      Zazaridiru2_enroll_process(&st, r.data(), static_cast<i32>(r.size()));
      Zazaridiru2_enroll_finalize_one_recording(&st, &all);
    }
    Zazaridiru2_enroll_model_serialize(&st, model.data());
    benchmark::DoNotOptimize(model.data());
  }
  state.counters["copies"] = st.copies;
}
BENCHMARK(BM_Zazaridiru2Enroll3x2s)->Unit(benchmark::kMillisecond);

}  // namespace
