# Sound-model formats, edits and model classes.
kenvar_wing(kenvar_model model
  HEADERS KenvarSoundModel.h KenvarBigSoundModel.h KenvarSoundModel_FEx.h tbx/tbx_model.h tbx/tbx_fex.h
  DEPS kenvar_core_signal kenvar_core_params)
