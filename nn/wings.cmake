# Neural-network inference engine, bottom to top.
# Records, tensors, image loader, planner, executor, layer base and checks, log, processor features.
kenvar_wing(kenvar_nn_engine nn/engine DEPS kenvar_platform)
# Float and XNOR GEMM paths, vector helpers, FFT, recurrent mat-vec, im2col.
kenvar_wing(kenvar_nn_kernels nn/kernels DEPS kenvar_nn_engine)
# FST decoder and its search, symbol tables, HMM/SMM decoders, and their layers FstOP, HmmOP, SmmOP.
kenvar_wing(kenvar_nn_decoders nn/decoders DEPS kenvar_nn_engine)
# Speech front end (Mfcc_V2P1) with its tables, and the layers Feature, CLP, PCEN and FeatureNorm.
kenvar_wing(kenvar_nn_frontend nn/frontend DEPS kenvar_nn_kernels)
# The other layer types, one file each (one per family where a single body serves several).
kenvar_wing(kenvar_nn_layers nn/layers DEPS kenvar_nn_kernels kenvar_nn_decoders kenvar_nn_frontend)
# The built-in loader table: the top nn wing, the one the api wing depends on.
kenvar_wing(kenvar_nn_table nn/table DEPS kenvar_nn_layers kenvar_platform)
