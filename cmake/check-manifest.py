#!/usr/bin/env python3
"""Fails unless the program carries its application manifest: resource 1 of
type RT_MANIFEST (24) in the resource section, declaring UTF-8 as the active
code page and Windows 10 as a supported system. Without it Windows hands the
program every name in the system code page, and names that code page cannot
spell cannot be opened.

    check-manifest.py <file.exe>

Reads the file's own headers and resource directory; needs no Windows tool.
"""

import struct
import sys
import xml.etree.ElementTree as ET

RT_MANIFEST = 24
WINDOWS_10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPATIBILITY = "urn:schemas-microsoft-com:compatibility.v1"
SETTINGS_2019 = "http://schemas.microsoft.com/SMI/2019/WindowsSettings"


class Bad(Exception):
    pass


def u16(data, at):
    return struct.unpack_from("<H", data, at)[0]


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def resource_section(image):
    """The resource directory's file offset, and a function that maps a
    virtual address to a file offset."""
    if image[:2] != b"MZ":
        raise Bad("not a PE file (no MZ header)")
    pe = u32(image, 0x3C)
    if image[pe:pe + 4] != b"PE\0\0":
        raise Bad("not a PE file (no PE signature)")
    coff = pe + 4
    sections = u16(image, coff + 2)
    optional = coff + 20
    magic = u16(image, optional)
    directories = optional + {0x10B: 96, 0x20B: 112}.get(magic, -optional - 1)
    if directories < optional:
        raise Bad("unknown optional header 0x%x" % magic)
    resource_rva, resource_size = struct.unpack_from("<II", image, directories + 2 * 8)
    if resource_rva == 0 or resource_size == 0:
        raise Bad("no resource section")
    table = optional + u16(image, coff + 16)
    spans = []
    for i in range(sections):
        at = table + 40 * i
        virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from(
            "<IIII", image, at + 8)
        spans.append((virtual_address, max(virtual_size, raw_size), raw_pointer))

    def offset(rva):
        for start, size, raw in spans:
            if start <= rva < start + size:
                return raw + rva - start
        raise Bad("address 0x%x lies in no section" % rva)

    return offset(resource_rva), offset


def entries(image, directory):
    """(id, is_directory, offset relative to the resource section) of every
    entry of one resource directory; named entries have id None."""
    named, numbered = u16(image, directory + 12), u16(image, directory + 14)
    for i in range(named + numbered):
        name, target = struct.unpack_from("<II", image, directory + 16 + 8 * i)
        yield (None if name & 0x80000000 else name, bool(target & 0x80000000),
               target & 0x7FFFFFFF)


def manifests(image):
    """{(resource id, language): bytes} of every RT_MANIFEST resource."""
    root, offset = resource_section(image)
    found = {}
    for type_id, is_dir, types in entries(image, root):
        if type_id != RT_MANIFEST or not is_dir:
            continue
        for resource_id, is_dir2, names in entries(image, root + types):
            if not is_dir2:
                raise Bad("malformed resource directory")
            for language, is_dir3, data in entries(image, root + names):
                if is_dir3:
                    raise Bad("malformed resource directory")
                rva, size = struct.unpack_from("<II", image, root + data)
                start = offset(rva)
                found[(resource_id, language)] = image[start:start + size]
    return found


def check(path):
    with open(path, "rb") as f:
        image = f.read()
    found = manifests(image)
    if not found:
        raise Bad("no manifest resource")
    ids = sorted({resource_id for resource_id, _ in found}, key=str)
    if ids != [1] or len(found) != 1:
        raise Bad("expected one manifest, resource 1; found %r" % sorted(found, key=str))
    text = next(iter(found.values()))
    try:
        root = ET.fromstring(text)
    except ET.ParseError as error:
        raise Bad("the manifest is no well-formed XML: %s" % error)
    if root.tag != "{%s}assembly" % ASM_V1:
        raise Bad("the manifest's root is %s" % root.tag)
    pages = [e.text.strip() for e in root.iter("{%s}activeCodePage" % SETTINGS_2019)
             if e.text]
    if pages != ["UTF-8"]:
        raise Bad("activeCodePage is %r, expected UTF-8" % pages)
    settings_parent = root.find("{%s}application/{%s}windowsSettings" % (ASM_V3, ASM_V3))
    if settings_parent is None or settings_parent.find(
            "{%s}activeCodePage" % SETTINGS_2019) is None:
        raise Bad("activeCodePage is not in application/windowsSettings")
    systems = [e.get("Id", "").lower() for e in root.iter("{%s}supportedOS" % COMPATIBILITY)]
    if WINDOWS_10 not in systems:
        raise Bad("Windows 10 is not among the supported systems %r" % systems)
    print("%s: manifest resource 1, %d bytes, activeCodePage UTF-8, supports Windows 10"
          % (path, len(text)))


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        check(sys.argv[1])
    except (Bad, OSError, struct.error) as error:
        print("%s: %s" % (sys.argv[1], error), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
