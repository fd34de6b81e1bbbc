# Exported API functions.
kenvar_wing(kenvar_api api HEADERS kenvarsoundmodel2vendor.h xmo_api.h DEPS kenvar_gmm kenvar_nn_table)
