# Neural keyword detection and second-stage verification, bottom to top.
# Loader of the external inference engine and the utility that keeps its instances.
kenvar_wing(kenvar_neural_nri_util neural/nri_util DEPS kenvar_platform)
# The command recogniser, keyword enrollment into its grammar and the threshold network.
include(${CMAKE_SOURCE_DIR}/neural/aml_wings.cmake)
# Second-stage verification recordings and their augmented copies (noise, reverberation, tempo, pitch, level).
kenvar_wing(kenvar_neural_vop2_recording neural/vop2_recording HEADERS Zazaridiru2UserRecording.h DEPS kenvar_core_dsp)
# Stage-1 front end of the neural keyword detector: filter, gains, mel energies.
kenvar_wing(kenvar_neural_zad_frontend neural/zad_frontend DEPS kenvar_core_signal kenvar_platform)
# Neural keyword model forms, their accessors and the stage-1 instance.
include(${CMAKE_SOURCE_DIR}/neural/zad_wings.cmake)
# Second-stage formats, built-in data, features, anti-spoofing and the matcher.
include(${CMAKE_SOURCE_DIR}/neural/vop_wings.cmake)
# The DNN speaker verifier on the float engine build.
kenvar_wing(kenvar_neural_dnnuv neural/dnnuv DEPS kenvar_neural_nri_util kenvar_core_base)
kenvar_wing(kenvar_neural_stage2 neural/stage2 HEADERS Stage2UVCore.h DEPS kenvar_neural_dnnuv kenvar_neural_vop2_api)
