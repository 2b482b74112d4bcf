/* Every shared library of the system carries its own copy of the version
   label under the same names, and this program loads several of them; the
   sanitizer would take the copies for one definition made twice. */
extern "C" const char *__asan_default_options() { return "detect_odr_violation=0"; }
