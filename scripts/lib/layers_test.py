"""The include rules of layers.py on a small tree: which edges pass, which fail and why."""

import unittest

from layers import Checker, includes_of, resolver


def target(layer, dir, sources=(), public=(), private=(), links=(), interface=(), testing=False):
    return {'layer': layer, 'testing': testing, 'dir': dir, 'sources': list(sources), 'public': list(public),
            'private': list(private), 'links': list(links), 'interface': list(interface)}


# low <- mid <- high; `side` is on mid's layer but linked by nobody; high links mid privately.
MANIFEST = {
    'layers': ['low', 'mid', 'high'],
    'targets': {
        'low': target('low', 'low', ['low/a.cpp'], ['low/a.hpp'], ['low/in.hpp']),
        'low_fake': target('low', 'low/test', ['low/test/fake.cpp'], ['low/test/fake.hpp'], links=['low'],
                           interface=['low'], testing=True),
        'equipment': target('low', 'tests/eq', public=['tests/eq/e.hpp'], interface=['low'], testing=True),
        'mid': target('mid', 'mid', ['mid/m.cpp'], ['mid/m.hpp'], ['mid/p.hpp'], links=['low'], interface=['low']),
        'mid_test': target('mid', 'mid', ['mid/m_test.cpp'], links=['mid', 'low_fake', 'equipment'], testing=True),
        'side': target('mid', 'side', ['side/s.cpp'], ['side/s.hpp'], links=['low'], interface=['low']),
        'high': target('high', 'high', ['high/h.cpp'], ['high/h.hpp'], links=['mid']),
    },
}
FILES = {path for t in MANIFEST['targets'].values() for key in ('sources', 'public', 'private') for path in t[key]}


def findings(path, include, manifest=MANIFEST):
    """What `#include "include"` (or `#include <...>` when given in brackets) in `path` is found to break."""
    line = f'#include {include}' if include.startswith('<') else f'#include "{include}"'
    checker = Checker(manifest)
    checker.check_file(path, includes_of([line]), resolver(lambda p: p in FILES))
    return checker.findings


class IncludeRules(unittest.TestCase):
    def test_edges(self):
        cases = [
            # (including file, include text, fragment of the finding or None)
            ('mid/m.cpp', 'low/a.hpp', None),
            ('mid/m.hpp', 'low/a.hpp', None),
            ('mid/m.cpp', 'mid/p.hpp', None),
            ('mid/m.cpp', 'p.hpp', None),  # beside the including file
            ('high/h.cpp', 'low/a.hpp', None),  # low comes with mid
            ('mid/m_test.cpp', 'mid/p.hpp', None),  # a test sees its module's private headers
            ('mid/m_test.cpp', 'low/test/fake.hpp', None),
            ('mid/m_test.cpp', 'tests/eq/e.hpp', None),
            ('low/test/fake.cpp', 'low/in.hpp', None),  # a fake beside the real thing
            ('low/a.cpp', 'mid/m.hpp', 'a higher layer'),
            ('low/a.hpp', 'mid/m.hpp', 'a higher layer'),
            ('mid/m.cpp', 'low/in.hpp', 'private to low'),
            ('mid/m.hpp', 'mid/p.hpp', 'public header includes mid/p.hpp, private to mid'),
            ('mid/m.cpp', 'low/test/fake.hpp', 'test equipment'),
            ('mid/m.cpp', 'tests/eq/e.hpp', 'test equipment'),
            ('mid/m.cpp', 'side/s.hpp', 'does not link side'),
            ('high/h.hpp', 'mid/m.hpp', 'its users do not get mid'),
            ('mid/m.cpp', 'gone.hpp', 'is no file of the tree'),
            ('mid/stray.cpp', 'low/a.hpp', 'belongs to no target'),
            # The tree's own headers in angle brackets, checked alike.
            ('mid/m.cpp', '<low/a.hpp>', None),
            ('low/a.cpp', '<mid/m.hpp>', 'a higher layer'),
            ('mid/m.cpp', '<low/in.hpp>', 'private to low'),
            ('mid/m.cpp', '<low/test/fake.hpp>', 'test equipment'),
            # System and library headers: nothing to check.
            ('mid/m.cpp', '<vector>', None),
            ('mid/m.cpp', '<boost/asio/awaitable.hpp>', None),
            ('mid/m.cpp', '<p.hpp>', None),  # never beside the including file
        ]
        for path, include, expected in cases:
            with self.subTest(path=path, include=include):
                found = findings(path, include)
                if expected is None:
                    self.assertEqual(found, [])
                else:
                    self.assertTrue(any(expected in f for f in found), found)

    def test_header_declared_twice(self):
        manifest = {'layers': ['low'], 'targets': {
            'a': target('low', 'a', public=['a/x.hpp']),
            'b': target('low', 'b', private=['a/x.hpp']),
        }}
        self.assertEqual(Checker(manifest).findings, ['a/x.hpp: a header of both a and b'])

    def test_links(self):
        cases = [
            ('low', ['mid'], 'links mid (layer mid): a higher layer'),
            ('mid', ['low_fake'], 'links test equipment low_fake'),
            ('mid', ['side'], None),
            ('mid_test', ['low_fake', 'high'], 'links high (layer high): a higher layer'),
        ]
        for name, links, expected in cases:
            with self.subTest(target=name, links=links):
                manifest = {'layers': MANIFEST['layers'], 'targets': dict(MANIFEST['targets'])}
                manifest['targets'][name] = dict(manifest['targets'][name], links=links)
                checker = Checker(manifest)
                checker.check_links()
                if expected is None:
                    self.assertEqual(checker.findings, [])
                else:
                    self.assertTrue(any(expected in f for f in checker.findings), checker.findings)


if __name__ == '__main__':
    unittest.main()
