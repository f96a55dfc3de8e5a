// A small streaming writer for PLY files (binary little-endian or ascii) with a C-style interface.
//
// A file is written in four steps: ply_create; ply_add_obj_info / ply_add_element / ply_add_property to
// describe it; ply_write_header; then one ply_write per value, element by element, instance by instance and
// property by property in declaration order; ply_close. Every function but ply_create returns 1 on success
// and 0 on failure, and none throws. Values go through a buffer of the handle's own; nothing is kept per value.
// Bulk data can be handed over whole instances at a time with ply_write_instances.
//
// Header, one line each, in this order (lines end with "\n"):
//   ply
//   format binary_little_endian 1.0        or: format ascii 1.0
//   obj_info <text>                          one per ply_add_obj_info
//   element <name> <count>                   one per element, each followed by its
//   property <type> <name>                   properties; type is "float", "uchar" or "uint32"
//   end_header
// Body, binary: every value in its property's type, little-endian, packed with no padding (float: IEEE 754
// single precision, 4 bytes; uchar: 1 byte; uint32: 4 bytes). Body, ascii: the values of one instance on one
// line, separated by one blank, numbers in the C locale whatever the global locale (floats in their shortest
// form that reads back to the same float; "nan", "inf", "-inf" for the special values); an element without
// properties writes no lines.
#pragma once

#include <cstdint>

extern "C" {

typedef struct PlyFile* p_ply;

typedef enum e_ply_storage_mode {
    PLY_LITTLE_ENDIAN = 0,  // binary_little_endian 1.0
    PLY_ASCII = 1           // ascii 1.0
} e_ply_storage_mode;

typedef enum e_ply_type {
    PLY_FLOAT = 0,   // "float": any value within the range of a float, NaN and infinities included
    PLY_UCHAR = 1,   // "uchar": 0 .. 255, the fraction dropped
    PLY_UINT32 = 2   // "uint32": 0 .. 4294967295, the fraction dropped
} e_ply_type;

// Begins the file at path: the bytes go to an intermediate file in its folder, and ply_close renames it over
// path once complete, so an existing file is replaced whole or left as it was. Returns the handle, or null when
// the path is null, the mode is unknown, the file cannot be created (or an existing one may not be written), or
// memory runs out.
p_ply ply_create(const char* path, e_ply_storage_mode storage_mode);

// Adds an "obj_info" line. Fails after the header is written, or for a null text or one with a line break.
int ply_add_obj_info(p_ply ply, const char* obj_info);

// Declares an element of count instances; the properties added next belong to it. Fails after the header is
// written, for a negative count, or for a name that is empty, not printable or holds a blank.
int ply_add_element(p_ply ply, const char* name, long long count);

// Adds a property of the given type to the element declared last. Fails when there is no element, after the
// header is written, for an unknown type, or for a bad name (as for elements).
int ply_add_property(p_ply ply, const char* name, e_ply_type type);

// Writes the header. Fails when called twice, when the declared values exceed 2^63, or when writing fails.
int ply_write_header(p_ply ply);

// Writes the next value, converted to its property's type. Fails, writing nothing, before the header, after
// the last declared value, or when the value is outside the property type's range (NaN for the integer
// types); fails when the file cannot be written. A failure does not advance to the next value.
int ply_write(p_ply ply, double value);

// Writes `instances` whole instances of the current element, starting at an instance boundary, from `packed`:
// the instances back to back, each value in its property's binary type, little-endian, with no padding (the
// binary body's own form, whatever the storage mode). Every bit pattern is a valid value of these types, so
// nothing is range-checked; an ascii file gets each value as ply_write would write it. Fails, writing nothing,
// before the header, in the middle of an instance, for a null block or more instances than the element has
// left; fails when the file cannot be written. 0 instances is a success that writes nothing.
int ply_write_instances(p_ply ply, const void* packed, unsigned long long instances);

// Flushes and closes the file, puts it in place of the path when complete, and frees the handle (always,
// whatever the result). Fails, leaving the path as it was and removing the intermediate file, when the header
// was not written, when fewer values were written than declared, when an earlier write to the file failed, or
// when the file cannot be flushed, closed or put in place. A null handle fails.
int ply_close(p_ply ply);

}  // extern "C"
