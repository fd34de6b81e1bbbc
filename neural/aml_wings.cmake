# Command recogniser, keyword enrollment into its grammar and the threshold network.
kenvar_wing(kenvar_neural_aml neural/aml DEPS kenvar_nn_table kenvar_platform)
kenvar_wing(kenvar_neural_kwd_enroll neural/kwd_enroll DEPS kenvar_neural_aml)
kenvar_wing(kenvar_neural_thc neural/thc DEPS kenvar_neural_kwd_enroll)
