// Symbolization: the name of the function that contains an address, from the
// dynamic symbols of the loaded objects and, for functions not exported
// there, from the full symbol table of the object that holds it or its
// separate debug file (on Linux through elfutils' libdw). Thread-safe; a lookup while another one
// runs (a fault inside one) finds nothing rather than wait.
#ifndef PLATFORM_SYMBOLIZE_H_
#define PLATFORM_SYMBOLIZE_H_

#include <cstddef>
#include <cstdint>

namespace platform {

// Writes the (demangled) name of the symbol containing `address` into `name`,
// NUL-terminated and cut to `max_name_length` characters. Returns false, and
// leaves `name` untouched, when no symbol covers the address. Demangling may
// allocate.
bool SymbolFromAddress(const void* address, char* name, std::size_t max_name_length);

// As above, and on success sets `*displacement` to the distance of `address`
// from the start of the symbol.
bool SymbolFromAddress(const void* address, char* name, std::size_t max_name_length,
                       std::uintptr_t* displacement);

}  // namespace platform

#endif  // PLATFORM_SYMBOLIZE_H_
