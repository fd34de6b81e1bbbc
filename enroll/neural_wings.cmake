# Enrollment over the neural detectors.
# The neural user model: padded recordings enrolled into an acoustic model's command grammar.
kenvar_wing(kenvar_enroll_rnn_user enroll/rnn_user
  DEPS kenvar_enroll_recording kenvar_neural_kwd_enroll)
# A neural keyword model run over a whole recording on the detection core.
kenvar_wing(kenvar_enroll_zad_runs enroll/zad_runs
  DEPS kenvar_enroll_recording kenvar_neural_zad_core)
# Second-stage user models: speaker-verifier enrollment, the merged model and the stage-2 core.
kenvar_wing(kenvar_enroll_stage2_user enroll/stage2_user
  DEPS kenvar_enroll_recording kenvar_enroll_augment kenvar_neural_vop2_enroll kenvar_neural_stage2)
