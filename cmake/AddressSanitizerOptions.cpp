// The address sanitizer's default options, compiled into every program of a sanitized build (the
// ASAN_OPTIONS variable still sets any option it names).
//
// intercept_tls_get_addr=0: the leak checker of GCC 12's sanitizer records the thread-local block
// of a library opened at run time when glibc allocates it (in __tls_get_addr), and guesses the
// block's bounds: at an address 16 bytes past a page boundary it takes the 16 bytes before it for
// the header glibc 2.19 wrote there. glibc 2.36 allocates the block with malloc, so those bytes are
// the sanitizer's own chunk header, and the leak check at exit walks a range made of them and
// crashes. Where a block lands depends on everything the process allocated before, so a program
// that opens a library with thread-local storage (Qt, under the window module) crashed at exit for
// some paths of the tree and not for others. Without the interception the leak check loses no
// root: the block is allocated by the dynamic linker, and the leak checker counts every chunk the
// dynamic linker allocated as reachable, so what thread-local storage holds is still found
// (tests/platform/LeakCheckTests.cpp runs both cases).
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "intercept_tls_get_addr=0";
}
