// The neural detector's front end on arbitrary input: a gain record and a filter record read
// from the bytes (in exactly sized buffers, so a reader that trusts a bad count overruns), then
// blocks of PCM conditioned and turned into mel frames. Both kernel paths must give the same
// frames, samples and overflow flag bit for bit, every magnitude must be sqrt_compute of its
// power, and a record written back must read in again unchanged.
//
// Bytes in order (zeros past the end): a switch byte (bit 0 gain, bit 1 filter, bits 4-7 the
// channel), the gain count (i16) and its gains, the stage count (i16) and the filter body, then
// blocks: a length byte (x 3 samples) and the samples.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/base/kernel_path.h"
#include "core/fixed/fixed_approx.h"
#include "core/fixed/overflow.h"
#include "neural/zad_frontend/zad_feature.h"
#include "neural/zad_frontend/zad_pcm_conditioning.h"
#include "support/fuzz_seeds.h"

namespace {

[[noreturn]] void differ(const char* what) {
  std::fprintf(stderr, "neural front end: %s\n", what);
  std::abort();
}

struct Reader {
  const u8* p;
  size_t n, at = 0;
  u8 byte() { return at < n ? p[at++] : 0; }
  i16 half() { return static_cast<i16>(byte() | (byte() << 8)); }
  std::vector<u8> bytes(size_t count) {
    std::vector<u8> v(count);
    for (u8& b : v) b = byte();
    return v;
  }
};

struct Run {
  std::vector<std::vector<i32>> frames;
  std::vector<i16> pcm;
  u32 overflow = 0;
  bool operator==(const Run&) const = default;
};

// A record of the size its count asks for, or just the head when the count is out of range.
std::vector<u8> record(Reader& r, i16 count, int lo, int hi, u32 (*size)(i32)) {
  std::vector<u8> rec(4);
  rec[0] = r.byte();
  rec[1] = r.byte();
  std::memcpy(rec.data() + 2, &count, 2);
  if (count < lo || count > hi) return rec;
  const std::vector<u8> body = r.bytes(size(count) - 4);
  rec.insert(rec.end(), body.begin(), body.end());
  return rec;
}

template <class Block>
void check_round_trip(const Block& block, void (*write)(const Block*, void*), i32 (*update)(Block*, const void*),
                      u32 size) {
  std::vector<u8> back(size);
  write(&block, back.data());
  Block again = block;
  if (update(&again, back.data()) != 0 || std::memcmp(&again, &block, sizeof block) != 0) differ("a record round trip");
}

Run run(const u8* data, size_t size) {
  Run out;
  Reader r{data, size};
  const u8 switches = r.byte();
  ZadGainParams gains;
  zad_gain_default_init(&gains);
  ZadHpfParams hpf;
  zad_hpf_default_init(&hpf);
  const i16 gain_count = r.half();
  const std::vector<u8> grec = record(r, gain_count, 0, ZAD_MAX_CHANNELS, zad_gain_record_size);
  if ((zad_gain_update_init(&gains, grec.data()) == 0) != (gain_count >= 0 && gain_count <= ZAD_MAX_CHANNELS))
    differ("the gain count check");
  const i16 stages = r.half();
  const std::vector<u8> hrec = record(r, stages, 0, ZAD_HPF_MAX_STAGES, zad_hpf_record_size);
  if ((zad_hpf_update_init(&hpf, hrec.data()) == 0) != (stages >= 0 && stages <= ZAD_HPF_MAX_STAGES))
    differ("the stage count check");
  check_round_trip(gains, zad_gain_write_record, zad_gain_update_init, zad_gain_record_size(gains.count));
  check_round_trip(hpf, zad_hpf_write_record, zad_hpf_update_init, zad_hpf_record_size(hpf.num_stages));
  gains.enable = switches & 1;
  hpf.enable = (switches >> 1) & 1;
  const u32 channel = switches >> 4;

  Zad_feature rec{};
  std::vector<i64> work_words(ZAD_FEATURE_WORK_BYTES / 8);
  auto* work = reinterpret_cast<ZadFeatureWork*>(work_words.data());
  ZadBiquadState state{};
  clearOverflow();
  for (int blocks = 0; blocks < 64 && r.at < r.n; ++blocks) {
    const size_t len = 3u * r.byte();
    std::vector<i16> pcm(len);
    for (i16& s : pcm) s = r.half();
    const std::vector<i16> in = pcm;
    std::vector<i16> cond(len);
    zad_pcm_condition(&gains, &hpf, channel, in.data(), cond.data(), &state, static_cast<u32>(len));
    const std::vector<i16>& src = gains.enable == 1 || hpf.enable == 1 ? cond : in;
    out.pcm.insert(out.pcm.end(), src.begin(), src.end());
    size_t at = 0;
    while (at < len) {
      const u32 left = static_cast<u32>(len - at);
      const u32 held = rec.held;
      // The step split in two, to see every magnitude against sqrt_compute.
      const u32 take = std::min<u32>(left, ZAD_FRAME_SHIFT);
      const bool frame = (held == ZAD_WINDOW_LEN ? ZAD_WINDOW_LEN - ZAD_FRAME_SHIFT : held) + take >= ZAD_WINDOW_LEN;
      const i32 res = zad_feature_process(&rec, work, src.data() + at, left);
      if (res != (frame ? 0 : 2) || rec.taken == 0 || rec.taken > take || rec.held > ZAD_WINDOW_LEN) differ("a step");
      if (res == 0) {
        ZadFeatureWork bins = *work;
        zad_feature_spectrum(&rec, &bins);
        std::vector<i32> want(ZAD_FFT_BINS);
        for (int k = 0; k < ZAD_FFT_BINS; ++k) {
          const i64 re = bins.spectrum[2 * k] >> 8, im = bins.spectrum[2 * k + 1] >> 8;
          want[k] = sqrt_compute(static_cast<i32>(std::min<i64>(re * re + im * im, INT32_MAX)), 41, 36);
        }
        if (!std::equal(want.begin(), want.end(), work->spectrum)) differ("a magnitude");
        out.frames.emplace_back(rec.mel, rec.mel + ZAD_MEL_BANDS);
      }
      at += rec.taken;
    }
  }
  out.overflow = giOverflow;
  return out;
}

std::vector<u8> seed(u8 switches, std::vector<i16> gains, bool filter, int blocks, int amplitude, int period) {
  std::vector<u8> s = {switches};
  const auto half = [&](i32 v) {
    s.push_back(static_cast<u8>(v));
    s.push_back(static_cast<u8>(v >> 8));
  };
  half(static_cast<i32>(gains.size()));
  s.push_back(1), s.push_back(0);
  for (i16 g : gains) half(g);
  if (filter) {
    half(2);
    s.push_back(1), s.push_back(0);
    const std::vector<u8> shifts = {1, 0, 1, 0, 1, 0, 1, 0};
    s.insert(s.end(), shifts.begin(), shifts.end());
    for (int st = 0; st < 2; ++st)
      for (int k = 0; k < 3; ++k)
        for (int b = 0; b < 4; ++b) s.push_back(static_cast<u8>(zad_hpf_default_numerators[st][k] >> (8 * b)));
    for (int st = 0; st < 2; ++st)
      for (int k = 0; k < 2; ++k)
        for (int b = 0; b < 4; ++b) s.push_back(static_cast<u8>(zad_hpf_default_feedback[st][k] >> (8 * b)));
  } else {
    half(0);
    s.push_back(0), s.push_back(0);
  }
  int t = 0;
  for (int b = 0; b < blocks; ++b) {
    const int len = 53 + 40 * (b % 4);
    s.push_back(static_cast<u8>(len));
    for (int i = 0; i < 3 * len; ++i, ++t) half((t / period) % 2 ? amplitude : -amplitude + (t % 7) * 100);
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = kvtest::seed_directory()) {
    kvtest::write_seed(dir, "frontend_plain", seed(0, {}, false, 12, 3000, 19));
    kvtest::write_seed(dir, "frontend_gain_filter", seed(0x23, {8192, 16384, 4096}, true, 10, 9000, 40));
    kvtest::write_seed(dir, "frontend_full_scale", seed(0x03, {32767, -32768}, true, 8, 32767, 80));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Run base = [&] {
    const kv::KernelPathOverride pin(kv::KernelPath::kBaseline);
    return run(data, size);
  }();
  if (kv::kernel_path_supported(kv::KernelPath::kAvx2)) {
    const kv::KernelPathOverride pin(kv::KernelPath::kAvx2);
    if (!(run(data, size) == base)) differ("the kernel paths");
  }
  return 0;
}
