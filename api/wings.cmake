# Exported API functions. Model reading, inspection and the shared argument checks; the other
# API wings build on it.
kenvar_wing(kenvar_api_reading api/reading HEADERS kenvarsoundmodel2vendor.h xmo_api.h
  DEPS kenvar_gmm_cores kenvar_nn_table)
# Strip, delete, merge, sort and container splitting.
kenvar_wing(kenvar_api_maintenance api/maintenance DEPS kenvar_api_reading)
# Detection events, whole-file reading and the configuration blob.
kenvar_wing(kenvar_api_events api/events DEPS kenvar_api_reading)
# The two process-wide override blocks and the settings resolvers that read them.
kenvar_wing(kenvar_api_overrides api/overrides DEPS kenvar_api_reading kenvar_enroll_epd)
# The handle interface: online end-point, GMM and neural detection through xmoInit/xmoSet/xmoGet/xmoProcess.
kenvar_wing(kenvar_api_handle api/handle
  DEPS kenvar_api_overrides kenvar_api_reading kenvar_enroll_epd kenvar_neural_zad_core)
# Recording checks before enrollment, user enrollment into a keyword model or container, its size.
kenvar_wing(kenvar_api_enrollment api/enrollment
  DEPS kenvar_api_overrides kenvar_api_reading kenvar_enroll_training kenvar_enroll_epd kenvar_enroll_stage2_user
  kenvar_enroll_zad_runs)
# User-defined keywords: the merged language-model container, sizing, creation and re-tuning of a
# keyword of the user's own, and its recording checks.
kenvar_wing(kenvar_api_udk api/udk DEPS kenvar_api_enrollment kenvar_api_overrides kenvar_api_reading
  kenvar_udk_builder kenvar_enroll_consistency kenvar_enroll_features kenvar_enroll_epd kenvar_enroll_training
  kenvar_enroll_rnn_user kenvar_enroll_stage2_user)
