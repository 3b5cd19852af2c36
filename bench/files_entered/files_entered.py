#!/usr/bin/env python3
"""The source files one recorded request passes through, per thread, from tracer.cpp's records.

usage: files_entered.py BINARY RECORDS [--modules] [--list]

--modules counts a header and its source as one; --list prints each file with its entries, in
the order first entered. An entry is a move of the innermost running function into another file
(a library's code between two stretches of one file counts as leaving it); a return is an entry
into a file already left before.
"""
import collections
import re
import subprocess
import sys

binary, records_path = sys.argv[1], sys.argv[2]
modules = '--modules' in sys.argv
listing = '--list' in sys.argv

records = []
with open(records_path) as lines:
    for line in lines:
        if line.startswith("#"):
            continue
        thread, kind, address = line.split()
        records.append((int(thread), kind, int(address, 16)))

addresses = sorted({address for _, _, address in records})
symbolized = subprocess.run(['addr2line', '-e', binary], capture_output=True, text=True,
                            input='\n'.join('%x' % a for a in addresses)).stdout.splitlines()
file_of = {}
for address, where in zip(addresses, symbolized):
    found = re.search(r'((?:kestro|fuzz|bench)/[^:]*)', where.split(':')[0])
    name = found.group(1) if found else None
    if name and modules:
        name = re.sub(r'\.(hpp|cpp)$', '', name)
    file_of[address] = name

for thread, count in sorted(collections.Counter(t for t, _, _ in records).items()):
    stack, path = [], []
    for t, kind, address in records:
        if t != thread:
            continue
        if kind == 'e':
            stack.append(address)
        elif address in stack:
            while stack and stack.pop() != address:
                pass
        here = file_of[stack[-1]] if stack else None
        if not path or path[-1] != here:
            path.append(here)
    # A pass through a library (no file of ours) and back counts as leaving the file.
    path = [name for name in path if name is not None]
    seen, returns = set(), 0
    for name in path:
        returns += name in seen
        seen.add(name)
    print('thread %d: %d records, %d files, %d entries, %d returns to a file already left'
          % (thread, count, len(seen), len(path), returns))
    if listing:
        entries = collections.Counter(path)
        for name in dict.fromkeys(path):
            print('   %4d  %s' % (entries[name], name))
