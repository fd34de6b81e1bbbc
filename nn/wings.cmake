# Neural-network inference engine, bottom to top.
# Records, tensors, image loader, planner, executor, layer base and checks, log, processor features.
kenvar_wing(kenvar_nn_engine nn/engine DEPS kenvar_platform)
# Float and XNOR GEMM paths, vector helpers, FFT, recurrent mat-vec, im2col.
kenvar_wing(kenvar_nn_kernels nn/kernels DEPS kenvar_nn_engine)
# FST decoder and its search, symbol tables, HMM/SMM decoders, and their layers FstOP, HmmOP, SmmOP.
kenvar_wing(kenvar_nn_decoders nn/decoders DEPS kenvar_nn_engine)
# Speech front end (Mfcc_V2P1) with its tables, and the layers Feature, CLP, PCEN and FeatureNorm.
kenvar_wing(kenvar_nn_frontend nn/frontend DEPS kenvar_nn_kernels)
kenvar_wing(kenvar_nn nn DEPS kenvar_nn_kernels kenvar_nn_decoders kenvar_nn_frontend)
