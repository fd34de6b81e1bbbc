// Arbitrary bytes as an AML container, placed 8-aligned (poisoned around under ASan): load it,
// run a few hundred 10 ms frames through the recogniser (with a raised utterance limit once),
// read the result and the tables, reload the tables, then enroll a keyword into a fresh copy.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "neural/aml/aml.h"
#include "neural/kwd_enroll/kwd_enroll.h"
#include "support/aml_container_builder.h"
#include "support/fuzz_seeds.h"

namespace {

constexpr size_t kMaxInput = 256 * 1024;

std::vector<i16> noise(std::mt19937& rng, size_t n) {
  std::vector<i16> pcm(n);
  std::uniform_int_distribution<int> v(-20000, 20000);
  for (i16& x : pcm) x = static_cast<i16>(v(rng));
  return pcm;
}

void write_seeds(const char* dir) {
  kvtest::AmlParts small = kvtest::aml_small_parts();
  kvtest::write_seed(dir, "small", kvtest::aml_container(small).bytes);
  // Copied while the optional parts are still enabled; they are switched off in small only for the
  // last seed.
  kvtest::AmlParts mode3 = small;
  mode3.config.grammar_mode = 3;
  mode3.config.max_duration = 1000;
  mode3.fst2 = mode3.fst1;
  mode3.fst3 = mode3.fst1;
  kvtest::write_seed(dir, "mode3", kvtest::aml_container(mode3).bytes);
  kvtest::write_seed(dir, "enroll", kvtest::aml_container(kvtest::aml_enroll_parts()).bytes);
  small.optional = false;
  kvtest::write_seed(dir, "no_tables", kvtest::aml_container(small).bytes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = kvtest::seed_directory()) write_seeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  // Seeding from the input size makes the audio repeatable, so a failing input fails the same way
  // when replayed.
  std::mt19937 rng(static_cast<u32>(size));
  std::vector<i16> pcm = noise(rng, 160 * 300);
  {
    kvtest::NnPlacedImage image(data, size, 0);
    void* h = nullptr;
    if (aml_init(&h, 0, 0, 0, image.data(), static_cast<u32>(image.size())) == 0 && h) {
      for (int frame = 0; frame < 300; ++frame) {
        // Changing the limit after 100 frames and then reinitialising exercises a reset from a
        // used state; the remaining 200 frames run under the new limit.
        if (frame == 100) {
          const u32 ms = 60000;
          aml_set(h, 7, const_cast<u32*>(&ms), 4);
          aml_init_internal(h);
        }
        // The length is in bytes: 160 samples of 16 bits are 320 bytes.
        aml_process(h, 0, pcm.data() + 160 * frame, 0, 320);
      }
      AmlResult r;
      u32 written = 0;
      // A successful result must hold a terminator inside its text field, or a caller reading it
      // as a C string would run past the end.
      if (aml_get(h, 6, &r, sizeof r, &written) == 0 && std::memchr(r.text, 0, sizeof r.text) == nullptr) std::abort();
      float table[64];
      AmlThresholdsRecord t{0, 64, table};
      aml_get(h, 9, &t, sizeof t, &written);
      const Aml* a = static_cast<const Aml*>(h);
      if (a->config_offset != 0) {
        // The setter receives the address of this cursor and may move it. Afterwards it must still
        // lie within the image, where one past the last byte is a valid end position.
        u8* cursor = image.data() + a->config_offset;
        aml_set(h, 14, &cursor, 8);
        if (cursor < image.data() || cursor > image.data() + image.size()) std::abort();
        // Feeds 1600 samples, ten frames' worth, in one call, so the reloaded tables are used with
        // a larger block than before.
        aml_process(h, 0, pcm.data(), 0, 3200);
      }
    }
  }
  {
    // The input is placed again, so enrollment does not depend on anything the recogniser run did
    // to the first image.
    kvtest::NnPlacedImage image(data, size, 0);
    std::vector<i16> speech = noise(rng, 16000);
    KwdRecording rec{speech.data(), static_cast<u32>(speech.size()), 0};
    KwdRecording* list[] = {&rec};
    KwdEnrollRecord e{};
    e.acoustic = image.data();
    e.acoustic_size = static_cast<u32>(image.size());
    // The status is ignored because rejecting a malformed container is a valid outcome; this step
    // looks only for crashes and bad memory accesses.
    kwd_enroll(&e, list, 1, "hello there");
  }
  return 0;
}
