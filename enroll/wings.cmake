# Enrollment and model training, bottom to top.
# Recordings, recording segments and feature buffers.
kenvar_wing(kenvar_enroll_recording enroll/recording
  HEADERS KenvarUserRecording.h KenvarAudioFeatureBuffer.h kenvarsoundmodel2vendor.h
  DEPS kenvar_core_base)
