// Sanitizer settings of the WebRTC test programs (used by sanitizer builds
// only). LeakSanitizer reports the block GLib allocates in its library
// constructor for its quark table, which GLib abandons (on purpose, readers
// may still use it) when the table grows; it is not ours to free. Only
// allocations made while libraries are being loaded are excused, which needs
// full stacks: GLib is built without frame pointers.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\n"; }
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
