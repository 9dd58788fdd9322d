#!/usr/bin/env python3
"""Checks every include of the tree's own headers against the layers and targets.

Usage: layers.py <build>/layers.json   (written by CMake; run by ctest as `layers`)

The manifest names each target of the modules with its layer, whether it is
test equipment, its directory, its sources, its public and private headers
and the targets it links (`links`: all of them; `interface`: the ones its
users get too). The rules:

- every source and header of the tree belongs to a target, a header to one;
- a target links and includes nothing of a higher layer;
- product code links and includes no test equipment;
- a private header is included only from its own module's directory;
- a file includes only headers of its own target or of targets it links
  (a public header: of targets its users get too), and a public header
  includes none of its own target's private ones.

An `#include "..."` names a file of the tree, from its top or beside the
including file. An `#include <...>` that names a file from the top of the
tree is checked the same way; any other is a system or library header.
"""

import json
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
SOURCE_SUFFIXES = ('.cpp', '.cc', '.hpp', '.h')


class Target:
    def __init__(self, name, record):
        self.name = name
        self.layer = record['layer']
        self.testing = record['testing']
        self.dir = record['dir']
        self.sources = record['sources']
        self.public = set(record['public'])
        self.private = set(record['private'])
        self.links = record['links']
        self.interface = record['interface']

    def what(self):
        return f"{self.name} ({'test ' if self.testing else ''}layer {self.layer})"


def same_module(a, b):
    """Whether two targets' directories are one module: equal, or one inside the other."""
    return a.dir == b.dir or a.dir.startswith(b.dir + '/') or b.dir.startswith(a.dir + '/')


class Checker:
    def __init__(self, manifest):
        self.layers = {name: rank for rank, name in enumerate(manifest['layers'])}
        self.targets = {name: Target(name, record) for name, record in manifest['targets'].items()}
        self.findings = []
        self.header_owner = {}
        self.file_targets = {}
        for t in self.targets.values():
            for h in sorted(t.public | t.private):
                other = self.header_owner.get(h)
                if other is not None:
                    self.findings.append(f'{h}: a header of both {other.name} and {t.name}')
                self.header_owner[h] = t
                self.file_targets.setdefault(h, []).append(t)
            for s in t.sources:
                self.file_targets.setdefault(s, []).append(t)
        self._usage = {}

    def usage(self, name):
        """What linking `name` gives: the target and, transitively, its interface links."""
        if name not in self._usage:
            self._usage[name] = {name}
            t = self.targets.get(name)
            if t is not None:
                for dep in t.interface:
                    self._usage[name] |= self.usage(dep)
        return self._usage[name]

    def visible(self, t, from_public_header):
        seen = {t.name}
        for dep in (t.interface if from_public_header else t.links + t.interface):
            seen |= self.usage(dep)
        return seen

    def check_links(self):
        for t in self.targets.values():
            for dep in sorted(set(t.links + t.interface)):
                d = self.targets.get(dep)
                if d is None:
                    continue
                if self.layers[d.layer] > self.layers[t.layer]:
                    self.findings.append(f'{t.what()} links {d.what()}: a higher layer')
                if d.testing and not t.testing:
                    self.findings.append(f'{t.what()} links test equipment {d.name}')

    def check_file(self, path, includes, resolve):
        """`includes`: (line, text, angled) triples; `resolve`: include -> tree path or None."""
        targets = self.file_targets.get(path)
        if not targets:
            self.findings.append(f'{path}: belongs to no target; list it in its CMakeLists.txt')
            return
        for line, text, angled in includes:
            where = f'{path}:{line}'
            header = resolve(path, text, angled)
            if header is None:
                if not angled:
                    self.findings.append(f'{where}: "{text}" is no file of the tree')
                continue
            owner = self.header_owner.get(header)
            if owner is None:
                continue  # reported as a file that belongs to no target
            for t in targets:
                self.check_edge(where, path, t, header, owner)

    def check_edge(self, where, path, t, header, owner):
        from_public = path in t.public
        if owner is t:
            if from_public and header in t.private:
                self.findings.append(f'{where}: public header includes {header}, private to {t.name}')
            return
        if self.layers[owner.layer] > self.layers[t.layer]:
            self.findings.append(f'{where}: {t.what()} includes {header} of {owner.what()}: a higher layer')
        if owner.testing and not t.testing:
            self.findings.append(f'{where}: product code of {t.name} includes {header}, test equipment')
        if header in owner.private and not same_module(t, owner):
            self.findings.append(f'{where}: {header} is private to {owner.name}')
        if owner.name not in self.visible(t, from_public):
            how = "its users do not get" if from_public else "does not link"
            self.findings.append(f'{where}: {t.name} includes {header}, but {how} {owner.name}')


def scan_tree(root):
    """Tree paths of the C++ files under `root`, leaving out build trees and hidden folders."""
    files = []
    for top, dirs, names in os.walk(root):
        dirs[:] = sorted(d for d in dirs
                         if not d.startswith('.') and not os.path.exists(os.path.join(top, d, 'CMakeCache.txt')))
        for name in sorted(names):
            if name.endswith(SOURCE_SUFFIXES):
                files.append(os.path.relpath(os.path.join(top, name), root))
    return files


def includes_of(lines):
    """(line number, text, angled) of each include among `lines`."""
    found = []
    for n, line in enumerate(lines, 1):
        if m := INCLUDE.match(line):
            quoted, angled = m.groups()
            found.append((n, quoted or angled, quoted is None))
    return found


def read_includes(root, path):
    with open(os.path.join(root, path), encoding='utf-8', errors='replace') as f:
        return includes_of(f)


def resolver(exists):
    """An include resolves from the top of the tree, else (quoted only) beside the including file."""
    def resolve(path, text, angled):
        for base in ('',) if angled else ('', os.path.dirname(path)):
            candidate = os.path.normpath(os.path.join(base, text))
            if exists(candidate):
                return candidate
        return None
    return resolve


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    with open(argv[1], encoding='utf-8') as f:
        manifest = json.load(f)
    root = manifest['root']
    checker = Checker(manifest)
    checker.check_links()
    resolve = resolver(lambda path: os.path.isfile(os.path.join(root, path)))
    for path in scan_tree(root):
        checker.check_file(path, read_includes(root, path), resolve)
    for finding in checker.findings:
        print(finding)
    if checker.findings:
        print(f'layers: {len(checker.findings)} finding(s); the layers and targets are in CMakeLists.txt')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
