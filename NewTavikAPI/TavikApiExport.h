// TAVIK_API marks what libTavikApi exports: the classes, class templates, functions and variables of its public
// interface (namespace kel::api). Everything else is compiled with hidden visibility and stays inside the
// library. A class marked TAVIK_API exports its out-of-line members, its virtual table and its type
// information; a marked class template does so for the instances the library compiles (its explicit
// instantiations).
#pragma once

#if defined(_WIN32)
// The DLL's own sources are compiled with TAVIK_API_BUILDING (CMakeLists.txt); its users import.
#if defined(TAVIK_API_BUILDING)
#define TAVIK_API __declspec(dllexport)
#else
#define TAVIK_API __declspec(dllimport)
#endif
#else
#define TAVIK_API __attribute__((visibility("default")))
#endif
