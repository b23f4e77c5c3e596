#!/usr/bin/python3
"""Prints the expected normal forms for the differential test of the normaliser, one case a
line: the value, its form KC and its approximate form (the ASCII of its compatibility
decomposition), each as hexadecimal UTF-8, "-" standing for an empty form. The cases are every code point that the Unicode
Character Database 3.2.0 assigns (surrogates aside), then seeded random sequences of bases,
combining marks, Hangul jamo and characters with decompositions."""

import random
import sys
import unicodedata

UCD = unicodedata.ucd_3_2_0
LIMIT = 0x110000


def line(text):
    kc = UCD.normalize('NFKC', text)
    approx = ''.join(c for c in UCD.normalize('NFKD', text) if ord(c) < 0x80)
    return '%s %s %s\n' % tuple(s.encode().hex() or '-' for s in (text, kc, approx))


def main():
    assigned = [c for c in range(LIMIT) if UCD.category(chr(c)) not in ('Cn', 'Cs')]
    out = [line(chr(c)) for c in assigned]

    marks = [c for c in assigned if UCD.combining(chr(c))]
    decomposing = [c for c in assigned if UCD.decomposition(chr(c))]
    jamo = list(range(0x1100, 0x1113)) + list(range(0x1161, 0x1176)) + list(range(0x11A8, 0x11C3))
    syllables = [0xAC00, 0xAC01, 0xAC1C, 0xB098, 0xD7A3, 0xC544]
    bases = list(range(0x41, 0x5B)) + list(range(0x61, 0x7B)) + [
        0x20, 0x31, 0x391, 0x3B1, 0x3C9, 0x415, 0x435, 0x5D0, 0x627, 0x915, 0x928, 0x9C7, 0xB47,
        0xBC6, 0xCC6, 0xD46, 0xDD9, 0xF40, 0x1025, 0x3046, 0x30A6, 0x4E00, 0x1D15F]
    pools = [bases, marks, marks, decomposing, jamo, syllables]
    rng = random.Random(20021)
    for _ in range(20000):
        n = rng.randint(2, 6)
        text = ''.join(chr(rng.choice(rng.choice(pools))) for _ in range(n))
        out.append(line(text))
    sys.stdout.write(''.join(out))


if __name__ == '__main__':
    main()
