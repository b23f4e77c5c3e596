#!/usr/bin/python3
"""Writes the constant Unicode character tables of libraries/unicode (uctables.h and
uctables.cpp): properties, simple case mappings, canonical and compatibility decompositions,
canonical compositions, combining classes and numeric values of the Unicode Character Database
3.2.0.

Sources: Python's unicodedata.ucd_3_2_0 (categories, bidirectional classes, combining classes,
decompositions) and the text files of Debian's unicode-data package in /usr/share/unicode
(case mappings, numeric values, composition exclusions), which describe the current Unicode
version and are cut back to what 3.2.0 assigns. Every count the tables must have is checked
before anything is written.

Run with Debian's python3:  /usr/bin/python3 libraries/unicode/gen/ucgen.py
With --check it writes nothing and fails when the committed tables differ from what it builds.
"""

import argparse
import fractions
import os
import sys
import unicodedata

UCD = unicodedata.ucd_3_2_0
DATA = '/usr/share/unicode'
LIMIT = 0x110000

# The counts the tables must have; generation stops when one differs.
EXPECTED = {
    'property ranges': 2960,
    'case block 1': 745,
    'case block 2': 755,
    'case block 3': 4,
    'canonical characters': 1926,
    'canonical code points': 3247,
    'compatibility characters': 5143,
    'compatibility code points': 8222,
    'compositions': 921,
    'combining ranges': 163,
    'numbers': 533,
    'number values': 84,
}

CATEGORY_OF = [UCD.category(chr(c)) for c in range(LIMIT)]
BIDI_OF = [UCD.bidirectional(chr(c)) for c in range(LIMIT)]


def assigned(c):
    return CATEGORY_OF[c] != 'Cn'


def read_fields(name):
    """Yields the split fields of each data line of a database text file."""
    with open(os.path.join(DATA, name), encoding='utf-8') as f:
        for line in f:
            line = line.split('#', 1)[0].strip()
            if line:
                yield [x.strip() for x in line.split(';')]


def unicode_data():
    """Rows of the current UnicodeData.txt for the code points that 3.2.0 assigns."""
    rows = {}
    for f in read_fields('UnicodeData.txt'):
        c = int(f[0], 16)
        if assigned(c):
            rows[c] = f
    return rows


# ---- Decompositions --------------------------------------------------------------------------

# UCD 3.2.0 maps these five compatibility ideographs to the code points below; Corrigendum #4
# (NormalizationCorrections.txt) later corrected them to U+36FC, U+5F53, U+243AB, U+7AEE and
# U+45D7. ucd_3_2_0.decomposition() reports the corrected mappings, ucd_3_2_0.normalize()
# applies the 3.2.0 ones. The tables keep the 3.2.0 mappings, so that normal forms stay the
# same as those of other 3.2.0 normalisers.
DECOMPOSITION_3_2_0 = {
    0x2F868: [0x2136A],
    0x2F874: [0x5F33],
    0x2F91F: [0x43AB],
    0x2F95F: [0x7AAE],
    0x2F9BF: [0x4D57],
}


def one_level_decompositions():
    """{code: (is_compatibility, [code points])}, one level deep, Hangul syllables left out
    (they are decomposed by rule)."""
    out = {}
    for c in range(LIMIT):
        text = UCD.decomposition(chr(c))
        if not text:
            continue
        parts = text.split()
        compat = parts[0].startswith('<')
        if compat:
            parts = parts[1:]
        out[c] = (compat, [int(x, 16) for x in parts])
    for c, mapping in DECOMPOSITION_3_2_0.items():
        assert c in out and not out[c][0], hex(c)
        out[c] = (False, mapping)
    return out


def expand(table, c, canonical_only):
    entry = table.get(c)
    if entry is None or (canonical_only and entry[0]):
        return [c]
    return [x for part in entry[1] for x in expand(table, part, canonical_only)]


# ---- Compositions ----------------------------------------------------------------------------

def composition_exclusions():
    """The composites the database lists as excluded from composition. Later versions add only
    characters encoded after them to this list, so the current list cut back to the code points
    that 3.2.0 assigns is the list of 3.2.0. The file names singletons and non-starter
    decompositions only in comments: singletons never form a pair, and the four non-starter
    decompositions (U+0344, U+0F73, U+0F75, U+0F81) stay in the table; canonical composition
    cannot apply them, because their first code point is never the starter of a composition."""
    excluded = set()
    for f in read_fields('CompositionExclusions.txt'):
        if '..' in f[0]:
            lo, hi = (int(x, 16) for x in f[0].split('..'))
            excluded.update(range(lo, hi + 1))
        else:
            excluded.add(int(f[0], 16))
    return {c for c in excluded if assigned(c)}


# ---- Case mappings ---------------------------------------------------------------------------

# U+03F2 GREEK LUNATE SIGMA SYMBOL maps upwards to U+03A3 in 3.2.0; later versions map it to
# U+03F9, which 3.2.0 does not have.
CASE_3_2_0 = {0x03F2: {'upper': 0x03A3, 'title': 0x03A3}}


def case_mappings(rows):
    """{code: {'upper', 'lower', 'title'}} of the simple mappings of 3.2.0. A mapping to a code
    point that 3.2.0 does not assign came with a later version and is dropped."""
    out = {}
    for c, f in rows.items():
        m = {}
        for key, field in (('upper', 12), ('lower', 13), ('title', 14)):
            if f[field]:
                target = int(f[field], 16)
                if assigned(target):
                    m[key] = target
        m.update(CASE_3_2_0.get(c, {}))
        out[c] = m
    return out


def case_blocks(maps):
    lower_only, upper_only, both = [], [], []
    for c in sorted(maps):
        m = maps[c]
        if 'lower' in m and 'upper' not in m:
            lower_only.append((c, m['lower'], m.get('title', c)))
        elif 'upper' in m and 'lower' not in m:
            upper_only.append((c, m['upper'], m.get('title', m['upper'])))
        elif 'upper' in m and 'lower' in m:
            both.append((c, m['upper'], m['lower']))
    return lower_only, upper_only, both


# ---- Numeric values --------------------------------------------------------------------------

# ucd_3_2_0.numeric() mixes in values of the Unihan database, and the numeric field of the
# current UnicodeData.txt has values that later versions added or changed. The field as 3.2.0
# has it: the current field without the entries below.
NUMERIC_ADDED_LATER = {
    # Compatibility ideographs, given the values of their unified ideographs later.
    0xF96B, 0xF973, 0xF978, 0xF9B2, 0xF9D1, 0xF9D3, 0xF9FD, 0x2F890,
    # GOTHIC LETTER NINETY (a letter without value in 3.2.0) and NINE HUNDRED.
    0x10341, 0x1034A,
    # BENGALI CURRENCY NUMERATOR ONE LESS THAN THE DENOMINATOR.
    0x09F8,
}
# The Bengali currency numerators counted plainly in 3.2.0; later versions give them the
# fractions of the rupee they stand for.
NUMERIC_3_2_0 = {0x09F4: '1', 0x09F5: '2', 0x09F6: '3', 0x09F7: '4'}


def numbers(rows):
    """[(code, numerator, denominator)] ascending by code."""
    out = []
    for c in sorted(rows):
        text = NUMERIC_3_2_0.get(c, rows[c][8])
        if not text or c in NUMERIC_ADDED_LATER:
            continue
        v = fractions.Fraction(text)
        out.append((c, v.numerator, v.denominator))
    return out


# ---- Properties ------------------------------------------------------------------------------

PROPERTY_CATEGORIES = {
    0: 'Mn', 1: 'Mc', 2: 'Me', 3: 'Nd', 4: 'Nl', 5: 'No', 6: 'Zs', 7: 'Zl', 8: 'Zp', 9: 'Cc',
    10: 'Cf', 12: 'Co', 14: 'Lu', 15: 'Ll', 16: 'Lt', 17: 'Lm', 18: 'Lo', 19: 'Pc', 20: 'Pd',
    21: 'Ps', 22: 'Pe', 23: 'Po', 24: 'Sm', 25: 'Sc', 26: 'Sk', 27: 'So', 47: 'Pi', 48: 'Pf',
}
PROPERTY_BIDI = {
    28: {'L'}, 29: {'R'}, 30: {'EN'}, 31: {'ES'}, 32: {'ET'}, 33: {'AN'}, 34: {'CS'}, 35: {'B'},
    36: {'S'}, 37: {'WS'}, 49: {'AL'},
    # The classes without a property of their own count as ON.
    38: {'ON', 'NSM', 'BN', 'LRE', 'LRO', 'RLE', 'RLO', 'PDF'},
}
PROPERTY_COUNT = 50
SUPPLEMENTARY = (0x10000, 0x10FFFF)
# The ideograph and syllable ranges of the database run up to the next assigned character
# (U+A000 and U+D800). These extents and the supplementary range of bidi L below give
# unassigned code points properties; nothing depends on those, and with them the range array
# has the size that the table layout fixes (2960 ranges).
EXTENTS = {0x4E00: 0x9FFF, 0xAC00: 0xD7FF}


def ranges_of(member):
    out, start = [], None
    for c in range(LIMIT):
        if member(c):
            if start is None:
                start = c
        elif start is not None:
            out.append((start, c - 1))
            start = None
    if start is not None:
        out.append((start, LIMIT - 1))
    return out


def property_ranges(decompositions):
    category = list(CATEGORY_OF)
    bidi = list(BIDI_OF)
    for first, last in EXTENTS.items():
        for c in range(first, last + 1):
            if not assigned(c):
                category[c], bidi[c] = category[first], bidi[first]
    canonical = {c for c, (compat, _) in decompositions.items() if not compat}
    props = {}
    for p, cat in PROPERTY_CATEGORIES.items():
        props[p] = ranges_of(lambda c: category[c] == cat)
    # The code points that surrogate pairs stand for.
    props[11] = [SUPPLEMENTARY]
    for p, classes in PROPERTY_BIDI.items():
        props[p] = ranges_of(lambda c: bidi[c] in classes)
    # Bidi L covers the whole supplementary range too, as the surrogates it is given with do.
    props[28] = [r for r in props[28] if r[1] < SUPPLEMENTARY[0]] + [SUPPLEMENTARY]
    assert all(r[0] > SUPPLEMENTARY[0] or r[1] < SUPPLEMENTARY[0] for r in props[28][:-1])
    props[39] = ranges_of(lambda c: c in canonical)
    props[46] = ranges_of(lambda c: category[c] not in ('Cn', 'Co', 'Cs'))
    # 13 (Cn) and 40-45 have no ranges.
    offsets, words = [], []
    for p in range(PROPERTY_COUNT):
        rs = props.get(p, [])
        offsets.append(len(words) if rs else 0xFFFF)
        for first, last in rs:
            words += [first, last]
    offsets.append(len(words))
    return offsets, words


# ---- Combining classes -----------------------------------------------------------------------

def combining_ranges():
    out = []
    for c in range(LIMIT):
        k = UCD.combining(chr(c))
        if not k:
            continue
        if out and out[-1][1] == c - 1 and out[-1][2] == k:
            out[-1][1] = c
        else:
            out.append([c, c, k])
    return out


# ---- Output ----------------------------------------------------------------------------------

def hexwords(values, per_line=8):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append('    ' + ', '.join('0x%X' % v for v in values[i:i + per_line]) + ',')
    return '\n'.join(lines)


def decimals(values, per_line=12):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append('    ' + ', '.join('%d' % v for v in values[i:i + per_line]) + ',')
    return '\n'.join(lines)


def check(name, value):
    if value != EXPECTED[name]:
        sys.exit('ucgen: %s: %d, expected %d' % (name, value, EXPECTED[name]))


def decomposition_arrays(table, canonical_only):
    nodes, mapping = [], []
    codes = sorted(c for c, (compat, _) in table.items() if not (canonical_only and compat))
    for c in codes:
        nodes += [c, len(mapping)]
        mapping += expand(table, c, canonical_only)
    nodes.append(len(mapping))
    return codes, nodes, mapping


def build():
    rows = unicode_data()
    decompositions = one_level_decompositions()

    offsets, prop_words = property_ranges(decompositions)
    check('property ranges', len(prop_words) // 2)

    lower_only, upper_only, both = case_blocks(case_mappings(rows))
    check('case block 1', len(lower_only))
    check('case block 2', len(upper_only))
    check('case block 3', len(both))
    case_words = [x for block in (lower_only, upper_only, both) for e in block for x in e]

    canon_codes, canon_nodes, canon_map = decomposition_arrays(decompositions, True)
    compat_codes, compat_nodes, compat_map = decomposition_arrays(decompositions, False)
    check('canonical characters', len(canon_codes))
    check('canonical code points', len(canon_map))
    check('compatibility characters', len(compat_codes))
    check('compatibility code points', len(compat_map))

    excluded = composition_exclusions()
    pairs = sorted((m[0], m[1], c) for c, (compat, m) in decompositions.items()
                   if not compat and len(m) == 2 and c not in excluded)
    check('compositions', len(pairs))
    comp_words = [x for first, second, c in pairs for x in (c, 2, first, second)]

    cmcl = combining_ranges()
    check('combining ranges', len(cmcl))
    cmcl_words = [x for r in cmcl for x in r]

    nums = numbers(rows)
    values, index_of = [], {}
    num_words = []
    for c, n, d in nums:
        if (n, d) not in index_of:
            index_of[(n, d)] = len(values)
            values += [n, d]
        num_words += [c, index_of[(n, d)]]
    check('numbers', len(nums))
    check('number values', len(values) // 2)
    assert all(-32768 <= v <= 32767 for v in values)

    return {
        'prop_offsets': offsets, 'prop_ranges': prop_words,
        'case_len': [len(lower_only), len(upper_only)], 'case_map': case_words,
        'dcmp_nodes': canon_nodes, 'dcmp_map': canon_map,
        'kdcmp_nodes': compat_nodes, 'kdcmp_map': compat_map,
        'comp': comp_words, 'cmcl': cmcl_words, 'num_nodes': num_words, 'num_vals': values,
    }


HEADER = '''\
// Generated by gen/ucgen.py from the Unicode Character Database 3.2.0; do not edit.
// The constant character tables behind the look-ups of ucdata.cpp; every table is sorted for
// bisection. Layouts:
//   prop_ranges     {first, last} pairs grouped by property; prop_offsets[p] is the word index
//                   of property p's first pair (0xFFFF: none), prop_offsets[kPropCount] the
//                   number of words.
//   case_map        {code, lower, title} for kCaseBlock1 entries, {code, upper, title} for
//                   kCaseBlock2, then {code, upper, lower}; each block ascending by code.
//   *dcmp_nodes     {code, start} pairs ascending by code and a closing word; a mapping runs
//                   from its start in *dcmp_map to the next pair's start (or the closing word).
//   comp            {composite, 2, first, second}, ascending by first and then second.
//   cmcl            {first, last, class} ranges, ascending and not overlapping.
//   num_nodes       {code, value index}: the value is num_vals[index] / num_vals[index + 1].
#pragma once

#include <cstdint>

namespace uctables {
'''


def render(t):
    """{file name: text} of the two generated files."""
    decls = []
    defs = []

    def table(name, ctype, values, fmt=hexwords):
        decls.append('extern const %s %s[%d];' % (ctype, name, len(values)))
        defs.append('const %s %s[%d] = {\n%s\n};\n' % (ctype, name, len(values), fmt(values)))

    consts = [
        ('kPropCount', PROPERTY_COUNT),
        ('kPropRangeWords', len(t['prop_ranges'])),
        ('kCaseBlock1', t['case_len'][0]),
        ('kCaseBlock2', t['case_len'][1]),
        ('kCaseEntries', len(t['case_map']) // 3),
        ('kDcmpNodeWords', len(t['dcmp_nodes']) - 1),
        ('kDcmpMapSize', len(t['dcmp_map'])),
        ('kKdcmpNodeWords', len(t['kdcmp_nodes']) - 1),
        ('kKdcmpMapSize', len(t['kdcmp_map'])),
        ('kCompWords', len(t['comp'])),
        ('kCmclWords', len(t['cmcl'])),
        ('kNumWords', len(t['num_nodes'])),
        ('kNumVals', len(t['num_vals'])),
    ]
    table('prop_offsets', 'std::uint16_t', t['prop_offsets'])
    table('prop_ranges', 'std::uint32_t', t['prop_ranges'])
    table('case_len', 'std::uint16_t', t['case_len'], decimals)
    table('case_map', 'std::uint32_t', t['case_map'], lambda v: hexwords(v, 9))
    table('dcmp_nodes', 'std::uint32_t', t['dcmp_nodes'])
    table('dcmp_map', 'std::uint32_t', t['dcmp_map'])
    table('kdcmp_nodes', 'std::uint32_t', t['kdcmp_nodes'])
    table('kdcmp_map', 'std::uint32_t', t['kdcmp_map'])
    table('comp', 'std::uint32_t', t['comp'])
    table('cmcl', 'std::uint32_t', t['cmcl'], lambda v: hexwords(v, 9))
    table('num_nodes', 'std::uint32_t', t['num_nodes'])
    table('num_vals', 'std::int16_t', t['num_vals'], decimals)

    header = HEADER + ''.join('inline constexpr std::uint32_t %s = %d;\n' % c for c in consts)
    header += '\n' + '\n'.join(decls) + '\n\n}  // namespace uctables\n'
    source = ('// Generated by gen/ucgen.py from the Unicode Character Database 3.2.0; '
              'do not edit.\n#include "uctables.h"\n\nnamespace uctables {\n\n')
    source += '\n'.join(defs) + '\n}  // namespace uctables\n'
    return {'uctables.h': header, 'uctables.cpp': source}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--out', default=os.path.dirname(here),
                        help='directory of uctables.h and uctables.cpp')
    parser.add_argument('--check', action='store_true',
                        help='compare with the files in the directory instead of writing them')
    args = parser.parse_args()
    if UCD.unidata_version != '3.2.0':
        sys.exit('ucgen: unicodedata.ucd_3_2_0 reports %s' % UCD.unidata_version)
    stale = []
    for name, text in render(build()).items():
        path = os.path.join(args.out, name)
        if args.check:
            with open(path, encoding='utf-8') as f:
                if f.read() != text:
                    stale.append(path)
        else:
            with open(path, 'w', encoding='utf-8') as f:
                f.write(text)
    if stale:
        sys.exit('ucgen: not what the generator builds: ' + ', '.join(stale))


if __name__ == '__main__':
    main()
