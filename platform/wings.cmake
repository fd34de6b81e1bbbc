# Host stand-ins for platform interfaces.
kenvar_wing(kenvar_platform platform)
