// Linked into quarvel.exe itself (a library member nobody refers to would be
// dropped): asks msvcrt's start-up (__getmainargs) to expand arguments that
// hold '*' or '?' into the names of the matching files, as the Windows
// runtime does for console programs that request it.
extern "C" {
int _dowildcard = -1;
}
