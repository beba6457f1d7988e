#!/usr/bin/python3
"""A full-page screenshot of a report link, as a phone shows it.

  screenshot.py URL FILE.png [WIDTH]      (WIDTH in CSS pixels; 390 by default, a phone)

Exit status 0 when the page drew the report, 1 when it showed an error or never settled.
"""

import asyncio
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser  # noqa: E402


async def shoot(url, path, width):
    async with browser.Browser() as b:
        page = await b.open(url, width, 844 if width < 720 else 900, width < 720)
    with open(path, "wb") as f:
        f.write(page.png)
    return page.state


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    state = asyncio.run(shoot(argv[1], argv[2], int(argv[3]) if len(argv) == 4 else 390))
    print(f"report page ({state or 'did not settle'}): {os.path.abspath(argv[2])}")
    return 0 if state == "ready" else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
