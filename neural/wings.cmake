# Neural keyword detection and second-stage verification, bottom to top.
# Loader of the external inference engine and the utility that keeps its instances.
kenvar_wing(kenvar_neural_nri_util neural/nri_util DEPS kenvar_platform)
# The command recogniser, keyword enrollment into its grammar and the threshold network.
include(${CMAKE_SOURCE_DIR}/neural/aml_wings.cmake)
# The DNN speaker verifier on the float engine build.
kenvar_wing(kenvar_neural_dnnuv neural/dnnuv DEPS kenvar_neural_nri_util kenvar_core_base)
