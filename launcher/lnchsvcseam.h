// Stand-ins the services use while the units that own these are not part of
// the build: the monitor and control connections (their commands) and the
// reset of the watches' map-adapter trace records.  Each definition in
// lnchsvcseam.cpp is weak; the real one replaces it at link time.
#pragma once
