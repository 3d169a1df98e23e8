#pragma once
// The intrusive count lives with its pointer in atomic_ref_count.h.
#include "crv/atomic_ref_count.h"
