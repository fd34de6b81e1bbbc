// UserDefinedKeywordCreator: construction, the language-model copy and the GMM sets and decoder
// laid over it, and the threshold keys.

#include <cstring>

#include "ParamParser.h"
#include "UserDefinedKeywordCreator.h"

// Owns a private copy of a language model and the two GMM sets and decoder laid over it. init
// drops any earlier state, copies the caller's data and lays the parts out in sequence: set 1 from
// byte 16, set 2 where set 1 ends, the decoder's network after that. The sets read the copy in
// place, so it must live as long as they do.
UserDefinedKeywordCreator::UserDefinedKeywordCreator()
    : decoder(nullptr),
      gmms1(nullptr),
      gmms2(nullptr),
      parser(new LanguageModelParser()),
      lmCopy(nullptr),
      lmCopySize(0),
      alpha(0.02f),
      sScale(2.0f),
      nstScale(9.0f),
      silenceIds{-1, -1, -1},
      tuningWeight(0.0625f),
      weightScale(0.0f),
      insertionPenalty(0.0f),
      relevanceFactor(0.0f) {}

UserDefinedKeywordCreator::~UserDefinedKeywordCreator() {
  release();
  // The parser is made once in the constructor and survives release, so init can be called
  // repeatedly.
  delete parser;
}

void UserDefinedKeywordCreator::release() {
  // The decoder goes first because it scores through set 1, and the copy goes last because the
  // sets read from it. Nulled pointers make a second call harmless, as after a failed init.
  delete decoder;
  decoder = nullptr;
  delete gmms1;
  gmms1 = nullptr;
  delete gmms2;
  gmms2 = nullptr;
  // Freed as the u32 array it was allocated as.
  delete[] reinterpret_cast<u32*>(lmCopy);
  lmCopy = nullptr;
  lmCopySize = 0;
}

bool UserDefinedKeywordCreator::init(kenvar_language_model_type* lm, float scale, float penalty, float relevance) {
  release();
  weightScale = scale;
  insertionPenalty = penalty;
  relevanceFactor = relevance;
  if (lm == nullptr || lm->data == nullptr || parser == nullptr) return false;
  decoder = new FstDecoder();
  gmms1 = new Gmms();
  gmms2 = new Gmms();
  // Word storage: the sets are read as 32-bit values in place.
  lmCopy = reinterpret_cast<u8*>(new u32[lm->size / 4u + 1u]);
  lmCopySize = lm->size;
  std::memcpy(lmCopy, lm->data, lm->size);
  if (!lay(scale, penalty, relevance)) {
    // Nothing half-laid stays behind: a refused builder decodes and writes nothing.
    release();
    return false;
  }
  readThresholdKeys();
  return true;
}

bool UserDefinedKeywordCreator::lay(float scale, float penalty, float relevance) {
  // Validation gets the size and must precede parsing, which gets only the pointer.
  if (!LanguageModelParser::validate(lmCopy, lmCopySize) || !parser->parsing(lmCopy)) return false;
  const u8* end = lmCopy + lmCopySize;
  u8* set2 = gmms1->init(lmCopy + 16, end);
  u8* fst = set2 != nullptr ? gmms2->init(set2, end) : nullptr;
  if (fst == nullptr) return false;
  gmms1->setRelevance(relevance);
  gmms2->setRelevance(relevance);
  decoder->setScorer(gmms1);
  return decoder->init(fst, end, scale, penalty) == 0;
}

void UserDefinedKeywordCreator::readThresholdKeys() {
  const ParamParser* store = ParamParserSingleton::getInstance();
  alpha = store->getFloat("xmo_udk_keyword_threshold_alphav", 0.02f);
  sScale = store->getFloat("xmo_udk_keyword_threshold_s_scale", 2.0f);
  nstScale = store->getFloat("xmo_udk_keyword_threshold_nst_scale", 9.0f);
}
