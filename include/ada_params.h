// The augmentation record, defined with the other public records.
#pragma once

#include "kenvarsoundmodel2vendor.h"
