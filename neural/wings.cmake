# Neural keyword detection and second-stage verification, bottom to top.
# Loader of the external inference engine and the utility that keeps its instances.
kenvar_wing(kenvar_neural_nri_util neural/nri_util DEPS kenvar_platform)
