# GMM keyword-detection engine, bottom to top: front ends, search, engine driver, detection cores.
kenvar_wing(kenvar_gmm_frontend gmm/frontend DEPS kenvar_model)
kenvar_wing(kenvar_gmm_search gmm/search DEPS kenvar_gmm_frontend)
kenvar_wing(kenvar_gmm_driver gmm/driver DEPS kenvar_gmm_search)
kenvar_wing(kenvar_gmm_cores gmm/cores HEADERS RudirEredaz2Core.h DEPS kenvar_gmm_driver)
