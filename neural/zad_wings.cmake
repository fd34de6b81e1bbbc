# Neural keyword detector: the model forms and their accessors, then the stage-1 instance.
kenvar_wing(kenvar_neural_zad_model neural/zad_model)
