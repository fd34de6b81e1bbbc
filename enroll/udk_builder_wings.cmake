# User-defined keywords: the keyword composition with the trained background model and the
# creator's lifecycle; above it the builder (decoding, alignment, MAP, thresholds, mock keywords).
kenvar_wing(kenvar_udk_compose enroll/udk_compose
  HEADERS UserDefinedKeywordCreator.h
  DEPS kenvar_udk_fst kenvar_enroll_recording kenvar_model)
kenvar_wing(kenvar_udk_builder enroll/udk_builder
  DEPS kenvar_udk_compose kenvar_enroll_features kenvar_enroll_plan kenvar_enroll_runs)
