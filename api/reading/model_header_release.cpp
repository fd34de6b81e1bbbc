// Release of the arrays that getSoundModelHeader allocates for the caller.

#include "kenvarsoundmodel2vendor.h"

// Each matrix row is freed before the array that holds the rows, so numUsers must still be the
// count used at allocation. Null rows from a partial allocation are harmless to delete, and the
// pointers are nulled so that a repeated call frees nothing.
extern "C" u32 releaseSoundModelHeader(kenvar_sound_model_header* header) {
  if (header == nullptr) return KENVAR_BAD_ARGUMENT;
  delete[] header->isUserDefinedKeyword;
  delete[] header->langPerKw;
  delete[] header->numUsersSetPerKw;
  if (header->userKeywordModelActiveMatrix != nullptr) {
    for (u32 u = 0; u < header->numUsers; ++u) delete[] header->userKeywordModelActiveMatrix[u];
    delete[] header->userKeywordModelActiveMatrix;
  }
  header->isUserDefinedKeyword = nullptr;
  header->langPerKw = nullptr;
  header->numUsersSetPerKw = nullptr;
  header->userKeywordModelActiveMatrix = nullptr;
  return KENVAR_SUCCESS;
}
