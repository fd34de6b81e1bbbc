# GMM keyword-detection engine and its detection cores.
kenvar_wing(kenvar_gmm gmm HEADERS RudirEredaz2Core.h DEPS kenvar_model)
