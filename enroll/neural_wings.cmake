# Enrollment over the neural detectors.
# The neural user model: padded recordings enrolled into an acoustic model's command grammar.
kenvar_wing(kenvar_enroll_rnn_user enroll/rnn_user
  DEPS kenvar_enroll_recording kenvar_neural_kwd_enroll)
