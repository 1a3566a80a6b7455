// Recognising and restoring one zlib-compressed file.
#ifndef QUARVEL_EXTRACT_H
#define QUARVEL_EXTRACT_H

// True when the file can be opened, is at least 4 bytes long (and shorter
// than 2 GiB) and begins with the zlib header bytes 0x78 0x9C.
bool isZlibFile(const char* path);

// Inflates the file whole and writes the content to path + ".extracted"; with
// runSettings.replaceOriginals, the output then takes the compressed file's
// place. True once the inflated content is written, false otherwise.
bool extractFile(const char* path);

#endif
