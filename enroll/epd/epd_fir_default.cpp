// The end-point detector's built-in low-pass filter: 20 symmetric taps, about -3 dB at 0 Hz, pass
// band to about 1.7 kHz at 16 kHz.
#include "EndPointDetection.h"

extern "C" const float end_point_detection_fir_default[20] = {
    0.118395261f,  -0.0625802875f, -0.074701637f,  -0.0833208933f, -0.0720604658f,
    -0.0316779688f, 0.0346887372f,  0.113853335f,   0.184020415f,   0.226441696f,
    0.226441696f,   0.184020415f,   0.113853335f,   0.0346887372f,  -0.0316779688f,
    -0.0720604658f, -0.0833208933f, -0.074701637f,  -0.0625802875f, 0.118395261f,
};
