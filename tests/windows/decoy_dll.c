/* A DLL built the conventional way, as a counter-example for the export and
 * import table rules: the runtime's start-up code (entry point, TLS
 * callbacks), exports chosen by attribute with ordinals from 1, an export
 * that is no entry point, and the compiler's helper library as a DLL. */
__declspec(dllexport) int comp_rate(void) { return 2; }
__declspec(dllexport) int decoy_extra(unsigned long long x) { return __builtin_popcountll(x); }
