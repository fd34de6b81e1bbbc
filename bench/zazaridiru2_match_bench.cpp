// One speaker-verifier match of a 2-second utterance against a 256 x 60 user model: reset,
// process, finalize (the imposter cohort included, as every utterance starts with a reset) and
// result. The heap counter reports the bytes the match left allocated (0: nothing allocated).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "neural/vop2_data/vop2_data.h"
#include "neural/vop2_match/vop2_match.h"
#include "tests/support/zazaridiru2_model_builder.h"

namespace {

std::vector<i16> utterance() {
  std::string path = __FILE__;
  path = path.substr(0, path.rfind('/')) + "/../tests/data/vop2/speaker_a_1.raw";
  std::ifstream f(path, std::ios::binary);
  std::vector<i16> x(32000, 0);
  f.read(reinterpret_cast<char*>(x.data()), 64000);
  if (!f) {
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<i16>(6000 * std::sin(0.07 * i) * std::sin(0.0005 * i));
  }
  return x;
}

kvtest::Vop2Gmm background() {
  Vop2UbmType u{};
  Zazaridiru2_model_decode_ubm_sized(vop2::default_ubm(), VOP2_UBM_BYTES, &u);
  return kvtest::vop2_gmm_from(u.gmm);
}

void BM_Zazaridiru2Match2s(benchmark::State& state) {
  std::vector<u8> model = kvtest::vop2_user_model(kvtest::vop2_user_from(background(), 1));
  const std::vector<i16> pcm = utterance();
  Vop2ModelRecordType rec{16000, static_cast<u32>(model.size()), model.data()};
  auto st = std::make_unique<Vop2MatchDataType>();
  u32 size = 0;
  Zazaridiru2_match_init(st.get(), &rec, nullptr, &size);
  std::unique_ptr<u8[]> ws(new u8[size]);
  if (Zazaridiru2_match_init(st.get(), &rec, ws.get(), &size) != 0) {
    state.SkipWithError("init failed");
    return;
  }
  Vop2MatchResultType r{};
  const size_t before = mallinfo2().uordblks;
  for (auto _ : state) {
    Zazaridiru2_match_reinit(st.get());
    Zazaridiru2_match_process(st.get(), pcm.data(), static_cast<i32>(pcm.size()));
    Zazaridiru2_match_finalize(st.get());
    Zazaridiru2_match_getresult(st.get(), &r);
    benchmark::DoNotOptimize(r);
  }
  state.counters["heap_bytes_left"] = static_cast<double>(mallinfo2().uordblks - before);
  state.counters["frames"] = st->frames;
}
BENCHMARK(BM_Zazaridiru2Match2s)->Unit(benchmark::kMillisecond);

}  // namespace
