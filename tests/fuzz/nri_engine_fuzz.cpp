// Arbitrary bytes as an engine image for both engine builds: nri_init, nri_preapply, the work
// area, nri_apply, the tensor information of every port and three executes with every input and
// output as an entry. The target changes into the build directory first (where vendor/lib64/
// holds the engines), since it is started elsewhere.
#include <cstdint>
#include <vector>

#include "neural/nri_util/nri_interfaces.h"
#include "support/fuzz_seeds.h"
#include "support/nri_image_writer.h"

namespace {

// Both arrays are indexed by the build number given to get_nri_interfaces; a table is used only
// while its g_ready flag is true.
NriInterfaceTable g_engines[2];
bool g_ready[2] = {false, false};

// Each step runs only if the one before it answered 0, but once nri_init succeeds every path ends
// in nri_deinit. The work area and port buffers are locals of this function, so they outlive the
// handle that was given their addresses.
void run(const NriInterfaceTable& t, const u8* data, size_t size) {
  std::vector<u8> image(data, data + size);
  void* h = nullptr;
  if (t.nri_init(&h, image.data(), static_cast<u32>(image.size()), 0) != 0) return;
  NriScratchMem s{};
  std::vector<u8> work;
  // Entries keep pointers into the inner vectors. Growing the outer vector moves those vectors
  // without moving their heap storage, so earlier pointers stay valid.
  std::vector<std::vector<u8>> buffers;
  std::vector<NriExecEntry> entries[2];
  // A work area over 1 MiB is not allocated; the run then goes straight to nri_deinit.
  if (t.nri_preapply(h) == 0 && t.nri_get_property(h, NRI_PROP_SCRATCH_MEM, &s) == 0 && s.size <= (1u << 20)) {
    work.resize(s.size);
    NriScratchMem set{work.data(), s.size, 0};
    if (t.nri_set_property(h, NRI_PROP_SCRATCH_MEM, &set) == 0 && t.nri_apply(h) == 0) {
      for (u32 kind = 0; kind < 2; ++kind) {
        NriPortNum ports{kind, 0};
        if (t.nri_get_property(h, NRI_PROP_PORT_NUM, &ports) != 0) continue;
        for (u32 i = 0; i < ports.count && i < 8; ++i) {
          NriTensorInfo info{};
          info.index = i;
          info.kind = kind;
          if (t.nri_get_property(h, NRI_PROP_TENSOR_INFO, &info) != 0 || info.byte_size > (1u << 20)) continue;
          // The fill differs by port so that inputs are not identical: port 0 holds 1, port 1
          // holds 38, and port 7 holds 260 cut to a byte, 4.
          buffers.emplace_back(info.byte_size, static_cast<u8>(i * 37 + 1));
          entries[kind].push_back(NriExecEntry{i, kind, buffers.back().data(), info.byte_size, info.descriptor});
        }
      }
      // Built only after both kinds are collected, because a later push_back could move the entry
      // arrays it points to.
      NriExecRecord rec{entries[0].data(), static_cast<u32>(entries[0].size()), 0, entries[1].data(),
                        static_cast<u32>(entries[1].size()), 0};
      // Nothing is refilled between passes, so each one starts with the buffers as the previous
      // one left them.
      for (int pass = 0; pass < 3; ++pass) t.nri_execute(h, &rec, 1);
      u32 reset[3] = {0, 1, 0};
      t.nri_set_property(h, NRI_PROP_RESET, reset);
      t.nri_execute(h, &rec, 1);
    }
  }
  t.nri_deinit(h);
}

void write_seeds(const char* dir) {
  kvtest::NriTestNet gru = kvtest::nri_gru_net(4, 3, 2);
  kvtest::NnKeywordRecipe small;
  small.c1 = 4;
  small.c2 = 4;
  small.H = 8;
  small.D = 8;
  small.classes = 3;
  kvtest::NriTestNet kw = kvtest::nri_keyword_net(small);
  kvtest::write_seed(dir, "gru", kvtest::nri_image(gru, {}, {}).bytes);
  kvtest::write_seed(dir, "gru_converted", kvtest::nri_image(gru, {NRI_PORT_I32, 10}, {NRI_PORT_I8, 4}, 384).bytes);
  kvtest::write_seed(dir, "keyword", kvtest::nri_image(kw, {}, {NRI_PORT_I32, 20}, 512).bytes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!kvtest::nri_enter_build_dir()) return 0;
  // A build whose table cannot be obtained is skipped for every input, while the other still runs.
  for (u32 b = 0; b < 2; ++b) g_ready[b] = get_nri_interfaces(&g_engines[b], b) == 0;
  if (const char* dir = kvtest::seed_directory()) write_seeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  for (u32 b = 0; b < 2; ++b)
    if (g_ready[b]) run(g_engines[b], data, size);
  return 0;
}
