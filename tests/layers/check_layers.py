#!/usr/bin/env python3
"""Fails on any #include that points the wrong way between the parts of the code.

The parts and the one-way rule are described in docs/architecture.md; the table below is that
rule as data. Tests and benchmarks may include anything.

    tests/layers/check_layers.py [ROOT]    (default: the repository this script is in)
"""
import os
import re
import sys

ENGINES = {'icmp', 'lansweep', 'dns'}
SERVICES = {'quality', 'lanscan', 'upnp', 'connectivity', 'device', 'traceroute'}

# part -> the parts it may include besides its own folder.
ALLOWED = {
    'base': set(),
    'report': {'base'},
    'platform': {'base'},
    'clients': {'platform', 'report', 'base'},
    'engine': {'engine', 'platform', 'report', 'base'},
    'service': {'engine', 'clients', 'platform', 'report', 'base'},
    'sdk': {'service', 'engine', 'clients', 'platform', 'report', 'base'},
    'umbrella': {'sdk', 'service', 'engine', 'clients', 'platform', 'report', 'base'},
    'cli': {'umbrella', 'sdk', 'service', 'engine', 'clients', 'platform', 'report', 'base',
            'analysis'},
    'analysis': {'report', 'base'},
    'server': {'analysis', 'report', 'base'},
}
# Outside halvane/ only the public headers may be used: what an application can include.
PUBLIC_ONLY = {'cli', 'analysis', 'server'}

INCLUDE = re.compile(r'^\s*#\s*include\s+(<[^>]+>|"[^"]+")', re.M)
TOPS = ('halvane', 'cli', 'analysis', 'server')


def part_of(path):
    """(part, folder) of a repository path, or None where the rule does not apply."""
    pieces = path.split('/')
    if pieces[0] == 'halvane':
        if len(pieces) == 2:
            return ('umbrella', 'halvane')
        sub = pieces[1]
        if sub in ENGINES:
            return ('engine', sub)
        if sub in SERVICES:
            return ('service', sub)
        if sub in ALLOWED:
            return (sub, sub)
        return ('unknown', sub)
    if pieces[0] in ('cli', 'analysis', 'server'):
        return (pieces[0], pieces[0])
    return None


def is_detail(path):
    return '/detail/' in path


def problems(root):
    found = []
    for top in ('halvane', 'cli', 'analysis', 'server'):
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if not name.endswith(('.cpp', '.hpp')):
                    continue
                full = os.path.join(dirpath, name)
                path = os.path.relpath(full, root)
                with open(full, encoding='utf-8', errors='replace') as f:
                    text = f.read()
                for number, spelled in includes(text):
                    why = misspelled(spelled) or wrong_way(path, spelled[1:-1])
                    if why:
                        found.append(f'{path}:{number}: includes {spelled}: {why}')
    return found


def includes(text):
    for match in INCLUDE.finditer(text):
        yield text.count('\n', 0, match.start()) + 1, match.group(1)


def misspelled(spelled):
    """Why a project include is spelled so that the layers cannot be read from it, or None.

    One spelling for every project header, its path from the repository root in quotes, is what
    lets this check (and a reader) tell which part it belongs to."""
    target = spelled[1:-1]
    top = target.split('/')[0]
    if spelled.startswith('<'):
        if top in TOPS:
            return 'a project header is included in quotes, not angle brackets'
        return None
    if top not in TOPS:
        return ('a project header is included by its path from the repository root, '
                'not relative to the including file')
    return None


def wrong_way(source, target):
    src = part_of(source)
    dst = part_of(target)
    if src is None or dst is None:
        return None
    (src_part, src_folder), (dst_part, dst_folder) = src, dst
    if 'unknown' in (src_part, dst_part):
        return 'a folder the rule does not know (add it to the table and to docs/architecture.md)'
    if is_detail(target):
        if src_part in PUBLIC_ONLY:
            return f'{src_part}/ uses only public headers, and this one is internal'
        if source.endswith('.hpp') and not is_detail(source):
            return 'a public header must not include an internal one (it is not installed)'
    if src_folder == dst_folder:
        return None
    if dst_part not in ALLOWED[src_part]:
        return f'{src_part} ({src_folder}/) may not include {dst_part} ({dst_folder}/)'
    return None


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(
        os.path.dirname(os.path.abspath(__file__))))
    found = problems(root)
    for line in found:
        print(line, file=sys.stderr)
    if found:
        print(f'{len(found)} include(s) point the wrong way; see docs/architecture.md',
              file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
