# Speaker verifier: model formats, built-in data, features and mixture scoring, anti-spoofing
# and the matcher.
kenvar_wing(kenvar_neural_vop2_format neural/vop2_format DEPS kenvar_core_base)
kenvar_wing(kenvar_neural_vop2_features neural/vop2_features DEPS kenvar_neural_vop2_format kenvar_core_signal)
kenvar_wing(kenvar_neural_vop2_data neural/vop2_data DEPS kenvar_core_dsp)
# The data files become one generated source of byte arrays, rebuilt when a file changes.
set(_vop2_blobs ubm imposters antispoof noise reverb)
set(_vop2_c ${CMAKE_BINARY_DIR}/generated/vop2_blobs.c)
set(_vop2_bins)
foreach(b ${_vop2_blobs})
  list(APPEND _vop2_bins ${CMAKE_SOURCE_DIR}/neural/vop2_data/${b}.bin)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_vop2_bins})
set(_vop2_text "/* Generated from the .bin files of neural/vop2_data at configure time. */\n")
foreach(b ${_vop2_blobs})
  file(READ ${CMAKE_SOURCE_DIR}/neural/vop2_data/${b}.bin _hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _hex "${_hex}")
  string(APPEND _vop2_text "__attribute__((aligned(8), visibility(\"hidden\"))) const unsigned char vop2_blob_${b}[] = {${_hex}};\n")
endforeach()
file(GENERATE OUTPUT ${_vop2_c} CONTENT "${_vop2_text}")
target_sources(kenvar_neural_vop2_data PRIVATE ${_vop2_c})
kenvar_wing(kenvar_neural_vop2_match neural/vop2_match DEPS kenvar_neural_vop2_features kenvar_neural_vop2_data)
# Speaker-verifier enrollment into a user model, and the verification interface over the matcher.
kenvar_wing(kenvar_neural_vop2_enroll neural/vop2_enroll DEPS kenvar_neural_vop2_match kenvar_neural_vop2_recording kenvar_platform)
