#!/usr/bin/env python3
"""Turns an assembled image into a valid option ROM.

Usage: optionrom.py INPUT OUTPUT [--checksum-byte OFFSET]

- pads the image with zeros to a multiple of 512 bytes (keeping one spare
  byte at the end for the checksum unless --checksum-byte names another one);
- writes the length in 512-byte units into byte 2;
- fixes the checksum of a "$PnP" expansion header when the word at 0x1A
  points at one;
- sets the checksum byte (the last byte, or OFFSET) so that all bytes of the
  image sum to zero modulo 256.
"""
import sys

BLOCK = 512


def main(argv):
    args = argv[1:]
    checksum_at = None
    if '--checksum-byte' in args:
        i = args.index('--checksum-byte')
        checksum_at = int(args[i + 1], 0)
        del args[i:i + 2]
    if len(args) != 2:
        raise SystemExit(__doc__)
    src, dst = args
    with open(src, 'rb') as f:
        rom = bytearray(f.read())
    if len(rom) < 0x1C or rom[0] != 0x55 or rom[1] != 0xAA:
        raise SystemExit('%s: no option ROM signature' % src)

    spare = 0 if checksum_at is not None else 1
    size = (len(rom) + spare + BLOCK - 1) // BLOCK * BLOCK
    if size // BLOCK > 255:
        raise SystemExit('%s: image too large for an option ROM' % src)
    rom.extend(b'\0' * (size - len(rom)))
    rom[2] = size // BLOCK
    if checksum_at is None:
        checksum_at = size - 1
    if not 3 <= checksum_at < size:
        raise SystemExit('%s: checksum byte outside the image' % src)

    pnp = rom[0x1A] | rom[0x1B] << 8
    if pnp:
        if rom[pnp:pnp + 4] != b'$PnP':
            raise SystemExit('%s: word 0x1A does not point at $PnP' % src)
        length = rom[pnp + 5] * 16
        rom[pnp + 9] = 0
        rom[pnp + 9] = -sum(rom[pnp:pnp + length]) & 0xFF

    rom[checksum_at] = 0
    rom[checksum_at] = -sum(rom) & 0xFF
    with open(dst, 'wb') as f:
        f.write(rom)


if __name__ == '__main__':
    main(sys.argv)
