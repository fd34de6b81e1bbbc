// Layout checks of the language-model sections.

#include "enroll/udk_lm/lm_layout.h"

#include "zeb/zeb_vector.h"

namespace udk {

namespace {

constexpr i32 kMaxEpsilonDepth = 1024;
constexpr i64 kMaxWalkPerArc = 16;

// A cursor over [p, end) that refuses reads past the end.
struct Cursor {
  const u8* p;
  const u8* end;
  bool has(i64 bytes) const { return bytes >= 0 && bytes <= end - p; }
  bool take(i32& v) {
    if (!has(4)) return false;
    v = readI32(p);
    p += 4;
    return true;
  }
  // Skips `count` records of `size` bytes, answering where they start.
  const u8* span(i64 count, i64 size) {
    if (count < 0 || !has(count * size)) return nullptr;
    const u8* at = p;
    p += count * size;
    return at;
  }
};

// The epsilon walk of the decoder from each state is bounded: no cycle through non-final states
// (Kahn's walk, no recursion), at most kMaxEpsilonDepth nested epsilon arcs and at most
// kMaxWalkPerArc x (A + 1) arcs visited from one state.
bool epsilonWalkBounded(i32 n, const zeb::vector<i32>& from, const zeb::vector<i32>& to,
                        const zeb::vector<i32>& arcCount, i64 a) {
  zeb::vector<i32> indegree;
  indegree.resize(static_cast<u64>(n));
  zeb::vector<i32> start;
  start.resize(static_cast<u64>(n) + 1);
  for (u64 e = 0; e < from.size(); ++e) {
    ++indegree[static_cast<u64>(to[e])];
    ++start[static_cast<u64>(from[e]) + 1];
  }
  for (i32 s = 0; s < n; ++s) start[static_cast<u64>(s) + 1] += start[static_cast<u64>(s)];
  zeb::vector<i32> fill;
  fill.resize(static_cast<u64>(n));
  zeb::vector<i32> edges;
  edges.resize(from.size());
  for (u64 e = 0; e < from.size(); ++e) {
    const u64 s = static_cast<u64>(from[e]);
    edges[static_cast<u64>(start[s] + fill[s]++)] = to[e];
  }
  zeb::vector<i32> queue;
  queue.resize(static_cast<u64>(n));
  u64 head = 0, tail = 0;
  for (i32 s = 0; s < n; ++s) {
    if (indegree[static_cast<u64>(s)] == 0) queue[tail++] = s;
  }
  while (head < tail) {
    const u64 s = static_cast<u64>(queue[head++]);
    for (i32 e = start[s]; e < start[s + 1]; ++e) {
      const u64 t = static_cast<u64>(edges[static_cast<u64>(e)]);
      if (--indegree[t] == 0) queue[tail++] = static_cast<i32>(t);
    }
  }
  if (tail != static_cast<u64>(n)) return false;
  // Walk sizes and depths in reverse topological order, targets before their sources.
  const u64 cap = static_cast<u64>(kMaxWalkPerArc) * static_cast<u64>(a + 1);
  zeb::vector<u64> walk;
  walk.resize(static_cast<u64>(n));
  zeb::vector<i32> depth;
  depth.resize(static_cast<u64>(n));
  for (u64 q = tail; q-- > 0;) {
    const u64 s = static_cast<u64>(queue[q]);
    u64 w = static_cast<u64>(arcCount[s]);
    i32 deep = 0;
    for (i32 e = start[s]; e < start[s + 1]; ++e) {
      const u64 t = static_cast<u64>(edges[static_cast<u64>(e)]);
      w += walk[t];
      if (w > cap) return false;
      if (depth[t] + 1 > deep) deep = depth[t] + 1;
    }
    if (deep > kMaxEpsilonDepth) return false;
    walk[s] = w;
    depth[s] = deep;
  }
  return true;
}

}  // namespace

i64 gmmSetBytes(const u8* p, const u8* end) {
  if (p == nullptr || end < p || end - p < 12) return -1;
  const i64 s = readI32(p), g = readI32(p + 4), d = readI32(p + 8);
  if (s < 0 || g < 0 || d != kFeatureDim) return -1;
  const i64 bytes = 12 + 8 * s + 4 * g + 8 * g * d;
  if (bytes > end - p) return -1;
  const u8* first = p + 12;
  const u8* count = first + 4 * s;
  for (i64 i = 0; i < s; ++i) {
    const i64 f = readI32(first + 4 * i), c = readI32(count + 4 * i);
    if (f < 0 || c < 0 || f + c > g) return -1;
  }
  return bytes;
}

bool fstSectionValid(const u8* p, const u8* end, i64 set1States) {
  if (p == nullptr || end < p) return false;
  Cursor in{p, end};
  i32 n = 0, k = 0;
  if (!in.take(n) || !in.take(k) || n < 1 || k < 0) return false;
  const u8* table = in.span(k, 4);
  if (table == nullptr) return false;

  // Which state's block starts at each table position (-1: none).
  zeb::vector<i32> blockOf;
  blockOf.resize(static_cast<u64>(k));
  for (i32 i = 0; i < k; ++i) blockOf[static_cast<u64>(i)] = -1;
  i64 pos = 0;
  for (i32 s = 0; s < n; ++s) {
    if (pos >= k) return false;
    const i64 c = readI32(table + 4 * pos);
    if (c < 0 || c > k - pos - 1) return false;
    blockOf[static_cast<u64>(pos)] = s;
    pos += 1 + c;
  }
  if (pos != k) return false;

  i32 f = 0;
  if (!in.take(f)) return false;
  const u8* finals = in.span(f, 4);
  if (finals == nullptr) return false;
  zeb::vector<u8> isFinal;
  isFinal.resize(static_cast<u64>(n));
  for (i32 i = 0; i < f; ++i) {
    const i64 at = readI32(finals + 4 * static_cast<i64>(i));
    if (at < 0 || at >= k || blockOf[static_cast<u64>(at)] < 0) return false;
    isFinal[static_cast<u64>(blockOf[static_cast<u64>(at)])] = 1;
  }

  i32 a = 0;
  if (!in.take(a)) return false;
  const u8* arcs = in.span(a, 12);
  if (arcs == nullptr) return false;
  i32 m = 0;
  if (!in.take(m)) return false;
  const u8* offsets = in.span(m, 4);
  if (offsets == nullptr) return false;
  i32 b = 0;
  if (!in.take(b)) return false;
  const u8* names = in.span(b, 1);
  if (names == nullptr) return false;

  i64 lastNul = -1;
  for (i64 i = b - 1; i >= 0; --i) {
    if (names[i] == 0) {
      lastNul = i;
      break;
    }
  }
  for (i32 i = 0; i < m; ++i) {
    const i64 off = readI32(offsets + 4 * static_cast<i64>(i));
    if (off < 0 || off >= b || off > lastNul) return false;
  }

  for (i32 i = 0; i < a; ++i) {
    const u8* arc = arcs + 12 * static_cast<i64>(i);
    const i64 input = static_cast<i64>(arc[0]) | (static_cast<i64>(arc[1]) << 8);
    const i64 output = static_cast<i64>(arc[2]) | (static_cast<i64>(arc[3]) << 8);
    const i64 target = readI32(arc + 8);
    if (set1States >= 0 && input != 0 && input >= set1States) return false;
    if (output != 0 && (output >= m || output > 32767 || (set1States >= 0 && output >= set1States))) return false;
    if (target < 0 || target >= k || blockOf[static_cast<u64>(target)] < 0) return false;
  }

  // Arc indices of every block, then the epsilon arcs into non-final states, the ones the walk
  // follows (counted first, so the edge lists are sized once). A final state has no such arc
  // into it, so a cycle of them runs through non-final states only.
  auto epsilonTarget = [&](i64 idx) -> i32 {
    const u8* arc = arcs + 12 * idx;
    const i32 t = blockOf[static_cast<u64>(readI32(arc + 8))];
    const bool epsilon = arc[0] == 0 && arc[1] == 0;
    return epsilon && !isFinal[static_cast<u64>(t)] ? t : -1;
  };
  u64 edgeCount = 0;
  pos = 0;
  for (i32 s = 0; s < n; ++s) {
    const i64 c = readI32(table + 4 * pos);
    for (i64 j = 1; j <= c; ++j) {
      const i64 idx = readI32(table + 4 * (pos + j));
      if (idx < 0 || idx >= a) return false;
      if (epsilonTarget(idx) >= 0) ++edgeCount;
    }
    pos += 1 + c;
  }
  zeb::vector<i32> from, to;
  from.resize(edgeCount);
  to.resize(edgeCount);
  u64 e = 0;
  pos = 0;
  for (i32 s = 0; s < n; ++s) {
    const i64 c = readI32(table + 4 * pos);
    for (i64 j = 1; j <= c; ++j) {
      const i32 t = epsilonTarget(readI32(table + 4 * (pos + j)));
      if (t >= 0) {
        from[e] = s;
        to[e] = t;
        ++e;
      }
    }
    pos += 1 + c;
  }
  zeb::vector<i32> arcCount;
  arcCount.resize(static_cast<u64>(n));
  pos = 0;
  for (i32 s = 0; s < n; ++s) {
    arcCount[static_cast<u64>(s)] = readI32(table + 4 * pos);
    pos += 1 + arcCount[static_cast<u64>(s)];
  }
  return epsilonWalkBounded(n, from, to, arcCount, a);
}

}  // namespace udk
