/* The interface functions are added as the library grows; this file keeps the target non-empty. */
#include "xolun_lattice.h"
