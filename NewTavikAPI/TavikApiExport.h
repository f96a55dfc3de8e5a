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

// TAVIK_API_LIBRARY_INSTANCES: whether users take the instances of the library's class templates (the matrices over
// the map element types, the features over the setting types) from the library, through the `extern template`
// declarations of the headers. On Linux they do, inline members included. A Windows DLL exports only the out-of-line
// members of its instances, so the DLL's users instantiate the inline members themselves and import the rest.
#if defined(_WIN32) && !defined(TAVIK_API_BUILDING)
#define TAVIK_API_LIBRARY_INSTANCES 0
#else
#define TAVIK_API_LIBRARY_INSTANCES 1
#endif
