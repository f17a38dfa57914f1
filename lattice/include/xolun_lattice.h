/* C interface of the lattice library (stand-in build). */
#ifndef XOLUN_LATTICE_H
#define XOLUN_LATTICE_H

#ifdef __cplusplus
extern "C" {
#endif

#define XOLUN_API __attribute__((visibility("default")))

#ifdef __cplusplus
}
#endif

#endif
