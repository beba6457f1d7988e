#!/usr/bin/env python3
"""The include-rule check must fail on each kind of wrong-way include and pass the right ones."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'check_layers.py')

# (file, the include it adds, whether the check must refuse it)
CASES = [
    ('halvane/report/report.cpp', 'halvane/base/text.hpp', False),
    ('halvane/report/report.cpp', 'halvane/platform/log.hpp', True),
    ('halvane/icmp/simple_ping.cpp', 'halvane/lansweep/mac_finder.hpp', False),
    ('halvane/icmp/simple_ping.cpp', 'halvane/sdk/halvane_manager.hpp', True),
    ('halvane/lansweep/mm_lan_scanner.cpp', 'halvane/lanscan/lan_scan_service.hpp', True),
    ('halvane/lansweep/mm_lan_scanner.cpp', 'halvane/clients/http_client.hpp', True),
    ('halvane/quality/quality_host.cpp', 'halvane/clients/http_client.hpp', False),
    ('halvane/quality/quality_host.cpp', 'halvane/upnp/ssdp_service.hpp', True),
    ('halvane/quality/quality_host.cpp', 'halvane/sdk/environment.hpp', True),
    ('halvane/sdk/scan_services.cpp', 'halvane/quality/detail/quality_host.hpp', False),
    ('halvane/sdk/scan_services.hpp', 'halvane/quality/detail/quality_host.hpp', True),
    ('halvane/quality/detail/a.hpp', 'halvane/quality/detail/b.hpp', False),
    ('halvane/platform/timer.cpp', 'halvane/icmp/icmp_packet.hpp', True),
    ('halvane/base/text.cpp', 'halvane/platform/log.hpp', True),
    ('halvane/dns/resolver.cpp', 'cli/command.hpp', True),
    ('cli/main.cpp', 'halvane/sdk/halvane_manager.hpp', False),
    ('cli/main.cpp', 'halvane/icmp/detail/icmp_packet.hpp', True),
    ('analysis/analyse.cpp', 'halvane/report/report.hpp', False),
    ('analysis/analyse.cpp', 'halvane/platform/log.hpp', True),
    ('server/store.cpp', 'analysis/analyse.hpp', False),
    ('server/store.cpp', 'halvane/sdk/halvane_manager.hpp', True),
    ('halvane/newpart/thing.cpp', 'halvane/base/text.hpp', True),
]

# (file, the include directive as written, the reason the check must give)
SPELLINGS = [
    ('halvane/icmp/simple_ping.cpp', '<halvane/base/text.hpp>', 'in quotes, not angle brackets'),
    ('server/store.cpp', '<analysis/analyse.hpp>', 'in quotes, not angle brackets'),
    ('halvane/icmp/simple_ping.cpp', '"detail/icmp_packet.hpp"', 'path from the repository root'),
    ('halvane/icmp/simple_ping.cpp', '"../base/text.hpp"', 'path from the repository root'),
    ('cli/main.cpp', '"command.hpp"', 'path from the repository root'),
]


def check(tree):
    return subprocess.run([sys.executable, SCRIPT, tree], capture_output=True, text=True)


def write(tree, path, include):
    write_directive(tree, path, f'"{include}"')


def write_directive(tree, path, spelled):
    full = os.path.join(tree, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, 'w') as f:
        f.write(f'#pragma once\n#include <string>\n#include {spelled}\n')


class CheckLayers(unittest.TestCase):
    def test_each_case(self):
        for path, include, refused in CASES:
            with self.subTest(path=path, include=include), tempfile.TemporaryDirectory() as tree:
                write(tree, path, include)
                found = check_layers.problems(tree)
                self.assertEqual(bool(found), refused, found)
                if refused:
                    self.assertTrue(found[0].startswith(f'{path}:3: includes "{include}"'), found)

    def test_each_refused_spelling(self):
        for path, spelled, reason in SPELLINGS:
            with self.subTest(path=path, include=spelled), tempfile.TemporaryDirectory() as tree:
                write_directive(tree, path, spelled)
                found = check_layers.problems(tree)
                self.assertEqual(len(found), 1, found)
                self.assertTrue(found[0].startswith(f'{path}:3: includes {spelled}: '), found)
                self.assertIn(reason, found[0])

    def test_system_headers_in_angle_brackets_pass(self):
        with tempfile.TemporaryDirectory() as tree:
            write_directive(tree, 'halvane/icmp/simple_ping.cpp', '<boost/asio.hpp>')
            self.assertEqual(check_layers.problems(tree), [])

    def test_exit_status_names_the_file(self):
        with tempfile.TemporaryDirectory() as tree:
            write(tree, 'halvane/report/report.hpp', 'halvane/sdk/halvane_manager.hpp')
            result = check(tree)
            self.assertEqual(result.returncode, 1)
            self.assertIn('halvane/report/report.hpp:3', result.stderr)

    def test_the_repository_keeps_the_rule(self):
        result = check(os.path.dirname(os.path.dirname(os.path.dirname(SCRIPT))))
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == '__main__':
    unittest.main()
