# Neural keyword detector: the model forms and their accessors, then the stage-1 instance.
kenvar_wing(kenvar_neural_zad_model neural/zad_model)
kenvar_wing(kenvar_neural_zad_stage1 neural/zad_stage1
            DEPS kenvar_neural_zad_model kenvar_neural_zad_frontend kenvar_neural_nri_util kenvar_platform)
