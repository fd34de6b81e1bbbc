/*
 * Replaces the generated values of a flat model with hashes of the names of their owners, so that
 * no claimed value depends on build order. The keyword side and the user side work alike: a walk
 * in model order first records who owns each physical state, then a pass over the physical states
 * fills in their Gaussians. Duration scores, checkpoints and update counters belong to one item
 * directly and are stamped during the walks. The finished model is written out only after
 * stamping.
 */
#include "support/owner_stamped_model.h"

#include <string>

namespace kvtest {

namespace {

// FNV-1a over the owner's key and the value's position inside the owner.
u32 stamp(const std::string& owner, u64 a = 0, u64 b = 0) {
  // Both positions go in as eight bytes each, low byte first, even when they are zero, so the same
  // owner and position give the same hash on any host.
  u32 h = 2166136261u;
  auto mix = [&h](u8 byte) {
    h ^= byte;
    h *= 16777619u;
  };
  for (char c : owner) mix(static_cast<u8>(c));
  for (int i = 0; i < 8; ++i) mix(static_cast<u8>(a >> (8 * i)));
  for (int i = 0; i < 8; ++i) mix(static_cast<u8>(b >> (8 * i)));
  return h;
}

// Both ends are included: for -500 to 0 the span is 501, so h = 500 gives 0 and h = 501 wraps to
// -500.
i16 in_range(u32 h, int lo, int hi) {
  return static_cast<i16>(lo + static_cast<int>(h % static_cast<u32>(hi - lo + 1)));
}

// A name is read up to its NUL while the next one starts lengths[i] bytes further on, so the
// lengths have to count the terminator.
std::vector<std::string> names(const std::vector<char>& area, const std::vector<u16>& lengths, size_t count) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    out.emplace_back(area.data() + at);
    at += lengths[i];
  }
  return out;
}

u64 align4(u64 d) { return (d + 3) & ~u64{3}; }

}  // namespace

void stamp_by_owner(FlatModel& f) {
  const size_t K = f.configuration.configuration_number_keywords;
  const size_t U = f.configuration.configuration_number_users;
  const std::vector<std::string> spells = names(f.spells, f.spell_lengths, K);
  const std::vector<std::string> users = names(f.user_spells, f.user_spell_lengths, U);

  // Keyword side: states, duration scores, checkpoints, and the owners of keyword physical states.
  std::vector<std::string> keyword_owner(f.nk);
  // These run on across keywords, because the state and checkpoint arrays hold all keywords back
  // to back.
  size_t state = 0, checkpoint = 0;
  for (size_t k = 0; k < K; ++k) {
    for (size_t i = 0; i < f.num_states[k]; ++i, ++state) {
      const _TBX_KeywordStateTypeV5& s = f.states[state];
      // The minimum may be stored negated, so its magnitude counts: -3 with a maximum of 5 gives
      // three scores, for durations 3, 4 and 5.
      const int min = s.minimum_duration < 0 ? -s.minimum_duration : s.minimum_duration;
      for (int j = 0; j <= s.maximum_duration - min; ++j) {
        const size_t at = s.first_duration_score + static_cast<size_t>(j);
        if (at >= f.duration_scores.size()) continue;
        f.duration_scores[at] = in_range(stamp(spells[k] + "/score", i, static_cast<u64>(j)), -500, 0);
      }
      const u16 p = s.physical_state;
      // The first claim wins, so a state shared by two keywords keeps the earlier one's stamp.
      if (p < f.nk && keyword_owner[p].empty()) keyword_owner[p] = spells[k] + "/state/" + std::to_string(i);
    }
    for (size_t c = 0; c < f.num_checkpoints[k]; ++c, ++checkpoint) {
      for (size_t b = 0; b < 14; ++b) {
        f.checkpoints[checkpoint].carried[b] = static_cast<u8>(stamp(spells[k] + "/cp", c, b));
      }
    }
    const u16 filler = f.filler_states[k];
    if (filler < f.nk && keyword_owner[filler].empty()) keyword_owner[filler] = spells[k] + "/filler";
  }
  const u64 kpad = align4(f.dk);
  size_t g = 0;
  for (size_t p = 0; p < f.nk; ++p) {
    // A state nobody claimed is stamped by its index, so this value does move when states are
    // renumbered.
    const std::string owner = keyword_owner[p].empty() ? "unused/" + std::to_string(p) : keyword_owner[p];
    for (size_t r = 0; r < f.keyword_gauss_counts[p]; ++r, ++g) {
      // Rows are kpad apart but only dk values are stamped; the padding stays as built.
      for (size_t d = 0; d < f.dk; ++d) f.keyword_params[g * kpad + d] = in_range(stamp(owner, r, d), -3000, 3000);
    }
  }

  // User side: the owners of user physical states (pairs' GMMs, impostor GMMs, UBMs).
  std::vector<std::string> user_owner(f.nu);
  auto own = [&](u16 s, const std::string& who) {
    if (s < f.nu && user_owner[s].empty()) user_owner[s] = who;
  };
  // Both count only the set entries of their matrices, since the per-pair arrays have no slots for
  // absent pairs.
  size_t a = 0, i = 0;
  for (size_t u = 0; u < U; ++u) {
    for (size_t k = 0; k < K; ++k) {
      if (f.association[u * K + k] == 0) continue;
      own(f.per_user_states[a], spells[k] + "|" + users[u] + "/user");
      f.update_counters[a] = static_cast<u16>(stamp(spells[k] + "|" + users[u] + "/counter") & 0xFF);
      ++a;
    }
  }
  // Row U, one past the last user, holds the keywords' UBMs.
  for (size_t row = 0; row <= U; ++row) {
    for (size_t k = 0; k < K; ++k) {
      if (f.impostor[row * K + k] == 0) continue;
      own(f.per_impostor_states[i++], row == U ? spells[k] + "/ubm" : spells[k] + "|" + users[row] + "/impostor");
    }
  }
  const u64 upad = align4(f.du);
  g = 0;
  for (size_t s = 0; s < f.nu; ++s) {
    const std::string owner = user_owner[s].empty() ? "unused/" + std::to_string(s) : user_owner[s];
    for (size_t r = 0; r < f.user_gauss_counts[s]; ++r, ++g) {
      // The suffixes keep weight, mean and inverse variance of one Gaussian from sharing a hash;
      // the inverse variance stays at 16 or more, never zero.
      f.user_weights[g] = static_cast<i32>(in_range(stamp(owner + "/w", r), -4000, -100));
      for (size_t d = 0; d < f.du; ++d) {
        f.user_means[g * upad + d] = in_range(stamp(owner + "/m", r, d), -4096, 4096);
        f.user_invvar[g * upad + d] = in_range(stamp(owner + "/v", r, d), 16, 1024);
      }
    }
  }
}

std::vector<u8> build_owner_stamped(const ModelBuilder& builder) {
  FlatModel f = builder.flat();
  stamp_by_owner(f);
  return write_model(f);
}

}  // namespace kvtest
