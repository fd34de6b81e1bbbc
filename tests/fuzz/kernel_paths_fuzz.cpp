// The baseline and AVX2 kernel paths on arbitrary inputs: the 32x16 complex and real FFTs
// (built-in or arbitrary twiddles, every size, the real FFT also with its output overlapping its
// input) and the front-end kernels, chained as in a frame or each on arbitrary data, run on
// both paths; their results and the overflow flag must be the same bit for bit. On a
// processor without AVX2 only the baseline runs (still checked for memory safety).
//
// The bytes are read in order (zeros past the end): a complex FFT, a real FFT, then a front
// end, each as a few header bytes and a "fill" per buffer (see Reader::fill).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include "core/signal/fft_32x16.h"
#include "core/signal/frontend_kernels.h"
#include "core/base/kernel_path.h"
#include "core/fixed/overflow.h"
#include "support/fuzz_seeds.h"

namespace {

using kv::KernelPath;

constexpr int kTw1 = 3072;
constexpr int kTw2 = 128;
constexpr int kBins = 256;
constexpr int kBands = 22;
constexpr int kCepstra = 12;

// Values where the kernels change arithmetic: the type limits, the +-2^28 and +-2^29 bounds
// of the saturation-free FFT stages, the 16-bit corners.
constexpr i64 kEdges[] = {INT32_MIN,
                          INT32_MAX,
                          INT32_MIN + 1,
                          INT32_MAX - 1,
                          0,
                          1,
                          -1,
                          1 << 28,
                          (1 << 28) - 1,
                          -(1 << 28),
                          -(1 << 28) - 1,
                          1 << 29,
                          (1 << 29) - 1,
                          -(1 << 29),
                          -(1 << 29) - 1,
                          32767,
                          -32768,
                          1 << 15,
                          0x7FFF0000,
                          -0x7FFF0000};
constexpr int kEdgeCount = static_cast<int>(sizeof kEdges / sizeof kEdges[0]);

template <class T>
T wrap(u64 v) {
  return static_cast<T>(v);
}

u64 next(u64& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

enum FillMode : u8 { kRaw, kRandom, kScaled, kEdge, kRamp, kModes };

class Reader {
 public:
  Reader(const u8* p, size_t n) : p_(p), n_(n) {}
  u8 byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  u32 word() {
    u32 w = 0;
    for (int i = 0; i < 4; ++i) w |= u32{byte()} << (8 * i);
    return w;
  }

  // count values: a mode byte (raw bytes, random, random shifted right, edge values, a
  // wrapping ramp) with its parameters, then up to three edge values at chosen places.
  template <class T>
  void fill(std::vector<T>& out, size_t count) {
    out.assign(count, T{});
    const u8 mode = byte() % kModes;
    u64 s = 0, step = 0;
    int shift = 0;
    if (mode == kRandom || mode == kScaled || mode == kEdge) s = (u64{word()} << 32 | 0x9E3779B9u) | 1;
    if (mode == kScaled) shift = byte() % (8 * sizeof(T));
    if (mode == kRamp) s = word(), step = word();
    using S = std::make_signed_t<T>;
    for (size_t k = 0; k < count; ++k) {
      switch (mode) {
        case kRaw: {
          u64 v = 0;
          for (size_t b = 0; b < sizeof(T); ++b) v |= u64{byte()} << (8 * b);
          out[k] = wrap<T>(v);
          break;
        }
        case kRandom:
          out[k] = wrap<T>(next(s));
          break;
        case kScaled:
          out[k] = static_cast<T>(static_cast<S>(wrap<T>(next(s))) >> shift);
          break;
        case kEdge:
          out[k] = wrap<T>(static_cast<u64>(kEdges[next(s) % kEdgeCount]));
          break;
        default:
          out[k] = wrap<T>(s + k * step);
          break;
      }
    }
    const int spikes = byte() % 4;
    for (int i = 0; i < spikes; ++i) {
      const u32 at = word();
      const u8 which = byte();
      if (count != 0) out[at % count] = wrap<T>(static_cast<u64>(kEdges[which % kEdgeCount]));
    }
  }

 private:
  const u8* p_;
  size_t n_;
};

// Complex data as packed i64 words from 2 count i32 parts (re first).
void fill_complex(Reader& r, std::vector<i64>& out, size_t count) {
  std::vector<i32> parts;
  r.fill(parts, 2 * count);
  out.resize(count);
  for (size_t k = 0; k < count; ++k) {
    out[k] = static_cast<i64>((u64{static_cast<u32>(parts[2 * k + 1])} << 32) | static_cast<u32>(parts[2 * k]));
  }
}

const bool g_avx2 = kv::kernel_path_supported(KernelPath::kAvx2);

[[noreturn]] void differ(const char* what) {
  std::fprintf(stderr, "kernel_paths_fuzz: %s differs between the baseline and AVX2 paths\n", what);
  std::abort();
}

// Runs `kernel` on a copy of `start` on each path and aborts when the copies or the overflow
// flags differ.
template <class State, class Kernel>
void compare_paths(const char* what, const State& start, Kernel kernel) {
  auto run = [&](KernelPath path, State& s) {
    const kv::KernelPathOverride pin(path);
    clearOverflow();
    kernel(s);
    return isOverflow();
  };
  State base = start;
  const u32 base_overflow = run(KernelPath::kBaseline, base);
  if (!g_avx2) return;
  State other = start;
  const u32 other_overflow = run(KernelPath::kAvx2, other);
  if (other_overflow != base_overflow) differ(what);
  if (!(other == base)) differ(what);
}

// A size from a byte: mostly 2^(lo + b % 11), sometimes any i16 (the kernels refuse the bad).
i16 pick_size(Reader& r, int lo) {
  const u8 b = r.byte();
  if (b < 0xF0) return static_cast<i16>(1 << (lo + b % 11));
  return static_cast<i16>(r.word());
}

bool power_of_two_in(int v, int lo, int hi) { return v >= lo && v <= hi && (v & (v - 1)) == 0; }

struct Cfft {
  i16 n;
  std::vector<i64> in, out;
  std::vector<i32> tw;  // empty: the built-in table
  bool operator==(const Cfft&) const = default;
};

void complex_fft(Reader& r) {
  Cfft s;
  s.n = pick_size(r, 2);
  const bool custom = (r.byte() & 1) != 0;
  const size_t points = power_of_two_in(s.n, 4, 4096) ? static_cast<size_t>(s.n) : 1;
  fill_complex(r, s.in, points);
  s.out.assign(points, 0x5A5A5A5A5A5A5A5A);
  if (custom) r.fill(s.tw, kTw1);
  compare_paths("cmplxfft32x16", s, [](Cfft& c) {
    cmplxfft32x16(c.in.data(), c.n, c.tw.empty() ? KenvarLib_Wt1 : c.tw.data(), c.out.data());
  });
}

struct Rfft {
  i16 n;
  size_t half;         // N / 2 complex inputs
  bool overlap;        // in = out + N / 2 in one buffer
  std::vector<i64> in, out;
  std::vector<i32> tw1, tw2;  // empty: the built-in tables
  bool operator==(const Rfft&) const = default;
};

enum RfftFlags : u8 { kCustomTw1 = 1, kCustomTw2 = 2, kOverlap = 4 };

void real_fft(Reader& r) {
  Rfft s;
  s.n = pick_size(r, 3);
  const u8 flags = r.byte();
  // An odd N takes (N - 1) / 2 inputs, as the kernel reads it.
  s.half = power_of_two_in(s.n / 2, 4, 4096) ? static_cast<size_t>(s.n / 2) : 1;
  s.overlap = (flags & kOverlap) != 0;
  fill_complex(r, s.in, s.half);
  if ((flags & kCustomTw1) != 0) r.fill(s.tw1, kTw1);
  // The built-in split twiddles cover up to 512 samples.
  if ((flags & kCustomTw2) != 0 || s.half / 2 > kTw2) r.fill(s.tw2, std::max<size_t>(s.half / 2, 1));
  if (s.overlap) {
    s.out.assign(2 * s.half, 0x5A5A5A5A5A5A5A5A);
    std::copy(s.in.begin(), s.in.end(), s.out.begin() + static_cast<std::ptrdiff_t>(s.half));
    s.in.clear();
  } else {
    s.out.assign(s.half + 1, 0x5A5A5A5A5A5A5A5A);
  }
  compare_paths("kenvarLib_rfft_32x16", s, [](Rfft& c) {
    const i32* tw1 = c.tw1.empty() ? KenvarLib_Wt1 : c.tw1.data();
    const i32* tw2 = c.tw2.empty() ? KenvarLib_Wt2 : c.tw2.data();
    const i64* in = c.overlap ? c.out.data() + c.half : c.in.data();
    if (c.n == 512 && c.tw1.empty() && c.tw2.empty()) {
      kenvarLib_realft(in, c.out.data());
    } else {
      kenvarLib_rfft_32x16(in, c.n, tw1, tw2, c.out.data());
    }
  });
}

// Which stages of the front end take their own data instead of the previous stage's output.
enum Fresh : u8 { kFreshSamples = 1, kFreshBins = 2, kFreshPower = 4, kFreshBands = 8, kFreshLog = 16, kFreshCeps = 32 };

struct FrontEnd {
  i16 n;
  u8 fresh;
  std::vector<i32> frame;
  std::vector<i16> window;
  i32 mean = 0;
  std::vector<i64> samples, spectrum, bins;
  std::vector<u32> power, power_in;
  std::vector<i32> bands, log_in, dct_in;
  std::vector<i16> cepstra, lift;
  i16 c0 = 0;
  bool operator==(const FrontEnd&) const = default;
};

template <class T>
void take(bool fresh, const std::vector<T>& from, std::vector<T>& to) {
  if (!fresh) std::copy(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(to.size()), to.begin());
}

void front_end(Reader& r) {
  FrontEnd s;
  const u8 b = r.byte();
  const u32 w = r.word();
  s.n = b < 200 ? static_cast<i16>(1 + w % 640) : b < 250 ? static_cast<i16>(1 + w % 32767) : static_cast<i16>(w);
  s.fresh = r.byte();
  const size_t n = s.n >= 1 ? static_cast<size_t>(s.n) : 1;
  r.fill(s.frame, n);
  r.fill(s.window, n);
  // Fresh stage inputs are filled now; the others are copied from the stage before.
  if ((s.fresh & kFreshSamples) != 0) fill_complex(r, s.samples, kBins); else s.samples.assign(kBins, 0);
  if ((s.fresh & kFreshBins) != 0) fill_complex(r, s.bins, kBins); else s.bins.assign(kBins, 0);
  if ((s.fresh & kFreshPower) != 0) r.fill(s.power_in, kBins); else s.power_in.assign(kBins, 0);
  if ((s.fresh & kFreshBands) != 0) r.fill(s.log_in, kBands); else s.log_in.assign(kBands, 0);
  if ((s.fresh & kFreshLog) != 0) r.fill(s.dct_in, kBands); else s.dct_in.assign(kBands, 0);
  if ((s.fresh & kFreshCeps) != 0) r.fill(s.lift, kCepstra); else s.lift.assign(kCepstra, 0);
  s.spectrum.assign(kBins + 1, 0);
  s.power.assign(kBins, 0);
  s.bands.assign(kBands, 0);
  s.cepstra.assign(kCepstra, 0);

  compare_paths("the front-end kernels", s, [](FrontEnd& c) {
    c.mean = kenvarLib_preprocess(c.frame.data(), c.n, c.window.data());
    if ((c.fresh & kFreshSamples) == 0) {
      // Up to 512 samples, two to an i64 (even samples in the low half), zero-padded.
      for (size_t i = 0; i < std::min<size_t>(c.frame.size(), 2 * kBins); ++i) {
        const u64 v = static_cast<u32>(c.frame[i]);
        c.samples[i / 2] = static_cast<i64>(static_cast<u64>(c.samples[i / 2]) | (i % 2 == 0 ? v : v << 32));
      }
    }
    kenvarLib_realft(c.samples.data(), c.spectrum.data());
    take((c.fresh & kFreshBins) != 0, c.spectrum, c.bins);
    kenvarLib_get_power_spectrum(c.bins.data(), c.power.data());
    take((c.fresh & kFreshPower) != 0, c.power, c.power_in);
    kenvarLib_get_filter_bank(c.power_in.data(), c.bands.data());
    take((c.fresh & kFreshBands) != 0, c.bands, c.log_in);
    kenvarLib_log_filter_bank(c.log_in.data());
    take((c.fresh & kFreshLog) != 0, c.log_in, c.dct_in);
    kenvarLib_DCT(c.dct_in.data(), c.cepstra.data());
    take((c.fresh & kFreshCeps) != 0, c.cepstra, c.lift);
    kenvarLib_weight_cepstrum(c.lift.data());
    c.c0 = kenvarLib_get_c0(c.dct_in.data());
  });
}

// ---- Seeds ---------------------------------------------------------------------------------

struct Seed {
  std::vector<u8> bytes;
  Seed& byte(u8 b) {
    bytes.push_back(b);
    return *this;
  }
  Seed& word(u32 w) {
    for (int i = 0; i < 4; ++i) byte(static_cast<u8>(w >> (8 * i)));
    return *this;
  }
  // A fill without spikes.
  Seed& random(u32 seed) { return byte(kRandom).word(seed).byte(0); }
  Seed& scaled(u32 seed, u8 shift) { return byte(kScaled).word(seed).byte(shift).byte(0); }
  Seed& edges(u32 seed) { return byte(kEdge).word(seed).byte(0); }
  Seed& ramp(u32 start, u32 step) { return byte(kRamp).word(start).word(step).byte(0); }
};

// A size byte for 2^log2 from the lowest exponent lo.
u8 size_byte(int log2, int lo) { return static_cast<u8>(log2 - lo); }

std::vector<u8> speech_frame_seed() {
  Seed s;
  s.byte(size_byte(9, 2)).byte(0).scaled(1, 18);                      // 512-point complex FFT
  s.byte(size_byte(9, 3)).byte(0).scaled(2, 17);                      // 512-sample real FFT
  s.byte(0).word(399).byte(0).scaled(3, 18).ramp(0, 20);  // 400 samples, a chain
  return s.bytes;
}

std::vector<u8> extremes_seed() {
  Seed s;
  s.byte(size_byte(12, 2)).byte(1).edges(4).edges(5);                     // 4096 points, odd twiddles
  s.byte(size_byte(13, 3)).byte(kCustomTw1 | kCustomTw2).edges(6).edges(7).edges(8);
  s.byte(0).word(511).byte(0x3F).edges(9).edges(10);
  s.edges(11).edges(12).edges(13).edges(14).edges(15).edges(16);  // every stage fresh
  return s.bytes;
}

std::vector<u8> small_sizes_seed() {
  Seed s;
  s.byte(size_byte(3, 2)).byte(1).random(17).random(18);                  // 8 points
  s.byte(size_byte(3, 3)).byte(kOverlap | kCustomTw2).random(19).random(20);  // 8 samples in place
  s.byte(0).word(4).byte(0).random(21).random(22);                     // 5 samples
  return s.bytes;
}

std::vector<u8> bounded_edge_seed() {
  Seed s;
  s.byte(size_byte(6, 2)).byte(0).scaled(23, 3);    // parts just inside and past +-2^28
  s.byte(size_byte(10, 3)).byte(kOverlap).scaled(24, 2);
  s.byte(0).word(255).byte(kFreshPower | kFreshBands).scaled(25, 2).scaled(26, 2);
  s.random(27).scaled(28, 4);
  return s.bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (g_avx2) {
    const kv::KernelPathOverride pin(KernelPath::kAvx2);
    if (kv::active_kernel_path() != KernelPath::kAvx2) differ("the pinned path");
  }
  if (const char* dir = kvtest::seed_directory()) {
    kvtest::write_seed(dir, "kernel_paths_speech_frame", speech_frame_seed());
    kvtest::write_seed(dir, "kernel_paths_extremes", extremes_seed());
    kvtest::write_seed(dir, "kernel_paths_small_sizes", small_sizes_seed());
    kvtest::write_seed(dir, "kernel_paths_bounded_edge", bounded_edge_seed());
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r(data, size);
  complex_fft(r);
  real_fft(r);
  front_end(r);
  return 0;
}
