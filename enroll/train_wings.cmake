# Detection runs over recordings, user threshold tables and user keyword model training.
# Best keyword and user results of a detection core run over a whole recording.
kenvar_wing(kenvar_enroll_runs enroll/runs
  DEPS kenvar_enroll_recording kenvar_gmm_cores kenvar_model)
