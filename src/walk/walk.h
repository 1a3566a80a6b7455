// The directory walk.
#ifndef QUARVEL_WALK_H
#define QUARVEL_WALK_H

// Searches `directory` and, depth-first in listing order, every subdirectory
// whose name matches `pattern`; hands every listed file to the extraction
// and writes the progress line. `directory` should end with a separator.
void searchDirectory(const char* directory, const char* pattern);

#endif
