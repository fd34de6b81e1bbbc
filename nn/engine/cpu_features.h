// Instruction-set features of the processor, for kernels that pick a path at run time. Each is
// checked once (including the operating system's support for the register state), then cached.
#pragma once

bool nn_cpu_has_avx2();
bool nn_cpu_has_popcnt();
