/* vpi.h - the platform interface library (libvoklpi): everything at once. */
#ifndef VPI_H
#define VPI_H

#include "vpibase.h"
#include "vpisync.h"
#include "vpilib.h"
#include "vpiobject.h"
#include "vpistream.h"
#include "vpitrace.h"
#include "vpiexcept.h"

#endif
