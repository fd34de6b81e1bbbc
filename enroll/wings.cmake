# Enrollment and model training, bottom to top.
# The user-defined-keyword language model, its GMM state scorer and its FST decoder.
include(${CMAKE_SOURCE_DIR}/enroll/udk_wings.cmake)
# Recordings, recording segments and feature buffers.
kenvar_wing(kenvar_enroll_recording enroll/recording
  HEADERS KenvarUserRecording.h KenvarAudioFeatureBuffer.h kenvarsoundmodel2vendor.h
  DEPS kenvar_core_base)
# End-point detection and the recording split.
kenvar_wing(kenvar_enroll_epd enroll/epd
  HEADERS EndPointDetection.h
  DEPS kenvar_enroll_recording kenvar_core_dsp kenvar_core_params)
# Noise mixer, noise profiles and the built-in noise clips and room response.
kenvar_wing(kenvar_enroll_augment enroll/augment
  HEADERS NoiseMixer.h
  DEPS kenvar_enroll_recording kenvar_core_dsp)
# Whole-recording features over the GMM front end and normaliser.
kenvar_wing(kenvar_enroll_features enroll/features
  DEPS kenvar_enroll_recording kenvar_gmm_frontend)
# MAP adaptation of user GMMs.
kenvar_wing(kenvar_enroll_adapt enroll/adapt
  DEPS kenvar_enroll_features kenvar_model)
# Consistency of a user's recordings.
kenvar_wing(kenvar_enroll_consistency enroll/consistency
  DEPS kenvar_enroll_recording)
# The augmentation plan: noise profiles and the training list of a user's recordings.
kenvar_wing(kenvar_enroll_plan enroll/plan
  HEADERS ada_params.h
  DEPS kenvar_enroll_augment kenvar_core_params)
include(${CMAKE_SOURCE_DIR}/enroll/train_wings.cmake)
include(${CMAKE_SOURCE_DIR}/enroll/udk_builder_wings.cmake)
include(${CMAKE_SOURCE_DIR}/enroll/neural_wings.cmake)
