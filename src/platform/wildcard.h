// Name matching for the POSIX listing, following the rules of the Windows
// wildcard search the tool was made for. Pure functions, no system calls.
#ifndef QUARVEL_WILDCARD_H
#define QUARVEL_WILDCARD_H

// '*' matches any run of characters (the empty run too), '?' exactly one;
// ASCII letters compare without regard to case. As on Windows, a pattern
// that ends in ".*" also matches a name that has no dot, so "*.*" matches
// every name.
bool wildcardMatch(const char* pattern, const char* name);

// Listing order: "." first, ".." second, then every other name in ascending
// byte order. Returns <0, 0 or >0 like strcmp.
int listingOrder(const char* a, const char* b);

#endif
