# Sound-model formats, edits and model classes, bottom to top.
# Keyword-model codec (versions 1 to 5), allocation list, setters, getters, lookups and layout.
kenvar_wing(kenvar_model_keyword model/keyword
  HEADERS tbx/tbx_model.h
  DEPS kenvar_core_signal kenvar_core_params)
# Container codec.
kenvar_wing(kenvar_model_container model/container DEPS kenvar_model_keyword)
# FEx codec, lookups and the conversion from version 5.
kenvar_wing(kenvar_model_fex model/fex HEADERS tbx/tbx_fex.h DEPS kenvar_model_keyword)
# Keyword-model edits: draft, registration, delete, strip, merge, sort, deep copy.
kenvar_wing(kenvar_model_edit model/edit DEPS kenvar_model_keyword)
# Model classes.
kenvar_wing(kenvar_model model/classes
  HEADERS KenvarSoundModel.h KenvarBigSoundModel.h KenvarSoundModel_FEx.h
  DEPS kenvar_model_edit kenvar_model_fex kenvar_model_container)
