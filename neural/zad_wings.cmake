# Neural keyword detector: the model forms and their accessors, then the stage-1 instance.
kenvar_wing(kenvar_neural_zad_model neural/zad_model DEPS kenvar_core_base)
kenvar_wing(kenvar_neural_zad_stage1 neural/zad_stage1 HEADERS zad/zad_xs_wrapper.h
            DEPS kenvar_neural_zad_model kenvar_neural_zad_frontend kenvar_neural_nri_util kenvar_platform)
# The neural detection core over one stage-1 instance.
kenvar_wing(kenvar_neural_zad_core neural/zad_core HEADERS ZadXSCore.h DEPS kenvar_neural_zad_stage1)
