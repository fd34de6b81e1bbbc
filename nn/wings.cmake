# Neural-network inference engine (sees only the platform log).
kenvar_wing(kenvar_nn nn DEPS kenvar_platform)
