# Detection runs over recordings, user threshold tables and user keyword model training.
# Best keyword and user results of a detection core run over a whole recording.
kenvar_wing(kenvar_enroll_runs enroll/runs
  DEPS kenvar_enroll_recording kenvar_gmm_cores kenvar_model)
# User threshold tables of a pair and the user matching score.
kenvar_wing(kenvar_enroll_scores enroll/scores
  DEPS kenvar_enroll_runs kenvar_enroll_plan kenvar_core_params)
# User keyword model training, predefined and user-defined keywords.
kenvar_wing(kenvar_enroll_training enroll/training
  DEPS kenvar_enroll_scores kenvar_enroll_adapt kenvar_enroll_epd kenvar_enroll_plan kenvar_model)
