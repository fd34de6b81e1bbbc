# Core utilities: byte and copy helpers, fixed-point arithmetic, signal kernels, parameter store.
# The containers are header-only public headers (include/zeb/).
kenvar_wing(kenvar_core_base core/base HEADERS zeb/zeb_vector.h zeb/zeb_map.h zeb/zeb_variant.h zeb/zeb_shared_ptr.h)
kenvar_wing(kenvar_core_fixed core/fixed DEPS kenvar_core_base)
kenvar_wing(kenvar_core_signal core/signal DEPS kenvar_core_fixed)
kenvar_wing(kenvar_core_params core/params HEADERS ParamParser.h DEPS kenvar_core_base)
# Audio kernels of enrollment (mixers, end-point filter) and the pitch-shift filter table.
kenvar_wing(kenvar_core_dsp core/dsp DEPS kenvar_core_base)
