#!/usr/bin/env python3
# One-off generator of plx_parms_golden.inc: reads the markdown parameter tables (found by their
# header rows) of the text file given as its only argument and writes one C++ initializer row
# per parameter, the families expanded. It was run once by hand:
#   python3 tests/app/make_parms_golden.py TABLES.md > tests/app/plx_parms_golden.inc
# It reads nothing but that text; the definitions are never run for it.
import re
import sys

lines = open(sys.argv[1], encoding='utf-8').read().split('\n')

# Option lists by name.
lists = {}
start = next(i for i, l in enumerate(lines) if l.startswith('| Option list | Entries'))
for l in lines[start + 2:]:
    if not l.startswith('|'):
        break
    name, entries, _ = [c.strip() for c in l.strip('|').split('|')]
    quoted = re.findall(r'"([^"]*)"', entries)
    lists[name] = '|'.join(quoted) if quoted else '@' + name.replace(' ', '_')
runtime = {'model names': '@model_names', 'language names': '@language_names',
           'waveform names': '@waveform_names', 'active rows list': '@active_rows',
           'media names': '@media_names', 'dryer lists': '@dryer',
           'print mode names': '@print_modes', 'print direction names': '@print_directions',
           'dot size names': '@dot_sizes', 'widener list': '@widener'}
lists.update(runtime)
lists['colour list'] = lists.pop('colour list')

text_sizes = {'Settings.PrinterName': 64, 'Settings.LanguageString': 32,
              'Settings.Network.Address': 20, 'Settings.Network.SubNetMask': 20,
              'Settings.Network.Gateway': 20, 'Status.CurrentMediaName': 64,
              'Status.CurrentMediaCode': 32, 'InkSet.Color%d.InkWaveform': 32,
              'InkSet.Color%d.InkPartNumber': 16}
# The bound text sizes stand in one sentence; check they are the ones above.
sizes_line = next(l for l in lines if l.startswith('Bound texts and their sizes'))
for key, size in text_sizes.items():
    assert key.split('%d')[-1].split('.')[-1] in sizes_line, key

widths = {'int8': 1, 'uint8': 1, 'int16': 2, 'uint16': 2, 'int32': 4, 'float': 4, 'double': 8}
refused_words = {'vertical bar': '|', 'backslash': '\\', 'double quote': '"',
                 'pound sign (code 163)': '\xa3', 'apostrophe': "'",
                 'section sign (code 167)': '\xa7', 'comma': ','}


def options_of(notes):
    m = re.search(r'options: (.*?)(?:;|$)', notes)
    if not m:
        return ''
    o = m.group(1).strip()
    if o.startswith('"'):
        return '|'.join(re.findall(r'"([^"]*)"', o))
    o = re.sub(r' \([^)]*\)$', '', o)
    if o.startswith("the running model's dryer list"):
        return '@dryer'
    return lists[o]


def refused_of(notes):
    m = re.search(r'refused characters: the \d+ characters (.*)', notes)
    if not m:
        return ''
    out = ''
    for item in re.split(r', (?![^(]*\))', m.group(1)):
        item = item.strip()
        out += item.strip('"') if item.startswith('"') else refused_words[item]
    return out


def c_string(s):
    out = '"'
    for ch in s:
        if ch in '\\"':
            out += '\\' + ch
        elif ord(ch) > 126:
            out += '\\x%02x""' % ord(ch)
        else:
            out += ch
    return out + '"'


rows = []


def emit(key, id_, kind, rng, default, fmt, notes, bound_note=None):
    if rng in ('none', '-'):
        lo = hi = '0'
    elif rng.startswith('range none'):
        lo = hi = '0'
    else:
        lo, hi = re.match(r'(-?[0-9.]+)\.\.(-?[0-9.]+)', rng).groups()
    default = default.strip('"')
    if default == 'empty':
        default = ''
    if kind in ('string', 'IP address', 'time', 'date'):
        bound = ''
        size = text_sizes.get(key if '%' not in key else None)
        if size:
            bound = str(size)
    else:
        bound = str(widths[kind])
    n = notes + ' ' + (bound_note or '')
    if 'no bound variable' in n or 'in place' in n:
        bound = ''
    rows.append((key, id_, kind, lo, hi, default, fmt.strip('"'), options_of(notes), bound,
                 refused_of(notes)))


def table_after(index):
    out = []
    for l in lines[index + 2:]:
        if not l.startswith('|'):
            break
        out.append([c.strip() for c in l.strip().strip('|').split('|')])
    return out


def expand_id(expr, c=0, r=0, k=0):
    if expr in ('-', 'none'):
        return 0
    return eval(expr.replace('8r', '8*r').replace('4c', '4*c').replace('32r', '32*r'),
                {'c': c, 'r': r, 'k': k})


for i, l in enumerate(lines):
    head = l.strip()
    if head == '| Key | Kind | Range | Default | Format | Id | Notes |':
        for key, kind, rng, default, fmt, id_, notes in table_after(i):
            key = key.strip('`')
            if rng == 'none' and key == 'Motion.Unwinder.Type':
                pass
            fmt = fmt.strip('"')
            emit(key, 0 if id_ == '-' else int(id_), kind, rng, default, fmt, notes)
    elif head == '| Key | Id | Notes |':
        for key, id_, notes in table_after(i):
            rng = 'none' if 'range none' in notes else '0..1'
            emit(key.strip('`'), 0 if id_ == '-' else int(id_), 'uint8', rng, '0', '%.0lf', notes)
    elif head == '| Key | Range | Notes |':
        for key, rng, notes in table_after(i):
            id_ = int(re.search(r'id (\d+)', notes).group(1)) if 'id 152' in notes else 0
            emit(key.strip('`'), id_, 'int32', rng, '0', '%.0lf', notes)
    elif head.startswith('| Key (format of the key) |'):
        rows_of = table_after(i)
        per_row = len(rows_of[0]) == 6
        for row in rows_of:
            key, kind, rng, default, fmt, id_ = row[:6]
            notes = row[6] if len(row) > 6 else ''
            key = key.strip('"')
            if fmt.startswith('"-%.0lf" on models'):
                fmt = '@meniscus'
            for c in range(8):
                for r in range(8 if per_row else 1):
                    k = key % ((c + 1, r + 1) if per_row else (c + 1,))
                    d = '@head_default' if default.startswith('per model') else default
                    emit(k, expand_id(id_, c, r), kind, rng, d, fmt, notes,
                         bound_note=None)
                    if '%d' in key and key in text_sizes:
                        rows[-1] = rows[-1][:8] + (str(text_sizes[key]),) + rows[-1][9:]
    elif head == '| Id | Kind | Range | Default | Format | Bound to | Control |':
        for id_, kind, rng, default, fmt, bound_to, _ in table_after(i):
            for c in range(8):
                for r in range(8 if 'r' in id_ else 1):
                    for k in range(4 if 'k' in id_ else 1):
                        emit('', expand_id(id_, c, r, k), kind, rng, default, fmt, bound_to)
    elif head == '| Id | Kind | Range | Default | Format | Bound to, options | Control |':
        for id_, kind, rng, default, fmt, bound_to, _ in table_after(i):
            for one in id_.split(','):
                emit('', int(one), kind, rng, default, fmt, bound_to)

print('// Generated by make_parms_golden.py from the parameter tables; do not edit by hand.')
print('// key, id, kind, min, max, default, format, options ("|"-separated, @ a list filled at')
print('// run time or chosen per model), bound width (empty: none), refused characters.')
for row in rows:
    print('{' + ', '.join(c_string(str(x)) if j != 1 else str(x) for j, x in enumerate(row)) + '},')
