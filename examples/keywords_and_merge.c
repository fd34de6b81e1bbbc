/* The example program of the README: lists the keywords and users of the first model, then
   merges the two models. */
#include <stdio.h>
#include <stdlib.h>
#include "kenvarsoundmodel2vendor.h"

/* Loads two model files whole, prints the keyword and user names of the first, then merges both
   into a buffer sized by a prior query. A file that cannot be opened or fully read yields size 0,
   and main leaves it to the library statuses to skip the printing or merging. */
static kenvar_model_type read_file(const char* path) {
  kenvar_model_type m = {0, 0};
  FILE* f = fopen(path, "rb");
  if (!f) return m;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  m.data = malloc(n > 0 ? (size_t)n : 1);
  if (m.data && n > 0 && fread(m.data, 1, (size_t)n, f) == (size_t)n) m.size = (u32)n;
  fclose(f);
  return m;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  kenvar_model_type a = read_file(argv[1]), b = read_file(argv[2]);
  char buf[8][KENVAR_MAX_STRING_BYTES];
  char* names[8];
  for (int i = 0; i < 8; ++i) names[i] = buf[i];

  /* Holds the room in names on entry and the number of names afterwards, so it is set to 8 again
     before the next call. */
  u16 count = 8;
  if (getKeywordPhrases(&a, &count, names) == KENVAR_SUCCESS)
    for (u16 i = 0; i < count; ++i) printf("keyword: %s\n", names[i]);
  count = 8;
  if (getUserNames(&a, &count, names) == KENVAR_SUCCESS)
    for (u16 i = 0; i < count; ++i) printf("user: %s\n", names[i]);

  kenvar_model_type* both[2] = {&a, &b};
  u32 size = 0;
  if (getMergedModelSize(2, both, &size) == KENVAR_SUCCESS) {
    kenvar_model_type out = {malloc(size), size};
    u32 rc = mergeModels(2, both, &out);
    printf("merge: %u, %u bytes\n", rc, out.size);
    free(out.data);
  }
  free(a.data);
  free(b.data);
  return 0;
}
