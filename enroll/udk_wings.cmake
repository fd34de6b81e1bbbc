# User-defined-keyword language model: header parser, layout checks and the GMM state scorer;
# above it the FST decoder that the keyword builder runs over the model's FST.
kenvar_wing(kenvar_udk_lm enroll/udk_lm HEADERS LanguageModelParser.h Gmms.h DEPS kenvar_core_base)
kenvar_wing(kenvar_udk_fst enroll/udk_fst HEADERS FstDecoder.h DEPS kenvar_udk_lm kenvar_core_params)
