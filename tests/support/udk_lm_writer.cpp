// User-defined-keyword language-model writer for tests.

#include "support/udk_lm_writer.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <stdexcept>

#include "LanguageModelParser.h"

namespace kvtest {

namespace {

void put32(std::vector<u8>& out, i32 v) {
  u8 b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}
void putF(std::vector<u8>& out, float v) {
  u8 b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}
// Overwrites in place and never grows the buffer, so the caller keeps at + 4 within it.
void set32(std::vector<u8>& out, size_t at, i32 v) { std::memcpy(out.data() + at, &v, 4); }
i32 get32(const std::vector<u8>& in, size_t at) {
  i32 v;
  std::memcpy(&v, in.data() + at, 4);
  return v;
}
void set16(std::vector<u8>& out, size_t at, u16 v) { std::memcpy(out.data() + at, &v, 2); }

// Where the fields of a written FST section sit, from the section's start.
struct FstLayout {
  std::vector<i32> position;  // table position of each state
  std::vector<i32> firstArcOfState;  // index of each state's first arc (-1 for none)
  // Byte offsets of the parts, so a caller adds where the section starts in the whole file. The
  // counts below are those written: k table entries, a arcs, m symbols and b bytes of names.
  size_t table = 0, finals = 0, arcs = 0, offsets = 0, names = 0;
  i32 k = 0, a = 0, m = 0, b = 0;
};

// Writes the state table, finals, arcs and symbols, and records in lay where each part went. The
// table has one block per state, an arc count followed by that many arc indices. Finals and arc
// targets are stored as table positions, not state numbers, so the positions are worked out before
// any byte is written. States with 2, 1 and 0 arcs sit at positions 0, 3 and 5, and the table has
// 6 entries.
std::vector<u8> writeFst(const UdkFst& fst, FstLayout& lay, bool extraTableEntry) {
  const int n = fst.numStates;
  std::vector<std::vector<int>> arcsOf(static_cast<size_t>(n > 0 ? n : 0));
  for (size_t i = 0; i < fst.arcs.size(); ++i) {
    const int from = fst.arcs[i].from;
    // Only the source state is checked here; a target or final outside the states throws from the
    // at() calls below.
    if (from < 0 || from >= n) throw std::invalid_argument("arc from a state that does not exist");
    arcsOf[static_cast<size_t>(from)].push_back(static_cast<int>(i));
  }
  lay.position.assign(arcsOf.size(), 0);
  lay.firstArcOfState.assign(arcsOf.size(), -1);
  i32 pos = 0;
  for (size_t s = 0; s < arcsOf.size(); ++s) {
    lay.position[s] = pos;
    if (!arcsOf[s].empty()) lay.firstArcOfState[s] = arcsOf[s][0];
    pos += 1 + static_cast<i32>(arcsOf[s].size());
  }
  std::vector<u8> out;
  put32(out, n);
  // The extra entry is counted in k and written as a trailing 0 that belongs to no state's block.
  lay.k = pos + (extraTableEntry ? 1 : 0);
  put32(out, lay.k);
  lay.table = out.size();
  for (const auto& arcs : arcsOf) {
    put32(out, static_cast<i32>(arcs.size()));
    for (int a : arcs) put32(out, a);
  }
  if (extraTableEntry) put32(out, 0);
  put32(out, static_cast<i32>(fst.finals.size()));
  lay.finals = out.size();
  for (int f : fst.finals) put32(out, lay.position.at(static_cast<size_t>(f)));
  lay.a = static_cast<i32>(fst.arcs.size());
  put32(out, lay.a);
  lay.arcs = out.size();
  // An arc takes 12 bytes: input label at 0, output label at 2, weight at 4, target position at 8.
  // The corruption code relies on these offsets.
  for (const UdkArc& a : fst.arcs) {
    u8 b[4];
    std::memcpy(b, &a.input, 2);
    std::memcpy(b + 2, &a.output, 2);
    out.insert(out.end(), b, b + 4);
    putF(out, a.weight);
    put32(out, lay.position.at(static_cast<size_t>(a.to)));
  }
  lay.m = static_cast<i32>(fst.symbols.size());
  put32(out, lay.m);
  lay.offsets = out.size();
  std::vector<u8> names;
  for (const std::string& s : fst.symbols) {
    // The offset is taken before the name is appended: "<eps>" and "ph_1" start at 0 and 6, and a
    // third name would start at 11, as the NULs count.
    put32(out, static_cast<i32>(names.size()));
    names.insert(names.end(), s.begin(), s.end());
    names.push_back(0);
  }
  lay.b = static_cast<i32>(names.size());
  put32(out, lay.b);
  lay.names = out.size();
  out.insert(out.end(), names.begin(), names.end());
  return out;
}

}  // namespace

// Walks the numeric values from BadMagic to EpsilonCycle, so None is left out and a new corruption
// is covered only if it lies between those two.
std::vector<UdkCorruption> udk_all_corruptions() {
  std::vector<UdkCorruption> all;
  for (int c = static_cast<int>(UdkCorruption::BadMagic); c <= static_cast<int>(UdkCorruption::EpsilonCycle); ++c) {
    all.push_back(static_cast<UdkCorruption>(c));
  }
  return all;
}

const char* udk_corruption_name(UdkCorruption c) {
  // Indexed by the enum value, so the order here has to follow the enum.
  static const char* const names[] = {
      "None", "BadMagic", "Truncated", "NegativeStates", "NegativeGaussians", "WrongDim", "SetPastEnd",
      "NegativeFirst", "NegativeCount", "RangePastGaussians", "NoFillerState", "NoFstStates", "BlockPastTable",
      "TableLongerThanBlocks", "ArcIndexOutOfRange", "FinalNotAtBlock", "TargetNotAtBlock",
      "InputLabelPastStates", "OutputLabelPastSymbols", "OutputLabelPastStates", "SymbolOffsetPastNames",
      "NamesWithoutNul", "EpsilonCycle"};
  return names[static_cast<int>(c)];
}

// Values are grouped by kind: three counts, the first index of each state, the Gaussians per
// state, then all constants, all means and all inverse variances. States with 3 and 1 Gaussians
// give first = 0, 3 and count = 3, 1, with a total of 4. A mean or inverse variance shorter than
// dim throws from at().
std::vector<u8> udk_write_gmm_set(const UdkGmmSet& set) {
  std::vector<u8> out;
  std::vector<i32> first, count;
  i32 g = 0;
  for (const auto& st : set.states) {
    first.push_back(g);
    count.push_back(static_cast<i32>(st.size()));
    g += static_cast<i32>(st.size());
  }
  put32(out, static_cast<i32>(set.states.size()));
  put32(out, g);
  put32(out, set.dim);
  for (i32 v : first) put32(out, v);
  for (i32 v : count) put32(out, v);
  for (const auto& st : set.states)
    for (const auto& gs : st) putF(out, gs.gconst);
  for (const auto& st : set.states)
    for (const auto& gs : st)
      for (int d = 0; d < set.dim; ++d) putF(out, gs.mean.at(static_cast<size_t>(d)));
  for (const auto& st : set.states)
    for (const auto& gs : st)
      for (int d = 0; d < set.dim; ++d) putF(out, gs.ivar.at(static_cast<size_t>(d)));
  return out;
}

std::vector<u8> udk_write_fst(const UdkFst& fst) {
  FstLayout lay;
  return writeFst(fst, lay, false);
}

// Writes the header, both Gaussian sets and the FST, with at most one defect. A few defects change
// a copy of the model, or the table, before writing, so that the lengths stay consistent; the
// others patch the finished bytes at offsets recorded on the way. The caller's model is not
// touched.
std::vector<u8> udk_write(const UdkLanguageModel& model, UdkCorruption c) {
  UdkLanguageModel lm = model;
  using C = UdkCorruption;
  const int s1 = static_cast<int>(lm.set1.states.size());
  if (c == C::NoFillerState) lm.set2.states.resize(1);
  // With 5 states this leaves symbols 0 to 3, so label 4, patched in below, names a valid state
  // but no symbol.
  if (c == C::OutputLabelPastSymbols) lm.fst.symbols.resize(static_cast<size_t>(s1 - 1));
  // The reverse case: with 5 states there are 6 symbols, so label 5 has a symbol but no state.
  if (c == C::OutputLabelPastStates) lm.fst.symbols.resize(static_cast<size_t>(s1 + 1), "extra");

  std::vector<u8> out(LanguageModelParser::MagicNumber, LanguageModelParser::MagicNumber + 8);
  // Eight magic bytes and these eight make a 16-byte header; the last two stay zero.
  u8 fields[8] = {};
  std::memcpy(fields, &lm.localeId, 2);
  std::memcpy(fields + 2, &lm.field10, 2);
  std::memcpy(fields + 4, &lm.field12, 2);
  out.insert(out.end(), fields, fields + 8);
  const size_t set1 = out.size();
  const std::vector<u8> g1 = udk_write_gmm_set(lm.set1);
  out.insert(out.end(), g1.begin(), g1.end());
  const std::vector<u8> g2 = udk_write_gmm_set(lm.set2);
  out.insert(out.end(), g2.begin(), g2.end());
  const size_t fst = out.size();
  FstLayout lay;
  const std::vector<u8> f = writeFst(lm.fst, lay, c == C::TableLongerThanBlocks);
  out.insert(out.end(), f.begin(), f.end());

  // Read back from the written set, whose second word is the Gaussian total. The per-state arrays
  // start after the three counts, at byte 12.
  const i32 g = get32(out, set1 + 4);
  const size_t first = set1 + 12, count = first + 4 * static_cast<size_t>(s1);
  const size_t lastState = static_cast<size_t>(s1 - 1);
  auto arcAt = [&](int i) { return fst + lay.arcs + 12 * static_cast<size_t>(i); };
  // A state with arcs that is not final, and one with arcs that is final.
  int open = -1, closed = -1;
  for (int s = 0; s < lm.fst.numStates; ++s) {
    if (lay.firstArcOfState[static_cast<size_t>(s)] < 0) continue;
    bool fin = false;
    for (int x : lm.fst.finals) fin = fin || x == s;
    if (fin && closed < 0) closed = s;
    if (!fin && open < 0) open = s;
  }
  switch (c) {
    case C::None:
    case C::NoFillerState:
    case C::TableLongerThanBlocks:
      break;
    case C::BadMagic: out[3] ^= 0x20; break;
    case C::Truncated: out.pop_back(); break;
    case C::NegativeStates: set32(out, set1, -1); break;
    case C::NegativeGaussians: set32(out, set1 + 4, -1); break;
    case C::WrongDim: set32(out, set1 + 8, kUdkDim - 1); break;
    // Claims a million more Gaussians than were written, so the arrays would reach past the end of
    // the data.
    case C::SetPastEnd: set32(out, set1 + 4, g + 1000000); break;
    case C::NegativeFirst: set32(out, first + 4 * lastState, -1); break;
    case C::NegativeCount: set32(out, count + 4 * lastState, -1); break;
    // Makes first + count equal to g + 1, one too many: with g = 8 and first = 6 the count becomes
    // 3, and the range reaches index 8 while the last Gaussian is 7.
    case C::RangePastGaussians: set32(out, count + 4 * lastState, g + 1 - get32(out, first + 4 * lastState)); break;
    case C::NoFstStates: set32(out, fst, 0); break;
    // The last block ends exactly at the end of the table, so raising its arc count without adding
    // entries pushes it over.
    case C::BlockPastTable: {
      const size_t at = fst + lay.table + 4 * static_cast<size_t>(lay.position.back());
      set32(out, at, get32(out, at) + 5);
      break;
    }
    // The + 1 steps over the arc count to the first arc index, which becomes a, one past the last
    // valid index.
    case C::ArcIndexOutOfRange: set32(out, fst + lay.table + 4 * static_cast<size_t>(lay.position[static_cast<size_t>(open)] + 1), lay.a); break;
    // One past the start of a block is inside it only if the state has arcs; for a state without
    // arcs it would be the start of the next block. That is why closed and open are chosen among
    // states with arcs.
    case C::FinalNotAtBlock: set32(out, fst + lay.finals, lay.position[static_cast<size_t>(closed)] + 1); break;
    case C::TargetNotAtBlock: set32(out, arcAt(0) + 8, lay.position[static_cast<size_t>(open)] + 1); break;
    case C::InputLabelPastStates: set16(out, arcAt(0), static_cast<u16>(s1)); break;
    case C::OutputLabelPastSymbols: set16(out, arcAt(0) + 2, static_cast<u16>(s1 - 1)); break;
    case C::OutputLabelPastStates: set16(out, arcAt(0) + 2, static_cast<u16>(s1)); break;
    // The names take bytes 0 to b - 1, so offset b is the first one outside.
    case C::SymbolOffsetPastNames: set32(out, fst + lay.offsets, lay.b); break;
    // Overwrites the NUL of the last name, leaving that string without an end.
    case C::NamesWithoutNul: out[fst + lay.names + static_cast<size_t>(lay.b) - 1] = 'x'; break;
    // Turns an arc of the open state into a loop onto itself with label 0, epsilon, on both sides,
    // so it can be followed without consuming a frame.
    case C::EpsilonCycle: {
      const size_t at = arcAt(lay.firstArcOfState[static_cast<size_t>(open)]);
      set16(out, at, 0);
      set16(out, at + 2, 0);
      set32(out, at + 8, lay.position[static_cast<size_t>(open)]);
      break;
    }
  }
  return out;
}

// The constant is the sum over dimensions of log(2 pi) - log(ivar), that is d * log(2 pi) plus the
// log determinant of the covariance, without a factor of -1/2. Two dimensions with ivar 1 give
// about 3.676. An inverse variance of zero or less adds only log(2 pi), which keeps log away from
// values it cannot take.
UdkGaussian udk_gaussian(const std::vector<float>& mean, const std::vector<float>& ivar) {
  UdkGaussian g;
  g.mean = mean;
  g.ivar = ivar;
  double c = 0.0;
  for (float iv : ivar) c += std::log(2.0 * std::numbers::pi) - (iv > 0.0f ? std::log(static_cast<double>(iv)) : 0.0);
  g.gconst = static_cast<float>(c);
  return g;
}

// Fits mean and diagonal variance from running sums, as E[x^2] - E[x]^2: values 1 and 3 give mean
// 2 and variance 5 - 4 = 1. All frames must be as long as the first. The floor has to be positive,
// because a single frame or constant values have variance 0 and would otherwise divide by zero.
// Without frames the result has mean 0 and the floor as its variance.
UdkGaussian udk_fit_gaussian(const std::vector<std::vector<float>>& frames, float varianceFloor) {
  const size_t d = frames.empty() ? kUdkDim : frames[0].size();
  std::vector<double> sum(d, 0.0), sq(d, 0.0);
  for (const auto& f : frames) {
    for (size_t i = 0; i < d; ++i) {
      sum[i] += f[i];
      sq[i] += static_cast<double>(f[i]) * f[i];
    }
  }
  const double n = frames.empty() ? 1.0 : static_cast<double>(frames.size());
  std::vector<float> mean(d), ivar(d);
  for (size_t i = 0; i < d; ++i) {
    const double m = sum[i] / n;
    double v = sq[i] / n - m * m;
    if (v < varianceFloor) v = varianceFloor;
    mean[i] = static_cast<float>(m);
    ivar[i] = static_cast<float>(1.0 / v);
  }
  return udk_gaussian(mean, ivar);
}

// The index in the list is the label: 0 is epsilon, 1 to units are the units, and the silence
// symbols take the three after them, as udk_free_loop_fst expects.
std::vector<std::string> udk_symbols(int units, bool silence) {
  std::vector<std::string> s{"<eps>"};
  for (int u = 1; u <= units; ++u) s.push_back("ph_" + std::to_string(u));
  if (silence) {
    s.push_back("ST_sp_2_1");
    s.push_back("ST_sp_3_1");
    s.push_back("ST_sp_4_1");
  }
  return s;
}

// A state's Gaussians cluster around one random centre: the first sits exactly on it, the others
// within 0.3 per dimension. Everything comes from one generator, so changing the order or number
// of draws changes the models that existing seeds give.
UdkGmmSet udk_random_set(int states, int gaussians, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> centre(-3.0f, 3.0f), offset(-0.3f, 0.3f), iv(0.5f, 2.0f);
  UdkGmmSet set;
  for (int s = 0; s < states; ++s) {
    std::vector<float> c(kUdkDim);
    for (float& v : c) v = centre(rng);
    std::vector<UdkGaussian> gs;
    for (int k = 0; k < gaussians; ++k) {
      std::vector<float> m(kUdkDim), ivar(kUdkDim);
      for (int d = 0; d < kUdkDim; ++d) {
        m[static_cast<size_t>(d)] = c[static_cast<size_t>(d)] + (k == 0 ? 0.0f : offset(rng));
        ivar[static_cast<size_t>(d)] = iv(rng);
      }
      gs.push_back(udk_gaussian(m, ivar));
    }
    set.states.push_back(gs);
  }
  return set;
}

UdkGmmSet udk_filler_set(unsigned seed) { return udk_random_set(2, 1, seed); }

// A left-to-right chain that accepts the labels in order, each held for one or more frames. The
// arc into a state outputs its label once, and the self-loop repeats the input with output 0.
// Labels {3, 5} give arcs 0 to 1 (3:3), 1 to 1 (3:0), 1 to 2 (5:5) and 2 to 2 (5:0), with state 2
// final. Since symbolCount includes epsilon, labels must stay below it.
UdkFst udk_linear_fst(const std::vector<int>& labels, int symbolCount) {
  UdkFst f;
  const int l = static_cast<int>(labels.size());
  f.numStates = l + 1;
  for (int i = 0; i <= l; ++i) {
    if (i >= 1) f.arcs.push_back({i, static_cast<u16>(labels[static_cast<size_t>(i - 1)]), 0, 0.0f, i});
    if (i < l) {
      const u16 lab = static_cast<u16>(labels[static_cast<size_t>(i)]);
      f.arcs.push_back({i, lab, lab, 0.0f, i + 1});
    }
  }
  f.finals = {l};
  f.symbols = udk_symbols(symbolCount - 1, false);
  return f;
}

// Unit u has its own state u, entered with its label as output and held by a self-loop with output
// 0. With silence, a three-state chain leads from state 0 to the units and another follows them.
// For 2 units the leading chain is states 3 to 5, the trailing one 6 to 8, and there are 9 states
// in all.
UdkFst udk_free_loop_fst(int units, bool silence) {
  UdkFst f;
  const int a2 = units + 1, a3 = units + 2, a4 = units + 3, b2 = units + 4, b3 = units + 5, b4 = units + 6;
  const u16 sp2 = static_cast<u16>(units + 1), sp3 = static_cast<u16>(units + 2), sp4 = static_cast<u16>(units + 3);
  f.numStates = silence ? units + 7 : units + 1;
  auto arc = [&](int from, u16 in, u16 out, int to) { f.arcs.push_back({from, in, out, 0.0f, to}); };
  // Units are entered from the end of the leading silence, or straight from the start state
  // without it.
  const int entry = silence ? a4 : 0;
  if (silence) {
    arc(0, sp2, sp2, a2);
    arc(a2, sp2, 0, a2);
    arc(a2, sp3, sp3, a3);
    arc(a3, sp3, 0, a3);
    arc(a3, sp4, sp4, a4);
    arc(a4, sp4, 0, a4);
  }
  for (int v = 1; v <= units; ++v) arc(entry, static_cast<u16>(v), static_cast<u16>(v), v);
  for (int u = 1; u <= units; ++u) {
    arc(u, static_cast<u16>(u), 0, u);
    for (int v = 1; v <= units; ++v) {
      // A unit has no second arc to itself, because its self-loop already takes that label; a
      // longer stretch is one long unit, not two.
      if (v != u) arc(u, static_cast<u16>(v), static_cast<u16>(v), v);
    }
    if (silence) arc(u, sp2, sp2, b2);
  }
  if (silence) {
    arc(b2, sp2, 0, b2);
    arc(b2, sp3, sp3, b3);
    arc(b3, sp3, 0, b3);
    arc(b3, sp4, sp4, b4);
    arc(b4, sp4, 0, b4);
    f.finals = {b4};
  } else {
    // Any unit may end the path, but state 0 is not final, so at least one unit is needed.
    for (int u = 1; u <= units; ++u) f.finals.push_back(u);
  }
  f.symbols = udk_symbols(units, silence);
  return f;
}

UdkLanguageModel udk_free_loop_model(int units, int gaussians, bool silence, unsigned seed) {
  UdkLanguageModel lm;
  // State i scores label i, so there is one state more than there are labels in use: state 0
  // stands for epsilon and only keeps the numbering aligned.
  lm.set1 = udk_random_set(units + 1 + (silence ? 3 : 0), gaussians, seed);
  lm.set2 = udk_filler_set(seed + 1);
  lm.fst = udk_free_loop_fst(units, silence);
  return lm;
}

// Emits durations[k] frames around the first Gaussian's mean of state labels[k], each value moved
// by at most noise. With q11, values are rounded to multiples of 1/2048, so 0.3 becomes 614/2048,
// about 0.2998. A label outside the set or a missing duration throws.
std::vector<std::vector<float>> udk_frames(const UdkGmmSet& set, const std::vector<int>& labels,
                                           const std::vector<int>& durations, float noise, unsigned seed,
                                           bool q11) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> jitter(-1.0f, 1.0f);
  std::vector<std::vector<float>> frames;
  for (size_t k = 0; k < labels.size(); ++k) {
    const UdkGaussian& g = set.states.at(static_cast<size_t>(labels[k])).at(0);
    for (int t = 0; t < durations.at(k); ++t) {
      std::vector<float> x(g.mean);
      for (float& v : x) {
        v += noise * jitter(rng);
        if (q11) v = std::round(v * 2048.0f) / 2048.0f;
      }
      frames.push_back(x);
    }
  }
  return frames;
}

UdkLaidModel::UdkLaidModel(const std::vector<u8>& blob, float scale, float penalty) {
  // Word storage gives the blob 4-byte alignment. The size is rounded up with one word to spare:
  // 10 bytes take 4 words. The end passed to the parsers is still that of the blob, not of the
  // storage.
  storage.assign((blob.size() + 3) / 4 + 1, 0u);
  u8* bytes = reinterpret_cast<u8*>(storage.data());
  if (!blob.empty()) std::memcpy(bytes, blob.data(), blob.size());
  if (!LanguageModelParser::validate(bytes, blob.size())) return;
  const u8* end = bytes + blob.size();
  // Parsing starts after the 16-byte header, and each init returns where the next section begins,
  // or null on failure. The order is therefore fixed, and a failure returns before the decoder is
  // set up.
  u8* p = set1.init(bytes + 16, end);
  u8* q = p != nullptr ? set2.init(p, end) : nullptr;
  if (q == nullptr) return;
  set1.setRelevance(12.0f);
  set2.setRelevance(12.0f);
  decoder.setScorer(&set1);
  ok = decoder.init(q, end, scale, penalty) == 0;
}

// Runs one whole utterance: reinit first, then the frames in order with their index as time, then
// the result over the frame count. Each frame is copied into x, because process takes a pointer to
// mutable floats and the caller's frames are const.
float udk_decode(FstDecoder& d, const std::vector<std::vector<float>>& frames, std::vector<int>& labels,
                 std::vector<int>& starts) {
  d.reinit();
  std::vector<float> x;
  for (size_t t = 0; t < frames.size(); ++t) {
    x = frames[t];
    d.process(static_cast<int>(t), x.data());
  }
  zeb::vector<int> l, f;
  const float score = d.computeResult(static_cast<int>(frames.size()), l, f);
  labels.assign(l.begin(), l.end());
  starts.assign(f.begin(), f.end());
  return score;
}

}  // namespace kvtest
