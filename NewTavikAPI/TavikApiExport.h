// TAVIK_API marks what libTavikApi exports: the classes, class templates, functions and variables of its public
// interface (namespace kel::api). Everything else is compiled with hidden visibility and stays inside the
// library. A class marked TAVIK_API exports its out-of-line members, its virtual table and its type
// information; a marked class template does so for the instances the library compiles (its explicit
// instantiations).
#pragma once

#if defined(_WIN32)
// The DLL build defines TAVIK_API_BUILDING; programs that link the component libraries statically define
// TAVIK_API_STATIC.
#if defined(TAVIK_API_STATIC)
#define TAVIK_API
#elif defined(TAVIK_API_BUILDING)
#define TAVIK_API __declspec(dllexport)
#else
#define TAVIK_API __declspec(dllimport)
#endif
#else
#define TAVIK_API __attribute__((visibility("default")))
#endif
