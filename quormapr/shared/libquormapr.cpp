// libquormapr - the map-run code as a shared library, for programs and
// libraries outside the launcher that run maps (RunMap, GetCardIOs,
// GetDatabaseInfo, InitializeRunMapInstance and the rest of quorrun.h).
// It holds the whole of the launcher's own code: the launcher never loads
// it, since every global would then exist twice.  This file only gives the
// library a source of its own.
