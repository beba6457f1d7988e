#!/usr/bin/env bash
# The report page in headless Chromium; see viewer_test.py for the arguments:
#   viewer_test.sh BASE_URL GOOD_TOKEN HOSTILE_TOKEN OUT_DIR
#   viewer_test.sh --submit API_KEY BASE_URL OUT_DIR
#   viewer_test.sh --fixtures OUT_DIR
# Debian's python3-websockets belongs to /usr/bin/python3, not to the python3 first on PATH.
exec /usr/bin/python3 "$(dirname "$0")/viewer_test.py" "$@"
